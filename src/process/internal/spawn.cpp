#include "process/internal/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "base/blocking.hpp"
#include "base/fiber.hpp"
#include "base/os_error.hpp"
#include "base/wait_condition.hpp"
#include "base/worker_pool.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "process/internal/descriptor_limit.hpp"
#include "process/internal/groups.hpp"
#include "process/internal/signal_defaults.hpp"

extern char** environ;

namespace quorvane::process::internal {

namespace {

std::vector<std::string> child_environment(const EnvChanges& changes) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        bool changed = false;
        for (const auto& change : changes) changed = changed || change.first == name;
        if (!changed) out.emplace_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

// A regular file we may execute: a folder passes access(X_OK) too.
bool runnable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct ProgramLookup {
    std::optional<std::string> runnable;  // the first PATH folder's executable file
    std::string fallback;                 // else the first name there that is anything
};

// A bare name in the PATH folders, in order.
ProgramLookup look_up_program_here(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
    ProgramLookup found;
    for (;;) {
        std::size_t colon = folders.find(':');
        std::string_view folder = folders.substr(0, colon);
        std::string candidate = std::string(folder.empty() ? "." : folder) + "/" + program;
        if (runnable(candidate)) {
            found.runnable = std::move(candidate);
            return found;
        }
        if (found.fallback.empty() && ::access(candidate.c_str(), F_OK) == 0) found.fallback = candidate;
        if (colon == std::string_view::npos) break;
        folders.remove_prefix(colon + 1);
    }
    return found;
}

// A PATH folder may be on a share that stopped answering: the look is
// declared, and a fiber has it run off its carrier.
ProgramLookup look_up_program(const std::string& program) {
    return base::run_blocking_off_fiber([&] {
        const base::ScopedBlockingCall blocking("a program's lookup on PATH");
        return look_up_program_here(program);
    });
}

// The program as posix_spawnp would find it: a name with a slash as it
// stands, a bare one in the first PATH folder that holds it as an
// executable file. Looked up before the fork, where allocating is still allowed.
std::string resolve_program(const std::string& program) {
    if (program.empty() || program.find('/') != std::string::npos) return program;
    ProgramLookup found = look_up_program(program);
    if (found.runnable) return std::move(*found.runnable);
    // Nothing runnable: exec then fails with the error posix_spawnp would give.
    return found.fallback.empty() ? "/nonexistent/" + program : found.fallback;
}

// What the forked child needs, all prepared before the fork.
struct ChildPlan {
    std::string path;
    std::vector<char*> argv;
    std::vector<char*> envp;
    const SpawnStreams& streams;
    const char* working_dir = nullptr;
    pid_t parent = 0;
    bool die_with_caller = true;
    bool new_session = false;
    int report_fd = -1;  // errno goes here when the child cannot start
    // The child execs only once a byte arrives here: the parent sends it
    // after the keeper has the child's group. -1: no wait.
    int go_fd = -1;
    int go_write_fd = -1;  // the parent's end, closed in the child at once
    // Runs the program under a reaper of its own (see spawn.hpp): its
    // argument vector, whose report descriptor is the first one free.
    bool reaped = false;
    const char* reaper_path = nullptr;
    std::vector<char*> reaper_argv{};
};

[[noreturn]] void child_failed(int report_fd) {
    int error = errno;
    ssize_t ignored = ::write(report_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

// `from` onto `to` (or /dev/null), inherited across exec.
bool place_stream(int from, int to, int null_flags) {
    if (from < 0) {
        int opened = ::open("/dev/null", null_flags);
        if (opened < 0) return false;
        if (opened == to) return true;
        bool placed = ::dup2(opened, to) >= 0;
        ::close(opened);
        return placed;
    }
    if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
    return ::dup2(from, to) >= 0;
}

// Waits for the parent's go-ahead; ends the child without running anything
// when the parent refused it (closed its end) or died before it said so.
void wait_for_go(int go_fd, pid_t parent) {
    for (;;) {
        pollfd ready{go_fd, POLLIN, 0};
        // A fork made beside ours may hold our parent's end until it execs:
        // the parent's death is looked at too, not only the end of file.
        const int got = ::poll(&ready, 1, 100);
        if (got < 0 && errno != EINTR) ::_exit(127);
        if (got > 0) {
            char byte = 0;
            const ssize_t n = ::read(go_fd, &byte, 1);
            if (n == 1) return;
            if (n == 0 || errno != EINTR) ::_exit(127);
        }
        if (::getppid() != parent) ::_exit(127);
    }
}

// Closes every descriptor above `last` but `keep_a` and `keep_b`. A child
// that waits for its go-ahead must not hold what it inherited meanwhile: a
// pipe whose end of file tells the parent that another fork has run its
// program (a sibling's report, a new keeper's) would stay open for as long
// as this child waits, and the parent holds the keeper's lock until then.
void close_above_but(int last, int keep_a, int keep_b) {
    if (keep_a > keep_b) std::swap(keep_a, keep_b);
    const auto close_span = [](int from, int to) {  // both ends included
        if (from > to) return;
        if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) return;
        const long limit = ::sysconf(_SC_OPEN_MAX);
        const long end = limit > 0 && limit < (1L << 20) ? limit : (1L << 20);
        for (long fd = from; fd <= to && fd < end; ++fd) ::close(static_cast<int>(fd));
    };
    constexpr int kLast = 0x7fffffff;
    close_span(last + 1, (keep_a > last ? keep_a : last + 1) - 1);
    close_span((keep_a > last ? keep_a : last) + 1, (keep_b > last ? keep_b : last + 1) - 1);
    close_span((keep_b > last ? keep_b : last) + 1, kLast);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void become_child(const ChildPlan& plan) {
    if (plan.go_write_fd >= 0) ::close(plan.go_write_fd);
    const std::vector<int>& extra = plan.streams.extra_fds;
    // Kept clear of the numbers the extra inputs take.
    const int first_free = 3 + static_cast<int>(extra.size());
    int report = plan.report_fd;
    int go = plan.go_fd;
    if (!extra.empty()) {
        report = ::fcntl(plan.report_fd, F_DUPFD_CLOEXEC, first_free);
        if (go >= 0) go = ::fcntl(plan.go_fd, F_DUPFD_CLOEXEC, first_free);
        if (report < 0 || (plan.go_fd >= 0 && go < 0)) ::_exit(127);
    }
    // A group of its own, so a kill reaches whatever the child started.
    if (plan.new_session) {
        ::setsid();
    } else {
        ::setpgid(0, 0);
    }
    // The child ends with the core, even when the core is killed outright: an
    // orphaned request would go on costing at a service with nobody to answer.
    // A reaper takes the signal as its cue to end everything under it.
    const int death_signal = plan.reaped ? SIGTERM : SIGKILL;
    if (plan.die_with_caller) {
        if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) child_failed(report);
        if (::getppid() != plan.parent) ::_exit(127);  // the core is gone already
    }
    // The signals we block or ignore stay ours, not the child's: an ignored
    // signal would survive exec (an ignored SIGCHLD breaks every wait the
    // child makes), a blocked one would too. Handlers reset at exec anyway.
    default_signal_state();
    if (!place_stream(plan.streams.stdin_fd, STDIN_FILENO, O_RDONLY) ||
        !place_stream(plan.streams.stdout_fd, STDOUT_FILENO, O_WRONLY) ||
        !place_stream(plan.streams.stderr_fd, STDERR_FILENO, O_WRONLY))
        child_failed(report);
    // All moved above the target numbers first, so no placement clobbers a source.
    std::array<int, kMaxExtraInputs> moved{};
    for (std::size_t i = 0; i < extra.size(); ++i)
        if ((moved[i] = ::fcntl(extra[i], F_DUPFD_CLOEXEC, first_free)) < 0) child_failed(report);
    for (std::size_t i = 0; i < extra.size(); ++i)
        if (::dup2(moved[i], 3 + static_cast<int>(i)) < 0) child_failed(report);
    // Nothing else of ours crosses exec: a listening socket, a client's
    // connection or another child's pipe held by this one would outlive
    // their use. Marked rather than closed, so the report still works.
    close_above_at_exec(first_free - 1);
    if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) child_failed(report);
    restore_child_descriptor_limit();
    // Last, so the child runs no code of its own before the keeper knows it.
    if (go >= 0) {
        close_above_but(first_free - 1, report, go);
        wait_for_go(go, plan.parent);
    }
    if (plan.reaped) {
        // The report crosses the reaper's exec on the number its arguments name.
        const bool placed = report == first_free ? ::fcntl(report, F_SETFD, 0) == 0 : ::dup2(report, first_free) >= 0;
        if (placed) {
            const int reaper_report = first_free;
            ::execve(plan.reaper_path, plan.reaper_argv.data(), plan.envp.data());
            // The reaper's file went away since it was found: the program alone.
            ::fcntl(reaper_report, F_SETFD, FD_CLOEXEC);
            report = reaper_report;
        }
        if (plan.die_with_caller && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(report);
    }
    ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    child_failed(report);
}

// The one thread that forks the children meant to die with the core
// itself: the kernel sends the death signal when the forking thread ends,
// and this one lasts as long as the process. Never destroyed, as it may
// still run while the process exits.
struct LastingThread {
    std::mutex mutex;
    // A run on a fiber waits here for its fork, yielding its carrier.
    base::WaitCondition changed;
    std::deque<std::function<void()>> jobs;
    bool started = false;
    bool failed = false;
};

LastingThread& lasting_thread() {
    static LastingThread* state = new LastingThread;
    return *state;
}

// Runs `job` on the lasting thread and waits for it; false (the job not run)
// when that thread cannot start.
bool run_on_lasting_thread(const std::function<void()>& job) {
    LastingThread& state = lasting_thread();
    std::unique_lock lock(state.mutex);
    if (!state.started && !state.failed) {
        try {
            std::thread([&state] {
                std::unique_lock held(state.mutex);
                for (;;) {
                    state.changed.wait(held, [&] { return !state.jobs.empty(); });
                    std::function<void()> next = std::move(state.jobs.front());
                    state.jobs.pop_front();
                    held.unlock();
                    next();
                    held.lock();
                }
            }).detach();
            state.started = true;
        } catch (const std::system_error&) {
            state.failed = true;
        }
    }
    if (state.failed) return false;
    bool done = false;
    state.jobs.push_back([&] {
        job();
        std::lock_guard finished(state.mutex);
        done = true;
        state.changed.notify_all();
    });
    state.changed.notify_all();
    state.changed.wait(lock, [&] { return done; });
    return true;
}

}  // namespace

std::optional<std::string> find_program(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        return base::run_blocking_off_fiber([&] {
            const base::ScopedBlockingCall blocking("a program's lookup on PATH");
            return runnable(program) ? std::optional(program) : std::nullopt;
        });
    }
    return look_up_program(program).runnable;
}

void reset_signals_to_default() {
    default_signal_state();
}

void close_above_at_exec(int last) {
    const unsigned first = static_cast<unsigned>(last) + 1;
    if (::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: one by one.
    const long limit = ::sysconf(_SC_OPEN_MAX);
    const long end = limit > 0 && limit < (1L << 20) ? limit : (1L << 20);
    for (long fd = first; fd < end; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

base::Result<base::DescriptorShare> take_child_descriptors(
    const std::string& program, std::size_t count, std::stop_token stop,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    return base::child_descriptors().reserve("the child " + program, count, std::move(stop), deadline);
}

base::Result<Pipe> make_input_socket() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::fail(base::os_error_text(errno));
    ::shutdown(fds[1], SHUT_RD);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

base::Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::os_error_text(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::vector<char*> null_terminated(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> argument_vector(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    return argv_text;
}

namespace {

// How long a child may take from its go-ahead to its exec: a program (or its
// interpreter) on a file system that stopped answering would hold the start,
// and the lasting thread with it.
constexpr std::chrono::seconds kExecBound{10};

// A child forked and allowed to run, whose exec is not yet known.
struct Forked {
    pid_t pid = -1;
    Fd report;  // end of file once the child exec'd; its errno when it could not
    std::string path;
};

// The reaper's file beside the running program, found once; null (and
// warned of once) when there is none to run.
const std::string* reaper_program() {
    static const std::optional<std::string> found = []() -> std::optional<std::string> {
        char own[4096];
        const ssize_t length = ::readlink("/proc/self/exe", own, sizeof own - 1);
        if (length > 0) {
            std::string path(own, static_cast<std::size_t>(length));
            path.resize(path.rfind('/') + 1);
            path += kReaperFileName;
            if (runnable(path)) return path;
        }
        log::warn(log::targets::kRoot,
                  "no {} beside the running program: a run's helpers in sessions of their own may outlive it",
                  kReaperFileName);
        return std::nullopt;
    }();
    return found ? &*found : nullptr;
}

// The reaper's argument vector (see reaper_main.cpp): the report
// descriptor, the group to move to, then the program and its own vector.
std::vector<std::string> reaper_arguments(int report, pid_t outer, const std::string& path,
                                          const std::vector<std::string>& argv) {
    std::vector<std::string> out{kReaperFileName, std::to_string(report), std::to_string(outer), path};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// Forks the child running `path` (the program as resolved), lists its group
// with the keeper and lets it run; does not wait for its exec.
base::Result<Forked> fork_child(const SpawnSetup& setup, const std::string& path, const SpawnStreams& streams) {
    if (streams.extra_fds.size() > kMaxExtraInputs) return base::fail("too many extra inputs for a child");
    std::vector<std::string> argv_text = argument_vector(setup.program, setup.args);
    std::vector<std::string> env_text = child_environment(setup.env);
    ChildPlan plan{path, null_terminated(argv_text), null_terminated(env_text), streams};
    if (setup.working_dir) plan.working_dir = setup.working_dir->c_str();
    plan.parent = ::getpid();
    plan.die_with_caller = setup.die_with_caller;
    plan.new_session = setup.new_session;
    ASSIGN_OR_RETURN(Pipe report, make_pipe());
    plan.report_fd = report.write.fd;
    const bool waits_for_keeper = setup.listed && !setup.new_session;
    // What a listed run leaves behind ends with it, in a session of its own too.
    std::vector<std::string> reaper_text;
    const std::string* reaper = waits_for_keeper ? reaper_program() : nullptr;
    if (reaper != nullptr) {
        reaper_text =
            reaper_arguments(3 + static_cast<int>(streams.extra_fds.size()), ::getpgrp(), plan.path, argv_text);
        plan.reaper_argv = null_terminated(reaper_text);
        plan.reaper_path = reaper->c_str();
        plan.reaped = true;
    }
    Pipe go;
    if (waits_for_keeper) {
        ASSIGN_OR_RETURN(go, make_pipe());
        plan.go_fd = go.read.fd;
        plan.go_write_fd = go.write.fd;
    }

    const pid_t pid = ::fork();
    if (pid < 0) return base::fail(base::os_error_text(errno));
    if (pid == 0) become_child(plan);
    go.read.reset();
    if (waits_for_keeper) {
        // Also made here, so the group exists before the keeper hears of it
        // (the child's own call may not have run yet); after exec it fails.
        ::setpgid(pid, pid);
        // A child the keeper does not know of would outlive a crash of ours.
        if (auto listed = list_group(pid); !listed) {
            ::kill(-pid, SIGKILL);
            (void)end_group_and_reap(pid);
            return base::fail(listed.error());
        }
        // Listed: only now may it run.
        // A child whose set-up failed has already gone with its end: that
        // is told by its report, not by a SIGPIPE here.
        const char byte = 1;
        while (write_without_sigpipe(go.write.fd, &byte, 1) < 0 && errno == EINTR) {
        }
        go.write.reset();
    }
    report.write.reset();
    return Forked{pid, std::move(report.read), std::move(plan.path)};
}

// Waits, within the bound, until the child exec'd: its pid, or why it did not
// start. A child still not running by then is killed with its group.
base::Result<Started> await_exec(Forked child) {
    const auto deadline = std::chrono::steady_clock::now() + kExecBound;
    // Until its end: an errno when the program could not start; from a
    // reaper, a 0 and the program's pid before that (or after it, as the
    // two processes write in either order). The bound holds until the end:
    // a reaper answers at once while its program may still be stuck in its
    // exec.
    int words[4] = {};
    std::size_t held = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{child.report.fd, POLLIN, 0};
        // A program on a stalled file system holds a fiber's start, not its carrier.
        const int got = base::poll_yielding({&ready, 1}, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) {
            ::kill(-child.pid, SIGKILL);
            ::kill(child.pid, SIGKILL);
            (void)end_group_and_reap(child.pid);
            return base::fail(child.path + " did not start within " + std::to_string(kExecBound.count()) +
                              " s (its file system may not be answering)");
        }
        const ssize_t read = ::read(child.report.fd, reinterpret_cast<char*>(words) + held, sizeof words - held);
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) break;
        held += static_cast<std::size_t>(read);
        if (held == sizeof words) break;
    }
    int child_errno = 0;
    Started started{child.pid, child.pid};
    for (std::size_t i = 0; i < held / sizeof(int); ++i) {
        if (words[i] != 0) {
            child_errno = words[i];
        } else if (i + 1 < held / sizeof(int)) {
            started.program = words[++i];
        }
    }
    if (child_errno != 0) {
        (void)end_group_and_reap(child.pid);
        return base::fail(base::os_error_text(child_errno));
    }
    return started;
}

}  // namespace

// A fork of our own rather than posix_spawn: only code that runs in the
// child before exec can tie its life to ours.
base::Result<Started> spawn_process(const SpawnSetup& setup, const SpawnStreams& streams) {
    // Looked up here, so a PATH folder that does not answer holds this start
    // only, never the lasting thread.
    const std::string path = resolve_program(setup.program);
    if (setup.die_with_core) {
        SpawnSetup there = setup;
        there.die_with_core = false;
        there.die_with_caller = true;
        // Only the fork runs on the lasting thread; the wait for the exec runs
        // here, so one slow start never holds the next.
        std::optional<base::Result<Forked>> forked;
        if (run_on_lasting_thread([&] { forked = fork_child(there, path, streams); })) {
            if (!*forked) return std::unexpected(forked->error());
            return await_exec(std::move(**forked));
        }
        // No lasting thread: the keeper alone ends it with the core.
        there.die_with_caller = false;
        return spawn_process(there, streams);
    }
    ASSIGN_OR_RETURN(Forked forked, fork_child(setup, path, streams));
    return await_exec(std::move(forked));
}

}  // namespace quorvane::process::internal
