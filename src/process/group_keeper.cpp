#include "process/group_keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <unordered_set>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "base/os_error.hpp"
#include "process/internal/groups.hpp"

namespace quorvane::process {

namespace {

// The core's end of the listing; -1 while no keeper runs. A sequenced-packet
// socket rather than a pipe: each line arrives whole however many threads
// send at once, a send to a keeper that is gone fails with EPIPE instead of
// raising SIGPIPE, and the keeper still reads end of file once the core's
// end closes. Close-on-exec, so no child holds it open.
std::atomic<int> listing_fd{-1};

// How long a line may wait for room in the listing before it is dropped.
constexpr auto kSendLimit = std::chrono::milliseconds(250);

// The keeper's own end, at a fixed number once the rest are closed.
constexpr int kKeeperListingFd = 3;

void send_line(char sign, pid_t pgid) {
    const int fd = listing_fd.load(std::memory_order_acquire);
    if (fd < 0 || pgid <= 0) return;
    char line[24];
    line[0] = sign;
    char* end = std::to_chars(line + 1, line + sizeof line - 1, pgid).ptr;
    *end++ = '\n';
    const auto until = std::chrono::steady_clock::now() + kSendLimit;
    for (;;) {
        if (::send(fd, line, static_cast<std::size_t>(end - line), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return;  // the keeper is gone: nobody left to tell
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd room{fd, POLLOUT, 0};
        ::poll(&room, 1, static_cast<int>(left.count()));
    }
}

void close_from(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd) ::close(static_cast<int>(fd));
}

// Takes "+pgid" and "-pgid" lines into the listed groups.
void take_lines(std::string_view lines, std::unordered_set<pid_t>& groups) {
    while (!lines.empty()) {
        const std::size_t end = lines.find('\n');
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        if (line.size() < 2) continue;
        pid_t pgid = 0;
        const auto [ptr, error] = std::from_chars(line.data() + 1, line.data() + line.size(), pgid);
        if (error != std::errc() || ptr != line.data() + line.size() || pgid <= 0) continue;
        if (line[0] == '+') groups.insert(pgid);
        if (line[0] == '-') groups.erase(pgid);
    }
}

// The keeper's whole life. It runs in a copy of the core made before any
// thread, so allocating here is safe.
[[noreturn]] void keep_groups(int listing) {
    // A group of its own, and deaf to the terminal's signals, which reach the
    // whole foreground group: it must outlive the core to do its work.
    ::setpgid(0, 0);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(signal_number, SIG_IGN);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    ::prctl(PR_SET_NAME, "quorvane-keeper");
    if (listing != kKeeperListingFd && ::dup2(listing, kKeeperListingFd) < 0) ::_exit(1);
    // Holding none of the core's descriptors: a reader of the core's output
    // must see its end when the core dies.
    const int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < kKeeperListingFd; ++fd) {
        if (null_fd >= 0) {
            ::dup2(null_fd, fd);
        } else {
            ::close(fd);
        }
    }
    close_from(kKeeperListingFd + 1);

    std::unordered_set<pid_t> groups;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::recv(kKeeperListingFd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the core is gone
        take_lines(std::string_view(buffer, static_cast<std::size_t>(got)), groups);
    }
    for (pid_t pgid : groups) ::kill(-pgid, SIGKILL);
    ::_exit(0);
}

}  // namespace

base::Result<pid_t> start_group_keeper() {
    if (listing_fd.load() >= 0) return base::fail("the process group keeper runs already");
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return base::fail(base::os_error_text(errno));
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return base::fail(base::os_error_text(error));
    }
    if (pid == 0) {
        ::close(ends[0]);
        keep_groups(ends[1]);
    }
    ::close(ends[1]);
    ::shutdown(ends[0], SHUT_RD);
    listing_fd.store(ends[0], std::memory_order_release);
    return pid;
}

namespace internal {

void list_group(pid_t pgid) {
    send_line('+', pgid);
}

void unlist_group(pid_t pgid) {
    send_line('-', pgid);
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
    (void)has_ended(pid, /*block=*/true);
    ::kill(-pid, SIGKILL);
    unlist_group(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace internal

}  // namespace quorvane::process
