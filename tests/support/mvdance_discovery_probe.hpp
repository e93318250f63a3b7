#pragma once
// Reaches the mvdance discovery cache's entries under its lock, so a test can
// make a failure happen while the lock is held.
#include "video/mvdance/catalog/discovery_cache.hpp"

namespace quorvane::video::mvdance {

struct MvdanceDiscoveryCacheProbe {
    // Runs `change` under the lock; an exception from it marks the cache
    // unusable for good, as a failure inside any operation would.
    template <class F>
    static void with_entries(MvdanceDiscoveryCache& cache, F change) {
        if (auto guard = cache.entries_.lock()) change(**guard);
    }
};

}  // namespace quorvane::video::mvdance
