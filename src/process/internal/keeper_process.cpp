#include "process/internal/keeper_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "process/internal/spawn.hpp"

extern char** environ;

namespace quorvane::process::internal {

namespace {

// Whether /proc shows our own pid namespace: one mounted for another (a
// namespace made without its own /proc) names other processes by our pids.
bool proc_is_own() {
    char link[32];
    const ssize_t size = ::readlink("/proc/self", link, sizeof link - 1);
    if (size <= 0) return false;
    pid_t shown = 0;
    for (ssize_t i = 0; i < size; ++i) {
        if (link[i] < '0' || link[i] > '9') return false;
        shown = shown * 10 + (link[i] - '0');
    }
    return shown == ::getpid();
}

}  // namespace

unsigned long long start_time_of(pid_t pid) {
    static const bool own = proc_is_own();
    if (!own || pid <= 0) return 0;
    // "/proc/" and at most ten digits and "/stat".
    char path[32] = "/proc/";
    char digits[12];
    int count = 0;
    for (pid_t rest = pid; rest > 0 && count < 11; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
    std::size_t at = 6;
    while (count > 0) path[at++] = digits[--count];
    std::memcpy(path + at, "/stat", 6);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char stat[1024];
    std::size_t held = 0;
    for (;;) {
        const ssize_t got = ::read(fd, stat + held, sizeof stat - 1 - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        held += static_cast<std::size_t>(got);
        if (held == sizeof stat - 1) break;
    }
    ::close(fd);
    // The name, in parentheses, may hold anything: the fields follow the
    // last ')'. The start time is the 22nd field, the 20th after it.
    std::size_t i = held;
    while (i > 0 && stat[i - 1] != ')') --i;
    if (i == 0) return 0;
    int field = 2;
    for (; i < held && field < 22; ++i)
        if (stat[i] == ' ') ++field;
    unsigned long long start = 0;
    for (; i < held && stat[i] >= '0' && stat[i] <= '9'; ++i)
        start = start * 10 + static_cast<unsigned long long>(stat[i] - '0');
    return field == 22 ? start : 0;
}

namespace {

// The keeper's end of the listing, at a fixed number once the rest are closed.
constexpr int kListingFd = 3;

// What the keeper is started with; nothing else runs the program so.
constexpr const char* kKeeperName = "quorvane-keeper";
constexpr const char* kKeeperArgument = "--process-group-keeper";

// The kernel's flag that sends a pidfd's signal to the group its process
// leads (Linux 6.9); older kernels refuse it with EINVAL.
constexpr unsigned kSignalProcessGroup = 1U << 2;

int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int send_by_pidfd(int pidfd, int signal_number, unsigned flags) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, flags));
}

// A listed group: its id, and what the keeper knows of its leader (a
// pidfd, -1 when none could be opened, and its start time, 0 if unknown).
// The kernel never gives a pid to a new process while it is still some
// group's id: a live process with that pid that is not the leader means the
// group is gone, and its id belongs to a stranger now.
struct Group {
    pid_t pgid;
    int pidfd;
    unsigned long long start;
};

// Whether a process other than the leader holds the group's id now.
bool taken_by_another(const Group& group) {
    if (group.pidfd >= 0) {
        // The leader, alive or not yet reaped, still holds its pid.
        if (send_by_pidfd(group.pidfd, 0, 0) == 0) return false;
        return ::kill(group.pgid, 0) == 0 || errno == EPERM;
    }
    const unsigned long long now = start_time_of(group.pgid);
    return group.start != 0 && now != 0 && now != group.start;
}

// Ends the group unless its id went to a stranger.
void end_group(const Group& group) {
    // Where the kernel can, the group of the very leader the pidfd holds:
    // no recycled id can be hit.
    if (group.pidfd >= 0 && (send_by_pidfd(group.pidfd, SIGKILL, kSignalProcessGroup) == 0 || errno == ESRCH)) return;
    if (!taken_by_another(group)) ::kill(-group.pgid, SIGKILL);
}

// The listed groups, in pages of their own: the table grows without the C
// library's allocator, whose arenas a keeper has no use for.
class GroupTable {
public:
    bool has(pid_t pgid) const {
        for (std::size_t i = 0; i < count_; ++i)
            if (groups_[i].pgid == pgid) return true;
        return false;
    }
    void add(const Group& group) {
        if (count_ == capacity_ && !grow()) {
            // No room to remember it: ending it now beats losing it.
            end_group(group);
            if (group.pidfd >= 0) ::close(group.pidfd);
            return;
        }
        groups_[count_++] = group;
    }
    void remove(pid_t pgid) {
        for (std::size_t i = 0; i < count_; ++i) {
            if (groups_[i].pgid != pgid) continue;
            if (groups_[i].pidfd >= 0) ::close(groups_[i].pidfd);
            groups_[i] = groups_[--count_];
            return;
        }
    }
    void kill_all() const {
        for (std::size_t i = 0; i < count_; ++i) end_group(groups_[i]);
    }

private:
    bool grow() {
        const std::size_t bigger = capacity_ == 0 ? 4096 / sizeof(Group) : capacity_ * 2;
        void* grown =
            capacity_ == 0
                ? ::mmap(nullptr, bigger * sizeof(Group), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                : ::mremap(groups_, capacity_ * sizeof(Group), bigger * sizeof(Group), MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) return false;
        groups_ = static_cast<Group*>(grown);
        capacity_ = bigger;
        return true;
    }

    Group* groups_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
};

// Takes a "+" line's group: the leader's pidfd, once its start time shows
// it is the leader the core listed. A line read late (the core died
// meanwhile) may name an id the leader no longer holds.
void take_group(pid_t pgid, unsigned long long start, GroupTable& groups) {
    if (groups.has(pgid)) return;
    Group group{pgid, open_pidfd(pgid), start};
    if (group.pidfd >= 0 && start != 0) {
        const unsigned long long now = start_time_of(pgid);
        if (now != 0 && now != start) {
            // Another process has the id: the listed group is gone.
            ::close(group.pidfd);
            return;
        }
        if (now == 0 && send_by_pidfd(group.pidfd, 0, 0) != 0) {
            // The leader ended between the two looks: no pidfd rather than a doubtful one.
            ::close(group.pidfd);
            group.pidfd = -1;
        }
    }
    groups.add(group);
}

// One "+pgid start" or "-pgid" line, without its line feed; anything else
// is skipped. The start time may be missing or 0: not known.
void take_line(const char* line, std::size_t size, GroupTable& groups) {
    if (size < 2 || size > 40 || (line[0] != '+' && line[0] != '-')) return;
    pid_t pgid = 0;
    std::size_t i = 1;
    for (; i < size && line[i] != ' '; ++i) {
        if (line[i] < '0' || line[i] > '9' || i > 8) return;
        pgid = pgid * 10 + (line[i] - '0');
    }
    if (pgid <= 0) return;
    unsigned long long start = 0;
    if (i < size) {
        for (++i; i < size; ++i) {
            if (line[i] < '0' || line[i] > '9' || start > 1'000'000'000'000'000ULL) return;
            start = start * 10 + static_cast<unsigned long long>(line[i] - '0');
        }
    }
    if (line[0] == '+') {
        take_group(pgid, start, groups);
    } else {
        groups.remove(pgid);
    }
}

[[noreturn]] void exec_failed(int report) {
    const int error = errno;
    ssize_t ignored = ::write(report, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

// Keeper mode: reads "+pgid" and "-pgid" lines from descriptor 3 until end
// of file (the core is gone, however it ended), then kills every group
// still listed and exits. Everything that makes it a keeper (its group, its
// signals, its descriptors) was set before the exec.
[[noreturn]] void keep_groups() {
    // Named so in the process list, whatever the exec named it.
    ::prctl(PR_SET_NAME, kKeeperName);
    struct stat listing {};
    if (::fstat(kListingFd, &listing) != 0 || !S_ISFIFO(listing.st_mode)) {
        static constexpr char kNoListing[] =
            "quorvane-keeper: descriptor 3 is no pipe; only the core starts a keeper\n";
        ssize_t ignored = ::write(STDERR_FILENO, kNoListing, sizeof kNoListing - 1);
        (void)ignored;
        ::_exit(2);
    }
    GroupTable groups;
    // A line may arrive in pieces: what follows the last line feed waits for the rest.
    char buffer[4096];
    std::size_t held = 0;
    for (;;) {
        const ssize_t got = ::read(kListingFd, buffer + held, sizeof buffer - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the core is gone
        const std::size_t end = held + static_cast<std::size_t>(got);
        std::size_t start = 0;
        for (std::size_t i = held; i < end; ++i) {
            if (buffer[i] != '\n') continue;
            take_line(buffer + start, i - start, groups);
            start = i + 1;
        }
        held = end - start;
        // No line of ours is this long: drop the noise rather than stall.
        if (held == sizeof buffer) held = 0;
        if (start > 0 && held > 0) std::memmove(buffer, buffer + start, held);
    }
    groups.kill_all();
    ::_exit(0);
}

// Before main and before the program's other constructors, so a keeper
// runs none of the program's own set-up.
[[gnu::constructor(101)]] void keep_groups_when_started_so(int argc, char** argv, char**) {
    if (argc == 2 && std::strcmp(argv[1], kKeeperArgument) == 0) keep_groups();
}

}  // namespace

int open_own_executable() {
    return ::open("/proc/self/exe", O_PATH | O_CLOEXEC);
}

void exec_keeper(int program, int listing, int report) {
    // A group of its own, and deaf to the terminal's signals, which reach the
    // whole foreground group: it must outlive the core to do its work. No
    // handler of the core's may run here. Ignored signals and the empty mask
    // stay so across the exec.
    ::setpgid(0, 0);
    reset_signals_to_default();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal_number, &ignore, nullptr);
    // Lifted above the numbers placed below, so no placement clobbers them.
    const int lifted_report = ::fcntl(report, F_DUPFD_CLOEXEC, kListingFd + 1);
    if (lifted_report < 0) exec_failed(report);
    report = lifted_report;
    const int lifted_program = ::fcntl(program, F_DUPFD_CLOEXEC, kListingFd + 1);
    const int lifted_listing = ::fcntl(listing, F_DUPFD_CLOEXEC, kListingFd + 1);
    if (lifted_program < 0 || lifted_listing < 0) exec_failed(report);
    // Holding none of the core's descriptors: a reader of the core's output
    // must see its end when the core dies.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < kListingFd; ++fd) {
        if (null_fd == fd) {
            ::fcntl(fd, F_SETFD, 0);
        } else if (null_fd >= 0) {
            ::dup2(null_fd, fd);
        } else {
            ::close(fd);
        }
    }
    if (::dup2(lifted_listing, kListingFd) < 0) exec_failed(report);
    // The rest (the report included, so the core sees the exec succeed)
    // closes at the exec.
    close_above_at_exec(kListingFd);
    char* argv[] = {const_cast<char*>(kKeeperName), const_cast<char*>(kKeeperArgument), nullptr};
    ::fexecve(lifted_program, argv, environ);
    exec_failed(report);
}

}  // namespace quorvane::process::internal
