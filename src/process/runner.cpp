#include "process/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

extern char** environ;

namespace quorvane::process {

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        fd = std::exchange(other.fd, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read, write;
};

// Standard input is a socket: a send with MSG_NOSIGNAL cannot raise SIGPIPE
// in this process when the child stops reading early.
base::Result<Pipe> make_input_socket() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::fail(os_error_text(errno));
    ::shutdown(fds[1], SHUT_RD);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

base::Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(os_error_text(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::vector<std::string> child_environment(const RunOptions& options) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        bool changed = false;
        for (const auto& change : options.env) changed = changed || change.first == name;
        if (!changed) out.emplace_back(text);
    }
    for (const auto& [name, value] : options.env)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

// Reads what is there without blocking; false at end of file or error.
bool drain(int fd, std::string& into, std::size_t cap, bool& truncated) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN;
        if (n == 0) return false;
        std::size_t room = cap > into.size() ? cap - into.size() : 0;
        std::size_t kept = std::min(room, static_cast<std::size_t>(n));
        into.append(buffer, kept);
        if (kept < static_cast<std::size_t>(n)) truncated = true;
    }
}

// The parent's ends of the child's standard streams, and the descriptor a
// stop request wakes the supervision loop through.
struct ChildStreams {
    Pipe input, output, errors;
    Fd wake;
};

base::Result<ChildStreams> open_streams(const RunOptions& options) {
    ChildStreams streams;
    ASSIGN_OR_RETURN(streams.input, make_input_socket());
    if (options.capture_stdout) {
        ASSIGN_OR_RETURN(streams.output, make_pipe());
    }
    if (options.capture_stderr) {
        ASSIGN_OR_RETURN(streams.errors, make_pipe());
    }
    streams.wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (streams.wake.fd < 0) return base::fail(os_error_text(errno));
    return streams;
}

