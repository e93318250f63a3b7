#pragma once
// Open descriptors, counted as memory is. The process may hold only so many
// (its soft limit), and a wait on a service holds one for its connection for
// as long as it waits: thousands of them at once would leave none for the
// core's own files, databases and local servers, which would then fail with
// "Too many open files". So the holders that outside demand multiplies take
// a share of a budget before they open anything, and the budget stops short
// of the limit by a reserve that only the core's own work uses.
//
// A pool is the part of the budget that one kind of holder may use. A share
// past the pool's ceiling queues, first come first served, behind the shares
// of its pool only: nothing else ever waits for it. The pools split the
// budget between them, so all of them full still leave the reserve.
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace quorvane::base {

class DescriptorPool;

// Descriptors held against a pool until the share ends.
class DescriptorShare {
public:
    DescriptorShare() = default;
    DescriptorShare(DescriptorShare&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), count_(std::exchange(other.count_, 0)) {}
    DescriptorShare& operator=(DescriptorShare&& other) noexcept;
    DescriptorShare(const DescriptorShare&) = delete;
    DescriptorShare& operator=(const DescriptorShare&) = delete;
    ~DescriptorShare();

    bool held() const { return pool_ != nullptr; }
    std::size_t count() const { return count_; }
    // Gives back what the share holds above `count` (a holder that needs
    // fewer once it is set up).
    void shrink_to(std::size_t count);

private:
    friend class DescriptorPool;
    DescriptorShare(DescriptorPool* pool, std::size_t count) : pool_(pool), count_(count) {}
    DescriptorPool* pool_ = nullptr;
    std::size_t count_ = 0;
};

// The descriptors left to pools: the soft limit (read once, after start-up
// raised it) less the reserve.
std::size_t descriptor_budget();

// What the core keeps for itself under a soft limit of `limit`.
std::size_t descriptor_reserve(std::size_t limit);

class DescriptorPool {
public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    DescriptorPool(std::string name, std::size_t ceiling) : name_(std::move(name)), ceiling_(ceiling) {}
    DescriptorPool(const DescriptorPool&) = delete;
    DescriptorPool& operator=(const DescriptorPool&) = delete;
    // Every share must have ended.
    ~DescriptorPool() = default;

    std::string_view name() const { return name_; }
    std::size_t ceiling() const { return ceiling_; }
    std::size_t held() const;
    std::size_t queued() const;

    // One descriptor, at once when the pool has room and no one waits before
    // us, else when the shares before ours are served and one is given back.
    // A stop or the deadline ends the wait: "<what> was stopped while it
    // waited for a descriptor", "<what> found no free descriptor in time".
    [[nodiscard]] Result<DescriptorShare> reserve(std::string_view what, std::stop_token stop = {},
                                                  Deadline deadline = std::nullopt) {
        return reserve(what, 1, stop, deadline);
    }
    // `count` descriptors taken together, in the same line: never some of
    // them held while the rest are waited for. More than the ceiling is
    // refused at once: "<what> needs N descriptors, more than the M ...".
    [[nodiscard]] Result<DescriptorShare> reserve(std::string_view what, std::size_t count, std::stop_token stop,
                                                  Deadline deadline);

private:
    friend class DescriptorShare;
    struct Queued;
    void give_back(std::size_t count);
    // Serves the line from its front while the first in it fits.
    void serve_locked();

    const std::string name_;
    const std::size_t ceiling_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::list<Queued*> queue_;
};

// The pool of connections to services: the budget less the children's part.
DescriptorPool& network_descriptors();

// The pool of child processes' pipes and the like while they run: an eighth
// of the budget, as children are few beside the waits on services.
DescriptorPool& child_descriptors();

// How the budget splits: the children's part of `budget`.
std::size_t child_descriptor_part(std::size_t budget);

}  // namespace quorvane::base
