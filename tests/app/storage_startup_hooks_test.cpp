// The storage hooks of a start: whatever the recovery does, failing or
// throwing, the storage root it held is released and the later hooks run; a
// hook that throws is logged, never thrown on into the lane it runs on.
#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/startup_hooks.hpp"
#include "desktop/headless_shell.hpp"
#include "log/targets.hpp"
#include "storage/config.hpp"
#include "support/captured_records.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app {
namespace {

using Hook = std::function<base::Status(const shell::AppHandle&)>;

const Hook kAnswers = [](const shell::AppHandle&) { return base::Status(); };
const Hook kFails = [](const shell::AppHandle&) -> base::Status { return std::unexpected(std::string("it failed")); };
const Hook kThrows = [](const shell::AppHandle&) -> base::Status { throw std::runtime_error("it threw"); };

TEST(StorageStartupHooks, AFailingOrThrowingHookReleasesTheRootAndTheRestRun) {
    struct Case {
        const char* label;
        Hook recover;
        Hook scope;
        const char* logged;
        bool clear_throws = false;
    };
    // A null hook means that step succeeds. Each row breaks one step, and the text after the colon
    // in its log line is that step's own message.
    const Case cases[] = {
        {"recovery fails", kFails, nullptr, "failed to recover legacy storage root on startup: it failed"},
        {"recovery throws", kThrows, nullptr, "failed to recover legacy storage root on startup: it threw"},
        {"asset scope throws", nullptr, kThrows, "failed to restore storage asset scope on startup: it threw"},
        {"leftover clear throws", nullptr, nullptr, "failed to clear leftovers on startup: it threw", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::IsolatedEnvironment env;
        desktop::HeadlessShell shell;
        shell::AppHandle app{shell};
        const log::CapturedRecords records;
        bool scoped = false;
        bool cleared = false;
        StartupHooks hooks;
        // A null Hook is an empty std::function, and calling it would throw bad_function_call, so
        // kAnswers takes its place.
        hooks.recover_storage_on_startup = c.recover ? c.recover : kAnswers;
        // The flag is set before the row's hook can throw, so it records that the step was reached
        // even when it fails.
        hooks.allow_storage_root_in_asset_scope = [&](const shell::AppHandle& handle) {
            scoped = true;
            return c.scope ? c.scope(handle) : base::Status();
        };
        hooks.clear_leftovers_on_startup = [&](const shell::AppHandle&) {
            cleared = true;
            if (c.clear_throws) throw std::runtime_error("it threw");
        };

        // Taken before the hooks run, so the resolve below can only answer quickly if they let go
        // of the root.
        storage::hold_storage_root_until_startup_checked();
        EXPECT_NO_THROW(run_storage_startup_hooks(hooks, app));
        EXPECT_TRUE(scoped);
        EXPECT_TRUE(cleared);
        EXPECT_TRUE(records.contains(log::Level::Warn, log::targets::kRoot, c.logged));
        // Held, the root would answer only after the start-up look's bound.
        auto resolved = std::async(std::launch::async, [&] { return storage::resolve_storage_root(app); });
        // Resolving on its own thread turns a root still held into a timeout here. The future's
        // destructor waits for that thread, so it cannot outlive `app`.
        ASSERT_EQ(resolved.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const auto root = resolved.get();
        EXPECT_TRUE(root) << root.error();
        // Comes after the resolve, so this release cannot be what let it answer.
        storage::release_storage_root_after_startup_check();
    }
}

}  // namespace
}  // namespace quorvane::app
