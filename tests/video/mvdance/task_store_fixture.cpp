/*
 * Supplies the store tests with a database in a known state and with calls that truly run at once.
 * The task helpers open their own connection and go through the store's own insert, load and save
 * functions, so a row gets its revision and copied columns as in normal use; projects and result
 * nodes are written with plain SQL. Helpers that return a value throw on failure, while the void
 * ones use gtest assertions. A project must be added before tasks or nodes name it.
 */
#include "task_store_fixture.hpp"

#include <barrier>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "video/mvdance/commands.hpp"
#include "video/mvdance/tasks/task_context.hpp"
#include "video/mvdance/tasks/task_rows.hpp"
#include "video/mvdance/tasks/task_store_schema.hpp"
#include "video/mvdance/tasks/task_submission.hpp"

namespace quorvane::video::mvdance::test_util {

std::vector<std::string> side_by_side(int count, const std::function<std::string(int)>& call) {
    // The barrier frees the threads only when the last of `count` has arrived, so the time spent
    // creating threads does not put them one after another.
    std::barrier start(count);
    // Sized before the threads start: each thread writes its own slot, which needs no lock and
    // keeps outcomes in index order, whoever ends first.
    std::vector<std::string> outcomes(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            outcomes[i] = call(i);
        });
    }
    for (auto& t : threads) t.join();
    return outcomes;
}

std::vector<std::string> overlapping(test::FakeHttpServer& server, const std::string& method, const std::string& path,
                                     const test::Reply& reply, int count, const std::function<std::string(int)>& call) {
    auto one_ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> ended = one_ended->get_future().share();
    // The handler keeps copies of the future and the reply, so it refers to nothing in this stack
    // frame.
    server.on(method, path, [ended, reply](const test::RecordedRequest&) {
        ended.wait_for(std::chrono::seconds(30));
        return reply;
    });
    std::once_flag once;
    return side_by_side(count, [&](int i) {
        std::string outcome = call(i);
        // A promise accepts one value and throws on a second, hence the once flag. Some call must
        // be able to end without the held answer; otherwise all of them sit out the 30 seconds.
        std::call_once(once, [&] { one_ended->set_value(); });
        return outcome;
    });
}

TaskStoreFixture::TaskStoreFixture(MvdanceImportOptions import_options) {
    install_video_task_schema();
    register_mvdance_commands(host.registry, std::move(import_options));
}

sqlite::Database TaskStoreFixture::open() {
    auto db = open_mvdance_task_store(app());
    if (!db) throw std::runtime_error("open: " + db.error().code);
    return std::move(*db);
}

void TaskStoreFixture::add_project(std::string_view id, std::string_view name) {
    auto db = open();
    auto statement = db.prepare(
        "INSERT INTO projects (id, name, created_at, updated_at, nodes_json, edges_json, viewport_json, history_json) "
        "VALUES (?1, ?2, 1, 1, '[]', '[]', '{}', '[]')");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_text(1, id) && statement->bind_text(2, name) && statement->run());
}

void TaskStoreFixture::add_result_node(std::string_view project_id, std::string_view node_id,
                                       std::string_view node_json, std::string_view node_type) {
    auto db = open();
    auto statement = db.prepare(
        "INSERT INTO project_nodes (project_id, node_id, node_type, node_json, updated_at) VALUES (?1,?2,?3,?4,1)");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind(project_id, node_id, node_type, node_json) && statement->run());
}

TaskRecord TaskStoreFixture::insert(std::string_view attempt_id, std::string_view project_id,
                                    std::string_view source_node_id, std::string_view owner, std::int64_t now) {
    auto db = open();
    // With no source node given, attempt "q" gets "node-q", so tasks of different attempts never
    // compete for one source node.
    SubmittingTaskInput input{std::string(attempt_id),
                              std::string(project_id),
                              source_node_id.empty() ? "node-" + std::string(attempt_id) : std::string(source_node_id),
                              "result-1",
                              "https://video.example/",
                              std::string(kFingerprint),
                              codec::Json::object()};
    auto record =
        insert_mvdance_submitting_task(db, std::move(input), owner.empty() ? current_process_owner() : owner, now);
    if (!record) throw std::runtime_error("insert: " + record.error().code);
    return *record;
}

TaskRecord TaskStoreFixture::put(std::string_view attempt_id, const std::function<void(TaskRecord&)>& edit,
                                 std::int64_t now) {
    auto db = open();
    auto outcome =
        run_mvdance_immediate_transaction(db, [&](const sqlite::Writer& writer) -> MvdanceResult<TaskRecord> {
            auto row = load_mvdance_task_row(db, attempt_id);
            if (!row) return std::unexpected(row.error());
            // Taken before `edit` runs, so a change to the revision inside the edit cannot alter
            // what the save compares against.
            const std::int64_t revision = row->record.revision;
            edit(row->record);
            if (auto saved = save_mvdance_task_record(writer, row->record, revision, now); !saved)
                return std::unexpected(saved.error());
            return row->record;
        });
    if (!outcome) throw std::runtime_error("put: " + outcome.error().code);
    return *outcome;
}

TaskRecord TaskStoreFixture::load(std::string_view attempt_id) {
    auto db = open();
    auto row = load_mvdance_task_row(db, attempt_id);
    if (!row) throw std::runtime_error("load: " + row.error().code);
    return row->record;
}

}  // namespace quorvane::video::mvdance::test_util
