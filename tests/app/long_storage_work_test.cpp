// Long storage work (a move, a backup, a restore, a library delete) runs off
// the page's ordered sequence: while it waits for the writers it must hold,
// a history count answers; a restore holds every writer as a move does; and
// its progress reaches the page in order and ends once, with its outcome.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_commands.hpp"
#include "codec/codec.hpp"
#include "project/writer_gate.hpp"
#include "relocation/commands.hpp"
#include "storage/config.hpp"
#include "storage/storage_lease.hpp"
#include "storage/work_progress.hpp"
#include "support/command_host.hpp"
#include "support/temp_dir.hpp"
#include "video/mvdance/tasks/task_store_schema.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codec::Json;

// What a user sees within 1 s, with room for a loaded machine.
constexpr auto kPrompt = 3s;
constexpr auto kWorkPatience = 60s;

Json ok_value(const shell::Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.json;
    auto value = codec::parse_json(answer.json);
    return value ? *value : Json();
}

// What holds the long work back while the count is sent; dropped to let it go.
using Blocker = std::function<std::shared_ptr<void>(const fs::path& database)>;

std::shared_ptr<void> hold_writers(const fs::path&) {
    auto lease = storage::hold_storage_for_write();
    if (!lease) throw std::runtime_error(lease.error());
    return std::make_shared<storage::StorageWriteLease>(std::move(*lease));
}

std::shared_ptr<void> hold_database_gate(const fs::path& database) {
    return std::make_shared<project::WriterLease>(project::enter_writer_gate(database));
}

class LongStorageWork : public ::testing::Test {
protected:
    LongStorageWork() {
        register_all_commands(host.registry);
        // The open steps start-up installs: the video task tables and the
        // stored-media pass a move runs on.
        video::mvdance::install_video_task_schema();
        relocation::install_project_database_steps();
    }

    shell::Answer call(const std::string& command, const Json& args = Json::object()) {
        return host.client().call(command, codec::write_json(args), "main", kWorkPatience);
    }

    // The progress events of one operation, in the order they came.
    std::vector<Json> progress_of(std::string_view event, std::string_view operation) {
        std::vector<Json> found;
        for (const auto& sent : host.client().events_named(event)) {
            if (sent.payload.value("operation", std::string()) == operation) found.push_back(sent.payload);
        }
        return found;
    }

    // Steps counted from 1 without a gap, only the last one finished, with
    // the outcome the answer gave.
    void expect_progress_ends(std::string_view event, std::string_view operation, bool ok) {
        const auto events = progress_of(event, operation);
        ASSERT_GE(events.size(), 2u) << operation;
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].value("step", 0), static_cast<int>(i + 1)) << operation;
            EXPECT_EQ(events[i].value("finished", false), i + 1 == events.size()) << operation;
        }
        EXPECT_EQ(events.back().value("ok", !ok), ok) << operation;
        EXPECT_EQ(events.back().value("stage", std::string()), ok ? "done" : "failed") << operation;
    }

    test::IsolatedEnvironment env;
    ipc::CommandHost host;
};

TEST_F(LongStorageWork, ACountAnswersWhileEachLongCommandWaitsAndItsProgressEnds) {
    ok_value(call("get_generation_history_count"));
    const std::string library = ok_value(call("create_asset_library", {{"payload", {{"name", "L"}}}})).value("id", "");
    ASSERT_FALSE(library.empty());
    const std::string backup = ok_value(call("create_database_backup")).value("id", "");
    ASSERT_FALSE(backup.empty());
    ok_value(call("create_rotating_database_snapshot", {{"reason", "test"}}));
    auto root = storage::resolve_storage_root(host.app());
    ASSERT_TRUE(root) << root.error();
    const fs::path database = *root / storage::kDatabaseFileName;
    const fs::path target = env.root() / "moved";

    struct Case {
        const char* command;
        Json args;
        std::string_view event;
        Blocker hold;
    };
    const Case cases[] = {
        {"restore_database_backup", {{"backupId", backup}}, storage::kStorageProgressEvent, hold_writers},
        {"restore_rotating_database_snapshot", {{"slot", "a"}}, storage::kStorageProgressEvent, hold_writers},
        {"delete_asset_library", {{"libraryId", library}}, "asset-library://progress", hold_database_gate},
        {"migrate_storage",
         {{"newPath", target.string()}, {"deleteOld", false}},
         storage::kStorageProgressEvent,
         hold_writers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto held = c.hold(database);
        auto work = host.client().invoke_value(c.command, c.args);
        // It is really held: it waits for the writer the test holds.
        EXPECT_EQ(work.wait_for(300ms), std::future_status::timeout);
        auto count = host.client().invoke("get_generation_history_count");
        ASSERT_EQ(count.wait_for(kPrompt), std::future_status::ready);
        EXPECT_TRUE(count.get().ok);
        EXPECT_EQ(work.wait_for(0ms), std::future_status::timeout);
        held.reset();
        ASSERT_EQ(work.wait_for(kWorkPatience), std::future_status::ready);
        const shell::Answer answer = work.get();
        EXPECT_TRUE(answer.ok) << answer.json;
        expect_progress_ends(c.event, c.command, true);
        // The first open after a restore sets the restored file up, which
        // waits for writers as any write does.
        ok_value(call("get_generation_history_count"));
    }
    EXPECT_EQ(ok_value(call("get_storage_info")).value("currentPath", std::string()), target.string());
}

// A backup reports its stages too, and a failed restore ends its progress
// as failed, with the answer's own text.
TEST_F(LongStorageWork, ProgressEndsWithTheOutcome) {
    ok_value(call("get_generation_history_count"));
    ok_value(call("create_database_backup"));
    expect_progress_ends(storage::kStorageProgressEvent, "create_database_backup", true);

    const shell::Answer refused = call("restore_database_backup", {{"backupId", "missing.db"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, codec::to_text(std::string("Backup file not found: missing.db")));
    const auto events = progress_of(storage::kStorageProgressEvent, "restore_database_backup");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value("stage", std::string()), "failed");
    EXPECT_EQ(events[0].value("ok", true), false);
    EXPECT_EQ(events[0].value("finished", false), true);
}

}  // namespace
}  // namespace quorvane::app
