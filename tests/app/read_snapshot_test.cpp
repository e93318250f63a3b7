// Reads beside writes and writes whose parent goes, through the real
// executable with calls sent side by side as the page sends them: a read is
// one saved state (never a mix of two, never null for a project that is
// there), and a row under a library or project that is gone is refused and
// not kept.
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "process.hpp"
#include "sqlite/sqlite.hpp"
#include "support/stdio_session.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::read_snapshot {
namespace {

namespace fs = std::filesystem;
using codec::Json;

// Far above any answer on a loaded machine.
constexpr auto kPatience = std::chrono::seconds(60);

using Answer = test::StdioAnswer;
using Call = std::pair<std::string, Json>;

// A private home made under `root`, and the environment naming it.
std::vector<std::string> made_home(const fs::path& root) {
    testing::make_child_home(root);
    return testing::checked_child_home_env(root);
}

// Each test gets its own fixture, and with it a fresh home and a fresh child process, so ids such
// as "g" or "s1" cannot clash between tests.
class ReadSnapshot : public ::testing::Test {
protected:
    ReadSnapshot() : session_(QUORVANE_BINARY, made_home(dir_.path()), kPatience) {}
    // Ending the session here, in the destructor's body, happens while the members are still
    // alive, so the temporary home is there until the child has exited. A nonzero exit code fails
    // the test even when its body passed.
    ~ReadSnapshot() override { EXPECT_EQ(session_.end(), 0); }

    // Writes every call before reading any answer; the answers in the
    // calls' order (a call without an answer fails the test).
    std::vector<Answer> calls(const std::vector<Call>& batch) {
        const auto answers = session_.calls(batch);
        std::vector<Answer> gathered;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            // The failure is not fatal. An empty answer takes the missing one's place, so
            // answers[i] still belongs to batch[i] and callers can index both with one counter.
            if (!answers[i]) ADD_FAILURE() << batch[i].first << ": no answer";
            gathered.push_back(answers[i].value_or(Answer{}));
        }
        return gathered;
    }

    // Sends a batch of one and waits for its answer, so whatever is called next starts after this
    // command is done. A refusal marks the test failed but does not stop it; the value is returned
    // either way.
    Json ok(const std::string& command, const Json& args = Json::object()) {
        const Answer answer = calls({{command, args}}).front();
        EXPECT_TRUE(answer.ok) << command << ": " << answer.error;
        return answer.value;
    }

    void add_project(const std::string& id) {
        // The record starts with no nodes and no edges, which lets torn() count from zero, and
        // with the name "P", by which the summaries test knows a project not yet renamed. Node and
        // edge lists travel as JSON text inside strings, not as nested arrays.
        ok("upsert_project_record", Json{{"record",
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
                                           {"colorLabelsJson", "{}"}}}});
    }

    // One value of the database, read beside the running core.
    std::int64_t count(const std::string& sql) {
        // The path is asked of the core once and kept for later counts in the same test.
        if (storage_.empty()) storage_ = ok("get_storage_info").value("currentPath", std::string());
        auto db = sqlite::Database::open(fs::path(storage_) / "projects.db");
        EXPECT_TRUE(db) << (db ? "" : db.error().text());
        // No COUNT(*) can give -1, so a database that would not open is not mistaken for an empty
        // table.
        if (!db) return -1;
        auto value = sqlite::first_integer(*db, sql);
        EXPECT_TRUE(value) << sql << ": " << (value ? "" : value.error().text());
        return value.value_or(-1);
    }

    fs::path media_file(const std::string& name) {
        const fs::path path = dir_.path() / "media" / name;
        fs::create_directories(path.parent_path());
        test::write_file(path, testing::kOnePixelPng);
        return path;
    }

    // The order of these members matters: dir_ is built before session_, whose constructor needs
    // the path, and is destroyed after it.
    test::TempDir dir_;
    test::StdioSession session_;
    std::string storage_;
};

// Patch i only adds: two nodes and the edge between them, under ids no other patch uses. Patch 3
// brings a3, b3 and e3 with updatedAt 1003. After n landed patches a whole graph therefore has 2n
// nodes and n edges, which is the sum torn() checks.
Json patch_adding_pair(int i) {
    const std::string a = fmt::format("a{}", i);
    const std::string b = fmt::format("b{}", i);
    const auto node = [](const std::string& id) {
        return Json{
            {"nodeId", id}, {"nodeType", "text"}, {"nodeJson", fmt::format(R"({{"id":"{}","type":"text"}})", id)}};
    };
    return Json{
        {"patch",
         {{"projectId", "g"},
          {"updatedAt", 1000 + i},
          {"upsertNodes", Json::array({node(a), node(b)})},
          {"upsertEdges",
           Json::array({{{"edgeId", fmt::format("e{}", i)},
                         {"source", a},
                         {"target", b},
                         {"edgeJson", fmt::format(R"({{"id":"e{}","source":"{}","target":"{}"}})", i, a, b)}}})}}}};
}

