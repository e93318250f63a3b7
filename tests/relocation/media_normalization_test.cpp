#include "relocation/media_normalization.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "project/schema.hpp"
#include "relocation_fixture.hpp"
#include "storage/path_text.hpp"
#include "support/captured_records.hpp"

namespace quorvane::relocation::testing {
namespace {

using Rows = std::vector<std::vector<std::string>>;

class MediaNormalizationTest : public RelocationTest {
protected:
    std::string under_root(const std::string& rest) { return storage::path_text(root()) + "/" + rest; }
};

TEST_F(MediaNormalizationTest, AbsolutePathsUnderTheRootBecomeReferencesOnce) {
    auto db = open_db();
    insert_project(db, "p1", R"([{"id":"n1","data":{"imageUrl":")" + under_root("images/a.png") + R"("}}])");
    insert_project(db, "p2", R"([{"id":"n2","data":{"imageUrl":"/elsewhere/b.png"}}])");
    // A blank source_path beside a filled image_path: both end up with the reference, while the
    // NULL and the empty preview stay as they are.
    ASSERT_TRUE(db.execute_batch(
        "INSERT INTO asset_items (id, library_id, category, name, source_path, image_path, preview_path, "
        "preview_image_path, created_at, updated_at) VALUES ('a1', 'l', 's', 'n', '  ', '" +
        under_root("shared/x.png") + "', NULL, '', 1, 1)"));

    auto stats = normalize_stored_media_uris(app, db);
    ASSERT_TRUE(stats) << stats.error();
    // p2 moves onto the graph tables too, but its path lies outside the root, so it does not count
    // as rewritten.
    EXPECT_EQ(stats->project_payloads_rewritten, 1);
    EXPECT_EQ(stats->asset_items_rewritten, 1);
    // The payload is written back with its keys sorted, so data now stands before id.
    EXPECT_EQ(scalar(db, "SELECT nodes_json FROM projects WHERE id = 'p1'"),
              R"([{"data":{"imageUrl":"sb://storage/images/a.png"},"id":"n1"}])");
    EXPECT_EQ(rows(db, "SELECT source_path, image_path, preview_path, preview_image_path FROM asset_items"),
              (Rows{{"sb://storage/shared/x.png", "sb://storage/shared/x.png", "NULL", ""}}));
    // References keep local keys; every project is on the graph tables.
    EXPECT_EQ(rows(db, "SELECT project_id, path FROM project_image_refs ORDER BY 1"),
              (Rows{{"p1", base::ascii_lower(under_root("images/a.png"))}, {"p2", "/elsewhere/b.png"}}));
    EXPECT_EQ(rows(db, "SELECT DISTINCT persistence_version FROM projects"), (Rows{{"2"}}));

    auto again = normalize_stored_media_uris(app, db);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->any());
}

// A row that does not parse costs only itself: the pass skips it with one
// warning naming it, commits everything else, and leaves the row as it was.
TEST_F(MediaNormalizationTest, DamagedRowsAreSkippedWithOneWarningEachAndTheRestIsCommitted) {
    auto db = open_db();
    // p1 is the one sound project here; its rewrite proves that the damaged ones do not undo the
    // commit.
    insert_project(db, "p1", R"([{"id":"n1","data":{"imageUrl":")" + under_root("images/a.png") + R"("}}])");
    insert_project(db, "p2", "{broken");
    insert_project(db, "p3", "[]", "not json");
    insert_project(db, "p4", "[]");
    ASSERT_TRUE(db.execute_batch(
        "UPDATE projects SET edges_json = 'nope' WHERE id = 'p4';"
        "CREATE TABLE generation_history_items (id TEXT PRIMARY KEY, source_path TEXT NOT NULL, preview_path TEXT, "
        "snapshot_json TEXT NOT NULL);"
        "INSERT INTO generation_history_items VALUES ('h1', '/elsewhere/s.png', NULL, '{oops');"
        "INSERT INTO jimeng_video_queue_jobs (job_id, project_id, source_node_id, result_node_id, title, status, "
        "payload_json, created_at, updated_at) VALUES ('j1', 'p', 's', 'r', 't', 'queued', 'nah', 1, 1);"));

    // Starts after the open and the inserts, so the records counted are those of this pass.
    log::CapturedRecords captured;
    auto stats = normalize_stored_media_uris(app, db);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->project_payloads_rewritten, 1);
    EXPECT_EQ(scalar(db, "SELECT nodes_json FROM projects WHERE id = 'p1'"),
              R"([{"data":{"imageUrl":"sb://storage/images/a.png"},"id":"n1"}])");
    // Version 1 shows that a skipped project is not moved onto the graph tables either.
    EXPECT_EQ(rows(db,
                   "SELECT id, nodes_json, history_json, persistence_version FROM projects WHERE id <> 'p1' "
                   "ORDER BY id"),
              (Rows{{"p2", "{broken", R"({"past":[],"future":[]})", "1"},
                    {"p3", "[]", "not json", "1"},
                    {"p4", "[]", R"({"past":[],"future":[]})", "1"}}));
    EXPECT_EQ(scalar(db, "SELECT snapshot_json FROM generation_history_items"), "{oops");

    struct Expected {
        std::string_view what;
        std::string_view cause;
    };
    const Expected warnings[] = {
        {"project p2 skipped", "Failed to parse project nodes json for media rewrite: "},
        {"project p3 skipped", "Failed to parse project history json for media rewrite: "},
        {"project p4 skipped", "Failed to parse project edges for graph migration: "},
        {"generation history item h1 skipped", "Failed to parse media ref json payload: "},
        {"Jimeng queue job j1 skipped", "Failed to parse media ref json payload: "},
    };
    const auto records = captured.records();
    for (const Expected& w : warnings) {
        // Both texts have to stand in the same record, and exactly one record may match: none
        // would be a silent skip, two a repeated warning.
        const auto count = std::count_if(records.begin(), records.end(), [&](const log::Record& r) {
            return r.level == log::Level::Warn && r.message.find(w.what) != std::string::npos &&
                   r.message.find(w.cause) != std::string::npos;
        });
        EXPECT_EQ(count, 1) << w.what;
    }
}

// A damaged graph row of a project already on the graph tables keeps that
// project's reference rows as they were; the other projects are rebuilt.
TEST_F(MediaNormalizationTest, ADamagedGraphRowKeepsItsProjectsReferences) {
    auto db = open_db();
    insert_project(db, "p1", R"([{"id":"n1","data":{"imageUrl":"/elsewhere/one.png"}}])");
    insert_project(db, "p2", R"([{"id":"n2","data":{"imageUrl":"/elsewhere/two.png"}}])");
    // Moves both projects onto the graph tables and builds their references, the state the damage
    // below needs.
    ASSERT_TRUE(normalize_stored_media_uris(app, db));
    // p2's node can no longer be parsed, while p1 merely loses its reference row. p1's row coming
    // back proves that the rebuild ran; p2's row still being there proves that a failed read does
    // not cost a project its old references.
    ASSERT_TRUE(
        db.execute_batch("UPDATE project_nodes SET node_json = 'garbage' WHERE project_id = 'p2';"
                         "DELETE FROM project_image_ref_sources WHERE project_id = 'p1';"));

    log::CapturedRecords captured;
    ASSERT_TRUE(rebuild_all_media_refs(app, db));
    EXPECT_EQ(rows(db, "SELECT project_id, path FROM project_image_ref_sources ORDER BY 1"),
              (Rows{{"p1", "/elsewhere/one.png"}, {"p2", "/elsewhere/two.png"}}));
    EXPECT_TRUE(captured.contains(log::Level::Warn, project::kProjectLogTarget,
                                  "project p2 skipped by stored media normalization: Failed to parse graph json"));
}

TEST_F(MediaNormalizationTest, GenerationHistoryAndJimengRowsAreNormalisedWhereTheirTablesExist) {
    auto db = open_db();
    // The project schema does not create generation_history_items, so the test makes it; the queue
    // table is there from the open.
    ASSERT_TRUE(db.execute_batch(
        "CREATE TABLE generation_history_items (id TEXT PRIMARY KEY, source_path TEXT NOT NULL, preview_path TEXT, "
        "snapshot_json TEXT NOT NULL);"
        "INSERT INTO generation_history_items VALUES ('h1', '/elsewhere/s.png', NULL, '{\"imageUrl\":\"" +
        under_root("images/h.png") +
        "\"}');"
        "INSERT INTO jimeng_video_queue_jobs (job_id, project_id, source_node_id, result_node_id, title, status, "
        "payload_json, created_at, updated_at) VALUES ('j1', 'p', 's', 'r', 't', 'queued', '{\"videoUrl\":\"" +
        under_root("projects/p/v.mp4") + "\"}', 1, 1);"));
    auto stats = normalize_stored_media_uris(app, db);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->generation_history_items_rewritten, 1);
    EXPECT_EQ(stats->jimeng_queue_jobs_rewritten, 1);
    EXPECT_EQ(rows(db, "SELECT source_path, preview_path, snapshot_json FROM generation_history_items"),
              (Rows{{"/elsewhere/s.png", "NULL", R"({"imageUrl":"sb://storage/images/h.png"})"}}));
    EXPECT_EQ(scalar(db, "SELECT payload_json FROM jimeng_video_queue_jobs"),
              R"({"videoUrl":"sb://storage/projects/p/v.mp4"})");
}

// The open's pass runs once per database file and logs only a pass that
// rewrote something.
TEST_F(MediaNormalizationTest, TheOpensPassLogsOnlyRewrites) {
    log::set_filter(log::Filter::parse("info"));
    test::TempDir dir;
    const auto path = dir / "projects.db";
    {
        // Built with the bare schema call, and p1 goes in before the first open of this file, so
        // that open's pass has a path to rewrite. The scope closes this connection first.
        auto db = sqlite::Database::open(path);
        ASSERT_TRUE(db);
        ASSERT_TRUE(project::init_project_database_schema(*db));
        insert_project(*db, "p1", R"([{"id":"n1","data":{"imageUrl":")" + under_root("images/a.png") + R"("}}])");
    }
    log::CapturedRecords records;
    ASSERT_TRUE(project::open_project_database_at(app, path));
    // The open's result says nothing about the pass, so the test waits for it, up to 30 seconds,
    // before reading the log.
    ASSERT_TRUE(project::wait_for_stored_media_pass(path, std::chrono::seconds(30)));
    EXPECT_TRUE(records.contains(log::Level::Info, project::kProjectLogTarget,
                                 "normalized storage media refs: StorageMediaMigrationStats { "
                                 "project_payloads_rewritten: 1, asset_items_rewritten: 0, "
                                 "generation_history_items_rewritten: 0, jimeng_queue_jobs_rewritten: 0 }"));

    // Nothing rewritten: nothing logged.
    test::TempDir other;
    log::CapturedRecords quiet;
    ASSERT_TRUE(project::open_project_database_at(app, other / "projects.db"));
    ASSERT_TRUE(project::wait_for_stored_media_pass(other / "projects.db", std::chrono::seconds(30)));
    // Puts the startup filter back for tests that run later in this process.
    log::set_filter(log::Filter::parse(log::kStartupFilter));
    EXPECT_FALSE(quiet.contains(log::Level::Info, project::kProjectLogTarget, "normalized storage media refs"));
}

// The pass's state as stored in the database.
std::string pass_state(sqlite::Database& db) {
    return scalar(db, "SELECT value FROM project_index_state WHERE key = 'stored_media_normalization'");
}

void set_pass_state(sqlite::Database& db, const std::string& value) {
    // Works whether or not the open has stored a state: on a conflict just the value is replaced.
    // A failing ASSERT below leaves this helper, not the test that called it.
    auto statement = db.prepare(
        "INSERT INTO project_index_state (key, value, updated_at) VALUES ('stored_media_normalization', ?1, 1) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind(value));
    ASSERT_TRUE(statement->run());
}

// Builds the state in the form the pass stores. Tests compare it as text, so the two have to agree
// to the character. The last field holds the key of the last finished row and is empty once the
// pass is done.
std::string state_text(const std::string& root, const std::string& stage, const std::string& after) {
    codec::Json state = codec::Json::object();
    state["rules"] = 1;
    state["root"] = root;
    state["stage"] = stage;
    state["after"] = after;
    return state.dump();
}

// A pass that finished says so in the database, in the transaction of its
// last batch: the next process's open reads that and passes over nothing,
// until the storage root is another one.
TEST_F(MediaNormalizationTest, ADonePassIsNotRunAgainUntilTheRootChanges) {
    auto db = open_db();
    const std::string root_text = storage::path_text(root());
    // open_db has run the pass on the empty database, so it counts as done before p1 is inserted.
    EXPECT_EQ(pass_state(db), state_text(root_text, "done", ""));

    // Left as an older version would write it, after the pass was done.
    insert_project(db, "p1", R"([{"id":"n1","data":{"imageUrl":")" + under_root("images/a.png") + R"("}}])");
    ASSERT_TRUE(normalize_stored_media_uris_on_open(app, db));
    // Still version 1: the call succeeded without touching p1.
    EXPECT_EQ(rows(db, "SELECT persistence_version FROM projects"), (Rows{{"1"}}));

    // Same stage, other root: a finished pass counts just for the root it ran under, so this one
    // starts over and stores the present root.
    set_pass_state(db, state_text("/another/root", "done", ""));
    ASSERT_TRUE(normalize_stored_media_uris_on_open(app, db));
    EXPECT_EQ(scalar(db, "SELECT nodes_json FROM projects WHERE id = 'p1'"),
              R"([{"data":{"imageUrl":"sb://storage/images/a.png"},"id":"n1"}])");
    EXPECT_EQ(pass_state(db), state_text(root_text, "done", ""));
}

// A pass stopped half-way goes on after the last row it finished: the rows
// before the stored key are not normalised again (p1 keeps its path), and
// the later steps then run over every row (p1 moves onto the graph tables).
TEST_F(MediaNormalizationTest, AStoppedPassGoesOnWhereItStood) {
    auto db = open_db();
    for (const char* id : {"p1", "p2", "p3"})
        insert_project(db, id,
                       R"([{"id":"n1","data":{"imageUrl":")" + under_root(std::string(id) + ".png") + R"("}}])");
    // Claims that p1 is finished although its path was not rewritten, so that its unchanged
    // payload below tells a resumed pass from a restarted one.
    set_pass_state(db, state_text(storage::path_text(root()), "projects", "p1"));

    ASSERT_TRUE(normalize_stored_media_uris_on_open(app, db));
    EXPECT_EQ(rows(db, "SELECT id, persistence_version, nodes_json LIKE '%sb://storage/%' FROM projects ORDER BY id"),
              (Rows{{"p1", "2", "0"}, {"p2", "2", "1"}, {"p3", "2", "1"}}));
    EXPECT_EQ(pass_state(db), state_text(storage::path_text(root()), "done", ""));
    // A state that does not read as one starts the pass over.
    set_pass_state(db, "{not json");
    ASSERT_TRUE(normalize_stored_media_uris_on_open(app, db));
    EXPECT_EQ(rows(db, "SELECT DISTINCT persistence_version FROM projects"), (Rows{{"2"}}));
}

// Rows are read in batches bounded by count and by bytes: a storage of many
// small projects and a few large ones comes out whole, every row once, and
// every project's reference rows are built. Two connections running the
// pass side by side (as two processes would) share its state and both
// succeed, while a writer saves between their batches.
TEST_F(MediaNormalizationTest, ManyBatchesSideBySideWithASecondPassAndAWriter) {
    auto db = open_db();
    // Used where i % 50 == 7, so p007, p057 and p107 carry about 4.5 MB together and stand among
    // small rows.
    const std::string big_label(1'500'000, 'x');
    ASSERT_TRUE(db.execute("BEGIN"));
    for (int i = 0; i < 150; ++i) {
        // Three digits keep the text order of the ids the same as their number order, p000 to
        // p149.
        const std::string id = fmt::format("p{:03}", i);
        const std::string label = i % 50 == 7 ? big_label : "small";
        insert_project(
            db, id,
            R"([{"id":"n1","data":{"label":")" + label + R"(","imageUrl":")" + under_root(id + ".png") + R"("}}])");
    }
    for (int i = 0; i < 100; ++i) {
        const std::string id = fmt::format("a{:03}", i);
        ASSERT_TRUE(db.execute_batch(
            "INSERT INTO asset_items (id, library_id, category, name, source_path, image_path, preview_path, "
            "preview_image_path, created_at, updated_at) VALUES ('" +
            id + "', 'l', 's', 'n', '" + under_root(id + ".png") + "', '', NULL, '', 1, 1)"));
    }
    ASSERT_TRUE(db.execute("COMMIT"));
    // Done under another root, so the pass is due again for the connections below.
    set_pass_state(db, state_text("/before/the/move", "done", ""));

    auto second = open_db();
    // Plain strings are enough: each is written by one thread and read after that thread has been
    // joined.
    std::string first_error;
    std::string second_error;
    std::atomic<bool> passes_done{false};
    std::thread other([&] {
        auto ran = normalize_stored_media_uris_on_open(app, second);
        if (!ran) second_error = ran.error();
    });
    // Saves p149's name over and over on a connection of its own until told to stop, so the
    // batches have to leave room for a writer.
    std::thread writer([&] {
        auto writes = open_db();
        for (int i = 0; !passes_done.load(); ++i) {
            if (!writes.execute("UPDATE projects SET name = 'saved " + std::to_string(i) + "' WHERE id = 'p149'")) {
                first_error = "a save failed beside the pass";
                return;
            }
            std::this_thread::yield();
        }
    });
    auto ran = normalize_stored_media_uris_on_open(app, db);
    other.join();
    // Set after both passes have ended, so the writer saves beside them to the last. Joining it
    // before setting the flag would wait forever.
    passes_done = true;
    writer.join();
    // Checked after the joins: an ASSERT returning earlier would destroy threads that are still
    // joinable, which ends the process.
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(second_error, "");
    EXPECT_EQ(first_error, "");

    EXPECT_EQ(scalar(db,
                     "SELECT COUNT(*) FROM projects WHERE persistence_version = 2 AND nodes_json LIKE "
                     "'%sb://storage/p%.png%'"),
              "150");
    // Counting distinct ids finds a project left without reference rows, which the check of the
    // payloads would miss.
    EXPECT_EQ(scalar(db, "SELECT COUNT(DISTINCT project_id) FROM project_image_refs"), "150");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM asset_items WHERE source_path LIKE 'sb://storage/a%'"), "100");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM asset_image_refs"), "100");
    EXPECT_EQ(pass_state(db), state_text(storage::path_text(root()), "done", ""));
}

}  // namespace
}  // namespace quorvane::relocation::testing
