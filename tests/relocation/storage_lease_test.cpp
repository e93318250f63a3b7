// Writers and a switch of the storage root: a write that runs while a move
// starts holds the move off until it ends, and one made later through a
// connection opened on the old root lands in the new root, or is refused,
// never written where the configuration no longer points.
#include "storage/storage_lease.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "assets/commands.hpp"
#include "project/writer_gate.hpp"
#include "relocation_fixture.hpp"
#include "sqlite/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::relocation::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StorageLeaseTest : public RelocationTest {
protected:
    fs::path target() const { return env.root() / "moved"; }

    void move() { ok("migrate_storage", {{"newPath", target().string()}, {"deleteOld", false}}); }

    // The ids of the projects in the database file.
    std::string project_ids(const fs::path& database) {
        auto db = sqlite::Database::open(database).value();
        return scalar(db, "SELECT COALESCE(group_concat(id, ','), '') FROM (SELECT id FROM projects ORDER BY id)");
    }

    void write_project(sqlite::Database& db, const std::string& id) {
        auto transaction = project::begin_write(db);
        ASSERT_TRUE(transaction) << transaction.error().text();
        insert_project(db, id, "[]");
        ASSERT_TRUE(transaction->commit());
    }
};

TEST_F(StorageLeaseTest, AWriteThroughAConnectionOpenedBeforeAMoveLandsInTheNewRoot) {
    auto db = open_db();
    write_project(db, "before");
    move();
    write_project(db, "after");
    EXPECT_EQ(project_ids(target() / "projects.db"), "after,before");
    EXPECT_EQ(project_ids(root() / "projects.db"), "before");
}

TEST_F(StorageLeaseTest, AConnectionThatCannotFollowTheMoveRefusesEveryWrite) {
    auto db = open_db();
    write_project(db, "before");
    move();
    // A statement the caller still holds ties the connection to the old file.
    auto held = db.prepare("SELECT id FROM projects");
    ASSERT_TRUE(held);
    auto transaction = project::begin_write(db);
    ASSERT_FALSE(transaction);
    EXPECT_EQ(transaction.error().text(),
              "The storage folder was changed while this change waited to be saved, and it could not follow (a "
              "statement was in use); nothing was written. Please try again.");
    {
        // A writer that only queues at the gate is refused by SQLite itself.
        const project::WriterLease lease = project::enter_writer_gate(db);
        ASSERT_TRUE(lease.refusal());
        EXPECT_FALSE(
            db.execute("INSERT INTO projects (id, name, created_at, updated_at, nodes_json, edges_json, "
                       "viewport_json, history_json) VALUES ('lost', 'lost', 1, 1, '[]', '[]', '{}', '{}')"));
    }
    EXPECT_EQ(project_ids(root() / "projects.db"), "before");
    EXPECT_EQ(project_ids(target() / "projects.db"), "before");
}

TEST_F(StorageLeaseTest, AMoveWaitsForAWriteInProgressAndCopiesIt) {
    auto db = open_db();
    write_project(db, "before");
    std::atomic<bool> moved = false;
    std::thread mover;
    {
        auto transaction = project::begin_write(db);
        ASSERT_TRUE(transaction);
        insert_project(db, "during", "[]");
        mover = std::thread([&] {
            move();
            moved = true;
        });
        // Long enough for the move to have copied the database had it not
        // waited; the outcome below does not depend on it.
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(moved);
        ASSERT_TRUE(transaction->commit());
    }
    mover.join();
    EXPECT_EQ(project_ids(target() / "projects.db"), "before,during");
}

TEST(StorageLease, WritesNestOnAThreadAndASwitchFromInsideAWriteIsRefused) {
    const auto outer = storage::hold_storage_for_write();
    const auto inner = storage::hold_storage_for_write();
    const auto refused = storage::hold_storage_for_switch();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The storage folder cannot be changed from inside a write to it");
}

