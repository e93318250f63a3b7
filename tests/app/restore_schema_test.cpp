// What a restore (and an adoption) lets in, through the real executable: a
// journal beside a backup or snapshot that names another file leaves that
// file alone; only the app's own schema passes (trigger types in any case,
// tables with their own constraints, indexes that are not the app's, an
// index that disagrees with its table); a backup of another page size and
// one of the oldest layout the app upgrades from restore whole.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "restore_session.hpp"
#include "sqlite/sqlite.hpp"
#include "support/hot_journal.hpp"
#include "support/oldest_layout.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::restore_schema {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using testing::Answer;
using testing::Session;

class RestoreSchema : public testing::RestoreFixture {
protected:
    std::vector<std::string> backup_ids(Session& session) {
        std::vector<std::string> ids;
        for (const auto& entry : session.ok("list_database_backups")) ids.push_back(entry.value("id", ""));
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

using testing::exec;

std::string first_text(const fs::path& database, const std::string& sql) {
    auto db = sqlite::Database::open(database);
    if (!db) return db.error().text();
    auto text = sqlite::first_text(*db, sql);
    return text ? *text : text.error().text();
}

// The projects table made again from its own text with `from` replaced by
// `to`, its rows kept.
void rebuild_projects(const fs::path& db, const std::string& from, const std::string& to) {
    std::string sql = first_text(db, "SELECT sql FROM sqlite_master WHERE name = 'projects'");
    const std::size_t at = sql.find(from);
    ASSERT_NE(at, std::string::npos) << sql;
    sql.replace(at, from.size(), to);
    exec(db, "ALTER TABLE projects RENAME TO old_projects; " + sql +
                 "; INSERT INTO projects SELECT * FROM old_projects; DROP TABLE old_projects;");
}

// A backup, and a snapshot slot, each with a hot journal naming a file of
// the user's as its super-journal: refused before SQLite reads the journal;
// the file and the projects stay.
TEST_F(RestoreSchema, AJournalNamingAnotherFileIsRefusedAndTheFileStays) {
    Session session(home("main"));
    const fs::path good = backup_of_one_project(session);
    const fs::path backups = good.parent_path();
    const fs::path slot = session.ok("create_rotating_database_snapshot", {{"reason", "test"}}).value("path", "");
    session.add_project("p-later");
    const fs::path victim = root.path() / "thesis.txt";
    test::write_file(victim, "my thesis");

    fs::copy_file(good, root.path() / "source.db");
    test::copy_with_hot_journal(root.path() / "source.db", backups / "sj.db", "projects");
    test::name_super_journal(backups / "sj.db-journal", victim.string());
    fs::remove(slot);
    test::copy_with_hot_journal(root.path() / "source.db", slot, "projects");
    test::name_super_journal(slot.string() + "-journal", victim.string());
    const std::vector<std::string> listed = backup_ids(session);

    const Answer backup = session.call("restore_database_backup", {{"backupId", "sj.db"}});
    const Answer snapshot = session.call("restore_rotating_database_snapshot", {{"slot", "a"}});
    for (const Answer& refused : {backup, snapshot}) {
        EXPECT_FALSE(refused.ok);
        EXPECT_NE(refused.error.find("names another file for SQLite to delete (a super-journal)"), std::string::npos)
            << refused.error;
    }
    EXPECT_EQ(test::read_file(victim), "my thesis");
    EXPECT_EQ(session.project_ids(), (std::vector<std::string>{"p-later", "p-main"}));
    EXPECT_EQ(backup_ids(session), listed);
}

// Each backup differs from the app's schema in one way that would act on
// later writes or answer wrong rows; each is refused as a restore and as an
// adoption, naming what differs, and a save afterwards keeps every project.
TEST_F(RestoreSchema, OnlyTheAppsOwnSchemaIsRestoredOrAdopted) {
    Session session(home("main"));
    const fs::path good = backup_of_one_project(session);
    const fs::path backups = good.parent_path();
    const fs::path old_root = session.storage_root();
    session.add_project("p-2");

    const std::string keep_one =
        "CREATE TRIGGER keep_one AFTER INSERT ON projects BEGIN DELETE FROM projects WHERE id <> NEW.id; END;"
        "PRAGMA writable_schema=ON; UPDATE sqlite_master SET type = '";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
        std::string named;
    };
    const std::vector<Case> cases{
        {"trigger typed TRIGGER", [&](const fs::path& db) { exec(db, keep_one + "TRIGGER' WHERE name = 'keep_one';"); },
         "TRIGGER the app never creates (keep_one on projects)"},
        {"trigger typed Trigger", [&](const fs::path& db) { exec(db, keep_one + "Trigger' WHERE name = 'keep_one';"); },
         "Trigger the app never creates (keep_one on projects)"},
        {"projects replacing on conflict",
         [](const fs::path& db) {
             std::string sql = first_text(db, "SELECT sql FROM sqlite_master WHERE name = 'projects'");
             sql.insert(sql.rfind(')'), ", UNIQUE(created_at) ON CONFLICT REPLACE");
             exec(db, "ALTER TABLE projects RENAME TO old_projects; " + sql +
                          "; INSERT INTO projects SELECT * FROM old_projects; DROP TABLE old_projects;");
         },
         "table projects is not the app's own (unique(created_at)on conflict replace)"},
        // Quotes and comments that hide what SQLite builds: a quoted type that
        // reads like the app's constraint, with the real (case-blind) key
        // after it; a quoted type and no key at all; indexes whose quoted
        // "columns" are constant strings.
        {"a key hidden behind a quoted type",
         [&](const fs::path& db) {
             rebuild_projects(db, "id TEXT PRIMARY KEY,",
                              "id \"TEXT PRIMARY KEY--\" CONSTRAINT k PRIMARY KEY COLLATE NOCASE\n,");
         },
         "table projects is not the app's own"},
        {"no key behind a quoted type",
         [&](const fs::path& db) { rebuild_projects(db, "id TEXT PRIMARY KEY,", "id \"TEXT PRIMARY KEY\","); },
         "table projects is not the app's own"},
        {"an index on a quoted constant",
         [](const fs::path& db) {
             exec(db,
                  "DROP INDEX idx_projects_updated_at; "
                  "CREATE INDEX idx_projects_updated_at ON projects(\"updated_at DESC\");");
         },
         "index idx_projects_updated_at is not the app's own"},
        {"a unique fence on a quoted constant",
         [](const fs::path& db) {
             exec(db,
                  "DROP INDEX idx_mvdance_pending_source; CREATE UNIQUE INDEX idx_mvdance_pending_source ON "
                  "mvdance_video_tasks(\"project_id,source_node_id\") WHERE closed_at IS NULL AND task_id IS NULL "
                  "AND local_state NOT IN ('completed','failed');");
         },
         "index idx_mvdance_pending_source is not the app's own"},
        {"a table of its own", [](const fs::path& db) { exec(db, "CREATE TABLE notes (a);"); },
         "table the app never creates (notes on notes)"},
        // A virtual table runs its module's code on every read: only the
        // search index the app makes, with every table it keeps its data in.
        {"a virtual table of its own",
         [](const fs::path& db) { exec(db, "CREATE VIRTUAL TABLE notes USING fts5(a);"); },
         "table the app never creates (notes on notes)"},
        {"the search index over other columns",
         [](const fs::path& db) {
             exec(db,
                  "DROP TABLE generation_history_search; CREATE VIRTUAL TABLE generation_history_search USING "
                  "fts5(snapshot_json, content='generation_history_items', tokenize='trigram');");
         },
         "table the app never creates (generation_history_search on generation_history_search)"},
        {"the search index without one of its tables",
         [](const fs::path& db) { exec(db, "DROP TABLE generation_history_search_docsize;"); },
         "table generation_history_search lacks the app's (generation_history_search_docsize)"},
        {"an index of the app's name on other columns",
         [](const fs::path& db) {
             exec(db, "DROP INDEX idx_projects_updated_at; CREATE INDEX idx_projects_updated_at ON projects(name);");
         },
         "index idx_projects_updated_at is not the app's own"},
        // The index keeps its text but misses the rows changed while it was
        // made to cover none: quick_check finds nothing wrong.
        {"an index that disagrees with its table",
         [](const fs::path& db) {
             exec(db,
                  "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = sql || ' WHERE 0' "
                  "WHERE name = 'idx_projects_updated_at';");
             exec(db, "UPDATE projects SET updated_at = updated_at + 1000;");
             exec(db,
                  "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = substr(sql, 1, length(sql) - 8) "
                  "WHERE name = 'idx_projects_updated_at';");
             EXPECT_EQ(first_text(db, "PRAGMA quick_check"), "ok");
         },
         "Database integrity_check failed: "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "changed-" + std::to_string(++n) + ".db";
        fs::copy_file(good, backups / id);
        c.change(backups / id);
        const fs::path folder = root.path() / ("changed-" + std::to_string(n));
        fs::create_directories(folder);
        fs::copy_file(backups / id, folder / "projects.db");

        const Answer restored = session.call("restore_database_backup", {{"backupId", id}});
        EXPECT_FALSE(restored.ok);
        EXPECT_NE(restored.error.find(c.named), std::string::npos) << restored.error;
        const Answer adopted = session.call("adopt_existing_storage_path", {{"newPath", folder.string()}});
        EXPECT_FALSE(adopted.ok);
        EXPECT_NE(adopted.error.find(c.named), std::string::npos) << adopted.error;
        EXPECT_EQ(session.storage_root(), old_root);
    }
    session.add_project("p-3");
    EXPECT_EQ(session.project_ids(), (std::vector<std::string>{"p-2", "p-3", "p-main"}));
}

// A sound backup with 8192-byte pages (the live database has 4096) restores
// whole, and the core writes on.
TEST_F(RestoreSchema, ABackupOfAnotherPageSizeRestores) {
    Session session(home("main"));
    const fs::path good = backup_of_one_project(session);
    const fs::path backups = good.parent_path();
    session.add_project("p-later");
    fs::copy_file(good, backups / "big-pages.db");
    exec(backups / "big-pages.db", "PRAGMA page_size=8192; VACUUM;");
    ASSERT_EQ(first_text(backups / "big-pages.db", "SELECT CAST(page_size AS TEXT) FROM pragma_page_size"), "8192");
    EXPECT_EQ(session.project_ids(), (std::vector<std::string>{"p-later", "p-main"}));

    const Answer restored = session.call("restore_database_backup", {{"backupId", "big-pages.db"}});
    ASSERT_TRUE(restored.ok) << restored.error;
    EXPECT_EQ(session.project_ids(), std::vector<std::string>{"p-main"});
    session.add_project("p-after");
    EXPECT_EQ(session.project_ids(), (std::vector<std::string>{"p-after", "p-main"}));
}

// History rows by file name; the search index follows them by its triggers.
void add_history_rows(const fs::path& database, const std::vector<std::string>& file_names) {
    std::string sql;
    for (const std::string& name : file_names) {
        sql +=
            "INSERT INTO generation_history_items (id, project_id, project_name, media_type, source_path, "
            "file_name, file_size, aspect_ratio, created_at, modified_at, indexed_at, snapshot_json) VALUES ('" +
            name + "', 'p-main', 'P', 'image', '/outputs/" + name + ".png', '" + name +
            ".png', 0, '1:1', 1, 1, 1, '{\"source\":\"generationOutputRecord\"}');";
    }
    exec(database, sql);
}

// The file names a history search finds.
std::vector<std::string> searched(Session& session, const std::string& term) {
    std::vector<std::string> names;
    const Json page = session.ok("list_generation_history_page", {{"payload", {{"search", term}, {"limit", 100}}}});
    for (const auto& item : page.value("items", Json::array())) names.push_back(item.value("fileName", ""));
    std::sort(names.begin(), names.end());
    return names;
}

// After a restore, whether the backup was installed as it is or rebuilt at
// the live page size first, the history search finds the restored rows and
// none of the rows the restore replaced.
TEST_F(RestoreSchema, ASearchAfterARestoreFindsTheRestoredRows) {
    Session session(home("main"));
    const fs::path backups = backup_of_one_project(session).parent_path();
    const fs::path live = session.storage_root() / "projects.db";
    add_history_rows(live, {"sunset-1", "gap", "sunset-2", "sunset-3"});
    exec(live, "DELETE FROM generation_history_items WHERE id = 'gap';");
    const std::string backup = session.ok("create_database_backup").value("id", std::string());
    fs::copy_file(backups / backup, backups / "big-pages.db");
    exec(backups / "big-pages.db", "PRAGMA page_size=8192; VACUUM;");
    add_history_rows(live, {"sunset-later"});
    ASSERT_EQ(searched(session, "sunset").size(), 4u);

    for (const std::string& id : {backup, std::string("big-pages.db")}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(session.call("restore_database_backup", {{"backupId", id}}).ok);
        EXPECT_EQ(searched(session, "sunset"),
                  (std::vector<std::string>{"sunset-1.png", "sunset-2.png", "sunset-3.png"}));
        EXPECT_EQ(searched(session, "later"), std::vector<std::string>{});
        add_history_rows(live, {"sunset-later"});
        EXPECT_EQ(searched(session, "later"), std::vector<std::string>{"sunset-later.png"});
    }
}

// A backup of the oldest layout the app upgrades: the first projects table,
// the asset items and video tasks before their added columns (with the
// video tasks' earlier fence index), the history table with its id alone
// and the style state with its id alone. It restores, is upgraded on the
// next open, and the core reads and writes it.
TEST_F(RestoreSchema, ABackupOfTheOldestLayoutRestores) {
    Session session(home("main"));
    const fs::path backups = backup_of_one_project(session).parent_path();
    exec(backups / "oldest.db", std::string(test::kOldestProjectLayout) + R"sql(
        CREATE TABLE mvdance_video_tasks (attempt_id TEXT PRIMARY KEY, project_id TEXT NOT NULL,
          source_node_id TEXT NOT NULL, record_json TEXT NOT NULL);
        CREATE INDEX idx_mvdance_active_source ON mvdance_video_tasks(project_id, source_node_id);
        CREATE TABLE generation_history_items ( id TEXT PRIMARY KEY );
    )sql");
    EXPECT_EQ(session.project_ids(), std::vector<std::string>{"p-main"});

    const Answer restored = session.call("restore_database_backup", {{"backupId", "oldest.db"}});
    ASSERT_TRUE(restored.ok) << restored.error;
    EXPECT_EQ(session.project_ids(), std::vector<std::string>{"p1"});
    EXPECT_EQ(session.ok("get_generation_history_count"), Json(0));
    session.add_project("p-new");
    EXPECT_EQ(session.project_ids(), (std::vector<std::string>{"p-new", "p1"}));
}

}  // namespace
}  // namespace quorvane::app::restore_schema