// The program as posix_spawnp would find it: a name with a slash as it
// stands, a bare one in the first PATH folder that holds it as an
// executable. Looked up before the fork, where allocating is still allowed.
std::string resolve_program(const std::string& program) {
    if (program.empty() || program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
    std::string fallback;
    for (;;) {
        std::size_t colon = folders.find(':');
        std::string_view folder = folders.substr(0, colon);
        std::string candidate = std::string(folder.empty() ? "." : folder) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (fallback.empty() && ::access(candidate.c_str(), F_OK) == 0) fallback = candidate;
        if (colon == std::string_view::npos) break;
        folders.remove_prefix(colon + 1);
    }
    // Nothing runnable: exec then fails with the error posix_spawnp would give.
    return fallback.empty() ? "/nonexistent/" + program : fallback;
}

// The extra inputs as pipes already filled and closed at our end.
constexpr std::size_t kMaxExtraInputs = 8;

base::Result<std::vector<Fd>> fill_extra_inputs(const std::vector<std::string>& inputs) {
    if (inputs.size() > kMaxExtraInputs) return base::fail("too many extra inputs for a child");
    std::vector<Fd> read_ends;
    for (const std::string& bytes : inputs) {
        ASSIGN_OR_RETURN(Pipe pipe, make_pipe());
        if (bytes.size() > 65536) return base::fail("an extra input is larger than a pipe holds");
        std::string_view left = bytes;
        while (!left.empty()) {
            ssize_t n = ::write(pipe.write.fd, left.data(), left.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return base::fail(os_error_text(errno));
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        read_ends.push_back(std::move(pipe.read));
    }
    return read_ends;
}

// What the forked child needs, all prepared before the fork.
struct ChildPlan {
    std::string path;
    std::vector<char*> argv;
    std::vector<char*> envp;
    int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;  // -1: /dev/null
    std::vector<int> extra_fds;                         // onto 3, 4, ...
    const char* working_dir = nullptr;
    pid_t parent = 0;
    int report_fd = -1;  // errno goes here when the child cannot start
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

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void become_child(const ChildPlan& plan) {
    // Kept clear of the numbers the extra inputs take.
    const int first_free = 3 + static_cast<int>(plan.extra_fds.size());
    int report = plan.report_fd;
    if (!plan.extra_fds.empty()) report = ::fcntl(plan.report_fd, F_DUPFD_CLOEXEC, first_free);
    // A group of its own, so a kill reaches whatever the child started.
    ::setpgid(0, 0);
    // The child ends with the core, even when the core is killed outright: an
    // orphaned request would go on costing at a service with nobody to answer.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(report);
    if (::getppid() != plan.parent) ::_exit(127);  // the core is gone already
    // The signals we block or ignore stay ours, not the child's.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    if (!place_stream(plan.stdin_fd, STDIN_FILENO, O_RDONLY) ||
        !place_stream(plan.stdout_fd, STDOUT_FILENO, O_WRONLY) ||
        !place_stream(plan.stderr_fd, STDERR_FILENO, O_WRONLY))
        child_failed(report);
    // All moved above the target numbers first, so no placement clobbers a source.
    std::array<int, kMaxExtraInputs> moved{};
    for (std::size_t i = 0; i < plan.extra_fds.size(); ++i)
        if ((moved[i] = ::fcntl(plan.extra_fds[i], F_DUPFD_CLOEXEC, first_free)) < 0) child_failed(report);
    for (std::size_t i = 0; i < plan.extra_fds.size(); ++i)
        if (::dup2(moved[i], 3 + static_cast<int>(i)) < 0) child_failed(report);
    if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) child_failed(report);
    ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    child_failed(report);
}

// The texts as the null-terminated pointer array exec takes; the texts must
// outlive it.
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

// Starts the child on the streams, then closes the ends that are the child's.
// A fork of our own rather than posix_spawn: only code that runs in the child
// before exec can tie its life to ours.
base::Result<pid_t> spawn_child(const RunOptions& options, ChildStreams& streams) {
    std::vector<std::string> argv_text = argument_vector(options.program, options.args);
    std::vector<std::string> env_text = child_environment(options);
    ChildPlan plan;
    plan.path = resolve_program(options.program);
    plan.argv = null_terminated(argv_text);
    plan.envp = null_terminated(env_text);
    if (!options.stdin_null) plan.stdin_fd = streams.input.read.fd;
    if (options.capture_stdout) plan.stdout_fd = streams.output.write.fd;
    if (options.capture_stderr) plan.stderr_fd = streams.errors.write.fd;
    if (options.working_dir) plan.working_dir = options.working_dir->c_str();
    plan.parent = ::getpid();
    ASSIGN_OR_RETURN(std::vector<Fd> extra, fill_extra_inputs(options.extra_inputs));
    for (const Fd& fd : extra) plan.extra_fds.push_back(fd.fd);
    ASSIGN_OR_RETURN(Pipe report, make_pipe());
    plan.report_fd = report.write.fd;

    const pid_t pid = ::fork();
    if (pid < 0) return base::fail(os_error_text(errno));
    if (pid == 0) become_child(plan);
    report.write.reset();
    int child_errno = 0;
    ssize_t got = 0;
    while ((got = ::read(report.read.fd, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return base::fail(os_error_text(child_errno));
    }
    streams.input.read.reset();
    streams.output.write.reset();
    streams.errors.write.reset();
    return pid;
}

// Why the child must be killed now, if it must.
std::optional<RunResult::End> kill_reason(const RunOptions& options,
                                          std::optional<std::chrono::steady_clock::time_point> deadline,
                                          const RunResult& result) {
    if (options.stop.stop_requested()) return RunResult::End::Cancelled;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return RunResult::End::TimedOut;
    if (options.kill_on_cap && (result.stdout_truncated || result.stderr_truncated)) return RunResult::End::Overflowed;
    return std::nullopt;
}

// How long one poll may wait: never past the deadline.
int poll_wait_ms(bool has_pidfd, std::optional<std::chrono::steady_clock::time_point> deadline) {
    int wait_ms = has_pidfd ? 1000 : 20;  // without a pidfd, look at the child often
    if (!deadline) return wait_ms;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
}

// Sends what standard input can take now; closes it once all is sent or
// the child stopped reading.
void feed_input(Fd& input, std::string_view bytes, std::size_t& written) {
    ssize_t n = ::send(input.fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n > 0) written += static_cast<std::size_t>(n);
    // A child that stops reading (EPIPE) simply gets no more.
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == bytes.size()) input.reset();
}

// Where the supervision loop left the child.
struct Supervision {
    std::optional<RunResult::End> killed;
    std::size_t written = 0;  // bytes of standard input the child took
    bool exited = false;      // reaped, with its status below
    int status = 0;
};

// Feeds standard input and reads output until the child ends, or kills its
// group on a stop, the deadline or (when asked) an overflowing cap.
Supervision supervise(pid_t pid, const RunOptions& options, ChildStreams& streams, RunResult& result) {
    // Called through syscall(): the C library's declaration lacks C linkage here.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::stop_callback on_stop(options.stop, [fd = streams.wake.fd] { ::eventfd_write(fd, 1); });
    Pipe& input = streams.input;
    Pipe& output = streams.output;
    Pipe& errors = streams.errors;
    for (int fd : {input.write.fd, output.read.fd, errors.read.fd})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (options.stdin_null || options.stdin_bytes.empty()) input.write.reset();

    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (options.timeout) deadline = std::chrono::steady_clock::now() + *options.timeout;
    Supervision watched;
    while (!watched.exited) {
        watched.killed = kill_reason(options, deadline, result);
        if (watched.killed) {
            ::kill(-pid, SIGKILL);
            break;
        }
        std::vector<pollfd> fds{{streams.wake.fd, POLLIN, 0}};
        if (pidfd.fd >= 0) fds.push_back({pidfd.fd, POLLIN, 0});
        if (input.write.fd >= 0) fds.push_back({input.write.fd, POLLOUT, 0});
        if (output.read.fd >= 0) fds.push_back({output.read.fd, POLLIN, 0});
        if (errors.read.fd >= 0) fds.push_back({errors.read.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), poll_wait_ms(pidfd.fd >= 0, deadline)) < 0 && errno != EINTR) break;
        if (input.write.fd >= 0) feed_input(input.write, options.stdin_bytes, watched.written);
        if (output.read.fd >= 0 &&
            !drain(output.read.fd, result.stdout_bytes, options.stdout_cap, result.stdout_truncated))
            output.read.reset();
        if (errors.read.fd >= 0 &&
            !drain(errors.read.fd, result.stderr_bytes, options.stderr_cap, result.stderr_truncated))
            errors.read.reset();
        if (::waitpid(pid, &watched.status, WNOHANG) == pid) watched.exited = true;
    }
    return watched;
}

// How the child ended: killed by us, by a signal, or exited with a code.
void record_end(RunResult& result, std::optional<RunResult::End> killed, int status) {
    if (killed) {
        result.end = *killed;
        result.code = SIGKILL;
    } else if (WIFSIGNALED(status)) {
        result.end = RunResult::End::Signalled;
        result.code = WTERMSIG(status);
    } else {
        result.code = WEXITSTATUS(status);
    }
}

}  // namespace

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string RunResult::exit_text() const {
    switch (end) {
        case End::Exited: return "exit code: " + std::to_string(code);
        case End::Signalled: return "signal: " + std::to_string(code);
        case End::TimedOut: return "timed out";
        case End::Cancelled: return "cancelled";
        case End::Overflowed: return "output limit exceeded";
    }
    return "exit code: " + std::to_string(code);
}

base::Result<RunResult> run(RunOptions options) {
    ASSIGN_OR_RETURN(ChildStreams streams, open_streams(options));
    ASSIGN_OR_RETURN(const pid_t pid, spawn_child(options, streams));
    RunResult result;
    const Supervision watched = supervise(pid, options, streams, result);
    int status = watched.status;
    if (!watched.exited) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // What the child wrote before it ended is in the pipes already.
    if (streams.output.read.fd >= 0)
        drain(streams.output.read.fd, result.stdout_bytes, options.stdout_cap, result.stdout_truncated);
    if (streams.errors.read.fd >= 0)
        drain(streams.errors.read.fd, result.stderr_bytes, options.stderr_cap, result.stderr_truncated);
    result.stdin_incomplete = !options.stdin_null && watched.written < options.stdin_bytes.size();
    record_end(result, watched.killed, status);
    return result;
}

base::Status spawn_detached(std::string program, std::vector<std::string> args) {
    std::vector<std::string> argv_text = argument_vector(program, args);
    std::vector<char*> argv = null_terminated(argv_text);
    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) return base::fail(os_error_text(spawned));
    // Reaped in the background so it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace quorvane::process
