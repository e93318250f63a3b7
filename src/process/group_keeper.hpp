#pragma once
// The keeper: a small process forked at start-up that outlives the core long
// enough to end every process group the core started, however the core ends
// (SIGKILL included). The core lists each child's group with it while the
// group lives; when the core's end of the listing closes (the core exited or
// died), the keeper kills every group still listed and exits.
//
// The parent-death signal reaches only a direct child, and only while the
// thread that forked it lives; the keeper reaches the whole group. A group
// whose process called setsid (or moved to another group) leaves its reach.
//
// One thread of the core watches the keeper: a keeper that dies is reaped,
// logged and replaced at once (also before the next child starts), and the
// groups still alive are handed to the new one. The keeper does only
// async-signal-safe work, so forking it from a core with threads is sound.
#include <sys/types.h>

#include "base/result.hpp"

namespace quorvane::process {

// Forks the keeper and starts its watcher. Call once, early. Children
// started before it, or when it cannot be started, are not listed.
[[nodiscard]] base::Result<pid_t> start_group_keeper();

}  // namespace quorvane::process
