// The per-project summary: built from the rows when missing or when its
// triggers were lost, kept right by every writer, and giving the answers the
// whole-table statements give.
#include "history/project_summary.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history/history_table.hpp"
#include "history/registration.hpp"
#include "history_fixture.hpp"
#include "project/project_delete.hpp"
#include "project/writer_gate.hpp"
#include "relocation/path_rewrite.hpp"

namespace quorvane::history::testing {
namespace {

using ::testing::ElementsAreArray;

// The default snapshot for insert(). It holds the second of the two markers the statements below
// look for, so a row inserted without a snapshot argument counts in the totals, while a row given
// "{}" does not.
constexpr std::string_view kMarkedSnapshot = R"({"source":"generationOutputRecord"})";

// What the summary must hold, read from the rows.
constexpr std::string_view kSummaryFromRows =
    "SELECT project_id || ':' || COUNT(*) || ':' || MAX(indexed_at) || ':' || MAX(modified_at) FROM "
    "generation_history_items WHERE (snapshot_json LIKE '%canvasImageGeneration%' OR snapshot_json LIKE "
    "'%generationOutputRecord%') GROUP BY project_id ORDER BY project_id";
// Has the same text form and order as kSummaryFromRows, so the two lists can be compared element
// by element. The grouped statement yields no line for a project without marked rows, so a summary
// row left at zero would show up as a difference.
constexpr std::string_view kSummaryRows =
    "SELECT project_id || ':' || item_count || ':' || max_indexed_at || ':' || max_modified_at FROM "
    "generation_history_project_summary ORDER BY project_id";

// The project list as the whole-table statement answers it.
constexpr std::string_view kProjectsFromRows =
    "SELECT project_id || '|' || COALESCE(NULLIF(( SELECT latest.project_name FROM generation_history_items AS "
    "latest WHERE latest.project_id = generation_history_items.project_id AND (latest.snapshot_json LIKE "
    "'%canvasImageGeneration%' OR latest.snapshot_json LIKE '%generationOutputRecord%') ORDER BY latest.indexed_at "
    "DESC, latest.modified_at DESC, latest.created_at DESC, latest.id DESC LIMIT 1 ), ''), project_id) || '|' || "
    "COUNT(*) || '|' || MAX(modified_at) FROM generation_history_items WHERE ( snapshot_json LIKE "
    "'%canvasImageGeneration%' OR snapshot_json LIKE '%generationOutputRecord%' ) GROUP BY project_id ORDER BY "
    "MAX(indexed_at) DESC, MAX(modified_at) DESC";

// Adds direct SQL writes and one check that sets the summary, the count command and the page
// command against whole-table statements. The tests change rows in some way and call the check
// after each step.
class SummaryTest : public HistoryTest {
protected:
    // Writes the row with plain SQL, past the registration code, so only the table's own triggers
    // can carry it into the summary. The arguments are pasted between single quotes and must
    // contain none themselves. The source path is built from the id, so different ids give
    // different paths.
    void insert(std::string_view id, std::string_view project, std::int64_t indexed, std::int64_t modified,
                std::string_view snapshot = kMarkedSnapshot, std::string_view name = "") {
        exec(
            "INSERT INTO generation_history_items (id, project_id, project_name, source_path, indexed_at, "
            "modified_at, created_at, snapshot_json) VALUES ('" +
            std::string(id) + "', '" + std::string(project) + "', '" + std::string(name) + "', '/x/" + std::string(id) +
            "', " + std::to_string(indexed) + ", " + std::to_string(modified) + ", 0, '" + std::string(snapshot) +
            "')");
    }

    // The summary equals the rows' totals, and the answers equal those of
    // the whole-table statements.
    void expect_summary_right(std::string_view when) {
        SCOPED_TRACE(when);
        // Read straight from the item rows, so the expected number does not depend on the summary
        // being tested.
        const auto all = column(
            "SELECT COUNT(*) FROM generation_history_items WHERE (snapshot_json LIKE "
            "'%canvasImageGeneration%' OR snapshot_json LIKE '%generationOutputRecord%')");
        // The first command has to run before the summary table is read: on an older or damaged
        // database this is the call that builds it. Reading kSummaryRows earlier would meet a
        // missing table or stale totals.
        EXPECT_EQ(ok("get_generation_history_count"), std::stoll(all[0]));
        const auto expected = column(kSummaryFromRows);
        EXPECT_THAT(column(kSummaryRows), ElementsAreArray(expected));
        std::vector<std::string> listed;
        // An empty payload sets no filter of its own, so the page's project list can be held
        // against the statement over all marked rows.
        const codec::Json page = ok("list_generation_history_page", {{"payload", codec::Json::object()}});
        for (const auto& project : page["projects"])
            listed.push_back(project["projectId"].get<std::string>() + "|" + project["projectName"].get<std::string>() +
                             "|" + project["count"].dump() + "|" + project["updatedAt"].dump());
        // The order is compared as well as the content, including the order of projects that tie
        // on both latest times.
        EXPECT_THAT(listed, ElementsAreArray(column(kProjectsFromRows)));
    }

