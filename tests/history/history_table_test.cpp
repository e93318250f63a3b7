// The history tables: creation, upgrade of older tables, the registration
// counter, the purge, and the plans of the statements every command runs.
#include "history/history_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/filters.hpp"
#include "history/listing.hpp"
#include "history_fixture.hpp"

namespace quorvane::history::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kMarked = R"({"source":"generationOutputRecord"})";

// Has to return void, since ASSERT_TRUE leaves the function with a bare return. A failure here
// ends only this helper; the calling test goes on and shows the failure beside its own.
void ensure(sqlite::Database& db) {
    auto ensured = ensure_generation_history_table(db);
    ASSERT_TRUE(ensured) << ensured.error();
}

// Returns the plan's text, one line per step. SQLite puts the readable detail in column 3 of
// EXPLAIN QUERY PLAN, after id, parent and an unused column. The statement is planned and not run,
// so its parameters can stay unbound. If it does not prepare, the result is empty and a HasSubstr
// check on it fails too.
std::string plan(sqlite::Database& db, std::string_view sql) {
    auto statement = db.prepare("EXPLAIN QUERY PLAN " + std::string(sql));
    EXPECT_TRUE(statement) << statement.error().text();
    std::string out;
    while (statement && statement->step().value_or(false)) out += statement->text(3).value_or("?") + "\n";
    return out;
}

// The list is exact: a table, index or trigger added to the schema under this name pattern must be
// entered here as well, in name order. The names ending in _config, _data, _docsize and _idx are
// the side tables SQLite's FTS5 creates for generation_history_search. The sqlite_ prefix is left
// out because SQLite uses it for objects it makes itself.
TEST_F(HistoryTest, CountOnAFreshStorageCreatesTheSchema) {
    // The command must run before the queries below. It is what creates the schema, and column()
    // only opens a connection and reads.
    EXPECT_EQ(ok("get_generation_history_count"), 0);
    EXPECT_THAT(column("SELECT name FROM sqlite_master WHERE name LIKE '%generation_history%' AND name NOT LIKE "
                       "'sqlite_%' ORDER BY name"),
                ElementsAre("generation_history_assign_registration_sequence", "generation_history_items",
                            "generation_history_media_summary", "generation_history_media_summary_delete",
                            "generation_history_media_summary_insert", "generation_history_media_summary_update",
                            "generation_history_project_summary", "generation_history_registration_sequence",
                            "generation_history_search", "generation_history_search_config",
                            "generation_history_search_data", "generation_history_search_delete",
                            "generation_history_search_docsize", "generation_history_search_idx",
                            "generation_history_search_insert", "generation_history_search_update",
                            "generation_history_summary_delete", "generation_history_summary_insert",
                            "generation_history_summary_update", "idx_generation_history_marked_indexed",
                            "idx_generation_history_marked_media_indexed", "idx_generation_history_marked_media_recent",
                            "idx_generation_history_marked_project", "idx_generation_history_marked_project_recent",
                            "idx_generation_history_marked_project_times", "idx_generation_history_marked_recent",
                            "idx_generation_history_marked_sequence", "idx_generation_history_project_modified",
                            "idx_generation_history_recent", "idx_generation_history_source_path",
                            "idx_generation_history_unmarked", "idx_generation_history_unnumbered"));
    // The counter is a single row, and its value is the last number handed out. Zero means that no
    // row has been numbered yet.
    EXPECT_THAT(column("SELECT singleton || ',' || value FROM generation_history_registration_sequence"),
                ElementsAre("1,0"));
    const auto columns = column("SELECT name FROM pragma_table_info('generation_history_items') ORDER BY cid");
    // An ASSERT, because the two lines below index up to 16 and would read past the end of a
    // shorter list.
    ASSERT_EQ(columns.size(), 17u);
    EXPECT_EQ(columns[15], "generated_at");
    EXPECT_EQ(columns[16], "registration_seq");
}

