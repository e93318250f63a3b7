#include "process/internal/keeper_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/types.h>

#include "process/internal/spawn.hpp"

namespace quorvane::process::internal {

namespace {

// The keeper's end of the listing, at a fixed number once the rest are closed.
constexpr int kListingFd = 3;

// The listed groups, in mapped memory: the C library's allocator may be
// locked by a thread of the core that no longer exists in this copy.
class GroupTable {
public:
    void add(pid_t pgid) {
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

void close_from(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
    for (int fd = first; fd < 65536; ++fd) ::close(fd);
}

}  // namespace

void keep_groups(int listing, int unused) {
    if (unused >= 0) ::close(unused);
    // A group of its own, and deaf to the terminal's signals, which reach the
    // whole foreground group: it must outlive the core to do its work. No
    // handler of the core's may run here.
    ::setpgid(0, 0);
    reset_signals_to_default();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signal_number, &ignore, nullptr);
    ::prctl(PR_SET_NAME, "quorvane-keeper");
    if (listing != kListingFd && ::dup2(listing, kListingFd) < 0) ::_exit(1);
    // Holding none of the core's descriptors: a reader of the core's output
    // must see its end when the core dies.
    const int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < kListingFd; ++fd) {
        if (null_fd >= 0) {
            ::dup2(null_fd, fd);
        } else {
            ::close(fd);
        }
    }
    close_from(kListingFd + 1);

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

}  // namespace quorvane::process::internal
