#include "process/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stop_token>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "base/fiber.hpp"
#include "base/os_error.hpp"
#include "process/child.hpp"
#include "process/internal/groups.hpp"
#include "process/internal/spawn.hpp"
#include "process/shutdown.hpp"

namespace quorvane::process {

namespace {

using internal::Pipe;

// Reads what is there without blocking; false at end of file or error. With
// `tail`, the oldest bytes make room for the newest. With `room`, a piece is
// kept only once it allows the text to grow by it; a refusal drops the piece
// and raises `refused`.
bool drain(int fd, std::string& into, std::size_t cap, bool& truncated, bool tail = false,
           const std::function<bool(std::size_t)>& room = {}, bool* refused = nullptr) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN;
        if (n == 0) return false;
        if (tail) {
            into.append(buffer, static_cast<std::size_t>(n));
            if (into.size() > cap) {
                into.erase(0, into.size() - cap);
                truncated = true;
            }
            continue;
        }
        std::size_t left = cap > into.size() ? cap - into.size() : 0;
        std::size_t kept = std::min(left, static_cast<std::size_t>(n));
        if (kept > 0 && room && !room(into.size() + kept)) {
            kept = 0;
            if (refused != nullptr) *refused = true;
        }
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
    ASSIGN_OR_RETURN(streams.input, internal::make_input_socket());
    if (options.capture_stdout) {
        ASSIGN_OR_RETURN(streams.output, internal::make_pipe());
    }
    if (options.capture_stderr) {
        ASSIGN_OR_RETURN(streams.errors, internal::make_pipe());
    }
    streams.wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (streams.wake.fd < 0) return base::fail(base::os_error_text(errno));
    return streams;
}

// The descriptors a run holds while its child starts, and once it runs.
struct DescriptorCount {
    std::size_t starting = 0;
    std::size_t running = 0;
};

DescriptorCount descriptor_count(const RunOptions& options) {
    const std::size_t output_pipes = (options.capture_stdout ? 1 : 0) + (options.capture_stderr ? 1 : 0);
    // Standard input's socket, the output pipes and the wake-up descriptor
    // (both ends of each while it starts, ours only after), the read end of
    // each extra input, and the start's own pipes; then the pidfd.
    return {2 + 2 * output_pipes + 1 + options.extra_inputs.size() + internal::kSpawnDescriptors,
            1 + output_pipes + 1 + 1};
}

// The extra inputs as pipes already filled and closed at our end.
base::Result<std::vector<Fd>> fill_extra_inputs(const std::vector<std::string>& inputs) {
    if (inputs.size() > internal::kMaxExtraInputs) return base::fail("too many extra inputs for a child");
    std::vector<Fd> read_ends;
    for (const std::string& bytes : inputs) {
        ASSIGN_OR_RETURN(internal::Pipe pipe, internal::make_pipe());
        if (bytes.size() > 65536) return base::fail("an extra input is larger than a pipe holds");
        std::string_view left = bytes;
        while (!left.empty()) {
            ssize_t n = ::write(pipe.write.fd, left.data(), left.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return base::fail(base::os_error_text(errno));
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        read_ends.push_back(std::move(pipe.read));
    }
    return read_ends;
}

// Starts the child on the streams, then closes the ends that are the child's.
base::Result<pid_t> spawn_child(const RunOptions& options, ChildStreams& streams) {
    internal::SpawnStreams routed;
    if (!options.stdin_null) routed.stdin_fd = streams.input.read.fd;
    if (options.capture_stdout) routed.stdout_fd = streams.output.write.fd;
    if (options.capture_stderr) routed.stderr_fd = streams.errors.write.fd;
    ASSIGN_OR_RETURN(std::vector<Fd> extra, fill_extra_inputs(options.extra_inputs));
    for (const Fd& fd : extra) routed.extra_fds.push_back(fd.fd);
    internal::SpawnSetup setup{options.program, options.args, options.env, options.working_dir};
    setup.listed = !options.keep_descendants;
    auto spawned = internal::spawn_process(setup, routed);
    if (!spawned) return std::unexpected(std::move(spawned).error());
    streams.input.read.reset();
    streams.output.write.reset();
    streams.errors.write.reset();
    return spawned->pid;
}

struct RequestStop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
};

// Why the child must be killed now, if it must.
std::optional<RunResult::End> kill_reason(const RunOptions& options,
                                          std::optional<std::chrono::steady_clock::time_point> deadline,
                                          const RunResult& result) {
    if (options.stop.stop_requested()) return RunResult::End::Cancelled;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return RunResult::End::TimedOut;
    if (options.kill_on_cap && (result.stdout_truncated || result.stderr_truncated)) return RunResult::End::Overflowed;
    if (result.stdout_refused) return RunResult::End::Overflowed;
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
    bool exited = false;      // ended, not yet reaped
};

// Feeds standard input and reads output until the child ends, or kills its
// group on a stop, the deadline or (when asked) an overflowing cap. The
// child is left unreaped, so its group id stays its own.
Supervision supervise(pid_t pid, const RunOptions& options,
                      std::optional<std::chrono::steady_clock::time_point> deadline, ChildStreams& streams,
                      RunResult& result) {
    // Called through syscall(): the C library's declaration lacks C linkage here.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::stop_callback on_stop(options.stop, [fd = streams.wake.fd] { ::eventfd_write(fd, 1); });
    Pipe& input = streams.input;
    Pipe& output = streams.output;
    Pipe& errors = streams.errors;
    for (int fd : {input.write.fd, output.read.fd, errors.read.fd})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (options.stdin_null || options.stdin_bytes.empty()) input.write.reset();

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
        // A child of a task on a fiber holds no carrier while it runs.
        if (base::poll_yielding(fds, poll_wait_ms(pidfd.fd >= 0, deadline)) < 0 && errno != EINTR) break;
        if (input.write.fd >= 0) feed_input(input.write, options.stdin_bytes, watched.written);
        if (output.read.fd >= 0 && !drain(output.read.fd, result.stdout_bytes, options.stdout_cap,
                                          result.stdout_truncated, false, options.stdout_room, &result.stdout_refused))
            output.read.reset();
        if (errors.read.fd >= 0 && !drain(errors.read.fd, result.stderr_bytes, options.stderr_cap,
                                          result.stderr_truncated, options.stderr_keep_tail))
            errors.read.reset();
        // An error means there is no child left to wait for.
        if (internal::has_ended(pid, /*block=*/false).value_or(true)) watched.exited = true;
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

std::optional<std::string> find_program(const std::string& program) {
    return internal::find_program(program);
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
    // Either the caller's stop or the core's shutdown stops the child.
    std::stop_source either;
    std::optional<std::stop_callback<RequestStop>> on_caller_stop, on_shutdown;
    if (options.end_at_shutdown) {
        on_caller_stop.emplace(options.stop, RequestStop{&either});
        on_shutdown.emplace(shutdown_token(), RequestStop{&either});
        options.stop = either.get_token();
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (options.timeout) deadline = std::chrono::steady_clock::now() + *options.timeout;
    // The child's descriptors come out of the budget before any is made; the
    // wait for them counts against the run's time and ends with its stop.
    const DescriptorCount count = descriptor_count(options);
    auto share = internal::take_child_descriptors(options.program, count.starting, options.stop, deadline);
    if (!share) {
        if (count.starting > base::child_descriptors().ceiling()) return std::unexpected(share.error());
        RunResult never_started;
        never_started.end = options.stop.stop_requested() ? RunResult::End::Cancelled : RunResult::End::TimedOut;
        never_started.stdin_incomplete = !options.stdin_null && !options.stdin_bytes.empty();
        return never_started;
    }
    ASSIGN_OR_RETURN(ChildStreams streams, open_streams(options));
    ASSIGN_OR_RETURN(const pid_t pid, spawn_child(options, streams));
    share->shrink_to(count.running);
    RunResult result;
    const Supervision watched = supervise(pid, options, deadline, streams, result);
    int status = 0;
    if (options.keep_descendants && !watched.killed) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        // Whatever the child started ends with it, whichever way it ended.
        status = internal::end_group_and_reap(pid);
    }
    // What the child wrote before it ended is in the pipes already.
    if (streams.output.read.fd >= 0)
        drain(streams.output.read.fd, result.stdout_bytes, options.stdout_cap, result.stdout_truncated, false,
              options.stdout_room, &result.stdout_refused);
    if (streams.errors.read.fd >= 0)
        drain(streams.errors.read.fd, result.stderr_bytes, options.stderr_cap, result.stderr_truncated,
              options.stderr_keep_tail);
    result.stdin_incomplete = !options.stdin_null && watched.written < options.stdin_bytes.size();
    // Output refused after the child ended is refused all the same.
    std::optional<RunResult::End> killed = watched.killed;
    if (!killed && result.stdout_refused) killed = RunResult::End::Overflowed;
    record_end(result, killed, status);
    return result;
}

base::Status spawn_detached(DetachedOptions options) {
    internal::SpawnSetup setup{options.program, options.args, options.env, options.working_dir};
    // It outlives the call, and may outlive us.
    setup.die_with_caller = false;
    setup.listed = false;
    setup.new_session = options.new_session;
    // Only the start's report pipe is ours: its streams are the caller's.
    ASSIGN_OR_RETURN(
        const base::DescriptorShare share,
        internal::take_child_descriptors(options.program, 2, {}, std::chrono::steady_clock::now() + kDescriptorWait));
    ASSIGN_OR_RETURN(const internal::Started started,
                     internal::spawn_process(setup, {options.stdin_fd, options.stdout_fd, options.stderr_fd, {}}));
    // Reaped in the background so it leaves no zombie.
    internal::reap_in_background(started.pid);
    return {};
}

base::Status spawn_detached(std::string program, std::vector<std::string> args) {
    DetachedOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    return spawn_detached(std::move(options));
}

}  // namespace quorvane::process
