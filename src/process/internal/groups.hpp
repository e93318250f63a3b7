#pragma once
// The process groups of the children this library starts: listed with the
// keeper while they live, and ended with their leader.
#include <cstddef>

#include <sys/types.h>

#include "base/result.hpp"

namespace quorvane::process::internal {

// A write to a pipe whose reader is gone fails with EPIPE instead of
// raising SIGPIPE, whatever this thread's mask and the process's handler.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size);

// Tells the keeper that `pgid` was started; returns once the line is in the
// keeper's pipe (at once, unless the keeper has stopped reading and its pipe
// is full: then that keeper is replaced within a second by one handed the
// live groups). An error when no keeper runs and none can start: the caller
// must end the child. Does nothing when no keeper was started.
base::Status list_group(pid_t pgid);

// Whether the child has ended, without reaping it (so its group id stays
// its own); `block` waits for the end. The system's text when there is no
// such child to wait for.
base::Result<bool> has_ended(pid_t pid, bool block);

// Waits for the child to end, kills whatever is left of its process group
// and takes the group off the keeper's list. The child is reaped only once
// the keeper's line is in its pipe, or the keeper that did not take it is
// dead: its unreaped leader keeps the group id from being reused until then,
// so neither this kill nor the keeper's can reach a stranger. The child's
// wait status.
int end_group_and_reap(pid_t pid);

// Reaps a child nobody waits for once it ends, on the one watcher thread.
void reap_in_background(pid_t pid);

}  // namespace quorvane::process::internal