    // A table from before the summary: rows of several projects, some without
    // a marker, names only on some, and projects tied on both latest times.
    void fill_older_table() {
        // Creates just the eight columns insert() fills, with no summary table and no triggers.
        // There is no IF NOT EXISTS, so this must run before a command has created the table, or
        // after the table was dropped.
        exec(
            "CREATE TABLE generation_history_items ( id TEXT PRIMARY KEY, project_id TEXT NOT NULL DEFAULT '', "
            "project_name TEXT NOT NULL DEFAULT '', source_path TEXT NOT NULL DEFAULT '', indexed_at INTEGER NOT NULL "
            "DEFAULT 0, modified_at INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL DEFAULT 0, snapshot_json "
            "TEXT NOT NULL DEFAULT '{}' )");
        // The empty string is a project id like the others and gets its own group.
        const char* projects[] = {"zeta", "alpha", "mid", "beta", ""};
        // Each project gets eight rows. Six rows lack a marker (0, 7, 14, 21, 28, 35), two of them
        // in zeta, so zeta counts 6 and the others 7. Every project ends at the latest times 120
        // and 201. For zeta the latest row is r5, which has no name, so the list must show the id
        // "zeta" although r20 is named "Name 20".
        for (int i = 0; i < 40; ++i) {
            const std::string project = projects[i % 5];
            insert("r" + std::to_string(i), project, 100 + (i % 3) * 10, 200 + (i % 2),
                   i % 7 == 0 ? "{}" : kMarkedSnapshot, i % 4 == 0 ? "Name " + std::to_string(i) : "");
        }
    }
};

TEST_F(SummaryTest, OlderDatabaseGetsItFromItsRows) {
    fill_older_table();
    expect_summary_right("first command");
    // One summary row for each of the five projects, the one with the empty id included.
    EXPECT_EQ(column("SELECT COUNT(*) FROM generation_history_project_summary")[0], "5");
}

// Lost in any of these ways, the next command builds it again from the rows.
TEST_F(SummaryTest, MissingOrLeftBehindIsRebuilt) {
    // Each case breaks the summary behind the commands' back. After the insert case alpha's latest
    // times are 901 and 201, taken from different rows, because n2 was modified at 5. After the
    // move, beta counts 7 + 6 = 13 with a latest index time of 1120, and zeta is gone. In the last
    // case CREATE TABLE AS copies the rows but no triggers, and dropping the old table drops its
    // triggers too.
    const struct {
        std::string_view what;
        std::string_view sql;
    } cases[] = {
        {"table dropped", "DROP TABLE generation_history_project_summary"},
        {"rows inserted without it",
         "DROP TRIGGER generation_history_summary_insert; INSERT INTO generation_history_items (id, project_id, "
         "indexed_at, modified_at, snapshot_json) VALUES ('n1', 'new', 900, 900, '{\"canvasImageGeneration\":1}'), "
         "('n2', 'alpha', 901, 5, '{\"source\":\"generationOutputRecord\"}')"},
        {"rows deleted without it",
         "DROP TRIGGER generation_history_summary_delete; DELETE FROM generation_history_items WHERE project_id IN "
         "('mid', 'alpha')"},
        {"rows moved without it",
         "DROP TRIGGER generation_history_summary_update; UPDATE generation_history_items SET project_id = 'beta', "
         "indexed_at = indexed_at + 1000 WHERE project_id = 'zeta'"},
        {"summary rows wrong and a trigger gone",
         "UPDATE generation_history_project_summary SET item_count = 99; DROP TRIGGER "
         "generation_history_summary_insert"},
        {"item table rebuilt",
         "CREATE TABLE copy AS SELECT * FROM generation_history_items; DROP TABLE generation_history_items; ALTER "
         "TABLE copy RENAME TO generation_history_items"},
    };
    for (const auto& c : cases) {
        fill_older_table();
        // Builds the summary and its triggers first; without this the DROP statements of the case
        // would have nothing to drop.
        expect_summary_right(std::string(c.what) + ": before");
        exec(c.sql);
        expect_summary_right(c.what);
        // Both tables go, so the next case can create the older table again and starts without a
        // summary.
        exec("DROP TABLE generation_history_items; DROP TABLE generation_history_project_summary");
    }
}

TEST_F(SummaryTest, FollowsRegistrationDeletionAndStorageMove) {
    const auto source = [this](std::string_view name) { return (root() / "images" / name).string(); };
    for (int i = 0; i < 9; ++i) record(output(source("out" + std::to_string(i) + ".png"), "p" + std::to_string(i % 3)));
    expect_summary_right("registered");

    // Registered again for another project: the row moves between projects.
    record(output(source("out0.png"), "p2"));
    // out4 was registered for p1 and moves to p4, which had no rows until now, so a summary row
    // has to appear for it while p1 falls from three to two.
    record(output(source("out4.png"), "p4"));
    expect_summary_right("registered again");

    // The latest row of a project goes: its times are read again.
    exec(
        "DELETE FROM generation_history_items WHERE id = (SELECT id FROM generation_history_items WHERE project_id = "
        "'p1' ORDER BY indexed_at DESC, modified_at DESC LIMIT 1)");
    expect_summary_right("latest row deleted");
    // A row loses its marker: it leaves the totals as a delete would.
    exec(
        "UPDATE generation_history_items SET snapshot_json = '{}' WHERE project_id = 'p2' AND rowid = (SELECT "
        "MIN(rowid) FROM generation_history_items WHERE project_id = 'p2')");
    expect_summary_right("marker removed");

    {
        auto db = database();
        auto deleted = project::delete_project_cascade(db, "p2");
        ASSERT_TRUE(deleted) << deleted.error();
    }
    expect_summary_right("project deleted");
    // The project's summary row itself must go, not stay behind with a count of zero.
    EXPECT_EQ(column("SELECT COUNT(*) FROM generation_history_project_summary WHERE project_id = 'p2'")[0], "0");

    {
        auto db = database();
        auto transaction = project::begin_write(db);
        ASSERT_TRUE(transaction);
        auto moved = relocation::rewrite_graph_storage_paths(transaction->writer(), root(), "/elsewhere/root");
        // The outer result reports a failure, the value inside is checked separately on the next
        // line. The commit comes before the check, which looks at the stored rows.
        ASSERT_TRUE(moved) << moved.error();
        EXPECT_TRUE(*moved);
        ASSERT_TRUE(transaction->commit());
    }
    expect_summary_right("storage moved");
}

// Registrations on several connections at once, with pages read beside
// them: every one counted once, and the first commands of an older
// database build the summary once between them.
TEST_F(SummaryTest, HoldsUnderRegistrationsSideBySide) {
    // No command runs between this and the threads, so the summary does not exist yet when they
    // start and their first calls meet while it is built.
    fill_older_table();
    for (const char* id : {"p0", "p1", "p2"}) add_project(id);
    constexpr int kThreads = 4;
    constexpr int kEach = 15;
    std::vector<std::thread> threads;
    // One slot for each writer and the last one for the reader. Each thread writes only its own
    // slot, so no lock is needed, and the slots are read after the join.
    std::vector<std::string> failures(kThreads + 1);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Every thread has its own directory, so no path is registered twice. The writers
                // make 4 * 15 = 60 registrations, 20 for each of the three projects.
                const std::string path = (root() / ("t" + std::to_string(t)) / (std::to_string(i) + ".png")).string();
                RecordGenerationOutputPayload payload{
                    "p" + std::to_string(i % 3), "P", "image", path, {}, "", {}, {}, {}, {}, {}};
                auto item = record_generation_output(app, payload);
                if (!item && failures[t].empty()) failures[t] = item.error();
            }
        });
    }
    // The reader asks for pages while the writers run; an error answer, such as one from a busy
    // database, is kept as its failure text.
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            auto answer = call("list_generation_history_page", {{"payload", {{"sort", "recent"}}}});
            if (!answer.ok && failures[kThreads].empty()) failures[kThreads] = answer.json;
        }
    });
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");
    expect_summary_right("after the registrations");
}

