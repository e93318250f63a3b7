/*
 * Checks that a project record survives its two outward forms, JSON text and a database row,
 * without losing or reordering anything. The JSON tests start from one minimal object and change
 * single keys to pin down defaults, error texts and key order. The row tests open a fresh database
 * with the schema in place, write through the writer gate and read back through the query
 * functions. Column values and error messages are compared exactly, so a change to field order,
 * column order or wording shows up here.
 */
#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "project/records_codec.hpp"
#include "project/schema.hpp"
#include "project/writer_gate.hpp"
#include "project_test_util.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::project {
namespace {

using test_util::query_texts;

// Holds no key that the first test expects to be filled by a default. A new field without a
// default has to be added here, or the tests that start from this text fail to read it.
constexpr std::string_view kMinimal =
    R"({"id":"p1","name":"Film","createdAt":1,"updatedAt":2,"nodeCount":0,"nodesJson":"[]","edgesJson":"[]",)"
    R"("viewportJson":"{}","historyJson":"{}","colorLabelsJson":"{}"})";

// Works on a freshly parsed copy, so one case cannot affect another. The key is overwritten if
// present and added if not, which also serves for optional and unknown keys.
codec::Json minimal_with(std::string_view key, codec::Json value) {
    auto json = codec::parse_json(kMinimal).value();
    json[std::string(key)] = std::move(value);
    return json;
}

// Takes several keys so that a case can show which of two missing fields gets reported.
codec::Json minimal_without(std::initializer_list<std::string_view> keys) {
    auto json = codec::parse_json(kMinimal).value();
    for (std::string_view key : keys) json.erase(std::string(key));
    return json;
}

TEST(ProjectRecordReading, MinimalObjectTakesTheDefaultsAndWritesEveryKey) {
    auto record = codec::from_text<ProjectRecord>(kMinimal);
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(record->project_type, "storyboard");
    EXPECT_EQ(record->cover_mode, "auto");
    EXPECT_EQ(record->cover_topology_json, "");
    EXPECT_EQ(record->quorvane_state_json, "");
    EXPECT_FALSE(record->script_welcome_skipped);
    // Keys come out in field order, not sorted, and empty optionals are written as null instead of
    // being left out.
    EXPECT_EQ(codec::to_text(*record),
              R"({"id":"p1","name":"Film","projectType":"storyboard","assetLibraryId":null,"clipLibraryId":null,)"
              R"("clipLastFolderId":null,"linkedScriptProjectId":null,"linkedAdProjectId":null,"coverMode":"auto",)"
              R"("coverSourceNodeId":null,"coverPreviewPath":null,"coverTopologyJson":"","createdAt":1,)"
              R"("updatedAt":2,"nodeCount":0,"nodesJson":"[]","edgesJson":"[]","viewportJson":"{}",)"
              R"("historyJson":"{}","colorLabelsJson":"{}","scriptWelcomeSkipped":false,"quorvaneStateJson":""})");
}

TEST(ProjectRecordReading, FailuresNameTheFirstOffendingMember) {
    struct Case {
        const char* what;
        codec::Json value;
        std::string_view error;
    };
    // With both id and nodesJson gone, id is reported because it comes first in field order,
    // whatever the order of removal. 9223372036854775808 is one above the i64 maximum. In array
    // form the two-element case reports 12, not 2: positions 2 to 11 may be absent, and index 12,
    // createdAt, is the first that may not. There are 22 fields, so a 23rd element is one too
    // many.
    const Case cases[] = {
        {"no colorLabelsJson", minimal_without({"colorLabelsJson"}), "missing field `colorLabelsJson`"},
        {"no id nor nodesJson", minimal_without({"nodesJson", "id"}), "missing field `id`"},
        {"name null", minimal_with("name", nullptr), "invalid type: null, expected a string"},
        {"flag as number", minimal_with("scriptWelcomeSkipped", 1), "invalid type: integer `1`, expected a boolean"},
        {"float time", minimal_with("createdAt", 1.5), "invalid type: floating point `1.5`, expected i64"},
        {"time beyond i64", minimal_with("createdAt", 9223372036854775808ull),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"time as digits", minimal_with("createdAt", "12"), "invalid type: string \"12\", expected i64"},
        {"not a record", codec::Json("p1"), "invalid type: string \"p1\", expected struct ProjectRecord"},
        {"two elements", codec::Json::array({"p1", "Film"}),
         "invalid length 12, expected struct ProjectRecord with 22 elements"},
        {"23 elements", codec::Json::array({"p1",   "Film",  "storyboard", nullptr, nullptr, nullptr, nullptr, nullptr,
                                            "auto", nullptr, nullptr,      "",      1,       2,       0,       "[]",
                                            "[]",   "{}",    "{}",         "{}",    false,   "",      "extra"}),
         "invalid length 23, expected fewer elements in array"},
    };
    for (const Case& c : cases) {
        auto record = codec::from_value<ProjectRecord>(c.value);
        ASSERT_FALSE(record) << c.what;
        EXPECT_EQ(record.error().text(), c.error) << c.what;
    }
}

TEST(ProjectRecordReading, NullAndEmptyOptionalsAndUnknownKeys) {
    auto json = minimal_with("assetLibraryId", nullptr);
    // An empty string is a value and must stay distinct from null, which reads as no value.
    json["clipLibraryId"] = "";
    json["ProjectType"] = "script";  // miscased: skipped like any unknown key
    json["graphRevision"] = 5;
    // The nodes text is carried as an opaque string, so reading a record does not check that it is
    // valid JSON.
    json["nodesJson"] = "{not json";
    auto record = codec::from_value<ProjectRecord>(json);
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(record->asset_library_id, std::nullopt);
    EXPECT_EQ(record->clip_library_id, std::optional<std::string>(""));
    EXPECT_EQ(record->project_type, "storyboard");
    EXPECT_EQ(record->nodes_json, "{not json");
    EXPECT_EQ(codec::from_value<ProjectRecord>(minimal_with("createdAt", -1)).value().created_at, -1);
}

// The array form is positional: index 8 is the cover mode and index 14 the node count. The last
// two fields, the welcome flag and the state text, may be left off the end and then take their
// defaults.
TEST(ProjectRecordReading, ArrayOfTheFirstTwentyFields) {
    auto json =
        codec::Json::array({"p1",     "Film", "script", nullptr, nullptr, nullptr, nullptr, nullptr, "manual", nullptr,
                            "/c.png", "{}",   1,        2,       3,       "[]",    "[]",    "{}",    "{}",     "{}"});
    auto record = codec::from_value<ProjectRecord>(json);
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(record->cover_mode, "manual");
    EXPECT_EQ(record->node_count, 3);
    EXPECT_FALSE(record->script_welcome_skipped);
    EXPECT_EQ(record->quorvane_state_json, "");
}

TEST(ProjectRecordWriting, SummaryAndGraphRecordKeepTheirOrder) {
    auto record = codec::from_text<ProjectRecord>(kMinimal).value();
    // The quotes check that the writer escapes text inside a value.
    record.cover_preview_path = "/c \"q\".png";
    EXPECT_EQ(codec::to_text(summary_of(record)),
              R"({"id":"p1","name":"Film","projectType":"storyboard","assetLibraryId":null,"clipLibraryId":null,)"
              R"("clipLastFolderId":null,"linkedScriptProjectId":null,"linkedAdProjectId":null,"coverMode":"auto",)"
              R"("coverSourceNodeId":null,"coverPreviewPath":"/c \"q\".png","coverTopologyJson":"","createdAt":1,)"
              R"("updatedAt":2,"nodeCount":0})");
    // The braces fill the wrapper by position, so 7 must come out as graphRevision and 2 as
    // persistenceVersion. The two checks cover the start and the end of the text, leaving the
    // record's middle to the earlier tests.
    const std::string graph = codec::to_text(ProjectGraphRecord{record, 7, 2});
    EXPECT_EQ(graph.rfind(R"({"record":{"id":"p1",)", 0), 0u);
    EXPECT_TRUE(graph.ends_with(R"("quorvaneStateJson":""},"graphRevision":7,"persistenceVersion":2})")) << graph;
}

