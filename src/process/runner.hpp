#pragma once
// The one way this code base starts a child process: an argument vector
// handed to exec (never a shell), bytes for standard input, standard
// output and error captured up to caps, and a deadline and a stop token that
// kill the child. A child receives descriptors 0-2 and the extra inputs it
// is handed and nothing else of ours, every signal at its default and none
// blocked. The child leads a process group of its own, and the whole
// group ends with the run, however it ends, and with the process that
// started it, however that process ends (see group_keeper.hpp); so does
// every other descendant, one in a session of its own included: the
// program runs under a reaper of ours (internal/spawn.hpp).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "base/result.hpp"

namespace quorvane::process {

// The executable file a run of `program` would start: a name with a slash
// when it is one, a bare name from the first PATH folder that holds it as
// one. It looks at files: off a fiber's carrier.
std::optional<std::string> find_program(const std::string& program);

struct RunOptions {
    std::string program;            // a bare name is looked up on PATH
    std::vector<std::string> args;  // argv[1..]
    std::string stdin_bytes;        // written, then standard input is closed
    bool stdin_null = false;        // standard input is /dev/null (stdin_bytes unused)
    bool capture_stdout = true;     // false: /dev/null
    bool capture_stderr = true;
    std::size_t stdout_cap = std::size_t{16} << 20;  // bytes kept; the rest is read and dropped
    std::size_t stderr_cap = std::size_t{1} << 20;
    // Keep the last stderr_cap bytes of standard error instead of the first:
    // tools that print their failure at the end after long progress output.
    bool stderr_keep_tail = false;
    // A child that writes past a cap is killed at once (End::Overflowed)
    // instead of having the rest read and dropped.
    bool kill_on_cap = false;
    // Asked before standard output is kept up to `bytes` in all (a caller that
    // counts what the child's answer holds as it arrives); false drops what
    // came and kills the child at once (End::Overflowed, stdout_refused). The
    // cap above is kept as without it.
    std::function<bool(std::size_t bytes)> stdout_room;
    std::optional<std::chrono::steady_clock::duration> timeout;
    std::stop_token stop;
    // Also stop the child (End::Cancelled) when the core shuts down.
    bool end_at_shutdown = false;
    // Changes to the inherited environment: a value sets, nothing removes.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::filesystem::path> working_dir;
    // Bytes the child reads on descriptors 3, 4, ... (as /dev/fd/3 ...): a
    // way to hand it a secret that is never a file on disk. Each is written
    // whole before the child starts, so it must fit a pipe (64 KiB).
    std::vector<std::string> extra_inputs;
    // What the child leaves running when it exits on its own (xclip's
    // selection server) is left alone: its group is neither killed then nor
    // listed with the keeper. A stop or the deadline still kills the group.
    bool keep_descendants = false;
};

struct RunResult {
    enum class End { Exited, Signalled, TimedOut, Cancelled, Overflowed };
    End end = End::Exited;
    int code = 0;  // the exit code, or the signal number
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    bool stdin_incomplete = false;  // the child ended or stopped reading before all of it was taken
    bool stdout_refused = false;    // the caller's stdout_room refused more (the child was ended)

    bool success() const { return end == End::Exited && code == 0; }
    // "exit code: N" or "signal: N"; "timed out", "cancelled" and "output
    // limit exceeded" for a child we killed.
    std::string exit_text() const;
};

// Runs the child to its end. Its pipes are counted in the descriptor budget
// first: past the children's part the run waits in line, its stop and its
// timeout running (End::Cancelled or End::TimedOut when they end the wait).
// An error only when it cannot be started
// (the operating system's text, e.g. "No such file or directory (os error 2)").
// Output is what the child wrote before it ended: a grandchild that keeps the
// pipes open does not hold the call (and is killed with the group).
[[nodiscard]] base::Result<RunResult> run(RunOptions options);

// A child that is started and never waited for.
struct DetachedOptions {
    std::string program;            // a bare name is looked up on PATH
    std::vector<std::string> args;  // argv[1..]
    // Changes to the inherited environment: a value sets, nothing removes.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::filesystem::path> working_dir;
    // Our descriptors that become its standard streams; -1 (the default) is
    // /dev/null. Never our own 0 and 1: in --stdio mode they carry the
    // page's requests and our answers.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // A session of its own rather than only a process group: no terminal,
    // and nothing sent to our session reaches it.
    bool new_session = false;
};

// Starts the child and does not wait for it (it is reaped in the background);
// its start waits for its descriptors as Child::start does.
// Such a child (a viewer the user opened) outlives us, and so does its group.
[[nodiscard]] base::Status spawn_detached(DetachedOptions options);
[[nodiscard]] base::Status spawn_detached(std::string program, std::vector<std::string> args);

}  // namespace quorvane::process
