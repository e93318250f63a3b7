#include "relocation/pending_move.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "relocation/move_checks.hpp"
#include "relocation_fixture.hpp"
#include "storage/config.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::relocation::testing {
namespace {

namespace fs = std::filesystem;

// The names in a folder that are writer temporaries or markers.
std::vector<std::string> markers_in(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp-quorvane-") != std::string::npos) found.push_back(name);
    }
    return found;
}

class PendingMoveTest : public RelocationTest {
protected:
    fs::path record() { return storage::app_data_dir(app).value() / "pending_storage_move.json"; }

    // What a move killed during its copy leaves: its record, its marker no
    // process holds, and the entries it wrote so far.
    void leave_killed_move(bool made_target) {
        std::string text;
        {
            auto root = open_move_root(target);
            ASSERT_TRUE(root) << root.error();
            auto pending = PendingMove::begin(app, *root, made_target);
            ASSERT_TRUE(pending) << pending.error();
            text = test::read_file(record());
        }
        test::write_file(record(), text);
        test::write_file(target / "storage-move.tmp-quorvane-0123456789abcdef", "");
        test::write_file(target / "projects.db", "half a database");
        test::write_file(target / "projects.db-wal", "wal");
        test::write_file(target / "backups/b.db", "backup");
        test::write_file(target / "images/copied.png", "copied");
    }

    fs::path target = env.root() / "target";
};

// The folder the move found is left with what it held, the move's own
// entries go; a target the move made goes whole.
TEST_F(PendingMoveTest, TheNextStartRemovesADeadMovesCopyAndOnlyIt) {
    for (const bool made : {false, true}) {
        SCOPED_TRACE(made ? "target made by the move" : "target there before");
        fs::remove_all(target);
        fs::create_directories(target);
        if (!made) test::write_file(target / "images/mine.png", "mine");
        leave_killed_move(made);

        clear_dead_move_copy(app);

        EXPECT_FALSE(fs::exists(record()));
        if (made) {
            EXPECT_FALSE(fs::exists(target));
            continue;
        }
        EXPECT_FALSE(fs::exists(target / "projects.db"));
        EXPECT_FALSE(fs::exists(target / "projects.db-wal"));
        EXPECT_FALSE(fs::exists(target / "backups"));
        EXPECT_TRUE(markers_in(target).empty());
        // The images folder was there before the move: it is not the move's.
        EXPECT_EQ(test::read_file(target / "images/mine.png"), "mine");
        EXPECT_TRUE(fs::exists(target / "images/copied.png"));
    }
}

TEST_F(PendingMoveTest, ARunningMovesCopyAndRecordStay) {
    fs::create_directories(target);
    auto root = open_move_root(target);
    ASSERT_TRUE(root) << root.error();
    std::optional<PendingMove> pending;
    {
        auto begun = PendingMove::begin(app, *root, false);
        ASSERT_TRUE(begun) << begun.error();
        pending.emplace(std::move(*begun));
    }
    test::write_file(target / "projects.db", "being copied");

    clear_dead_move_copy(app);

    EXPECT_EQ(test::read_file(target / "projects.db"), "being copied");
    EXPECT_TRUE(fs::exists(record()));
    pending.reset();
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(markers_in(target).empty());
}

// A record whose target became the storage root (the switch happened) or
// that names entries no move makes removes nothing.
TEST_F(PendingMoveTest, ARecordNamingTheCurrentRootOrForeignEntriesRemovesNothing) {
    fs::create_directories(target);
    test::write_file(target / "notes.txt", "user");
    test::write_file(root() / "images/a.png", "root image");
    test::write_file(record(),
                     R"({"target":")" + target.string() + R"(","entries":["notes.txt","../x"],"madeTarget":true})");
    clear_dead_move_copy(app);
    EXPECT_EQ(test::read_file(target / "notes.txt"), "user");
    EXPECT_FALSE(fs::exists(record()));

    test::write_file(record(), R"({"target":")" + root().string() + R"(","entries":["images"],"madeTarget":true})");
    clear_dead_move_copy(app);
    EXPECT_EQ(test::read_file(root() / "images/a.png"), "root image");
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(PendingMoveTest, AFinishedMoveLeavesNoRecordNorMarker) {
    test::write_file(root() / "images/a.png", "png bytes");
    (void)open_db();
    ok("migrate_storage", {{"newPath", target.string()}, {"deleteOld", false}});
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(markers_in(target).empty());
    EXPECT_EQ(test::read_file(target / "images/a.png"), "png bytes");
}

}  // namespace
}  // namespace quorvane::relocation::testing