// The statements the triggers run on a delete read the project's latest
// times by a seek, not a scan of the project's rows.
TEST_F(SummaryTest, LatestTimesAreReadAgainBySeeks) {
    auto db = database();
    // No command has run in this test, so the table has to be made here before a statement on it
    // can be prepared.
    ASSERT_TRUE(ensure_generation_history_table(db));
    // Taken from the shared constant, not typed again, because a condition worded differently
    // could be given a different plan.
    const std::string marker(kHistoryMarkerCondition);
    // The two latest times are asked for separately because they may come from different rows, so
    // each needs its own way to a seek.
    for (std::string_view column_name : {"indexed_at", "modified_at"}) {
        // EXPLAIN QUERY PLAN only describes the statement, so the project parameter can stay
        // unbound.
        auto statement = db.prepare("EXPLAIN QUERY PLAN SELECT MAX(" + std::string(column_name) +
                                    ") FROM generation_history_items WHERE project_id = ?1 AND " + marker);
        ASSERT_TRUE(statement);
        // Column 3 of a plan row is its readable detail. All rows are joined, so a SCAN in any
        // step of the plan is found.
        std::string plan;
        while (statement->step().value_or(false)) plan += statement->text(3).value_or("?") + "\n";
        EXPECT_THAT(plan, ::testing::HasSubstr("SEARCH")) << column_name;
        EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("SCAN"))) << column_name;
    }
}

}  // namespace
}  // namespace quorvane::history::testing
