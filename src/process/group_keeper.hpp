#pragma once
// The keeper: a small process forked at start-up that outlives the core long
// enough to end every process group the core started, however the core ends
// (SIGKILL included). The core lists each child's group with it while the
// group lives; when the core's end of the listing closes (the core exited or
// died), the keeper kills every group still listed and exits.
//
// The parent-death signal reaches only a direct child, and only while the
// thread that forked it lives; the keeper reaches the whole group. A process
// that called setsid (or moved to another group) leaves the group's reach:
// the run's reaper (internal/spawn.hpp), whose subreaper it stays
// under, ends it.
//
// The keeper is a fork that at once runs the core's own program in keeper
// mode (see internal/keeper_process.hpp): it holds none of the core's memory.
// One thread of the core watches it: a keeper that dies is reaped, logged and
// replaced at once (also before the next child starts), and the groups still
// alive are handed to the new one. A line the keeper does not take within a
// second (it is stopped or starved, and its pipe is full) never waits in the
// core: that keeper is killed and replaced the same way.
//
// A group id is a pid, and once the group is gone (its leader reaped by
// whoever inherited it when the core died) a stranger may take it. The
// keeper holds each leader by a pidfd, checked against the start time the
// core lists with it, and ends the group that leader led, never whatever
// group has the same number later.
#include <sys/types.h>

#include "base/result.hpp"

namespace quorvane::process {

// Forks the keeper and starts its watcher. Call once, early. Children
// started before it, or when it cannot be started, are not listed.
[[nodiscard]] base::Result<pid_t> start_group_keeper();

}  // namespace quorvane::process
