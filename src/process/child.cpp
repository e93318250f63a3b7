#include "process/child.hpp"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>

#include <sys/syscall.h>
#include <sys/wait.h>

#include "base/blocking.hpp"
#include "base/os_error.hpp"
#include "process/internal/groups.hpp"
#include "process/internal/spawn.hpp"

namespace quorvane::process {

namespace {

ChildExit exit_of(int status) {
    if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
    return {false, WEXITSTATUS(status)};
}

}  // namespace

base::Result<Child> Child::start(const ChildOptions& options) {
    // Three streams with both ends while it starts, then ours and the pidfd.
    ASSIGN_OR_RETURN(base::DescriptorShare share,
                     internal::take_child_descriptors(options.program, 6 + internal::kSpawnDescriptors, {},
                                                      std::chrono::steady_clock::now() + kDescriptorWait));
    ASSIGN_OR_RETURN(internal::Pipe input, internal::make_input_socket());
    ASSIGN_OR_RETURN(internal::Pipe output, internal::make_pipe());
    ASSIGN_OR_RETURN(internal::Pipe errors, internal::make_pipe());
    internal::SpawnStreams streams{input.read.fd, output.write.fd, errors.write.fd, {}};
    // A long-lived child outlives the worker thread that started it: it takes
    // the death signal from a thread that lasts as long as the core.
    internal::SpawnSetup setup{options.program, options.args, options.env, options.working_dir};
    setup.die_with_core = true;
    auto spawned = internal::spawn_process(setup, streams);
    RETURN_IF_ERROR(spawned);
    Child child;
    child.pid_ = spawned->pid;
    child.program_pid_ = spawned->program;
    // Called through syscall(): the C library's declaration lacks C linkage here.
    child.pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0)));
    child.stdin_ = std::move(input.write);
    child.stdout_ = std::move(output.read);
    child.stderr_ = std::move(errors.read);
    share.shrink_to(4);
    child.descriptors_ = std::move(share);
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      program_pid_(std::exchange(other.program_pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      exit_(std::move(other.exit_)),
      descriptors_(std::move(other.descriptors_)) {}

Child::~Child() {
    if (pid_ < 0) return;
    std::lock_guard lock(mutex_);
    if (exit_) return;
    ::kill(-pid_, SIGKILL);
    (void)internal::end_group_and_reap(pid_);
}

base::Result<std::optional<ChildExit>> Child::try_wait() {
    std::lock_guard lock(mutex_);
    if (exit_) return exit_;
    ASSIGN_OR_RETURN(const bool ended, internal::has_ended(pid_, /*block=*/false));
    if (!ended) return std::optional<ChildExit>();
    // Whatever it started ends with it, also after a clean exit.
    exit_ = exit_of(internal::end_group_and_reap(pid_));
    return exit_;
}

base::Result<std::optional<ChildExit>> Child::wait_until(Deadline deadline) {
    const base::ScopedBlockingCall blocking("a child's wait");
    for (;;) {
        ASSIGN_OR_RETURN(auto ended, try_wait());
        if (ended) return ended;
        int wait_ms = pidfd_.fd >= 0 ? 1000 : 20;  // without a pidfd, look often
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::optional<ChildExit>();
            wait_ms = static_cast<int>(std::min<long long>(left.count(), wait_ms));
        }
        if (pidfd_.fd >= 0) {
            pollfd watched{pidfd_.fd, POLLIN, 0};
            if (::poll(&watched, 1, wait_ms) < 0 && errno != EINTR) return base::fail(base::os_error_text(errno));
        } else {
            ::poll(nullptr, 0, wait_ms);
        }
    }
}

base::Status Child::kill() {
    std::lock_guard lock(mutex_);
    if (exit_) return {};
    // The group outlives its leader only until the leader is reaped, which
    // the lock keeps from happening meanwhile.
    if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return base::fail(base::os_error_text(errno));
    return {};
}

}  // namespace quorvane::process
