// The reaper a run's program lives under: a program of its own, beside the
// core's, that links nothing but the C library, so a start costs little more
// than the program's own exec (see internal/spawn.hpp for what it does).
//
// Arguments: the descriptor to report on, the process group to move to,
// the program's path and its argument vector.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "process/internal/signal_defaults.hpp"

extern char** environ;

namespace quorvane::process::internal {

namespace {

// How long the clean-up waits for a child it killed before it looks again
// for children (one may have come while it looked).
constexpr long kLookAgainNanoseconds = 10'000'000;

bool parse_number(const char* text, long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

[[noreturn]] void start_failed(int report) {
    const int error = errno;
    ssize_t ignored = ::write(report, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

// SIGKILL to each pid in `list` (space-separated); whether there was one.
bool kill_listed(const char* list) {
    bool any = false;
    while (*list != '\0') {
        char* end = nullptr;
        const long pid = std::strtol(list, &end, 10);
        if (end == list) break;
        if (pid > 0) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            any = true;
        }
        list = end;
    }
    return any;
}

// The parent of `pid` from /proc/<pid>/stat, 0 when it cannot be read.
pid_t parent_of(const char* pid_text) {
    char path[sizeof "/proc//stat" + sizeof(dirent::d_name)];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char stat[512];
    const ssize_t got = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (got <= 0) return 0;
    stat[got] = '\0';
    // The name may hold anything: the state and the parent follow the last ')'.
    const char* close = std::strrchr(stat, ')');
    if (close == nullptr || close[1] == '\0' || close[2] == '\0') return 0;
    return static_cast<pid_t>(std::strtol(close + 4, nullptr, 10));
}

// SIGKILL to every child of ours; whether there was one to kill.
bool kill_children() {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(::getpid()));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        bool any = false;
        char list[4096];
        ssize_t got = 0;
        // A long list comes in reads; a pid cut between two is killed on the next look.
        while ((got = ::read(fd, list, sizeof list - 1)) > 0) {
            list[got] = '\0';
            any = kill_listed(list) || any;
        }
        ::close(fd);
        return any;
    }
    // A kernel without the children list: every process's parent is looked at.
    DIR* all = ::opendir("/proc");
    if (all == nullptr) return false;
    bool any = false;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(all)) {
        long pid = 0;
        if (!parse_number(entry->d_name, pid) || pid <= 0 || parent_of(entry->d_name) != self) continue;
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        any = true;
    }
    ::closedir(all);
    return any;
}

// Reaps every child that has ended; notes the program's end.
void reap_ended(pid_t program, int& status, bool& ended) {
    for (;;) {
        int got_status = 0;
        const pid_t got = ::waitpid(-1, &got_status, WNOHANG);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        if (got == program && !ended) {
            status = got_status;
            ended = true;
        }
    }
}

// Kills and reaps every process under us until none is left: a killed
// process's children come to us, and are killed on the next look.
void end_everything(pid_t program, int& status, bool& ended, const sigset_t& child_ended) {
    for (;;) {
        kill_children();
        reap_ended(program, status, ended);
        siginfo_t none{};
        if (::waitid(P_ALL, 0, &none, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return;
        const timespec look_again{0, kLookAgainNanoseconds};
        ::sigtimedwait(&child_ended, nullptr, &look_again);
    }
}

// Ends as the program ended: its code, or its signal (without a core file of our own).
[[noreturn]] void end_as(int status) {
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    const int signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), signal_number);
    ::_exit(128 + signal_number);
}

[[noreturn]] void reap_run(char** argv) {
    // SIGTERM (the core's end or its request) and SIGCHLD are taken when
    // this waits for them; the terminal's signals reach the core's group,
    // which this joins, and are the core's to act on.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
    const int ignored_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};
    for (int signal_number : ignored_signals) ::signal(signal_number, SIG_IGN);
    long report = -1;
    long outer = 0;
    if (!parse_number(argv[1], report) || !parse_number(argv[2], outer)) ::_exit(127);
    const int report_fd = static_cast<int>(report);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) start_failed(report_fd);
    const pid_t self = ::getpid();
    const pid_t program = ::fork();
    if (program < 0) start_failed(report_fd);
    if (program == 0) {
        // Never outlives its reaper, and starts as any child of ours does.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != self) ::_exit(127);
        default_signal_state();
        ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);
        ::execve(argv[3], argv + 4, environ);
        start_failed(report_fd);
    }
    // The program's pid for the core (a 0 first, which no errno is).
    const int started[2] = {0, static_cast<int>(program)};
    ssize_t ignored = ::write(report_fd, started, sizeof started);
    (void)ignored;
    ::close(report_fd);
    // Holding none of the run's streams: their readers see them end with
    // the program's side.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
        if (null_fd < 0) {
            ::close(fd);
        } else if (null_fd != fd) {
            ::dup2(null_fd, fd);
        }
    }
    if (::close_range(3, ~0U, 0) != 0) {
        const long limit = ::sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (limit > 0 && limit < (1L << 20) ? limit : (1L << 20)); ++fd)
            ::close(static_cast<int>(fd));
    }
    // Out of the run's group, so its kills leave the clean-up to us.
    ::setpgid(0, static_cast<pid_t>(outer));
    int status = 0;
    bool ended = false;
    for (;;) {
        siginfo_t info{};
        const int got = ::sigwaitinfo(&handled, &info);
        if (got == SIGTERM) break;
        if (got == SIGCHLD) reap_ended(program, status, ended);
        if (ended) break;
    }
    end_everything(program, status, ended, handled);
    end_as(ended ? status : SIGKILL);
}

}  // namespace

}  // namespace quorvane::process::internal

int main(int argc, char** argv) {
    if (argc < 5) return 127;
    quorvane::process::internal::reap_run(argv);
}