// Gives each test its own database file with the schema already created, since the row functions
// need the projects table to exist.
class ProjectRowTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = sqlite::Database::open(dir_ / "projects.db");
        ASSERT_TRUE(opened);
        db_.emplace(std::move(*opened));
        ASSERT_TRUE(init_project_database_schema(*db_));
    }
    // The initialiser is positional and must follow the field order of ProjectRecord. Values are
    // chosen at the edges: an empty but present clip library, a negative creation time, the
    // largest i64 as update time and a flag that differs from its default.
    static ProjectRecord full_record() {
        return ProjectRecord{"p1",
                             "Film",
                             "script",
                             "lib",
                             "",
                             "folder",
                             "s1",
                             "ad1",
                             "manual",
                             "n1",
                             "/c.png",
                             R"({"nodes":[1]})",
                             -5,
                             9223372036854775807,
                             3,
                             "[{\"id\":\"n1\"}]",
                             "[]",
                             R"({"x":1.5})",
                             R"({"past":[1],"future":[]})",
                             R"({"red":"x"})",
                             true,
                             "{\"s\":1}"};
    }
    // Declared before the database because members are destroyed in reverse order: the database
    // object goes first, then the directory that holds its file.
    test::TempDir dir_;
    std::optional<sqlite::Database> db_;
};

