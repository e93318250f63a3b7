/*
 * Drives migrate_storage, reset_storage_to_default and adopt_existing_storage_path by name through
 * ok() and error(), then inspects the JSON report, the stored configuration, the files on disk and
 * the SQLite database in the new root. Many tests put one project with one image in the default
 * root, give env.root()/moved as the other root and compare both sides afterwards. The refusal
 * tests check instead that the configuration and the target stay as they were. The parameterized
 * part at the end plants rows from an earlier media pass and checks what the move makes of them in
 * the copy.
 */
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relocation_fixture.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::relocation::testing {
namespace {

namespace fs = std::filesystem;
using codec::Json;

// The tests turn on two folders: root(), the storage in use at the start, and target(), which a
// test fills itself when it must exist before the command runs.
class StorageMovesTest : public RelocationTest {
protected:
    // Root R with one version-1 project whose node names R/images/a.png.
    void make_project_in_root() {
        // The bytes are no real PNG, yet the move report is expected to count this file as an
        // image, so counting cannot depend on decoding it.
        test::write_file(root() / "images/a.png", "png bytes");
        // The connection is a local, so it ends when the helper returns and is not open during the
        // digests or the move that follow.
        auto db = open_db();
        // The root's path is spliced between two raw strings: with a root of /tmp/r the node holds
        // "/tmp/r/images/a.png". Only an absolute path like this shows whether a move rewrites the
        // nodes.
        insert_project(
            db, "p1",
            R"([{"id":"n1","type":"image","data":{"imageUrl":")" + storage::path_text(root()) + R"(/images/a.png"}}])");
    }

    // Loads the configuration again at each call, so a test can compare what is stored before and
    // after a command.
    storage::StorageConfig config() { return storage::load_storage_config(app).value(); }

    // The session file records this instance's claims, and the default root
    // is also the application data folder that holds storage_config.json;
    // everything else in the left root must stay byte for byte.
    std::map<std::string, std::string> left_root_digests() {
        // Erasing a key that is absent does nothing, so the same helper serves before a move, when
        // storage_config.json may not exist yet, and after it.
        auto digests = file_digests(root());
        digests.erase("storage-session.json");
        digests.erase("storage_config.json");
        // SQLite's shared-memory index: its read marks change when the old
        // root's database is only read; it holds no content.
        digests.erase("projects.db-shm");
        return digests;
    }

    // Must lie outside root() and not contain it, because such targets are refused. The folder is
    // only named here, not created.
    fs::path target() const { return env.root() / "moved"; }
};

TEST_F(StorageMovesTest, MoveCopiesRewritesAndSwitchesLeavingTheOldRootUntouched) {
    make_project_in_root();
    // The snapshot must follow make_project_in_root(), or the new image and database would
    // themselves count as changes to the old root.
    const auto before = left_root_digests();

    // The trailing slash is deliberate: the report and the configuration below are expected to
    // hold the path without it.
    const Json report = ok("migrate_storage", {{"newPath", target().string() + "/"}, {"deleteOld", false}});
    EXPECT_EQ(report["currentPath"], storage::path_text(root()));
    EXPECT_EQ(report["targetPath"], target().string());
    EXPECT_EQ(report["validation"]["sourceProjectCount"], 1);
    EXPECT_EQ(report["validation"]["targetProjectCount"], 1);
    EXPECT_EQ(report["validation"]["targetImageCount"], 1);
    EXPECT_EQ(report["validation"]["warnings"], Json::array());

    EXPECT_EQ(config().custom_path, target().string());
    // The root that was left is remembered as a legacy path, exactly once.
    EXPECT_EQ(config().legacy_paths, std::vector<std::string>{storage::path_text(root())});
    EXPECT_EQ(left_root_digests(), before);
    EXPECT_EQ(test::read_file(target() / "images/a.png"), "png bytes");
    // The file that probes whether the target is writable must be gone once the move is done.
    EXPECT_FALSE(fs::exists(target() / ".write_test"));

    // Opens the copy by its own path, so the queries below cannot be answered from the old root's
    // database.
    auto db = sqlite::Database::open(target() / "projects.db").value();
    const std::string new_path = target().string() + "/images/a.png";
    EXPECT_NE(scalar(db, "SELECT node_json FROM project_nodes WHERE project_id = 'p1'").find(new_path),
              std::string::npos);
    // Image references are stored in ASCII lower case: a target of /tmp/Moved would give
    // /tmp/moved/images/a.png here, while node_json above keeps the case.
    EXPECT_EQ(scalar(db, "SELECT path FROM project_image_refs WHERE project_id = 'p1'"), base::ascii_lower(new_path));
    // The stored record names the file relative to whichever root is current.
    EXPECT_NE(scalar(db, "SELECT nodes_json FROM projects").find("sb://storage/images/a.png"), std::string::npos);
    // The running shell must accept files of the new root at once, or the app could not show the
    // images it just moved.
    EXPECT_TRUE(shell.asset_scope().is_allowed(target() / "images/a.png"));
}

// Links in the storage are neither followed nor copied: one to a folder
// outside, one to "/", a cycle, a storage folder that is itself a link, and
// one to a file inside. The report names each; nothing outside is read.
TEST_F(StorageMovesTest, MoveCopiesNoLinkAndNamesEachInTheReport) {
    make_project_in_root();
    const fs::path outside = env.root() / "outside";
    test::write_file(outside / "secret.txt", "secret");
    fs::create_directory_symlink(outside, root() / "images/outside");
    fs::create_directory_symlink("/", root() / "images/root");
    fs::create_directories(root() / "projects");
    // This link leads back to the folder that holds it, so a copy that followed links would go
    // round without end.
    fs::create_directory_symlink(root() / "projects", root() / "projects/loop");
    fs::create_directory_symlink(outside, root() / "shared");
    fs::create_symlink(root() / "images/a.png", root() / "images/a-link.png");

    const Json report = ok("migrate_storage", {{"newPath", target().string()}, {"deleteOld", false}});
    // Builds the whole warning for one link. The second argument is the link's target exactly as
    // it was given when the link was made.
    const auto link = [](const fs::path& from, const fs::path& to) {
        return "Symbolic link " + from.string() + " -> " + to.string() +
               " was not copied: a move copies no links and nothing they lead to";
    };
    // A multiset leaves the order of the warnings open, as directory iteration has no fixed order,
    // but a link reported twice would still fail the comparison.
    std::multiset<std::string> expected = {
        link(root() / "images/outside", outside),
        link(root() / "images/root", "/"),
        link(root() / "projects/loop", root() / "projects"),
        link(root() / "shared", outside),
        link(root() / "images/a-link.png", root() / "images/a.png"),
        // The link to a file counts as an image of the old storage.
        "Target images count 1 is smaller than source 2",
    };
    std::multiset<std::string> warnings;
    for (const Json& warning : report["validation"]["warnings"]) warnings.insert(warning.get<std::string>());
    EXPECT_EQ(warnings, expected);

    EXPECT_EQ(test::read_file(target() / "images/a.png"), "png bytes");
    std::vector<std::string> found;
    // The iterator does not descend into linked folders by default, so this walk ends even if the
    // loop had been copied. The name "etc" would betray a copy of what the link to "/" leads to.
    for (const auto& entry : fs::recursive_directory_iterator(target())) {
        if (entry.is_symlink() || entry.path().filename() == "secret.txt" || entry.path().filename() == "etc")
            found.push_back(entry.path().string());
    }
    EXPECT_EQ(found, std::vector<std::string>{});
    // symlink_status looks at the entry itself; a plain exists() would follow a copied link and
    // miss one that dangles.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "shared")));
}

TEST_F(StorageMovesTest, AskingToDeleteTheOldRootOnlyAddsAWarning) {
    make_project_in_root();
    const Json report = ok("migrate_storage", {{"newPath", target().string()}, {"deleteOld", true}});
    const Json& warnings = report["validation"]["warnings"];
    // An assertion, since back() on an empty array below has no valid element to return.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings.back(), "Previous storage directory was preserved at " + storage::path_text(root()) +
                                   ". The app no longer automatically removes old images/projects/shared/backups "
                                   "directories.");
    EXPECT_TRUE(fs::exists(root() / "projects.db"));
    EXPECT_TRUE(fs::exists(root() / "images/a.png"));
}

TEST_F(StorageMovesTest, RefusedTargetsChangeNothing) {
    make_project_in_root();
    // The expected messages quote the paths as given, so both sides are built from this same text.
    const std::string r = storage::path_text(root());
    struct Case {
        std::string new_path;
        std::string error;
    };
    // Two cases overlap the current root from inside and from above; the others are not absolute,
    // end in a blank or contain a backslash. The paths ending in "-next" share the root's prefix
    // but are siblings, so it is their spelling that must be refused.
    const Case cases[] = {
        {r + "/inner", "Target storage path cannot be the current storage path or inside it. Current: " + r +
                           " Target: " + r + "/inner"},
        {root().parent_path().string(), "Target storage path cannot contain the current storage path. Current: " + r +
                                            " Target: " + root().parent_path().string()},
        {"relative/store", "Target storage path must be an absolute path: relative/store"},
        {"", "Target storage path must be an absolute path: "},
        {r + "-next ",
         "Target storage path must be an absolute path without a backslash or blanks at either end: " + r + "-next "},
        {r + "\\next",
         "Target storage path must be an absolute path without a backslash or blanks at either end: " + r + "\\next"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.new_path);
        EXPECT_EQ(error("migrate_storage", {{"newPath", c.new_path}, {"deleteOld", false}}), c.error);
    }
    EXPECT_FALSE(fs::exists(root() / "inner"));
    // A relative path would be created under the working directory of the test process, so that is
    // where this looks.
    EXPECT_FALSE(fs::exists("relative"));
    EXPECT_EQ(config().custom_path, std::nullopt);
}

TEST_F(StorageMovesTest, ATargetThatAnotherLiveInstanceUsesIsRefusedBeforeAnyWrite) {
    make_project_in_root();
    // Milliseconds since the epoch, taken now, so that the session written below counts as live
    // rather than left over.
    const std::string now = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    test::write_file(target() / "storage-session.json",
                     R"({"machineId":"another-computer","sessionId":"s","processId":4242,"startedAt":)" + now +
                         R"(,"updatedAt":)" + now + "}");
    // Text that is no database: if the command opened or replaced the file, the byte comparison
    // below would show it.
    test::write_file(target() / "projects.db", "their live database");

    EXPECT_EQ(error("migrate_storage", {{"newPath", target().string()}, {"deleteOld", false}}),
              "Storage is active in another app instance (process id 4242). Writes are blocked for " +
                  target().string() + ".");
    EXPECT_EQ(test::read_file(target() / "projects.db"), "their live database");
    EXPECT_FALSE(fs::exists(target() / "images"));
    EXPECT_EQ(config().custom_path, std::nullopt);
}

TEST_F(StorageMovesTest, ATargetThatCannotTakeTheProbeFileFailsBeforeAnyCopy) {
    make_project_in_root();
    // A folder in the probe's place refuses the write, whoever runs the test.
    test::write_file(target() / ".write_test/inside", "x");
    const std::string message = error("migrate_storage", {{"newPath", target().string()}, {"deleteOld", false}});
    // Only the start is compared, as the rest of the message depends on the failure reported for
    // the write.
    EXPECT_TRUE(message.starts_with("Target path is not writable: ")) << message;
    EXPECT_FALSE(fs::exists(target() / "projects.db"));
    EXPECT_EQ(config().custom_path, std::nullopt);
}

TEST_F(StorageMovesTest, ResetOnTheDefaultRootChangesNothing) {
    make_project_in_root();
    // deleteCustom is true here on purpose: with the default root in use there is no custom root,
    // and the request must still leave everything in place.
    const Json report = ok("reset_storage_to_default", {{"deleteCustom", true}});
    EXPECT_EQ(report["currentPath"], report["targetPath"]);
    EXPECT_EQ(report["validation"]["sourceProjectCount"], report["validation"]["targetProjectCount"]);
    EXPECT_EQ(report["validation"]["warnings"], Json::array());
    // Not even a configuration file may be written when there is nothing to reset.
    EXPECT_FALSE(fs::exists(root() / "storage_config.json"));
}

TEST_F(StorageMovesTest, ResetFromACustomRootMovesBackAndClearsTheCustomPath) {
    make_project_in_root();
    ok("migrate_storage", {{"newPath", target().string()}, {"deleteOld", false}});
    // This file exists only in the custom root, so finding it in the default root later proves
    // that the reset copies data back and does not merely switch the path.
    test::write_file(target() / "images/b.png", "made after the move");

    const Json report = ok("reset_storage_to_default", {{"deleteCustom", false}});
    EXPECT_EQ(report["currentPath"], target().string());
    EXPECT_EQ(report["targetPath"], storage::path_text(root()));
    EXPECT_EQ(config().custom_path, std::nullopt);
    // Leaving a custom root adds nothing: it was the custom path.
    EXPECT_EQ(config().legacy_paths, std::vector<std::string>{storage::path_text(root())});
    EXPECT_EQ(test::read_file(root() / "images/b.png"), "made after the move");
    auto db = sqlite::Database::open(root() / "projects.db").value();
    // The node went from root to target in the first move and must now name the default root
    // again.
    EXPECT_NE(scalar(db, "SELECT node_json FROM project_nodes").find(storage::path_text(root()) + "/images/a.png"),
              std::string::npos);
}

TEST_F(StorageMovesTest, AdoptionNeedsAFolderWithADatabase) {
    fs::create_directories(target());
    // Two different refusals: the first folder does not exist, the second exists but holds no
    // projects.db.
    EXPECT_EQ(error("adopt_existing_storage_path", {{"newPath", (env.root() / "none").string()}}),
              "The selected storage directory does not exist: " + (env.root() / "none").string());
    EXPECT_EQ(error("adopt_existing_storage_path", {{"newPath", target().string()}}),
              "The selected storage directory does not contain projects.db: " + (target() / "projects.db").string());
}

TEST_F(StorageMovesTest, AdoptionBacksUpTheOldDatabaseAndSwitches) {
    make_project_in_root();
    {
        fs::create_directories(target());
        // Creates the database that makes the folder adoptable. The enclosing block closes it
        // before the command runs.
        auto other = project::open_project_database_at(app, target() / "projects.db");
        ASSERT_TRUE(other) << other.error();
    }
    const Json report = ok("adopt_existing_storage_path", {{"newPath", target().string() + "/"}});
    EXPECT_EQ(report["previousPath"], storage::path_text(root()));
    EXPECT_EQ(report["adoptedPath"], target().string());
    ASSERT_TRUE(report["safetyBackup"].is_object());
    EXPECT_EQ(report["safetyBackup"]["kind"], "pre_restore");
    // The report must name a backup that is really on disk, not just one that was planned.
    EXPECT_TRUE(fs::exists(report["safetyBackup"]["path"].get<std::string>()));
    EXPECT_EQ(config().custom_path, target().string());
    // After the switch this instance claims the adopted folder with a session file of its own.
    EXPECT_TRUE(fs::exists(target() / "storage-session.json"));
}

TEST_F(StorageMovesTest, AdoptionWithoutAnOldDatabaseHasNoSafetyBackup) {
    {
        fs::create_directories(target());
        auto other = project::open_project_database_at(app, target() / "projects.db");
        ASSERT_TRUE(other) << other.error();
    }
    // No project was put in the old root, so there is no database to back up and the report gives
    // null instead of an object.
    const Json report = ok("adopt_existing_storage_path", {{"newPath", target().string()}});
    EXPECT_TRUE(report["safetyBackup"].is_null());
}

// A step after the switch that fails puts the previous configuration back,
// so the app is not left on a folder it could not finish adopting.
TEST_F(StorageMovesTest, AdoptionThatFailsAfterTheSwitchPutsTheConfigurationBack) {
    make_project_in_root();
    {
        fs::create_directories(target());
        auto other = project::open_project_database_at(app, target() / "projects.db");
        ASSERT_TRUE(other) << other.error();
        insert_project(*other, "bad", "[]");
        // A history that is no text passes the integrity check but stops the
        // media path normalisation, which runs after the switch.
        ASSERT_TRUE(other->execute("UPDATE projects SET history_json = x'00' WHERE id = 'bad'"));
    }
    // Taken after the setup and right before the command, so the comparison below covers only what
    // the failed adoption did.
    const storage::StorageConfig before = config();
    const std::string answer = error("adopt_existing_storage_path", {{"newPath", target().string()}});
    // The message names the step that failed, and its end says which root stays in use; the cause
    // between the two is left open.
    EXPECT_TRUE(answer.starts_with("Failed to adopt " + target().string() + " at the media path normalisation: "))
        << answer;
    EXPECT_TRUE(answer.ends_with("; the storage root stays " + storage::path_text(root()))) << answer;
    EXPECT_EQ(config().custom_path, before.custom_path);
    EXPECT_EQ(config().legacy_paths, before.legacy_paths);
    // Checks the root the app would use next, not just the stored fields it is worked out from.
    EXPECT_EQ(storage::resolve_storage_root(app).value(), root());
}

// One run of the move: pass_done tells whether the old root's record of a finished pass is kept,
// and history_path is the source_path expected in the copy.
struct MovedPassCase {
    const char* name;
    bool pass_done;
    std::string history_path;  // "<target>" for the target's path
};

// GoogleTest finds this overload by the argument's namespace and prints the case name where it
// would otherwise dump the struct's bytes.
void PrintTo(const MovedPassCase& tested, std::ostream* out) {
    *out << tested.name;
}

class MovedPassTest : public StorageMovesTest, public ::testing::WithParamInterface<MovedPassCase> {};

TEST_P(MovedPassTest, MoveCarriesAFinishedMediaPassIntoTheCopy) {
    const MovedPassCase& c = GetParam();
    test::write_file(root() / "shared/x.png", "x");
    {
        auto db = open_db();
        const std::string r = storage::path_text(root());
        ASSERT_TRUE(db.execute_batch(
            "CREATE TABLE IF NOT EXISTS generation_history_items (id TEXT PRIMARY KEY, source_path TEXT NOT NULL, "
            "preview_path TEXT, snapshot_json TEXT NOT NULL);"
            "INSERT INTO generation_history_items VALUES ('g1', '" +
            r +
            "/images/h.png', NULL, '{}');"
            "INSERT INTO asset_items (id, library_id, category, name, source_path, image_path, preview_path, "
            "preview_image_path, created_at, updated_at) VALUES ('a1', 'l', 'c', 'n', "
            "'sb://storage/shared/x.png', 'sb://storage/shared/x.png', NULL, '', 1, 1);"
            "INSERT INTO asset_image_refs (asset_id, path) VALUES ('a1', '" +
            base::ascii_lower(r) + "/shared/x.png');"));
        if (!c.pass_done) {
            // Without this row the pass counts as not finished, so the move must run it over the
            // copy.
            ASSERT_TRUE(db.execute("DELETE FROM project_index_state WHERE key = 'stored_media_normalization'"));
        }
    }
    ok("migrate_storage", {{"newPath", target().string()}, {"deleteOld", false}});
    auto db = sqlite::Database::open(target() / "projects.db").value();
    std::string expected = c.history_path;
    // The target's path is known only at run time; "<target>" is eight characters long, hence the
    // length given to replace.
    if (expected.starts_with("<target>")) expected.replace(0, 8, target().string());
    EXPECT_EQ(scalar(db, "SELECT source_path FROM generation_history_items"), expected);
    // Comparing the whole list also proves that no reference to the old root is left beside the
    // new one.
    EXPECT_EQ(rows(db, "SELECT path FROM asset_image_refs WHERE asset_id = 'a1'"),
              (std::vector<std::vector<std::string>>{{base::ascii_lower(target().string()) + "/shared/x.png"}}));
    // In both cases the copy must end with a finished pass recorded for the target, or the next
    // start could not tell that its rows are up to date.
    const std::string state =
        scalar(db, "SELECT value FROM project_index_state WHERE key = 'stored_media_normalization'");
    EXPECT_NE(state.find("\"stage\":\"done\""), std::string::npos) << state;
    EXPECT_NE(state.find(target().string()), std::string::npos) << state;
}

// The copy keeps the old root's finished pass: its history rows are not
// passed over again (a row the pass had left is only rebased), while every
// row derived for the root is derived again for the new one. A pass that
// had not finished runs whole over the copy.
INSTANTIATE_TEST_SUITE_P(Passes, MovedPassTest,
                         ::testing::Values(MovedPassCase{"done", true, "<target>/images/h.png"},
                                           MovedPassCase{"stopped", false, "sb://storage/images/h.png"}),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace quorvane::relocation::testing