TEST(StorageLease, ASwitchWaitsForTheWritersAndItsOwnThreadWrites) {
    std::optional<storage::StorageWriteLease> writer(*storage::hold_storage_for_write());
    std::atomic<bool> switched = false;
    std::thread switcher([&] {
        auto switching = storage::hold_storage_for_switch();
        ASSERT_TRUE(switching);
        // The switch's own writes pass.
        const auto own = storage::hold_storage_for_write();
        EXPECT_TRUE(own);
        switched = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(switched);
    writer.reset();
    switcher.join();
    EXPECT_TRUE(switched);
}

constexpr std::string_view kBusyMoving =
    "The storage folder is busy moving to another folder; nothing was written. Please try again once the move has "
    "ended.";

// A switch that does not end refuses the writes that wait for it at their
// deadline, by name, and leaves the lease as it was: once the switch ends,
// writes pass again.
TEST(StorageLease, AWriteWaitingPastItsDeadlineForASwitchIsRefusedByName) {
    std::optional<storage::StorageSwitchLease> switching;
    std::thread([&] { switching.emplace(*storage::hold_storage_for_switch()); }).join();
    const auto refused = storage::hold_storage_for_write(std::chrono::steady_clock::now() + 100ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kBusyMoving);
    // Refused writes hold nothing: the writer gate of a file refuses the same way.
    const project::WriterLease gate =
        project::enter_writer_gate(fs::path("/nonexistent/projects.db"), std::chrono::steady_clock::now() + 50ms);
    EXPECT_FALSE(gate.held());
    EXPECT_EQ(gate.refusal(), std::string(kBusyMoving));
    switching.reset();
    EXPECT_TRUE(storage::hold_storage_for_write(std::chrono::steady_clock::now() + 1s));
    // Nor does a refused write count as one that a later switch waits for.
    std::thread([] { EXPECT_TRUE(storage::hold_storage_for_switch()); }).join();
}

// A writer that gives up its place in the gate's queue is passed over: the
// one behind it gets the gate as soon as the holder lets go.
TEST(WriterGate, AWriterThatGaveUpIsPassedOverInTheQueue) {
    const test::TempDir dir;
    const fs::path file = dir.path() / "gate.db";
    std::optional<project::WriterLease> holder(project::enter_writer_gate(file));
    ASSERT_TRUE(holder->held());
    std::atomic<bool> third_held = false;
    std::thread gave_up([&] {
        const auto lease = project::enter_writer_gate(file, std::chrono::steady_clock::now() + 100ms);
        EXPECT_FALSE(lease.held());
        ASSERT_TRUE(lease.refusal());
        EXPECT_EQ(*lease.refusal(),
                  "The database gate.db is busy with another write that has not ended within 20 s; nothing was "
                  "written. Please try again in a moment.");
    });
    gave_up.join();
    std::thread third([&] {
        const auto lease = project::enter_writer_gate(file, std::chrono::steady_clock::now() + 10s);
        third_held = lease.held();
    });
    holder.reset();
    third.join();
    EXPECT_TRUE(third_held);
}

// Through a real command: a write sent while a move holds the root waits
// for it at most its bound, then is answered with why.
TEST_F(StorageLeaseTest, AWriteCommandWhileAMoveHoldsTheRootIsRefusedAtItsBound) {
    assets::register_assets_commands(registry);
    (void)open_db();
    std::optional<storage::StorageSwitchLease> switching;
    std::thread([&] { switching.emplace(*storage::hold_storage_for_switch()); }).join();
    const auto started = std::chrono::steady_clock::now();
    const std::string refused = error("create_asset_library", {{"payload", {{"name", "L0"}}}});
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_NE(refused.find("busy moving to another folder"), std::string::npos) << refused;
    EXPECT_GE(waited, storage::kStorageLeaseWait - 1s);
    switching.reset();
    ok("create_asset_library", {{"payload", {{"name", "L1"}}}});
}

}  // namespace
}  // namespace quorvane::relocation::testing
