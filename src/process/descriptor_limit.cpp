#include "process/descriptor_limit.hpp"

#include <atomic>
#include <cerrno>

#include "base/os_error.hpp"
#include "process/internal/descriptor_limit.hpp"

namespace quorvane::process {
namespace {

// The soft limit children get back; 0 while nothing was raised. Read in a
// forked child, so a lock-free atomic and nothing else.
std::atomic<rlim_t> child_soft_limit{0};
static_assert(std::atomic<rlim_t>::is_always_lock_free);

}  // namespace

base::Result<DescriptorLimits> raise_descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return base::fail(base::os_error_text(errno));
    DescriptorLimits limits{limit.rlim_cur, limit.rlim_cur, limit.rlim_max};
    if (limit.rlim_cur == limit.rlim_max) return limits;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return base::fail(base::os_error_text(errno));
    // The first raise's value is what the user gave us; a later call keeps it.
    rlim_t unset = 0;
    child_soft_limit.compare_exchange_strong(unset, before);
    limits.soft_now = limit.rlim_cur;
    return limits;
}

namespace internal {

void restore_child_descriptor_limit() {
    const rlim_t soft = child_soft_limit.load(std::memory_order_relaxed);
    if (soft == 0) return;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= soft) return;
    limit.rlim_cur = soft;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace internal
}  // namespace quorvane::process
