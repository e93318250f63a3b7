#include "base/descriptor_budget.hpp"

#include <algorithm>
#include <string>

#include <sys/resource.h>

#include "base/fiber.hpp"

namespace quorvane::base {
namespace {

// The core's own descriptors: databases with their journals, log files,
// files a command streams, the local servers' connections, children's
// pipes. A quarter of the limit, and never fewer than this many; but never
// more than half, so that a small limit still lets some waits through.
constexpr std::size_t kMinReserve = 256;
// A limit the system calls unlimited is counted as this many.
constexpr std::size_t kUnlimited = std::size_t{1} << 20;

}  // namespace

std::size_t descriptor_reserve(std::size_t limit) {
    return std::min(std::max(limit / 4, kMinReserve), limit / 2);
}

std::size_t descriptor_budget() {
    static const std::size_t budget = [] {
        struct rlimit limit {};
        std::size_t soft = 1024;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
            soft = limit.rlim_cur == RLIM_INFINITY
                       ? kUnlimited
                       : static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, kUnlimited));
        return soft - descriptor_reserve(soft);
    }();
    return budget;
}

std::size_t child_descriptor_part(std::size_t budget) {
    return budget / 8;
}

DescriptorPool& network_descriptors() {
    static DescriptorPool pool("connections to services",
                               descriptor_budget() - child_descriptor_part(descriptor_budget()));
    return pool;
}

DescriptorPool& child_descriptors() {
    static DescriptorPool pool("child processes", child_descriptor_part(descriptor_budget()));
    return pool;
}

DescriptorShare& DescriptorShare::operator=(DescriptorShare&& other) noexcept {
    if (this != &other) {
        if (pool_ != nullptr) pool_->give_back(count_);
        pool_ = std::exchange(other.pool_, nullptr);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

DescriptorShare::~DescriptorShare() {
    if (pool_ != nullptr) pool_->give_back(count_);
}

void DescriptorShare::shrink_to(std::size_t count) {
    if (pool_ == nullptr || count >= count_) return;
    pool_->give_back(count_ - count);
    count_ = count;
}

struct DescriptorPool::Queued {
    std::size_t count = 1;
    Waiter waiter;
    bool granted = false;  // under the pool's lock
};

std::size_t DescriptorPool::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t DescriptorPool::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

Result<DescriptorShare> DescriptorPool::reserve(std::string_view what, std::size_t count, std::stop_token stop,
                                                Deadline deadline) {
    if (count > ceiling_)
        return fail(std::string(what) + " needs " + std::to_string(count) + " descriptors, more than the " +
                    std::to_string(ceiling_) + " of the pool of " + name_);
    std::unique_lock lock(mutex_);
    if (queue_.empty() && held_ + count <= ceiling_) {
        held_ += count;
        return DescriptorShare(this, count);
    }
    Queued me;
    me.count = count;
    const auto place = queue_.insert(queue_.end(), &me);
    const std::stop_callback on_stop(stop, [&me] { me.waiter.wake(); });
    while (!me.granted) {
        const bool stopped = stop.stop_requested();
        if (stopped || (deadline && std::chrono::steady_clock::now() >= *deadline)) {
            const bool was_first = place == queue_.begin();
            queue_.erase(place);
            // A large share first in line may have held back smaller ones that fit.
            if (was_first) serve_locked();
            return fail(std::string(what) + (stopped ? " was stopped while it waited for a descriptor"
                                                     : " found no free descriptor in time"));
        }
        lock.unlock();
        me.waiter.wait(deadline);
        lock.lock();
    }
    return DescriptorShare(this, count);
}

void DescriptorPool::give_back(std::size_t count) {
    std::lock_guard lock(mutex_);
    held_ -= count;
    serve_locked();
}

void DescriptorPool::serve_locked() {
    // Served from the front only, so a newcomer never overtakes the line.
    // Woken under the lock: the waiter may leave as soon as it sees its turn.
    while (!queue_.empty() && held_ + queue_.front()->count <= ceiling_) {
        Queued* next = queue_.front();
        queue_.pop_front();
        held_ += next->count;
        next->granted = true;
        next->waiter.wake();
    }
}

}  // namespace quorvane::base
