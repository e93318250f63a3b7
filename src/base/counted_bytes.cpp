/*
 * Appends bytes to a string only after the memory share covers their counted size, which is the
 * byte count times per_byte_. wait_for_room takes the first share and may wait; make_room and
 * append then grow it without waiting, and clear drops both string and share.
 */
#include "base/counted_bytes.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace quorvane::base {

// per_byte is raised to at least 1, as the overflow checks below divide by it.
CountedBytes::CountedBytes(MemoryPool* pool, std::uint64_t per_byte, std::string_view what)
    : pool_(pool), per_byte_(std::max<std::uint64_t>(per_byte, 1)), what_(what), share_(empty()) {}

MemoryShare CountedBytes::empty() const {
    return pool_ != nullptr ? pool_->empty_share() : MemoryShare();
}

bool CountedBytes::could_fit(std::uint64_t bytes) const {
    if (bytes > std::numeric_limits<std::uint64_t>::max() / per_byte_) return false;
    const std::uint64_t counted = bytes * per_byte_;
    return pool_ != nullptr ? pool_->could_fit(counted) : counted <= memory_budget_bytes();
}

std::string CountedBytes::refusal(std::uint64_t bytes) const {
    const std::uint64_t counted = bytes > std::numeric_limits<std::uint64_t>::max() / per_byte_
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : bytes * per_byte_;
    return pool_ != nullptr ? pool_->refusal(what_, counted) : memory_refusal(what_, counted);
}

Status CountedBytes::wait_for_room(std::uint64_t bytes, std::uint64_t promise, std::stop_token stop,
                                   MemoryClock::time_point deadline) {
    // With promise at least bytes, the one could_fit check also covers both multiplications passed
    // to reserve_promised.
    promise = std::max(promise, bytes);
    if (!could_fit(promise)) return fail(refusal(promise));
    if (share_.bytes() > 0) {
        if (make_room(bytes)) return {};
        return fail(std::string(what_) + " found no room to grow in the memory budget");
    }
    auto taken = reserve_promised(pool_, bytes * per_byte_, promise * per_byte_, what_, std::move(stop), deadline);
    if (!taken) return std::unexpected(std::move(taken).error());
    share_ = std::move(*taken);
    return {};
}

bool CountedBytes::make_room(std::uint64_t size) {
    if (size > std::numeric_limits<std::uint64_t>::max() / per_byte_) return false;
    if (size * per_byte_ <= share_.bytes()) return true;
    const std::uint64_t held = share_.bytes() / per_byte_;
    // Example: holding 100 with 110 asked gives 150; if only 120 is promised in all, 120 is tried.
    // When that finds no room, the exact 110 is tried.
    std::uint64_t generous = std::max(size, held + held / 2);
    // Within a promise it grows no further than promised: room beyond it
    // may be another answer's turn.
    const std::uint64_t promised = (share_.bytes() + share_.promised()) / per_byte_;
    if (size <= promised) generous = std::min(generous, promised);
    return (could_fit(generous) && share_.try_grow_to(generous * per_byte_)) || share_.try_grow_to(size * per_byte_);
}

bool CountedBytes::append(std::string_view piece) {
    // Room is asked for the whole new total, not the piece; on refusal the bytes already held stay
    // as they were.
    if (!make_room(bytes_.size() + piece.size())) return false;
    bytes_.append(piece);
    return true;
}

void CountedBytes::clear() {
    bytes_ = std::string();
    share_ = empty();
}

}  // namespace quorvane::base
