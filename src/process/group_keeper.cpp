#include "process/group_keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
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
#include "process/internal/spawn.hpp"

namespace quorvane::process {

namespace {

// How long a line may wait for room in the pipe of a keeper that does not
// read (stopped, or starved) before that keeper is killed and a fresh one
// is handed the live groups. A line never waits in the core, where the
// core's death would lose it; a killed keeper kills nothing.
constexpr auto kTakeWait = std::chrono::seconds(1);
constexpr int kStartAttempts = 5;

struct Watched {
    pid_t pid;
    Fd pidfd;  // -1 where the kernel has none: looked at on every round
};

// The core's side of the listing. Every line is in the pipe of a keeper
// that lives before the call that wrote it returns, or that keeper is dead:
// a leader reaped after its "-" line can never have its group id killed by a
// keeper that did not read that line.
struct Listing {
    std::mutex mutex;
    bool wanted = false;  // a keeper was started: a dead one is replaced
    // Why keepers are no longer started: one exited on its own (it fails at
    // its start, and another would too).
    std::string broken;
    Fd program;  // our own executable, which a keeper runs in keeper mode
    pid_t keeper = -1;
    Fd keeper_pidfd;
    Fd pipe;                                             // the write end: non-blocking, close-on-exec
    std::unordered_map<pid_t, unsigned long long> live;  // group id -> its leader's start time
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

void wake_watcher(Listing& state) {
    if (state.wake.fd >= 0) ::eventfd_write(state.wake.fd, 1);
}

// "+pgid start" lists a group with its leader's start time (0: unknown),
// by which the keeper tells the leader from a stranger that took its pid
// after the core died; "-pgid" takes it off.
void append_line(std::string& lines, char sign, pid_t pgid, unsigned long long start = 0) {
    char line[48];
    line[0] = sign;
    char* end = std::to_chars(line + 1, line + sizeof line - 1, pgid).ptr;
    if (sign == '+') {
        *end++ = ' ';
        end = std::to_chars(end, line + sizeof line - 1, start).ptr;
    }
    *end++ = '\n';
    lines.append(line, end);
}

enum class Taken { All, Gone, Stalled };

// Writes `lines` whole into the keeper's pipe; Stalled when the pipe takes
// nothing for kTakeWait, Gone when the keeper's end is closed. A line is at
// most a few bytes, so the pipe takes it whole or not at all.
Taken put(Listing& state, std::string_view lines) {
    auto until = std::chrono::steady_clock::now() + kTakeWait;
    while (!lines.empty()) {
        const ssize_t n = internal::write_without_sigpipe(state.pipe.fd, lines.data(), lines.size());
        if (n > 0) {
            lines.remove_prefix(static_cast<std::size_t>(n));
            until = std::chrono::steady_clock::now() + kTakeWait;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return Taken::Gone;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Taken::Stalled;
        pollfd room[2] = {{state.pipe.fd, POLLOUT, 0}, {state.keeper_pidfd.fd, POLLIN, 0}};
        const int count = state.keeper_pidfd.fd >= 0 ? 2 : 1;
        if (::poll(room, count, static_cast<int>(left.count())) > 0 && (room[1].revents & POLLIN) != 0)
            return Taken::Gone;
    }
    return Taken::All;
}

// A pipe and a keeper reading it: a fork that at once runs our own program
// in keeper mode, so it keeps none of our memory. The keeper holds none of
// the pipe's write end.
base::Result<pid_t> fork_keeper(int program, Fd& write_end) {
    ASSIGN_OR_RETURN(internal::Pipe listing, internal::make_pipe());
    ASSIGN_OR_RETURN(internal::Pipe report, internal::make_pipe());
    const pid_t pid = ::fork();
    if (pid < 0) return base::fail(base::os_error_text(errno));
    if (pid == 0) internal::exec_keeper(program, listing.read.fd, report.write.fd);
    // Also made here, so the terminal's signals miss it from the start; after
    // its exec this fails, harmlessly.
    ::setpgid(pid, pid);
    listing.read.reset();
    report.write.reset();
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(report.read.fd, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof error)) {
        reap(pid);
        return base::fail("cannot run the keeper: " + base::os_error_text(error));
    }
    ::fcntl(listing.write.fd, F_SETFL, ::fcntl(listing.write.fd, F_GETFL) | O_NONBLOCK);
    write_end = std::move(listing.write);
    return pid;
}

// Kills the keeper unless it has ended and reaps it: once this returns, it
// can kill nothing. Its wait status.
int end_keeper(Listing& state) {
    ::kill(state.keeper, SIGKILL);
    int status = 0;
    while (::waitpid(state.keeper, &status, 0) < 0 && errno == EINTR) {
    }
    state.keeper = -1;
    state.keeper_pidfd.reset();
    state.pipe.reset();
    return status;
}

// Starts a keeper and hands it every group still alive.
base::Status start_keeper(Listing& state) {
    if (!state.broken.empty()) return base::fail(state.broken);
    Fd write_end;
    ASSIGN_OR_RETURN(const pid_t pid, fork_keeper(state.program.fd, write_end));
    state.keeper = pid;
    state.keeper_pidfd = open_pidfd(pid);
    state.pipe = std::move(write_end);
    std::string lines;
    for (const auto& [pgid, start] : state.live) append_line(lines, '+', pgid, start);
    // Thousands of groups fit the new pipe before the keeper reads a line.
    if (put(state, lines) == Taken::All) return {};
    const int status = end_keeper(state);
    return base::fail("the new keeper (pid " + std::to_string(pid) + ") did not take the live groups (" +
                      end_text(status) + ")");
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

// Ends the keeper (it died, or `stalled` says why it is killed), logs its
// end and starts another one; an error when none runs then.
base::Status replace_keeper(Listing& state, std::string_view stalled = {}) {
    if (state.keeper >= 0) {
        const pid_t old = state.keeper;
        const int status = end_keeper(state);
        if (stalled.empty() && WIFEXITED(status)) {
            // A keeper exits on its own only when it cannot run; another would not either.
            state.broken = "the process group keeper (pid " + std::to_string(old) + ") ended on its own (" +
                           end_text(status) + ")";
            log::error(log::targets::kRoot, "{}; no other one is started", state.broken);
        } else {
            log::warn(log::targets::kRoot,
                      "the process group keeper (pid {}) {} ({}); starting another one for the {} live group(s)", old,
                      stalled.empty() ? std::string("ended") : std::string(stalled) + ", so it was killed",
                      end_text(status), state.live.size());
        }
    }
    // A keeper killed while it starts (someone kills every keeper in
    // turn) is no reason to fail a child: another try.
    auto started = start_keeper(state);
    for (int attempt = 1; attempt < kStartAttempts && !started && state.broken.empty(); ++attempt)
        started = start_keeper(state);
    // The watcher may sit in a poll of the old keeper's descriptor, whose
    // number the new one can take: a poll already under way would not see
    // the new keeper end. Woken, it looks again (and tries again later
    // when none started).
    wake_watcher(state);
    if (started) return {};
    log::error(log::targets::kRoot, "failed to start the process group keeper: {}", started.error());
    return base::fail("the process group keeper is not running and could not be started: " + started.error());
}

// Replaces a keeper that has ended; an error when there is none and none
// can start.
base::Status keep_keeper(Listing& state) {
    if (!state.wanted || (state.keeper >= 0 && !keeper_ended(state))) return {};
    return replace_keeper(state);
}

// Puts `lines` in the keeper's pipe. A keeper that is gone or stalled is
// replaced instead by one handed the live groups, which already say what
// the lines say. An error when no keeper runs once it returns.
base::Status send(Listing& state, std::string_view lines) {
    if (!state.wanted) return {};
    if (state.keeper < 0 || keeper_ended(state)) return replace_keeper(state);
    switch (put(state, lines)) {
        case Taken::All: return {};
        case Taken::Gone: return replace_keeper(state);
        case Taken::Stalled: break;
    }
    return replace_keeper(state, "took no line for " + std::to_string(kTakeWait.count()) + " s (stopped or starved)");
}

// The one thread that waits for the keeper's end and for the detached
// children, so none of those holds a thread of its own.
void watch(Listing& state) {
    // While a keeper is wanted and none could start (every try failed, say
    // forks refused or each new keeper killed at once), try again on a
    // growing interval: nothing else may come to start one.
    constexpr auto kFirstRetry = std::chrono::milliseconds(100);
    constexpr auto kLastRetry = std::chrono::milliseconds(5000);
    auto retry = kFirstRetry;
    std::unique_lock lock(state.mutex);
    for (;;) {
        std::vector<pollfd> fds{{state.wake.fd, POLLIN, 0}};
        if (state.keeper_pidfd.fd >= 0) fds.push_back({state.keeper_pidfd.fd, POLLIN, 0});
        bool look_often = state.keeper >= 0 && state.keeper_pidfd.fd < 0;
        for (const Watched& child : state.detached) {
            if (child.pidfd.fd >= 0) {
                fds.push_back({child.pidfd.fd, POLLIN, 0});
            } else {
                look_often = true;
            }
        }
        const bool missing = state.wanted && state.keeper < 0 && state.broken.empty();
        int timeout = look_often ? 1000 : -1;
        if (missing) {
            const int wait = static_cast<int>(retry.count());
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
            retry = std::min(retry * 2, kLastRetry);
        } else {
            retry = kFirstRetry;
        }
        lock.unlock();
        ::poll(fds.data(), fds.size(), timeout);
        eventfd_t ignored = 0;
        (void)::eventfd_read(fds[0].fd, &ignored);
        lock.lock();
        (void)keep_keeper(state);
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
    // Opened once: a binary replaced on disk later still runs as the keeper.
    state.program = Fd(internal::open_own_executable());
    if (state.program.fd < 0) return base::fail("cannot open our own program: " + base::os_error_text(errno));
    RETURN_IF_ERROR(start_keeper(state));
    state.wanted = true;
    (void)ensure_watcher(state);
    return state.keeper;
}

namespace internal {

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

base::Status list_group(pid_t pgid) {
    Listing& state = listing();
    std::lock_guard lock(state.mutex);
    if (!state.wanted) return {};
    // The leader waits for this line before it execs: it is our unreaped
    // child, so this start time is its own.
    const unsigned long long start = internal::start_time_of(pgid);
    state.live.insert_or_assign(pgid, start);
    std::string line;
    append_line(line, '+', pgid, start);
    auto sent = send(state, line);
    if (!sent) state.live.erase(pgid);
    return sent;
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
    if (state.live.erase(pid) != 0) {
        std::string line;
        append_line(line, '-', pid);
        // Once sent, the line is in the pipe of the one keeper that lives,
        // behind the group's "+" line if that keeper had it, or no keeper
        // lives: no keeper can kill the group id once it passes to another.
        (void)send(state, line);
    }
    lock.unlock();
    reap(pid);
    return status;
}

}  // namespace internal

}  // namespace quorvane::process