TEST_F(ProjectRowTest, UpsertThenReadGivesTheRecordBackFieldForField) {
    const ProjectRecord record = full_record();
    ASSERT_TRUE(upsert_project_row(project::enter_writer_gate(*db_).writer(*db_), record));
    auto read = query_project_record(*db_, "p1", true);
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, record);
    // Looks at the raw column, because a round trip alone would not show that the flag is stored
    // as 1.
    EXPECT_EQ(query_texts(*db_, "SELECT CAST(script_welcome_skipped AS TEXT) FROM projects"),
              (std::vector<std::string>{"1"}));

    // Without the history flag the stored {"past":[1],"future":[]} is not returned; the field
    // holds an empty history instead. Writing such a record back would replace the real history.
    auto without_history = query_project_record(*db_, "p1", false);
    ASSERT_TRUE(without_history && without_history->has_value());
    EXPECT_EQ((*without_history)->history_json, R"({"past":[],"future":[]})");

    // An unknown id is a successful read with an empty optional, not an error, so callers have to
    // check both layers.
    auto missing = query_project_record(*db_, "nope", true);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

TEST_F(ProjectRowTest, UpsertReplacesRecordColumnsAndKeepsGraphColumns) {
    ProjectRecord record = full_record();
    ASSERT_TRUE(upsert_project_row(project::enter_writer_gate(*db_).writer(*db_), record));
    // A first insert leaves the graph columns at 1, 0 and 0, the starting point for the check
    // after the second upsert.
    EXPECT_EQ(query_texts(*db_,
                          "SELECT persistence_version || '|' || graph_revision || '|' || graph_backup_dirty "
                          "FROM projects"),
              (std::vector<std::string>{"1|0|0"}));
    // These columns have no counterpart in ProjectRecord, so they are set by SQL. The values 2, 9,
    // 4, 5 and 1 all differ, which would expose a reset or a swap.
    ASSERT_TRUE(
        db_->execute("UPDATE projects SET persistence_version = 2, graph_revision = 9, graph_updated_at = 4, "
                     "graph_backup_updated_at = 5, graph_backup_dirty = 1"));
    // The second write must replace even the creation time, and the cleared library id has to
    // overwrite the stored "lib" with null.
    record.created_at = 100;
    record.asset_library_id.reset();
    record.script_welcome_skipped = false;
    record.name = "Renamed";
    ASSERT_TRUE(upsert_project_row(project::enter_writer_gate(*db_).writer(*db_), record));
    EXPECT_EQ(query_project_record(*db_, "p1", true).value().value(), record);
    EXPECT_EQ(query_texts(*db_,
                          "SELECT persistence_version || '|' || graph_revision || '|' || graph_updated_at || '|' "
                          "|| graph_backup_updated_at || '|' || graph_backup_dirty FROM projects"),
              (std::vector<std::string>{"2|9|4|5|1"}));
}

TEST_F(ProjectRowTest, ReadingARowWithAMistypedColumnFails) {
    ASSERT_TRUE(upsert_project_row(project::enter_writer_gate(*db_).writer(*db_), full_record()));
    // SQLite accepts text here that it cannot turn into a number, so the mismatch only appears on
    // reading. Index 14 counts from zero, so the message depends on the column order of the query.
    ASSERT_TRUE(db_->execute("UPDATE projects SET node_count = 'three'"));
    auto read = query_project_record(*db_, "p1", true);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Failed to load project: Invalid column type Text at index: 14, name: node_count");
}

TEST_F(ProjectRowTest, UpsertFailureCarriesTheDatabaseMessage) {
    // Removing the table makes the write fail inside SQLite, whose message must follow the
    // function's own prefix.
    ASSERT_TRUE(db_->execute("DROP TABLE projects"));
    auto upserted = upsert_project_row(project::enter_writer_gate(*db_).writer(*db_), full_record());
    ASSERT_FALSE(upserted);
    EXPECT_EQ(upserted.error(), "Failed to upsert project: no such table: projects");
}

}  // namespace
}  // namespace quorvane::project
