/*
 * Checks that the write block follows the session file in the app data folder. The first call
 * takes the session and lets writes through, a second call gives the same answer, and once the
 * file names another live process the call returns an error.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "codec/codec.hpp"
#include "desktop/headless_shell.hpp"
#include "storage/session.hpp"
#include "support/temp_dir.hpp"
#include "video/mvdance/mvdance_error.hpp"

namespace quorvane::video::mvdance {
namespace {

TEST(MvdanceStorageWriteBlocked, FollowsTheStorageSession) {
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};

    // This instance takes the session and may write.
    EXPECT_EQ(mvdance_storage_write_blocked(app), std::nullopt);
    EXPECT_EQ(mvdance_storage_write_blocked(app), std::nullopt);

    // Another live instance (our parent process stands in) claims it afresh.
    const auto machine = storage::load_machine_id(app);
    ASSERT_TRUE(machine);
    const std::int64_t now = base::current_time_millis();
    // The record carries this machine's id, a process that is running and the current time for
    // both stamps, so it reads as a live session on the same machine and not as a stale one.
    test::write_file(env.app_data() / storage::kSessionFileName,
                     codec::to_text(storage::StorageSessionRecord{*machine, "another-session",
                                                                  static_cast<std::uint32_t>(::getppid()), now, now}));
    const auto blocked = mvdance_storage_write_blocked(app);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(
        codec::to_text(*blocked),
        R"({"code":"storage_write_blocked","message":"Project storage is unavailable or is in use by another app instance."})");
    EXPECT_EQ(blocked->message.size(), 68u);
}

}  // namespace
}  // namespace quorvane::video::mvdance
