// Synchronous calls through the real core on --stdio: fired back to back
// without waiting, they apply in the order sent; one held by a database lock
// another connection holds leaves every other kind of call answering.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "process.hpp"
#include "sqlite/sqlite.hpp"
#include "support/stdio_session.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::ordered_calls {
namespace {

namespace fs = std::filesystem;
using codec::Json;

// Far above any answer on a loaded machine.
constexpr auto kPatience = std::chrono::seconds(20);

struct Session : test::StdioSession {
    explicit Session(const fs::path& home)
        : test::StdioSession(QUORVANE_BINARY, testing::child_home_env(home), kPatience) {}
};

Json project_record(std::string_view id) {
    return Json{{"record",
                 {{"id", id},
                  {"name", "P"},
                  {"projectType", "storyboard"},
                  {"createdAt", 1},
                  {"updatedAt", 1},
                  {"nodeCount", 0},
                  {"nodesJson", "[]"},
                  {"edgesJson", "[]"},
                  {"viewportJson", "{}"},
                  {"historyJson", "{}"},
                  {"colorLabelsJson", "{}"}}}};
}

std::string line(int id, std::string_view command, const Json& args) {
    return codec::write_json(Json{{"id", id}, {"cmd", command}, {"args", args}}) + "\n";
}

// The answers to ids in `wanted`, in the order they came out.
std::vector<std::pair<int, Json>> read_answers(test::Child& child, std::size_t wanted) {
    std::vector<std::pair<int, Json>> answers;
    while (answers.size() < wanted) {
        const auto text = child.read_line(kPatience);
        if (!text) break;
        auto message = codec::parse_json(*text);
        if (!message || !message->is_object() || !message->contains("id")) continue;
        answers.emplace_back(message->value("id", -1), *message);
    }
    return answers;
}

std::string project_name(Session& session, std::string_view id) {
    const Json listed = session.ok("list_project_summaries");
    for (const Json& summary : listed)
        if (summary.value("id", std::string()) == id) return summary.value("name", std::string());
    return {};
}

TEST(OrderedCalls, SavesOfOneRecordFiredWithoutWaitingApplyInTheOrderSent) {
    test::TempDir home;
    testing::make_child_home(home.path());
    Session session(home.path());
    ASSERT_TRUE(session.call("upsert_project_record", project_record("p")).ok);

    // Renames and viewport saves of one project, interleaved, all on the way
    // before the first answers; the last of each must be what stays.
    constexpr int kSaves = 40;
    std::string lines;
    int id = 1000;
    for (int i = 0; i < kSaves; ++i) {
        lines += line(id++, "rename_project_record",
                      Json{{"projectId", "p"}, {"name", "name-" + std::to_string(i)}, {"updatedAt", 2 + i}});
        lines += line(id++, "update_project_viewport_record",
                      Json{{"projectId", "p"}, {"viewportJson", Json{{"zoom", i}}.dump()}});
    }
    session.child().write(lines);
    const auto answers = read_answers(session.child(), 2 * kSaves);
    ASSERT_EQ(answers.size(), 2u * kSaves);
    for (const auto& [answered, message] : answers) EXPECT_TRUE(message.value("ok", false)) << message.dump();

    EXPECT_EQ(project_name(session, "p"), "name-" + std::to_string(kSaves - 1));
    const Json record = session.ok("get_project_record", Json{{"projectId", "p"}});
    const std::string last_viewport = Json{{"zoom", kSaves - 1}}.dump();
    EXPECT_EQ(record.value("viewportJson", std::string()), last_viewport) << record.dump();
    EXPECT_EQ(session.end(), 0);
}

TEST(OrderedCalls, ASyncCallHeldByAnotherConnectionsLockLeavesOtherCallsAnswering) {
    test::TempDir home;
    testing::make_child_home(home.path());
    Session session(home.path());
    ASSERT_TRUE(session.call("upsert_project_record", project_record("p")).ok);
    const auto info = session.call("get_storage_info");
    ASSERT_TRUE(info.ok) << info.error;
    const fs::path database = fs::path(info.value.value("currentPath", std::string())) / "projects.db";

    auto other = sqlite::Database::open(database);
    ASSERT_TRUE(other) << other.error().message;
    // The core may be writing a moment after its start (a pass over stored
    // rows): the lock is taken once it is free.
    ASSERT_TRUE(other->set_busy_timeout(10'000));
    const auto locked = other->execute("BEGIN IMMEDIATE");
    ASSERT_TRUE(locked) << locked.error().message;
    // The rename waits for the write lock (until the core's busy time-out);
    // meanwhile a control call, an asynchronous listing and an unknown
    // command answer.
    session.child().write(
        line(1, "rename_project_record", Json{{"projectId", "p"}, {"name", "held"}, {"updatedAt", 5}}) +
        line(2, "get_ps_server_status", Json::object()) + line(3, "list_asset_libraries", Json::object()) +
        line(4, "no_such_command", Json::object()));
    const auto answers = read_answers(session.child(), 4);
    ASSERT_TRUE(other->execute("ROLLBACK"));
    ASSERT_EQ(answers.size(), 4u);
    std::map<int, std::size_t> position;
    for (std::size_t i = 0; i < answers.size(); ++i) position[answers[i].first] = i;
    for (int id : {2, 3, 4}) EXPECT_LT(position.at(id), position.at(1)) << "call " << id << " waited for the held one";
    EXPECT_TRUE(answers[position.at(2)].second.value("ok", false)) << answers[position.at(2)].second.dump();
    EXPECT_TRUE(answers[position.at(3)].second.value("ok", false)) << answers[position.at(3)].second.dump();

    // Once the lock is gone, renames apply again.
    EXPECT_TRUE(
        session.call("rename_project_record", Json{{"projectId", "p"}, {"name", "after"}, {"updatedAt", 9}}).ok);
    EXPECT_EQ(project_name(session, "p"), "after");
    EXPECT_EQ(session.end(), 0);
}

}  // namespace
}  // namespace quorvane::app::ordered_calls