// Whether a graph answer is one saved state: the count, the nodes, the edges
// and the revision all name the same number of landed patches, and every
// edge joins two nodes that are there. Empty when whole, else what differs.
std::string torn(const Json& graph, std::int64_t first_revision) {
    // A null answer ends here as a described fault, before any field is read from it.
    if (!graph.is_object()) return "answered " + codec::write_json(graph);
    const Json& record = graph["record"];
    // A missing list falls back to the text "null", which parses but is not an array, so it is
    // reported below as no list.
    const auto nodes = codec::parse_json(record.value("nodesJson", std::string("null")));
    const auto edges = codec::parse_json(record.value("edgesJson", std::string("null")));
    if (!nodes || !edges || !nodes->is_array() || !edges->is_array()) return "no node or edge list";
    // A missing revision counts as -1, which makes landed negative for any first_revision from
    // zero up, and so unable to match the edge count.
    const std::int64_t landed = graph.value("graphRevision", std::int64_t{-1}) - first_revision;
    const auto node_count = record.value("nodeCount", std::int64_t{-1});
    std::set<std::string> ids;
    for (const Json& node : *nodes) ids.insert(node.value("id", std::string()));
    for (const Json& edge : *edges)
        if (!ids.contains(edge.value("source", std::string())) || !ids.contains(edge.value("target", std::string())))
            return "an edge to a node that is not there";
    // With first_revision 1 and an answer at revision 4, landed is 3, so nodeCount must be 6 with
    // 6 nodes and 3 edges in the lists. A node list from one patch earlier would hold 4 and be
    // reported.
    if (node_count != static_cast<std::int64_t>(nodes->size()) || landed * 2 != node_count ||
        landed != static_cast<std::int64_t>(edges->size()))
        return fmt::format("revision +{}, nodeCount {}, {} nodes, {} edges", landed, node_count, nodes->size(),
                           edges->size());
    return {};
}

TEST_F(ReadSnapshot, GraphReadsBesidePatchesAreWhole) {
    add_project("g");
    // This patch carries no nodes or edges, so the revision read next is the baseline for an empty
    // graph.
    ok("apply_project_graph_patch", Json{{"patch", {{"projectId", "g"}, {"updatedAt", 2}}}});
    const Json start = ok("get_project_graph_record", Json{{"projectId", "g"}});
    ASSERT_TRUE(start.is_object()) << codec::write_json(start);
    const auto first_revision = start.value("graphRevision", std::int64_t{0});

    constexpr int kEach = 150;
    std::vector<Call> batch;
    // Patches take the even places and reads the odd ones, 300 calls in all. The answer at index 7
    // is thus read 3, which is what i / 2 prints below.
    for (int i = 0; i < kEach; ++i) {
        batch.emplace_back("apply_project_graph_patch", patch_adding_pair(i));
        batch.emplace_back("get_project_graph_record", Json{{"projectId", "g"}});
    }
    const auto answers = calls(batch);
    int torn_reads = 0;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_TRUE(answers[i].ok) << batch[i].first << ": " << answers[i].error;
        if (batch[i].first != "get_project_graph_record") continue;
        // Which patches a read has seen is left open, as the calls run side by side; it only has
        // to agree with itself. The failure is not fatal, so every torn read is listed and
        // counted.
        if (const std::string fault = torn(answers[i].value, first_revision); !fault.empty())
            ADD_FAILURE() << "read " << i / 2 << ": " << fault << " (" << ++torn_reads << " torn)";
    }
    // Sent once all the answers above are in, so this read sees the settled graph.
    EXPECT_EQ(torn(ok("get_project_graph_record", Json{{"projectId", "g"}}), first_revision), "");
}

TEST_F(ReadSnapshot, SummariesBesideRenamesAreWhole) {
    for (const char* id : {"s1", "s2"}) add_project(id);
    constexpr int kEach = 150;
    std::vector<Call> batch;
    for (int i = 0; i < kEach; ++i) {
        // Name and time both carry i, so either one foretells the other: call 7 gives s1 the name
        // "n7" and the time 5007.
        batch.emplace_back(
            "rename_project_record",
            Json{{"projectId", i % 2 ? "s1" : "s2"}, {"name", fmt::format("n{}", i)}, {"updatedAt", 5000 + i}});
        batch.emplace_back("list_project_summaries", Json::object());
    }
    const auto answers = calls(batch);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_TRUE(answers[i].ok) << batch[i].first << ": " << answers[i].error;
        if (batch[i].first != "list_project_summaries") continue;
        // Renames neither add nor remove projects, so every list must hold exactly the two.
        ASSERT_EQ(answers[i].value.size(), 2u) << codec::write_json(answers[i].value);
        for (const Json& summary : answers[i].value) {
            const std::string name = summary.value("name", std::string());
            const auto updated = summary.value("updatedAt", std::int64_t{0});
            // A renamed summary carries the time its own rename wrote.
            if (name != "P") {
                // Time 5007 gives back "n7". A summary with the name "n7" and the time 5005 of an
                // earlier rename would give "n5" and fail.
                EXPECT_EQ("n" + std::to_string(updated - 5000), name) << codec::write_json(summary);
            }
        }
    }
}

