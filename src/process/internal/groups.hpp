#pragma once
// The process groups of the children this library starts: listed with the
// keeper while they live, and ended with their leader.
#include <sys/types.h>

#include "base/result.hpp"

namespace quorvane::process::internal {

// Tells the keeper that `pgid` was started, or that it is gone; nothing
// when no keeper runs. Never blocks for long and never raises SIGPIPE.
void list_group(pid_t pgid);
void unlist_group(pid_t pgid);

// Whether the child has ended, without reaping it (so its group id stays
// its own); `block` waits for the end. The system's text when there is no
// such child to wait for.
base::Result<bool> has_ended(pid_t pid, bool block);

// Waits for the child to end, kills whatever is left of its process group,
// takes the group off the keeper's list, and only then reaps the child: its
// unreaped leader keeps the group id from being reused, so the kill cannot
// reach a stranger. The child's wait status.
int end_group_and_reap(pid_t pid);

}  // namespace quorvane::process::internal
