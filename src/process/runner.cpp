#include "process/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <sys/eventfd.h>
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
    ASSIGN_OR_RETURN(Pipe input, make_input_socket());
    Pipe output, errors;
    if (options.capture_stdout) {
        ASSIGN_OR_RETURN(output, make_pipe());
    }
    if (options.capture_stderr) {
        ASSIGN_OR_RETURN(errors, make_pipe());
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.fd < 0) return base::fail(os_error_text(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_null)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, input.read.fd, STDIN_FILENO);
    if (options.capture_stdout)
        posix_spawn_file_actions_adddup2(&actions, output.write.fd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (options.capture_stderr)
        posix_spawn_file_actions_adddup2(&actions, errors.write.fd, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so a kill reaches whatever the child started; the
    // signals we block stay ours, not the child's.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t no_signals, default_signals;
    sigemptyset(&no_signals);
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_text{options.program};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(options);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, options.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return base::fail(os_error_text(spawned));
    input.read.reset();
    output.write.reset();
    errors.write.reset();

    // Called through syscall(): the C library's declaration lacks C linkage here.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::stop_callback on_stop(options.stop, [fd = wake.fd] { ::eventfd_write(fd, 1); });
    for (int fd : {input.write.fd, output.read.fd, errors.read.fd})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (options.stdin_null || options.stdin_bytes.empty()) input.write.reset();

    RunResult result;
    std::optional<RunResult::End> killed;
    const bool has_deadline = options.timeout.has_value();
    const auto deadline =
        std::chrono::steady_clock::now() + options.timeout.value_or(std::chrono::steady_clock::duration::zero());
    std::size_t written = 0;
    bool exited = false;
    int status = 0;
    while (!exited) {
        if (options.stop.stop_requested()) killed = RunResult::End::Cancelled;
        if (!killed && has_deadline && std::chrono::steady_clock::now() >= deadline) killed = RunResult::End::TimedOut;
        if (!killed && options.kill_on_cap && (result.stdout_truncated || result.stderr_truncated))
            killed = RunResult::End::Overflowed;
        if (killed) {
            ::kill(-pid, SIGKILL);
            break;
        }
        std::vector<pollfd> fds{{wake.fd, POLLIN, 0}};
        if (pidfd.fd >= 0) fds.push_back({pidfd.fd, POLLIN, 0});
        if (input.write.fd >= 0) fds.push_back({input.write.fd, POLLOUT, 0});
        if (output.read.fd >= 0) fds.push_back({output.read.fd, POLLIN, 0});
        if (errors.read.fd >= 0) fds.push_back({errors.read.fd, POLLIN, 0});
        int wait_ms = pidfd.fd >= 0 ? 1000 : 20;  // without a pidfd, look at the child often
        if (has_deadline) {
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
        }
        if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
        if (input.write.fd >= 0) {
            ssize_t n = ::send(input.write.fd, options.stdin_bytes.data() + written,
                               options.stdin_bytes.size() - written, MSG_NOSIGNAL);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A child that stops reading (EPIPE) simply gets no more.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == options.stdin_bytes.size())
                input.write.reset();
        }
        if (output.read.fd >= 0 &&
            !drain(output.read.fd, result.stdout_bytes, options.stdout_cap, result.stdout_truncated))
            output.read.reset();
        if (errors.read.fd >= 0 &&
            !drain(errors.read.fd, result.stderr_bytes, options.stderr_cap, result.stderr_truncated))
            errors.read.reset();
        if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    }
    if (!exited) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // What the child wrote before it ended is in the pipes already.
    if (output.read.fd >= 0) drain(output.read.fd, result.stdout_bytes, options.stdout_cap, result.stdout_truncated);
    if (errors.read.fd >= 0) drain(errors.read.fd, result.stderr_bytes, options.stderr_cap, result.stderr_truncated);
    result.stdin_incomplete = !options.stdin_null && written < options.stdin_bytes.size();
    if (killed) {
        result.end = *killed;
        result.code = SIGKILL;
    } else if (WIFSIGNALED(status)) {
        result.end = RunResult::End::Signalled;
        result.code = WTERMSIG(status);
    } else {
        result.code = WEXITSTATUS(status);
    }
    return result;
}

base::Status spawn_detached(std::string program, std::vector<std::string> args) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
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