Json asset_item(const std::string& library_id, const fs::path& source) {
    return Json{{"payload",
                 {{"libraryId", library_id},
                  {"category", "image"},
                  {"mediaType", "image"},
                  {"name", "item"},
                  {"description", ""},
                  {"tags", Json::array()},
                  {"sourcePath", source.string()},
                  {"aspectRatio", "1:1"}}}};
}

TEST_F(ReadSnapshot, AssetRowsForAMissingLibraryAreRefused) {
    // The source picture is really written, so the missing library is what the refusal must name.
    const Answer item = calls({{"create_asset_item", asset_item("never-made", media_file("lone.png"))}}).front();
    EXPECT_FALSE(item.ok);
    EXPECT_EQ(item.error, "Asset library not found: never-made");
    const Answer subcategory =
        calls({{"create_asset_subcategory",
                Json{{"payload", {{"libraryId", "never-made"}, {"category", "image"}, {"name", "s"}}}}}})
            .front();
    EXPECT_FALSE(subcategory.ok);
    EXPECT_EQ(subcategory.error, "Asset library not found: never-made");
    // An error answer alone does not show that nothing was stored, so both tables are counted as
    // well.
    EXPECT_EQ(count("SELECT COUNT(*) FROM asset_items") + count("SELECT COUNT(*) FROM asset_subcategories"), 0);
}

// Items added while their library is deleted: each is stored under the
// library (and goes with it) or refused; none is kept without one.
TEST_F(ReadSnapshot, AssetItemsRacingTheirLibrarysDeleteLeaveNoOrphan) {
    constexpr int kRounds = 15;
    constexpr int kItems = 6;
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string library = ok("create_asset_library", Json{{"payload", {{"name", fmt::format("L{}", round)}}}})
                                        .value("id", std::string());
        ASSERT_FALSE(library.empty());
        std::vector<Call> batch;
        for (int i = 0; i < kItems; ++i) {
            batch.emplace_back("create_asset_item",
                               asset_item(library, media_file(fmt::format("r{}-{}.png", round, i))));
            // The delete follows the fourth item, making the batch items 0 to 3, the delete, then
            // items 4 and 5, with items on both sides of it.
            if (i == kItems / 2) batch.emplace_back("delete_asset_library", Json{{"libraryId", library}});
        }
        const auto answers = calls(batch);
        for (std::size_t i = 0; i < answers.size(); ++i) {
            // Success and refusal are both allowed for an item, since the outcome hangs on timing,
            // but a refusal must name the missing library.
            if (answers[i].ok) continue;
            EXPECT_EQ(answers[i].error, "Asset library not found: " + library) << batch[i].first;
            ++refused;
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM asset_items WHERE library_id NOT IN (SELECT id FROM asset_libraries)"), 0);
    // Every round's delete must have taken effect. With no library left, the orphan count above
    // covers every item row, so its zero means that no item remains at all.
    EXPECT_EQ(count("SELECT COUNT(*) FROM asset_libraries"), 0);
    // Recorded and not checked, because the number of refusals may differ from run to run.
    RecordProperty("refused", refused);
}

TEST_F(ReadSnapshot, GenerationOutputAfterItsProjectsDeleteIsRefused) {
    const auto output = [&](const std::string& project_id, const std::string& file) {
        return Json{{"payload",
                     {{"projectId", project_id},
                      {"projectName", "P"},
                      {"mediaType", "image"},
                      {"sourcePath", media_file(file).string()},
                      {"fileName", file}}}};
    };
    add_project("gone");
    // Accepted while the project exists, which shows that the same payload is refused later only
    // for want of its project.
    ok("record_generation_output", output("gone", "before.png"));
    // The delete is answered before the next batch is sent, so nothing races here, unlike in the
    // library test.
    ok("delete_project_record", Json{{"projectId", "gone"}});
    const auto answers = calls({{"record_generation_output", output("gone", "after.png")},
                                {"record_generation_output", output("never-made", "other.png")},
                                {"record_generation_output", output("", "loose.png")}});
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(answers[0].error, "Project not found: gone");
    EXPECT_FALSE(answers[1].ok);
    EXPECT_EQ(answers[1].error, "Project not found: never-made");
    // An empty project id names no project that could be missing, and the output is accepted.
    EXPECT_TRUE(answers[2].ok) << answers[2].error;
    // The file names keep "before.png" out of the count, so the check does not depend on what the
    // delete did with that earlier row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM generation_history_items WHERE project_id IN ('gone', 'never-made') AND "
                    "file_name IN ('after.png', 'other.png')"),
              0);
}

}  // namespace
}  // namespace quorvane::app::read_snapshot
