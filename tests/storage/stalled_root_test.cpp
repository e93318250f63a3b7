// A custom root whose names and attributes still answer (as from a cache)
// while its opens hang, as a share that went away after the root's look:
// the session's claim and the database's first touch are refused by name at
// their bound, and what ends after its caller gave up leaves nothing open.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "storage/answering_folder.hpp"
#include "storage/config.hpp"
#include "storage/session.hpp"
#include "storage_fixture.hpp"
#include "support/stalled_fuse.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::StorageTest;

// Far below what a refusal may take (10 s), far above the bound (3 s).
constexpr auto kRefusalLimit = 8s;

class StalledRoot : public testing::StorageTest {
protected:
    void SetUp() override {
        if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
        StorageConfig config;
        config.custom_path = share.mount_point().string();
        ASSERT_TRUE(write_storage_config(app, config));
    }
    std::string refusal() const { return folder_does_not_answer("The storage folder", share.mount_point().string()); }
    // Descriptors of this process open on `path`.
    static int descriptors_on(const fs::path& path) {
        int count = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
            std::error_code link_ec;
            if (fs::read_symlink(entry.path(), link_ec) == path) ++count;
        }
        return count;
    }

    test::StalledFuse share{env.root() / "share"};
};

TEST_F(StalledRoot, AClaimWhoseLockFileOpenHangsIsRefusedAndItsLateOpenIsClosed) {
    share.hold_opens_from_now(kSessionLockFileName);
    const auto started = Clock::now();
    auto first = claim_storage_session(app);
    EXPECT_LT(Clock::now() - started, kRefusalLimit);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), refusal());
    // The next is told at once, and leaves no second open stuck.
    const auto again = Clock::now();
    auto second = claim_storage_session(app);
    EXPECT_LT(Clock::now() - again, 1s);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), refusal());
    EXPECT_EQ(share.held(), 1);

    // The share comes back: the open nobody waits for any more is closed.
    EXPECT_EQ(share.answer_held_opens(), 1);
    const fs::path lock = share.mount_point() / kSessionLockFileName;
    const auto deadline = Clock::now() + kRefusalLimit;
    while (descriptors_on(lock) != 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(descriptors_on(lock), 0) << "the late open was left open, holding the claim lock";
    // The next claim tries again (and fails later: this share makes no files).
    auto third = claim_storage_session(app);
    for (int i = 0; i < 100 && !third && third.error() == refusal(); ++i) {
        std::this_thread::sleep_for(10ms);
        third = claim_storage_session(app);
    }
    ASSERT_FALSE(third);
    EXPECT_NE(third.error(), refusal());
}

TEST_F(StalledRoot, ADatabaseWhoseOpenHangsIsRefusedByName) {
    const fs::path database = share.mount_point() / kDatabaseFileName;
    share.hold_opens_from_now(kDatabaseFileName);
    for (int round = 0; round < 2; ++round) {
        const auto started = Clock::now();
        auto answered = storage_database_answers(app, database);
        EXPECT_LT(Clock::now() - started, round == 0 ? kRefusalLimit : 1s) << round;
        ASSERT_FALSE(answered) << round;
        EXPECT_EQ(answered.error(), refusal()) << round;
    }
    EXPECT_EQ(share.held(), 1);

    EXPECT_EQ(share.answer_held_opens(), 1);
    const auto deadline = Clock::now() + kRefusalLimit;
    base::Status answered = std::unexpected(std::string("not asked"));
    while (!answered && Clock::now() < deadline) {
        answered = storage_database_answers(app, database);
        if (!answered) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(answered) << answered.error();
    EXPECT_EQ(descriptors_on(database), 0);
}

// A root that answers: the look at the database's files lets the open go
// on, whether they exist yet or not.
TEST_F(StorageTest, ADatabaseThatAnswersPassesItsLook) {
    const fs::path database = root() / kDatabaseFileName;
    EXPECT_TRUE(storage_database_answers(app, database));
    fs::create_directories(root());
    test::write_file(database, std::string(4096, 'x'));
    test::write_file(fs::path(database.string() + "-wal"), "");
    EXPECT_TRUE(storage_database_answers(app, database));
}

}  // namespace
}  // namespace quorvane::storage
