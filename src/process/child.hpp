#pragma once
// A long-lived child: started like the runner's children (argument vector,
// working folder, environment changes, a process group of its own), with its
// standard streams left to the caller. Its whole group ends with it: once the
// child has ended, however, the group is killed before the child is reaped,
// and dropping it kills the group and reaps the child.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/descriptor_budget.hpp"
#include "base/result.hpp"
#include "process/fd.hpp"

namespace quorvane::process {

struct ChildOptions {
    std::string program;  // a bare name is looked up on PATH
    std::vector<std::string> args;
    // Changes to the inherited environment: a value sets, nothing removes.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::filesystem::path> working_dir;
};

struct ChildExit {
    bool signalled = false;
    int code = 0;  // the exit code, or the signal number
};

// How long a wait may take; none waits without limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// How long a start waits for the descriptors its streams take when children
// already hold the children's part of the budget.
inline constexpr std::chrono::seconds kDescriptorWait{30};

class Child {
public:
    // Standard input is a socket (written without SIGPIPE), standard output
    // and error are pipes; all three ends are taken by the caller. The
    // child's part of the descriptor budget is held until it is dropped.
    [[nodiscard]] static base::Result<Child> start(const ChildOptions& options);

    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();

    // The program's own process (it runs under a reaper of ours, whose
    // process and group the waits and kills below reach).
    pid_t pid() const { return program_pid_; }
    Fd take_stdin() { return std::move(stdin_); }
    Fd take_stdout() { return std::move(stdout_); }
    Fd take_stderr() { return std::move(stderr_); }

    // The exit once the child has ended (its group killed), none while it
    // runs. Safe beside kill() from another thread.
    [[nodiscard]] base::Result<std::optional<ChildExit>> try_wait();
    // Waits for the end until the deadline; none when it passed first.
    [[nodiscard]] base::Result<std::optional<ChildExit>> wait_until(Deadline deadline);
    // SIGKILL to the child's process group, unless it was reaped already.
    [[nodiscard]] base::Status kill();

private:
    Child() = default;

    pid_t pid_ = -1;
    pid_t program_pid_ = -1;
    Fd pidfd_;
    Fd stdin_, stdout_, stderr_;
    std::mutex mutex_;  // guards the reap against a kill from another thread
    std::optional<ChildExit> exit_;
    base::DescriptorShare descriptors_;
};

}  // namespace quorvane::process
