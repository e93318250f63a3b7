#pragma once
// The one way the core takes an advisory lock on a file (flock): never a
// plain blocking wait, since a lock held by another process, alive or
// stopped, would hold the caller for as long as it likes. The lock is tried
// without waiting and tried again after short pauses until a deadline or a
// stop.
#include <chrono>
#include <functional>

namespace quorvane::file {

enum class LockKind { Shared, Exclusive };

struct LockTaking {
    enum class Outcome {
        Taken,
        StillHeld,  // another holder kept it until the deadline
        Stopped,    // the caller's stop came first
        Failed,     // the lock call itself failed: `error_number`
    };
    Outcome outcome = Outcome::Failed;
    int error_number = 0;

    explicit operator bool() const { return outcome == Outcome::Taken; }
};

// Locks `fd` as `kind`, waiting at most until `deadline`; `stopped`, when
// given, is asked between tries. A deadline already past makes it one try.
LockTaking lock_file(int fd, LockKind kind, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool()>& stopped = {});

}  // namespace quorvane::file
