#pragma once
// The core's own allowance of open descriptors. Every connection of the
// local bridges holds one and every file it streams another, so the usual
// desktop soft limit of 1024 runs out under a busy page; the hard limit is
// what the system actually allows us.
#include <sys/resource.h>

#include "base/result.hpp"

namespace quorvane::process {

// The soft and hard limits on open descriptors, before and after a raise.
struct DescriptorLimits {
    rlim_t soft_before = 0;
    rlim_t soft_now = 0;
    rlim_t hard = 0;
};

// Raises the soft limit on open descriptors to the hard limit. Children
// started from then on get the soft limit it had back before they run:
// programs built on select() fail on descriptors numbered 1024 and above.
// Call at start-up, before any child is started.
[[nodiscard]] base::Result<DescriptorLimits> raise_descriptor_limit();

}  // namespace quorvane::process