// The older table has neither generated_at nor registration_seq. Its rows get rowids 3 and 7, with
// a gap, so numbering by rowid can be told from counting 1, 2. Each row holds one of the two
// markers; without one the purge would delete it before the checks.
TEST_F(HistoryTest, OlderTableGetsBothColumnsNumberedByRowid) {
    exec(
        "CREATE TABLE generation_history_items ( id TEXT PRIMARY KEY, project_id TEXT NOT NULL DEFAULT '', "
        "source_path TEXT NOT NULL DEFAULT '', indexed_at INTEGER NOT NULL DEFAULT 0, snapshot_json TEXT NOT NULL "
        "DEFAULT '{}' );"
        "INSERT INTO generation_history_items (rowid, id, indexed_at, snapshot_json) VALUES "
        "(3, 'a', 100, '{\"source\":\"generationOutputRecord\"}'), (7, 'b', 200, '{\"canvasImageGeneration\":1}');");
    auto db = database();
    ensure(db);
    // For row a the joined text is 100 copied from indexed_at, 3 from its rowid, an empty
    // aspect_ratio and the media type image, so the other absent columns arrive with their
    // defaults too. In SQL a NULL part would turn the whole joined text into NULL, so the match
    // also shows that none of these columns is NULL.
    EXPECT_THAT(column("SELECT id || ':' || generated_at || ':' || registration_seq || ':' || aspect_ratio || ':' || "
                       "media_type FROM generation_history_items ORDER BY id"),
                ElementsAre("a:100:3::image", "b:200:7::image"));
    // The upgrade lifts the counter to the highest number in use, 7. Left at 0, it would hand new
    // rows numbers that older rows already hold.
    EXPECT_THAT(column("SELECT value FROM generation_history_registration_sequence"), ElementsAre("7"));
    // The insert names no registration_seq. The trigger takes the next number from the counter, 7
    // + 1 = 8.
    ASSERT_TRUE(
        db.execute("INSERT INTO generation_history_items (id, snapshot_json) VALUES ('c', "
                   "'{\"source\":\"generationOutputRecord\"}')"));
    EXPECT_THAT(column("SELECT registration_seq FROM generation_history_items WHERE id = 'c'"), ElementsAre("8"));
}

TEST_F(HistoryTest, TableWithoutAnotherColumnReceivesItWithItsDefault) {
    auto db = database();
    ensure(db);
    // DROP TABLE takes the table's indexes and triggers with it, so the second ensure meets a bare
    // three-column table while the other history tables are still there. The row carries a marker
    // and so outlives the purge.
    ASSERT_TRUE(
        db.execute_batch("DROP TABLE generation_history_items;"
                         "CREATE TABLE generation_history_items (id TEXT PRIMARY KEY, snapshot_json TEXT NOT "
                         "NULL DEFAULT '{}', file_size INTEGER);"
                         "INSERT INTO generation_history_items VALUES ('x', '{\"canvasImageGeneration\":1}', 5);"));
    ensure(db);
    // quote() writes an empty text as '' and a missing value as NULL, which keeps the two apart in
    // the joined text: aspect_ratio and file_name default to empty, mime_type to NULL.
    EXPECT_THAT(column("SELECT quote(aspect_ratio) || quote(mime_type) || quote(file_name) FROM "
                       "generation_history_items"),
                ElementsAre("''NULL''"));
}

// Numbers come from the stored counter and not from the rows present. Taking the highest existing
// number plus one would give c the 2 that b had. The recent listing's cursor carries a highest
// registration number, so a reused number could let a later row into a listing begun earlier.
TEST_F(HistoryTest, RegistrationNumbersAreNeverHandedOutTwice) {
    auto db = database();
    ensure(db);
    // The rows a and b take 1 and 2, b goes, and c takes 3. SQLite gives c the freed rowid 2, so
    // the expected c3 also shows that the number is not the rowid.
    ASSERT_TRUE(
        db.execute_batch("INSERT INTO generation_history_items (id, snapshot_json) VALUES "
                         "('a', '{\"source\":\"generationOutputRecord\"}'), "
                         "('b', '{\"source\":\"generationOutputRecord\"}');"
                         "DELETE FROM generation_history_items WHERE id = 'b';"
                         "INSERT INTO generation_history_items (id, snapshot_json) VALUES "
                         "('c', '{\"source\":\"generationOutputRecord\"}');"));
    // Running the upkeep again must leave numbered rows as they are; it fills in only those whose
    // number is NULL.
    ensure(db);
    EXPECT_THAT(column("SELECT id || registration_seq FROM generation_history_items ORDER BY id"),
                ElementsAre("a1", "c3"));
}

