#pragma once
// Locks that remember a failure: when an exception leaves a scope while the
// lock is held (for writing), the data behind it may be half-changed, so the
// lock marks itself failed and every later locking reports an error instead
// of handing out the data. The owner turns that into its own words
// ("Failed to lock project windows", ...).
#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.hpp"
#include "base/result.hpp"

namespace quorvane::base {

// The error of locking a lock that was marked failed.
struct LockPoisoned {};

namespace detail {
// Marks `poisoned` when the guard is destroyed during unwinding that began
// after it was taken.
class PoisonOnUnwind {
public:
    explicit PoisonOnUnwind(std::atomic<bool>* poisoned)
        : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
    PoisonOnUnwind(PoisonOnUnwind&& other) noexcept
        : poisoned_(std::exchange(other.poisoned_, nullptr)), exceptions_(other.exceptions_) {}
    PoisonOnUnwind& operator=(PoisonOnUnwind&&) = delete;
    ~PoisonOnUnwind() {
        if (poisoned_ && std::uncaught_exceptions() > exceptions_) poisoned_->store(true);
    }

private:
    std::atomic<bool>* poisoned_;
    int exceptions_;
};
}  // namespace detail

template <class T>
class GuardedMutex {
public:
    class Guard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class GuardedMutex;
        Guard(std::unique_lock<std::mutex> lock, T* value, std::atomic<bool>* poisoned)
            : lock_(std::move(lock)), value_(value), marker_(poisoned) {}
        // marker_ is declared last so it runs first on destruction, while the
        // lock is still held.
        std::unique_lock<std::mutex> lock_;
        T* value_;
        detail::PoisonOnUnwind marker_;
    };

    template <class... Args>
    explicit GuardedMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Expected<Guard, LockPoisoned> lock() {
        std::unique_lock lock(mutex_);
        if (poisoned_.load()) return std::unexpected(LockPoisoned{});
        return Guard(std::move(lock), &value_, &poisoned_);
    }

    // The owner's lock error text when the lock was marked failed.
    [[nodiscard]] base::Result<Guard> lock_or(std::string_view error_text) {
        auto guard = lock();
        if (!guard) return std::unexpected(std::string(error_text));
        return std::move(*guard);
    }

    bool poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

// Shared readers, one writer. Only a writer that fails marks the lock: a
// reader cannot have left the data half-changed.
template <class T>
class GuardedSharedMutex {
public:
    class ReadGuard {
    public:
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        friend class GuardedSharedMutex;
        ReadGuard(std::shared_lock<std::shared_mutex> lock, const T* value) : lock_(std::move(lock)), value_(value) {}
        std::shared_lock<std::shared_mutex> lock_;
        const T* value_;
    };

    class WriteGuard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class GuardedSharedMutex;
        WriteGuard(std::unique_lock<std::shared_mutex> lock, T* value, std::atomic<bool>* poisoned)
            : lock_(std::move(lock)), value_(value), marker_(poisoned) {}
        std::unique_lock<std::shared_mutex> lock_;
        T* value_;
        detail::PoisonOnUnwind marker_;
    };

    template <class... Args>
    explicit GuardedSharedMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Expected<ReadGuard, LockPoisoned> read() {
        std::shared_lock lock(mutex_);
        if (poisoned_.load()) return std::unexpected(LockPoisoned{});
        return ReadGuard(std::move(lock), &value_);
    }
    Expected<WriteGuard, LockPoisoned> write() {
        std::unique_lock lock(mutex_);
        if (poisoned_.load()) return std::unexpected(LockPoisoned{});
        return WriteGuard(std::move(lock), &value_, &poisoned_);
    }
    [[nodiscard]] base::Result<ReadGuard> read_or(std::string_view error_text) {
        auto guard = read();
        if (!guard) return std::unexpected(std::string(error_text));
        return std::move(*guard);
    }
    [[nodiscard]] base::Result<WriteGuard> write_or(std::string_view error_text) {
        auto guard = write();
        if (!guard) return std::unexpected(std::string(error_text));
        return std::move(*guard);
    }

    bool poisoned() const { return poisoned_.load(); }

private:
    std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace quorvane::base
