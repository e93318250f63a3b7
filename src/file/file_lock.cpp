#include "file/file_lock.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/file.h>

#include "base/blocking.hpp"
#include "base/fiber.hpp"

namespace quorvane::file {
namespace {

// Short enough that a lock held for a moment costs about that moment.
constexpr std::chrono::milliseconds kLockPause{5};

}  // namespace

LockTaking lock_file(int fd, LockKind kind, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool()>& stopped) {
    // A lock on a network file system may still wait for its server.
    const base::ScopedBlockingCall blocking("a file lock");
    const int operation = (kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    while (true) {
        if (::flock(fd, operation) == 0) return {LockTaking::Outcome::Taken, 0};
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) return {LockTaking::Outcome::Failed, err};
        if (stopped && stopped()) return {LockTaking::Outcome::Stopped, 0};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return {LockTaking::Outcome::StillHeld, 0};
        base::pause_for(std::min(kLockPause, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    }
}

}  // namespace quorvane::file
