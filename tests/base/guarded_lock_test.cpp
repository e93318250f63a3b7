/*
 * Exercises locks that own their value and turn failed once an exception leaves a scope holding an
 * exclusive guard. Locking yields either a guard or an error, so a dereference goes twice, once to
 * the guard and once to the value. The failed state lasts across later attempts. With the shared
 * lock, a reader's exception does not set it, but after a writer's exception both readers and
 * writers are refused.
 */
#include "base/guarded_lock.hpp"

#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(GuardedMutex, ExceptionWhileHeldMarksTheLockFailedForEveryLaterLock) {
    GuardedMutex<std::map<std::string, std::string>> windows;
    {
        // This guard must be gone before the next lock() below, hence the inner scope.
        auto guard = windows.lock();
        ASSERT_TRUE(guard);
        (*guard)->emplace("main", "p1");
    }
    // Unwinding destroys the guard while the exception is in flight, which is what marks the lock.
    EXPECT_THROW(
        {
            auto guard = windows.lock();
            (*guard)->emplace("workspace-1", "p2");
            throw std::runtime_error("failed half-way");
        },
        std::runtime_error);
    EXPECT_TRUE(windows.poisoned());
    // Two rounds show that a refused lock does not clear the mark.
    for (int i = 0; i < 2; ++i) {
        auto again = windows.lock_or("Failed to lock project windows");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "Failed to lock project windows");
    }
}

TEST(GuardedMutex, ExceptionCaughtInsideTheScopeDoesNotMarkIt) {
    GuardedMutex<int> counter(0);
    {
        auto guard = counter.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::exception&) {
        }
        **guard = 3;
    }
    // A guard taken while some other exception is already unwinding is only
    // marked by a new one.
    try {
        throw std::runtime_error("outer");
    } catch (const std::exception&) {
        auto guard = counter.lock();
        ASSERT_TRUE(guard);
        **guard = 4;
    }
    EXPECT_FALSE(counter.poisoned());
    // The temporary guard lives to the end of the full expression, so the value is compared under
    // the lock.
    EXPECT_EQ(**counter.lock(), 4);
}

TEST(GuardedSharedMutex, OnlyAFailingWriterMarksTheLock) {
    GuardedSharedMutex<std::string> policy("system");
    EXPECT_THROW(
        {
            auto reader = policy.read();
            ASSERT_TRUE(reader);
            throw std::runtime_error("reader failed");
        },
        std::runtime_error);
    EXPECT_FALSE(policy.poisoned());
    {
        // Both guards are held at once on one thread, which could not work if reading were
        // exclusive.
        auto first = policy.read();
        auto second = policy.read();  // readers share
        ASSERT_TRUE(first && second);
        EXPECT_EQ(**first, "system");
    }
    EXPECT_THROW(
        {
            auto writer = policy.write();
            **writer = "cust";
            throw std::runtime_error("writer failed");
        },
        std::runtime_error);
    EXPECT_TRUE(policy.poisoned());
    auto read = policy.read_or("failed to acquire runtime network policy lock");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "failed to acquire runtime network policy lock");
    EXPECT_FALSE(policy.write());
}

}  // namespace
}  // namespace quorvane::base
