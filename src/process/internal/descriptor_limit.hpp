#pragma once
// The child's side of raise_descriptor_limit.

namespace quorvane::process::internal {

// In a forked child before exec (async-signal-safe): the soft limit on open
// descriptors goes back to what it was before the core raised it.
void restore_child_descriptor_limit();

}  // namespace quorvane::process::internal
