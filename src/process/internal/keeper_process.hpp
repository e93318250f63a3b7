#pragma once
// The keeper's own side: what runs in the forked copy of the core.

namespace quorvane::process::internal {

// Reads "+pgid" and "-pgid" lines from `listing` (a pipe's read end) until
// end of file, then kills every group still listed and exits. `unused` (the
// pipe's write end, or -1) is closed first, so the end of file can come.
// The core may have threads when it forks this copy: only async-signal-safe
// calls run here.
[[noreturn]] void keep_groups(int listing, int unused);

}  // namespace quorvane::process::internal
