#pragma once
// A storage root of its own with projects.db, a registered command host and
// helpers that put video tasks into any state through the store itself.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/sqlite.hpp"
#include "support/command_host.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "video/mvdance/media/media_import.hpp"
#include "video/mvdance/tasks/task_record.hpp"

namespace quorvane::video::mvdance::test_util {

// Runs `call(i)` on `count` threads that start together; gives the outcomes.
std::vector<std::string> side_by_side(int count, const std::function<std::string(int)>& call);
// As side_by_side, while `server` holds each answer to `method` `path`
// (`reply`) until one of the calls has ended: the calls overlap however
// slowly the machine runs them (an answer held for 30 s goes all the same).
std::vector<std::string> overlapping(test::FakeHttpServer& server, const std::string& method, const std::string& path,
                                     const test::Reply& reply, int count, const std::function<std::string(int)>& call);

inline constexpr std::string_view kFingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class TaskStoreFixture {
public:
    // `import_options` reach the chunked-import commands.
    explicit TaskStoreFixture(MvdanceImportOptions import_options = {});

    shell::AppHandle app(std::string window = "main") { return host.app(std::move(window)); }
    sqlite::Database open();
    void add_project(std::string_view id, std::string_view name = "Film");
    void add_result_node(std::string_view project_id, std::string_view node_id, std::string_view node_json,
                         std::string_view node_type = "mvdanceVideoResultNode");
    // A "submitting" task inserted by the store (revision 1).
    TaskRecord insert(std::string_view attempt_id, std::string_view project_id = "p1",
                      std::string_view source_node_id = "", std::string_view owner = "", std::int64_t now = 1000);
    // Loads, lets `edit` change the record, saves at its revision.
    TaskRecord put(std::string_view attempt_id, const std::function<void(TaskRecord&)>& edit, std::int64_t now = 2000);
    TaskRecord load(std::string_view attempt_id);
    shell::Answer call(std::string command, std::string_view args, std::string window = "main") {
        return host.client().call(std::move(command), args, std::move(window));
    }

    test::IsolatedEnvironment env;
    ipc::CommandHost host;
};

}  // namespace quorvane::video::mvdance::test_util
