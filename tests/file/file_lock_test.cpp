// A lock file taken with a deadline: another holder keeps it only until the
// deadline or the caller's stop, never for as long as it likes.
#include "file/file_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <sys/file.h>

#include "support/temp_dir.hpp"

namespace quorvane::file {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Outcome = LockTaking::Outcome;

// A descriptor of its own on the file: flock locks belong to it.
int open_lock(const test::TempDir& dir) {
    return ::open((dir.path() / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

TEST(FileLock, WaitsOnlyUntilItsDeadlineOrStop) {
    const test::TempDir dir;
    const int held = open_lock(dir);
    const int asking = open_lock(dir);
    ASSERT_GE(held, 0);
    ASSERT_GE(asking, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    struct Case {
        const char* label;
        LockKind kind;
        Clock::duration patience;
        bool stop;
        Outcome outcome;
    };
    const Case cases[] = {
        {"held, a deadline already past: one try", LockKind::Exclusive, 0ms, false, Outcome::StillHeld},
        {"held until the deadline", LockKind::Exclusive, 50ms, false, Outcome::StillHeld},
        {"shared asked of an exclusive holder", LockKind::Shared, 50ms, false, Outcome::StillHeld},
        {"the stop before the deadline", LockKind::Exclusive, 1h, true, Outcome::Stopped},
    };
    for (const Case& c : cases) {
        const auto started = Clock::now();
        const LockTaking taking = lock_file(asking, c.kind, started + c.patience, [&] { return c.stop; });
        EXPECT_EQ(taking.outcome, c.outcome) << c.label;
        EXPECT_FALSE(taking) << c.label;
        EXPECT_GE(Clock::now() - started, c.stop ? 0ms : c.patience) << c.label;
    }
    // Let go while one waits: the waiter has it well before its deadline.
    std::thread letting_go([&] {
        std::this_thread::sleep_for(100ms);
        ::flock(held, LOCK_UN);
    });
    const LockTaking taking = lock_file(asking, LockKind::Exclusive, Clock::now() + 30s);
    letting_go.join();
    EXPECT_TRUE(taking);
    EXPECT_EQ(::flock(held, LOCK_EX | LOCK_NB), -1) << "the lock was not taken";
    // A descriptor that is no file fails at once with the call's own error.
    const LockTaking failed = lock_file(-1, LockKind::Exclusive, Clock::now() + 30s);
    EXPECT_EQ(failed.outcome, Outcome::Failed);
    EXPECT_EQ(failed.error_number, EBADF);
    ::close(held);
    ::close(asking);
}

}  // namespace
}  // namespace quorvane::file
