#include "process/group_keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "base/os_error.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "process/fd.hpp"
#include "process/internal/groups.hpp"
#include "process/internal/keeper_process.hpp"

namespace quorvane::process {

namespace {

// How long a start waits for a keeper that takes no lines (stopped or
// starved, with its pipe full) before the child is ended instead.
constexpr auto kListingWait = std::chrono::seconds(5);

struct Watched {
    pid_t pid;
    Fd pidfd;  // -1 where the kernel has none: looked at on every round
};

// The core's side of the listing. Lines are never dropped: what the pipe
// cannot take now waits here, in order, and the watcher writes it once the
// keeper reads again. A group's leader is reaped only once its "-" line is
// in the pipe, so its group id cannot pass to a stranger the keeper would
// still kill.
struct Listing {
    std::mutex mutex;
    std::condition_variable progress;  // more was written, or the keeper changed
    bool wanted = false;               // a keeper was started: a dead one is replaced
    pid_t keeper = -1;
    Fd keeper_pidfd;
    Fd pipe;  // the write end: non-blocking, close-on-exec
    std::string pending;
    // Bytes ever queued and ever written, so a line is known as written by
    // its end's position, across keepers.
    std::uint64_t queued = 0;
    std::uint64_t written = 0;
    std::unordered_map<pid_t, std::uint64_t> live;          // group -> end of its "+" line
    std::vector<std::pair<std::uint64_t, pid_t>> unreaped;  // end of the "-" line, leader
    std::vector<Watched> detached;
    Fd wake;
    bool watching = false;
};

// Never destroyed: the watcher thread may still run while the process exits.
Listing& listing() {
    static Listing* state = new Listing;
    return *state;
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

int wait_status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
    return (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
}

std::string end_text(int status) {
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit code " + std::to_string(WEXITSTATUS(status));
}

Fd open_pidfd(pid_t pid) {
    // Called through syscall(): the C library's declaration lacks C linkage here.
    return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// A write to a pipe whose reader is gone fails with EPIPE instead of
// raising SIGPIPE, whatever this thread's mask and the process's handler.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = ::write(fd, data, size);
    const int error = errno;
    if (n < 0 && error == EPIPE && !was_pending) {
        const timespec now{};
        while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
}

void wake_watcher(Listing& state) {
    if (state.wake.fd >= 0) ::eventfd_write(state.wake.fd, 1);
}

void queue_line(Listing& state, char sign, pid_t pgid) {
    char line[24];
    line[0] = sign;
    char* end = std::to_chars(line + 1, line + sizeof line - 1, pgid).ptr;
    *end++ = '\n';
    state.pending.append(line, end);
    state.queued += static_cast<std::uint64_t>(end - line);
}

// Writes what the pipe takes now and reaps the leaders whose "-" line is
// in; false when the keeper's end is gone.
bool flush(Listing& state) {
    bool open = true;
    const std::uint64_t before = state.written;
    while (!state.pending.empty() && state.pipe.fd >= 0) {
        const ssize_t n = write_without_sigpipe(state.pipe.fd, state.pending.data(), state.pending.size());
        if (n > 0) {
            state.pending.erase(0, static_cast<std::size_t>(n));
            state.written += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        open = !(n < 0 && errno != EAGAIN);
        break;
    }
    std::erase_if(state.unreaped, [&](const auto& entry) {
        if (entry.first > state.written) return false;
        reap(entry.second);
        return true;
    });
    if (state.written != before) state.progress.notify_all();
    if (!state.pending.empty()) wake_watcher(state);
    return open;
}

// A pipe and a keeper reading it; the keeper holds none of the pipe's write end.
base::Result<pid_t> fork_keeper(Fd& write_end) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return base::fail(base::os_error_text(errno));
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return base::fail(base::os_error_text(error));
    }
    if (pid == 0) internal::keep_groups(ends[0], ends[1]);
    ::close(ends[0]);
    ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    write_end = Fd(ends[1]);
    return pid;
}

// Starts a keeper and hands it every group still alive; the leaders whose
// "-" line the old one never read are no concern of the new one's.
base::Status start_keeper(Listing& state) {
    Fd write_end;
    ASSIGN_OR_RETURN(const pid_t pid, fork_keeper(write_end));
    state.keeper = pid;
    state.keeper_pidfd = open_pidfd(pid);
    state.pipe = std::move(write_end);
    state.pending.clear();
    state.queued = state.written;
    for (auto& [pgid, end] : state.live) {
        queue_line(state, '+', pgid);
        end = state.queued;
    }
    for (const auto& entry : state.unreaped) reap(entry.second);
    state.unreaped.clear();
    (void)flush(state);
    state.progress.notify_all();
    return {};
}

bool keeper_ended(const Listing& state) {
    if (state.keeper < 0) return true;
    if (state.keeper_pidfd.fd >= 0) {
        pollfd ended{state.keeper_pidfd.fd, POLLIN, 0};
        return ::poll(&ended, 1, 0) > 0;
    }
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(state.keeper), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == state.keeper;
}

// Replaces a keeper that has ended, or whose pipe failed (its end closes
// only when it ends); an error when there is none and none can start.
base::Status keep_keeper(Listing& state, bool pipe_open = true) {
    if (!state.wanted) return {};
    if (state.keeper >= 0 && pipe_open && !keeper_ended(state)) return {};
    if (state.keeper >= 0) {
        // A keeper whose pipe fails is of no use, even if it still runs.
        if (!keeper_ended(state)) ::kill(state.keeper, SIGKILL);
        int status = 0;
        while (::waitpid(state.keeper, &status, 0) < 0 && errno == EINTR) {
        }
        log::warn(log::targets::kRoot,
                  "the process group keeper (pid {}) ended ({}); starting another one for the {} live group(s)",
                  state.keeper, end_text(status), state.live.size());
        state.keeper = -1;
        state.keeper_pidfd.reset();
        state.pipe.reset();
    }
    auto started = start_keeper(state);
    if (started) return {};
    log::error(log::targets::kRoot, "failed to start the process group keeper: {}", started.error());
    return base::fail("the process group keeper is not running and could not be started: " + started.error());
}

// The one thread that waits for the keeper (its end, or room in its pipe)
// and for the detached children, so none of those holds a thread of its own.
void watch(Listing& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
        std::vector<pollfd> fds{{state.wake.fd, POLLIN, 0}};
        if (state.keeper_pidfd.fd >= 0) fds.push_back({state.keeper_pidfd.fd, POLLIN, 0});
        if (!state.pending.empty() && state.pipe.fd >= 0) fds.push_back({state.pipe.fd, POLLOUT, 0});
        bool look_often = state.keeper >= 0 && state.keeper_pidfd.fd < 0;
        for (const Watched& child : state.detached) {
            if (child.pidfd.fd >= 0) {
                fds.push_back({child.pidfd.fd, POLLIN, 0});
            } else {
                look_often = true;
            }
        }
        lock.unlock();
        ::poll(fds.data(), fds.size(), look_often ? 1000 : -1);
        eventfd_t ignored = 0;
        (void)::eventfd_read(fds[0].fd, &ignored);
        lock.lock();
        (void)keep_keeper(state, flush(state));
        std::erase_if(state.detached, [](const Watched& child) {
            int status = 0;
            const pid_t got = ::waitpid(child.pid, &status, WNOHANG);
            return got == child.pid || (got < 0 && errno == ECHILD);
        });
    }
}

// Under the lock.
base::Status ensure_watcher(Listing& state) {
    if (state.watching) return {};
    if (state.wake.fd < 0) {
        state.wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (state.wake.fd < 0) return base::fail(base::os_error_text(errno));
    }
    try {
        std::thread([&state] { watch(state); }).detach();
    } catch (const std::system_error& error) {
        return base::fail(std::string("cannot start the child watcher: ") + error.what());
    }
    state.watching = true;
    return {};
}

}  // namespace

base::Result<pid_t> start_group_keeper() {
    Listing& state = listing();
    std::lock_guard lock(state.mutex);
    if (state.wanted) return base::fail("the process group keeper runs already");
    RETURN_IF_ERROR(start_keeper(state));
    state.wanted = true;
    (void)ensure_watcher(state);
    return state.keeper;
}

namespace internal {

base::Status list_group(pid_t pgid) {
    Listing& state = listing();
    std::unique_lock lock(state.mutex);
    if (!state.wanted) return {};
    RETURN_IF_ERROR(keep_keeper(state));
    queue_line(state, '+', pgid);
    state.live[pgid] = state.queued;
    RETURN_IF_ERROR(keep_keeper(state, flush(state)));
    const auto until = std::chrono::steady_clock::now() + kListingWait;
    for (;;) {
        const auto entry = state.live.find(pgid);
        if (entry == state.live.end() || state.written >= entry->second) return {};
        RETURN_IF_ERROR(ensure_watcher(state));
        wake_watcher(state);
        if (state.progress.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    const auto entry = state.live.find(pgid);
    if (entry == state.live.end() || state.written >= entry->second) return {};
    return base::fail("the process group keeper has taken no new group for " +
                      std::to_string(std::chrono::seconds(kListingWait).count()) +
                      " seconds (it is stopped or starved), so the child was ended");
}

void reap_in_background(pid_t pid) {
    Listing& state = listing();
    std::lock_guard lock(state.mutex);
    if (!ensure_watcher(state)) {
        // No watcher can start: wait for it here rather than leave a zombie.
        reap(pid);
        return;
    }
    state.detached.push_back({pid, open_pidfd(pid)});
    wake_watcher(state);
}

base::Result<bool> has_ended(pid_t pid, bool block) {
    for (;;) {
        siginfo_t info{};
        const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) return info.si_pid == pid;
        if (errno != EINTR) return base::fail(base::os_error_text(errno));
    }
}

int end_group_and_reap(pid_t pid) {
    siginfo_t info{};
    int result = 0;
    while ((result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
    }
    // No child to wait for: nobody's group to end either.
    if (result != 0) return 0;
    ::kill(-pid, SIGKILL);
    const int status = wait_status_of(info);

    Listing& state = listing();
    std::unique_lock lock(state.mutex);
    if (state.live.erase(pid) == 0 || state.keeper < 0) {
        lock.unlock();
        reap(pid);
        return status;
    }
    queue_line(state, '-', pid);
    state.unreaped.emplace_back(state.queued, pid);
    // What the pipe cannot take now, the watcher writes (and reaps) later.
    (void)keep_keeper(state, flush(state));
    if (!state.unreaped.empty()) (void)ensure_watcher(state);
    return status;
}

}  // namespace internal

}  // namespace quorvane::process
