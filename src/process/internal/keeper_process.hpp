#pragma once
// The keeper's own side. The core forks a copy of itself that at once execs
// the core's own executable (by a descriptor opened at start-up, so a binary
// replaced on disk does not matter) in keeper mode: the keeper then holds
// none of the core's memory, however much the core held at the fork. Keeper
// mode is recognised before main by its arguments, in every program that
// links this library (the core, and any test program that starts a keeper).
#include <sys/types.h>

namespace quorvane::process::internal {

// The executable the keeper runs: our own, opened once (O_PATH). -1 with
// errno set when it cannot be opened.
int open_own_executable();

// The start time of process `pid` (clock ticks after boot, from /proc), 0
// when it has none or /proc is not our pid namespace's. With the pid, it
// names one process: the keeper tells a listed leader from a stranger that
// took its pid later. Allocates nothing.
unsigned long long start_time_of(pid_t pid);

// Runs in the forked copy of the core, which may have threads: only
// async-signal-safe calls. Puts `listing` (the pipe's read end) on
// descriptor 3 and /dev/null on 0-2, closes everything else, makes a group
// of its own, ignores the terminal's stop signals and execs `program` in
// keeper mode. When the exec fails, errno goes to `report` and the copy exits.
[[noreturn]] void exec_keeper(int program, int listing, int report);

}  // namespace quorvane::process::internal
