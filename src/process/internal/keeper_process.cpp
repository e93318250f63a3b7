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

#include "process/internal/spawn.hpp"

extern char** environ;

namespace quorvane::process::internal {

namespace {

// The keeper's end of the listing, at a fixed number once the rest are closed.
constexpr int kListingFd = 3;

// What the keeper is started with; nothing else runs the program so.
constexpr const char* kKeeperName = "quorvane-keeper";
constexpr const char* kKeeperArgument = "--process-group-keeper";

// The listed groups, in pages of their own: the table grows without the C
// library's allocator, whose arenas a keeper has no use for.
class GroupTable {
public:
    void add(pid_t pgid) {
        for (std::size_t i = 0; i < count_; ++i)
            if (groups_[i] == pgid) return;
        if (count_ == capacity_ && !grow()) {
            // No room to remember it: ending it now beats losing it.
            ::kill(-pgid, SIGKILL);
            return;
        }
        groups_[count_++] = pgid;
    }
    void remove(pid_t pgid) {
        for (std::size_t i = 0; i < count_; ++i) {
            if (groups_[i] != pgid) continue;
            groups_[i] = groups_[--count_];
            return;
        }
    }
    void kill_all() const {
        for (std::size_t i = 0; i < count_; ++i) ::kill(-groups_[i], SIGKILL);
    }

private:
    bool grow() {
        const std::size_t bigger = capacity_ == 0 ? 4096 / sizeof(pid_t) : capacity_ * 2;
        void* grown =
            capacity_ == 0
                ? ::mmap(nullptr, bigger * sizeof(pid_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                : ::mremap(groups_, capacity_ * sizeof(pid_t), bigger * sizeof(pid_t), MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) return false;
        groups_ = static_cast<pid_t*>(grown);
        capacity_ = bigger;
        return true;
    }

    pid_t* groups_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
};

// One "+pgid" or "-pgid" line, without its line feed; anything else is skipped.
void take_line(const char* line, std::size_t size, GroupTable& groups) {
    if (size < 2 || size > 12 || (line[0] != '+' && line[0] != '-')) return;
    pid_t pgid = 0;
    for (std::size_t i = 1; i < size; ++i) {
        if (line[i] < '0' || line[i] > '9') return;
        pgid = pgid * 10 + (line[i] - '0');
    }
    if (pgid <= 0) return;
    if (line[0] == '+') {
        groups.add(pgid);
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