// The marker is looked for with LIKE anywhere in the snapshot text, so the text need not be JSON,
// and LIKE takes ASCII capitals and small letters as equal. Hence 'capital' and 'canvas' stay,
// while the empty object, the empty text and another source go.
TEST_F(HistoryTest, RowsWithoutAMarkerArePurgedInAnyLetterCaseTheySurvive) {
    auto db = database();
    ensure(db);
    ASSERT_TRUE(
        db.execute_batch("INSERT INTO generation_history_items (id, snapshot_json) VALUES "
                         "('empty', '{}'), ('blank', ''), ('other', '{\"source\":\"upload\"}'), "
                         "('capital', '{\"source\":\"GenerationOutputRecord\"}'), "
                         "('canvas', 'x canvasimagegeneration y');"));
    EXPECT_EQ(ok("get_generation_history_count"), 2);
    // The count alone could come from a filter that skips unmarked rows. Reading the table
    // directly shows that the three others were deleted.
    EXPECT_THAT(column("SELECT id FROM generation_history_items ORDER BY id"), ElementsAre("canvas", "capital"));
}

// The upkeep and the count run on every command: none of them may read the
// whole table.
TEST_F(HistoryTest, UpkeepAndCountStatementsUseTheirIndexes) {
    auto db = database();
    ensure(db);
    // SQLite uses a partial index only when the query's WHERE implies the index's own condition.
    // The shared constant keeps these queries on the same wording as the code under test, so a
    // changed condition is tested here too.
    const std::string marker(kHistoryMarkerCondition);
    // The expected text is a part of the plan. "idx_generation_history_marked" is a common prefix,
    // so the unfiltered count may use whichever of the marked indexes the planner picks.
    const struct {
        std::string sql;
        std::string expected;
    } cases[] = {
        {"UPDATE generation_history_items SET generated_at = indexed_at WHERE generated_at IS NULL",
         "USING INDEX idx_generation_history_recent (generated_at=?)"},
        {"UPDATE generation_history_items SET registration_seq = rowid WHERE registration_seq IS NULL",
         "USING INDEX idx_generation_history_unnumbered"},
        {"DELETE FROM generation_history_items WHERE snapshot_json NOT LIKE '%canvasImageGeneration%' AND "
         "snapshot_json NOT LIKE '%generationOutputRecord%'",
         "USING INDEX idx_generation_history_unmarked"},
        {"SELECT COUNT(*) FROM generation_history_items WHERE " + marker, "USING INDEX idx_generation_history_marked"},
        // Either index on project_id serves it; the planner cannot see that the
        // partial one spares the row reads.
        {"SELECT COUNT(*) FROM generation_history_items WHERE " + marker + " AND project_id = ? AND media_type = ?",
         "(project_id=?)"},
        {"SELECT id, snapshot_json FROM generation_history_items WHERE source_path = ?1 LIMIT 1",
         "USING INDEX idx_generation_history_source_path (source_path=?)"},
    };
    for (const auto& c : cases) EXPECT_THAT(plan(db, c.sql), HasSubstr(c.expected)) << c.sql;
}

