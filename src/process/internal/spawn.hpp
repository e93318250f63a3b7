#pragma once
// The spawn set-up every child of this library shares: the argument vector,
// the environment changes, the working folder, a process group of its own,
// default signal handling, death with the core, and no descriptor of ours
// beyond the streams and extra inputs it is handed.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/descriptor_budget.hpp"
#include "base/result.hpp"
#include "process/fd.hpp"

namespace quorvane::process::internal {

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Pipe {
    Fd read, write;
};

// Standard input is a socket: a send with MSG_NOSIGNAL cannot raise SIGPIPE
// in this process when the child stops reading early.
base::Result<Pipe> make_input_socket();
base::Result<Pipe> make_pipe();

struct SpawnSetup {
    const std::string& program;  // a bare name is looked up on PATH
    const std::vector<std::string>& args;
    const EnvChanges& env;
    const std::optional<std::filesystem::path>& working_dir;
    // The kernel sends the death signal when the thread that forked ends, not
    // the process: only a caller that waits on that same thread for the
    // child's end (a run to completion) may ask for it.
    bool die_with_caller = true;
    // The death signal for a child that outlives the call that starts it:
    // forked on a thread that lasts as long as the process.
    bool die_with_core = false;
    // setsid() instead of a process group of its own.
    bool new_session = false;
    // Its group is listed with the keeper, which kills it if the core dies
    // first; a detached child stays outside. A listed child execs only once
    // the keeper has its group.
    bool listed = true;
};

inline constexpr std::size_t kMaxExtraInputs = 8;

// Where the child's streams go: our descriptors, or /dev/null for -1.
struct SpawnStreams {
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    std::vector<int> extra_fds;  // onto 3, 4, ... (at most kMaxExtraInputs)
};

// A started child: the process we wait on and whose group we end, and the
// program's own process (another one when it runs under a reaper).
struct Started {
    pid_t pid = -1;
    pid_t program = -1;
};

// Starts the child on `streams` with the shared set-up; the operating
// system's text when it cannot start (also when exec fails). The caller
// ends a listed child with end_group_and_reap.
base::Result<Started> spawn_process(const SpawnSetup& setup, const SpawnStreams& streams);

// The executable file a start of `program` would run (see find_program in
// runner.hpp).
std::optional<std::string> find_program(const std::string& program);

// What the start itself holds beside the child's streams: the pipe on which
// the child reports a failed exec and the one it waits on for the go-ahead.
inline constexpr std::size_t kSpawnDescriptors = 4;

// The descriptors a child costs us while it starts (`count`), taken from the
// children's part of the descriptor budget before any of them is made, so
// that many children at once queue instead of leaving the core's own files
// without one. Waits in line until the stop or the deadline; the error names
// the program.
base::Result<base::DescriptorShare> take_child_descriptors(
    const std::string& program, std::size_t count, std::stop_token stop,
    std::optional<std::chrono::steady_clock::time_point> deadline);

// Every signal disposition back to its default, then an empty mask; for a
// forked copy before it execs or runs code of its own (async-signal-safe).
void reset_signals_to_default();

// Every descriptor above `last` closes at exec (async-signal-safe).
void close_above_at_exec(int last);

// The reaper a run's program lives under. A process group reaches only
// what stays in it: a helper that starts a session of its own (setsid)
// leaves it and would outlive the run and the core. So a listed child
// execs the reaper first: a small program of ours installed beside the
// running one (reaper_main.cpp; it links nothing but the C library, so it
// adds little to a start). The reaper makes itself a subreaper, starts the
// program in the run's group and then leaves that group, so the group
// kills of the runner and the keeper never reach it. Whatever the program
// leaves behind is re-parented to the reaper, not to init. When the
// program ends, or SIGTERM comes (its parent-death signal: the core died),
// it kills every process under it, sessions of their own included, reaps
// them and ends as the program ended. Without the reaper's file (a broken
// install) a run starts as before, its program alone, and a warning says so.
inline constexpr const char* kReaperFileName = "quorvane-reaper";

std::vector<std::string> argument_vector(const std::string& program, const std::vector<std::string>& args);
// The texts as the null-terminated pointer array exec takes; the
// texts must outlive it.
std::vector<char*> null_terminated(std::vector<std::string>& texts);

}  // namespace quorvane::process::internal