// A page of one media type or one project, or of a search, reads only its
// own rows, in the page's order, however many the history holds.
TEST_F(HistoryTest, FilteredPagesSeekTheirRows) {
    auto db = database();
    ensure(db);
    // Builds the first page's query from a cursor that holds nothing but the filters. LIMIT 51 is
    // one row more than the default page of 50, the extra row telling whether another page
    // follows.
    const auto recent_page = [](Filters filters) {
        recent::Cursor cursor;
        cursor.filters = std::move(filters);
        const SqlCondition condition = build_recent_history_where(cursor);
        return "SELECT id FROM generation_history_items WHERE " + condition.text +
               " ORDER BY generated_at DESC, id DESC LIMIT 51";
    };
    // Puts the condition together from the marker and the filter pieces, in the order of the
    // offset listing. OFFSET 100 with LIMIT 50 stands for a third page.
    const auto offset_page = [](Filters filters) {
        SqlCondition condition{std::string(kHistoryMarkerCondition), {}};
        append_filter_pieces(condition, filters);
        return "SELECT id FROM generation_history_items WHERE " + condition.text +
               " ORDER BY indexed_at DESC, modified_at DESC, created_at DESC LIMIT 50 OFFSET 100";
    };
    // The part in brackets matters: (media_type=?) says that the index is entered at the wanted
    // value, while an index merely walked from its start shows no such term.
    const struct {
        std::string sql;
        std::string expected;
    } cases[] = {
        {recent_page(build_history_filters(std::nullopt, "video", std::nullopt)),
         "USING INDEX idx_generation_history_marked_media_recent (media_type=?)"},
        {recent_page(build_history_filters("p", std::nullopt, std::nullopt)),
         "USING INDEX idx_generation_history_marked_project_recent (project_id=?)"},
        {offset_page(build_history_filters(std::nullopt, "video", std::nullopt)),
         "USING INDEX idx_generation_history_marked_media_indexed (media_type=?)"},
        {recent_page(build_history_filters(std::nullopt, std::nullopt, "sunset")),
         "generation_history_search VIRTUAL TABLE INDEX"},
        {offset_page(build_history_filters(std::nullopt, std::nullopt, "sunset")),
         "generation_history_search VIRTUAL TABLE INDEX"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(plan(db, c.sql), HasSubstr(c.expected)) << c.sql;
        // A plan can name the expected index in one step and still scan the table in another. This
        // also rejects "SCAN generation_history_items USING INDEX", a walk over a whole index.
        EXPECT_THAT(plan(db, c.sql), Not(HasSubstr("SCAN generation_history_items"))) << c.sql;
    }
}

TEST_F(HistoryTest, CountAppliesFilters) {
    auto db = database();
    ensure(db);
    // Each row serves some of the searches: a digit before a possible wildcard, a letter between a
    // and c, a small ä, a storage reference and a name that contains "all".
    ASSERT_TRUE(db.execute_batch(
        "INSERT INTO generation_history_items (id, project_id, project_name, media_type, file_name, source_path, "
        "snapshot_json) VALUES "
        "('1', 'p1', 'Alpha', 'image', 'cat-50.png', '/x/1', '{\"source\":\"generationOutputRecord\"}'),"
        "('2', 'p1', 'Alpha', 'video', 'abc.mp4', '/x/2', '{\"source\":\"generationOutputRecord\"}'),"
        "('3', 'p2', 'Beta', 'image', 'ärger.png', 'sb://storage/images/3.png', "
        "'{\"source\":\"generationOutputRecord\"}'),"
        "('4', '', '', 'audio', 'Hall.wav', '/x/4', '{\"source\":\"generationOutputRecord\"}');"));
    // "Image" is no accepted media type and so filters nothing: 4. "50%" and "a_c" keep their
    // wildcards and find cat-50.png and abc.mp4. "ÄRGER" finds nothing, as only ASCII letters are
    // lowered and the stored ä differs from Ä. " All " is trimmed but, with its capital, is not
    // the word for no filter, so it searches and finds Hall.wav.
    const struct {
        Filters filters;
        std::int64_t expected;
    } cases[] = {
        {build_history_filters(std::nullopt, std::nullopt, std::nullopt), 4},
        {build_history_filters("all", " all ", "all"), 4},
        {build_history_filters(" p1 ", std::nullopt, std::nullopt), 2},
        {build_history_filters(std::nullopt, " image ", std::nullopt), 2},
        {build_history_filters(std::nullopt, "Image", std::nullopt), 4},
        {build_history_filters(std::nullopt, std::nullopt, "ALPHA"), 2},
        {build_history_filters(std::nullopt, std::nullopt, "50%"), 1},
        {build_history_filters(std::nullopt, std::nullopt, "a_c"), 1},
        {build_history_filters(std::nullopt, std::nullopt, "ÄRGER"), 0},
        {build_history_filters(std::nullopt, std::nullopt, "sb://"), 1},
        {build_history_filters(std::nullopt, std::nullopt, " All "), 1},
        {build_history_filters("p1", "video", "ABC"), 1},
    };
    for (const auto& c : cases) {
        auto count = count_generation_history_items(db, c.filters);
        ASSERT_TRUE(count) << count.error();
        EXPECT_EQ(*count, c.expected) << c.filters.project_id.value_or("-") << " " << c.filters.media_type.value_or("-")
                                      << " " << c.filters.search.value_or("-");
    }
}

// Trimming covers Unicode spaces such as U+3000, U+00A0 and U+2003 as well as ASCII ones. A value
// that is blank after trimming, or exactly "all" in small letters, means no filter; "All" stays a
// value.
TEST(HistoryFilters, NormalisationAndPattern) {
    EXPECT_EQ(normalize_history_filter_value(std::nullopt), std::nullopt);
    EXPECT_EQ(normalize_history_filter_value("\u3000 \t"), std::nullopt);
    EXPECT_EQ(normalize_history_filter_value(" all\u00a0"), std::nullopt);
    EXPECT_EQ(normalize_history_filter_value("All"), "All");
    EXPECT_EQ(normalize_history_filter_value("\u2003cat "), "cat");
    // The pattern is the term between two percent signs, with its own wildcards left unescaped, so
    // "50%" gives "%50%%". Lowering touches ASCII letters only, which leaves the Ä below as it is.
    EXPECT_EQ(history_search_pattern("50%"), "%50%%");
    EXPECT_EQ(history_search_pattern("ÄRGER"), "%Ärger%");
}

}  // namespace
}  // namespace quorvane::history::testing
