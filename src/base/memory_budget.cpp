/*
 * Keeps one process-wide tally of bytes held and bytes promised, behind a single mutex, from which
 * shares are cut. A waiting reservation first refuses what could never fit, then tries room its
 * task waited for earlier, and only then sleeps until the sums allow it. Shares hand their part
 * back through give_back, which wakes every waiter to test its own condition again. Pool counters
 * change under the same mutex, so a pool's figures and the budget's move together. That mutex is
 * not recursive: a share that still counts bytes must not be destroyed, shrunk or assigned to
 * while it is locked.
 */
#include "base/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "base/fiber.hpp"
#include "base/wait_condition.hpp"

namespace quorvane::base {
namespace {

struct Budget {
    std::mutex mutex;
    WaitCondition freed;
    // Includes unused room inside a SharesHeldTogether. Kept memory can push it past the limit.
    std::uint64_t held = 0;
    std::uint64_t promised = 0;  // to answers, beyond what they hold
    std::uint64_t returns = 0;   // times memory came back: a wait's sign of progress
};

// Built on the first call, so a share taken while other statics are still being initialised finds
// it ready.
Budget& budget() {
    static Budget shared;
    return shared;
}

// Only a plain positive decimal number counts. Text such as "512M", a zero or a number too large
// for 64 bits is ignored, and the default applies.
std::optional<std::uint64_t> budget_from_environment() {
    const char* text = std::getenv("QUORVANE_MEMORY_BUDGET_BYTES");
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::uint64_t bytes = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, bytes);
    if (error != std::errc{} || stop != end || bytes == 0) return std::nullopt;
    return bytes;
}

}  // namespace

// Rounded up, so a wait of 200 ms reads as 1 s and not as 0 s.
std::string memory_not_found(std::string_view what, std::uint64_t bytes, MemoryClock::duration waited) {
    return std::string(what) + " waited " + std::to_string(std::chrono::ceil<std::chrono::seconds>(waited).count()) +
           " s for " + std::to_string(bytes) + " bytes of memory and found no room";
}

namespace {

// Why a wait for `bytes` ended without them, after it began at `began`.
Result<MemoryShare> not_taken(std::string_view what, std::uint64_t bytes, const std::stop_token& stop,
                              MemoryClock::time_point began) {
    // The stop is looked at first: a wait that was both stopped and out of time reports the stop.
    if (stop.stop_requested()) return fail(std::string(what) + " was stopped while it waited for memory");
    return fail(memory_not_found(what, bytes, MemoryClock::now() - began));
}

// Until `fits`, the stop, the deadline, or `stalled` in which no memory came
// back; each return starts `stalled` again.
template <typename Fits>
bool wait_for_room(Budget& b, std::unique_lock<std::mutex>& lock, const std::stop_token& stop, Fits fits,
                   MemoryClock::time_point deadline, std::chrono::milliseconds stalled) {
    for (;;) {
        // Read under the lock before each wait, so a return that comes during the wait shows as a
        // difference. With `stalled` at 60 s, memory coming back after 50 s without making enough
        // room opens a new window up to 110 s, cut short by `deadline`.
        const std::uint64_t seen = b.returns;
        const auto until = std::min(deadline, MemoryClock::now() + stalled);
        // However the wait ends, `fits` has the last word. A caller whose deadline is already now
        // therefore still gets room that is there.
        if (!b.freed.wait(
                lock, stop, [&] { return fits() || b.returns != seen; }, until))
            return fits();
        if (fits()) return true;
    }
}

}  // namespace

void MemoryShare::give_back(MemoryPool* pool, std::uint64_t bytes, std::uint64_t promised) {
    // Must return before locking: a share just moved out of a draw is destroyed, empty, while its
    // function still holds the budget's lock, and locking again would hang.
    if (bytes == 0 && promised == 0) return;
    Budget& b = budget();
    {
        std::lock_guard lock(b.mutex);
        b.held -= bytes;
        b.promised -= promised;
        if (pool != nullptr) {
            pool->held_ -= bytes;
            pool->promised_ -= promised;
        }
        // Counted even when only a promise came back, since that too can let a waiting answer go.
        ++b.returns;
    }
    b.freed.notify_all();
}

MemoryClock::time_point memory_wait_deadline() {
    return MemoryClock::now() + kMemoryWaitCeiling;
}

std::uint64_t memory_budget_bytes() {
    // Worked out once, so the limit and the pool ceilings made from it stay fixed for the whole
    // run. A value from the environment is taken as it is, even above the machine's memory.
    static const std::uint64_t bytes = [] {
        if (auto set = budget_from_environment()) return *set;
        constexpr std::uint64_t kDefault = std::uint64_t{1} << 30;
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page_size = ::sysconf(_SC_PAGE_SIZE);
        // sysconf reports failure as -1, which would turn into a huge number once made unsigned.
        if (pages <= 0 || page_size <= 0) return kDefault;
        // A machine with 2 GiB gets 512 MiB; one with 16 GiB gets the 1 GiB default, as its
        // quarter is larger.
        return std::min(kDefault, std::uint64_t(pages) * std::uint64_t(page_size) / 4);
    }();
    return bytes;
}

std::uint64_t memory_budget_held() {
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    return b.held;
}

std::string memory_refusal(std::string_view what, std::uint64_t bytes) {
    return std::string(what) + " needs " + std::to_string(bytes) + " bytes, more than the memory budget of " +
           std::to_string(memory_budget_bytes()) + " bytes";
}

MemoryShare& MemoryShare::operator=(MemoryShare&& other) noexcept {
    // Without this check a self-move would give the bytes back and then leave the share empty.
    if (this != &other) {
        give_back(pool_, bytes_, promised_);
        pool_ = other.pool_;
        bytes_ = other.bytes_;
        promised_ = other.promised_;
        other.bytes_ = 0;
        other.promised_ = 0;
    }
    return *this;
}

MemoryShare::~MemoryShare() {
    give_back(pool_, bytes_, promised_);
}

void MemoryShare::give_promise_back() {
    // Zeroed as it is handed over, so the destructor does not subtract the same promise again.
    give_back(pool_, 0, std::exchange(promised_, 0));
}

bool MemoryShare::try_grow_to(std::uint64_t bytes) {
    if (bytes <= bytes_) return true;
    // Growth never waits; each check comes before the first change, so a refusal leaves every
    // counter as it was.
    const std::uint64_t more = bytes - bytes_;
    SharesHeldTogether* together = SharesHeldTogether::current();
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    if (pool_ != nullptr && pool_->held_ + more > pool_->ceiling_bytes()) {
        if (together != nullptr) together->note_lacked(more, {});
        return false;
    }
    // The part of the growth the promise covers turns from promised into held; only the rest is
    // sought in a room.
    const std::uint64_t kept = std::min(more, promised_);
    // Room waited for beforehand is this task's own: used first.
    SharesHeldTogether* with_room = together != nullptr ? together->with_room(more - kept) : nullptr;
    // A room cannot feed its own growth.
    const bool from_room = with_room != nullptr && this != &with_room->room_;
    if (!from_room && b.held + more > memory_budget_bytes()) {
        if (together != nullptr) together->note_lacked(more, {});
        return false;
    }
    if (from_room) {
        // The room's bytes are in `held` already, so only the promised part is added. A share of
        // 10 with 5 promised that grows to 30 needs 20 more: 5 from the promise, 15 out of the
        // room, and `held` rises by 5.
        with_room->room_.bytes_ -= more - kept;
        b.held += kept;
    } else {
        b.held += more;
    }
    if (together != nullptr) together->note_taken(more);
    b.promised -= kept;
    if (pool_ != nullptr) {
        pool_->held_ += more;
        pool_->promised_ -= kept;
    }
    promised_ -= kept;
    bytes_ = bytes;
    return true;
}

void MemoryShare::shrink_to(std::uint64_t bytes) {
    if (bytes >= bytes_) return;
    const std::uint64_t freed = bytes_ - bytes;
    // Lowered before give_back, so the destructor later returns only what is left. The promise
    // stays untouched.
    bytes_ = bytes;
    give_back(pool_, freed, 0);
}

Result<MemoryShare> reserve_memory(std::uint64_t bytes, std::string_view what, std::stop_token stop,
                                   MemoryClock::time_point deadline, std::chrono::milliseconds stalled) {
    const std::uint64_t limit = memory_budget_bytes();
    if (bytes > limit) return fail(memory_refusal(what, bytes));
    SharesHeldTogether* together = SharesHeldTogether::current();
    // A task that holds shares must not sleep for more, so its wait is cut to a single look at the
    // room there is now.
    if (together != nullptr && together->holding()) deadline = MemoryClock::now();
    const auto began = MemoryClock::now();
    Budget& b = budget();
    std::unique_lock lock(b.mutex);
    if (together != nullptr)
        if (auto drawn = together->draw(nullptr, bytes, bytes)) return std::move(*drawn);
    // Promises are left out of this sum on purpose: a plain share may use room that is only
    // promised to an answer.
    if (!wait_for_room(
            b, lock, stop, [&] { return b.held + bytes <= limit; }, deadline, stalled)) {
        if (together != nullptr) together->note_lacked(bytes, stop);
        return not_taken(what, bytes, stop, began);
    }
    b.held += bytes;
    if (together != nullptr) together->note_taken(bytes);
    return MemoryShare(nullptr, bytes);
}

std::optional<MemoryShare> try_reserve_memory(std::uint64_t bytes) {
    SharesHeldTogether* together = SharesHeldTogether::current();
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    if (together != nullptr)
        if (auto drawn = together->draw(nullptr, bytes, bytes)) return drawn;
    if (b.held + bytes > memory_budget_bytes()) {
        // The empty stop token never reports a stop, so the shortage is always noted.
        if (together != nullptr) together->note_lacked(bytes, {});
        return std::nullopt;
    }
    b.held += bytes;
    if (together != nullptr) together->note_taken(bytes);
    return MemoryShare(nullptr, bytes);
}

MemoryShare count_kept_memory(std::uint64_t bytes) {
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    // No limit is checked and the task's SharesHeldTogether is not told, so this neither fails nor
    // makes the task's later waits end at once.
    b.held += bytes;
    return MemoryShare(nullptr, bytes);
}

// `outer_` is read before this object takes the task's slot. The slot holds a bare pointer, so
// nested ones must end in reverse order, on the task that made them.
SharesHeldTogether::SharesHeldTogether(MemoryShare room, bool holding) : outer_(current()), room_(std::move(room)) {
    // Inside shares held already, nothing waits either.
    holding_ = holding || (outer_ != nullptr && outer_->holding());
    task_local<SharesHeldTogether*>() = this;
}

SharesHeldTogether::~SharesHeldTogether() {
    task_local<SharesHeldTogether*>() = outer_;
    if (outer_ == nullptr) return;
    // The outer one takes over the inner tallies, so its wanted() covers nested work: 10 taken
    // outside, 4 taken and 6 lacked inside make 20. What is left of the inner room goes back after
    // this body.
    outer_->taken_ += taken_;
    outer_->lacked_ += lacked_;
    outer_->holding_ = outer_->holding_ || holding_;
}

SharesHeldTogether* SharesHeldTogether::current() {
    return task_local<SharesHeldTogether*>();
}

// One room must cover the request alone; rooms are not added up. With 3 bytes inside and 8
// outside, a request for 5 uses the outer room and one for 10 gets null.
SharesHeldTogether* SharesHeldTogether::with_room(std::uint64_t bytes) {
    // An inner one (a download's check beside held references) takes from
    // the room its outer one waited for.
    for (SharesHeldTogether* at = this; at != nullptr; at = at->outer_)
        if (at->room_.bytes_ >= bytes) return at;
    return nullptr;
}

// Expects `promise` to be at least `bytes`, as the subtraction below is unsigned. Null means
// nothing was changed, and the caller goes on to its ordinary check.
std::optional<MemoryShare> SharesHeldTogether::draw(MemoryPool* pool, std::uint64_t bytes, std::uint64_t promise) {
    SharesHeldTogether* holder = with_room(promise);
    if (holder == nullptr) return std::nullopt;
    const std::uint64_t beyond = promise - bytes;
    if (pool != nullptr && pool->held_ + pool->promised_ + promise > pool->ceiling_bytes()) return std::nullopt;
    Budget& b = budget();
    // The room is held already: what goes on as a promise leaves the held.
    holder->room_.bytes_ -= promise;
    // Drawing 4 bytes with a promise of 10 from a room of 12 leaves 2 there: `held` falls by 6,
    // `promised` rises by 6.
    b.held -= beyond;
    b.promised += beyond;
    if (pool != nullptr) {
        pool->held_ += bytes;
        pool->promised_ += beyond;
    }
    note_taken(promise);
    return MemoryShare(pool, bytes, beyond);
}

void SharesHeldTogether::note_taken(std::uint64_t bytes) {
    taken_ += bytes;
    // From here on, the task's later reservations end at once instead of waiting.
    holding_ = true;
}

void SharesHeldTogether::note_lacked(std::uint64_t bytes, const std::stop_token& stop) {
    // A stopped wait is no lack of room; counting it would make build_holding_together wait and
    // build again.
    if (!stop.stop_requested()) lacked_ += bytes;
}

std::uint64_t MemoryPool::ceiling_bytes() const {
    // Divides first, so the product cannot overflow for up to four quarters; a budget of 1003
    // bytes gives three quarters as 750.
    return memory_budget_bytes() / 4 * quarters_;
}

std::uint64_t MemoryPool::held() const {
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    return held_;
}

std::string MemoryPool::refusal(std::string_view what, std::uint64_t bytes) const {
    return std::string(what) + " needs " + std::to_string(bytes) + " bytes, more than the " +
           std::to_string(ceiling_bytes()) + " bytes the memory budget leaves " + std::string(name_);
}

Result<MemoryShare> MemoryPool::reserve(std::uint64_t bytes, std::string_view what, std::stop_token stop,
                                        MemoryClock::time_point deadline, std::chrono::milliseconds stalled) {
    const std::uint64_t ceiling = ceiling_bytes();
    // Checked before any waiting, since no return of memory could ever make such a share fit.
    if (bytes > ceiling) return fail(refusal(what, bytes));
    const std::uint64_t limit = memory_budget_bytes();
    SharesHeldTogether* together = SharesHeldTogether::current();
    if (together != nullptr && together->holding()) deadline = MemoryClock::now();
    const auto began = MemoryClock::now();
    Budget& b = budget();
    std::unique_lock lock(b.mutex);
    if (together != nullptr)
        if (auto drawn = together->draw(this, bytes, bytes)) return std::move(*drawn);
    // Both sums must hold, because a pool's bytes count in the budget as well: a pool with room
    // still waits when other buffers fill the budget.
    if (!wait_for_room(
            b, lock, stop, [&] { return b.held + bytes <= limit && held_ + bytes <= ceiling; }, deadline, stalled)) {
        if (together != nullptr) together->note_lacked(bytes, stop);
        return not_taken(what, bytes, stop, began);
    }
    b.held += bytes;
    held_ += bytes;
    if (together != nullptr) together->note_taken(bytes);
    return MemoryShare(this, bytes);
}

Result<MemoryShare> reserve_promised(MemoryPool* pool, std::uint64_t bytes, std::uint64_t promise,
                                     std::string_view what, std::stop_token stop, MemoryClock::time_point deadline,
                                     std::chrono::milliseconds stalled) {
    // Keeps `promise - bytes` from wrapping below zero when an answer declares less than it takes
    // now.
    promise = std::max(promise, bytes);
    const std::uint64_t limit = memory_budget_bytes();
    if (pool != nullptr && promise > pool->ceiling_bytes()) return fail(pool->refusal(what, promise));
    if (promise > limit) return fail(memory_refusal(what, promise));
    SharesHeldTogether* together = SharesHeldTogether::current();
    if (together != nullptr && together->holding()) deadline = MemoryClock::now();
    const auto began = MemoryClock::now();
    Budget& b = budget();
    std::unique_lock lock(b.mutex);
    if (together != nullptr)
        if (auto drawn = together->draw(pool, bytes, promise)) return std::move(*drawn);
    // With a limit of 100, 30 held and 40 promised, a promise of 30 goes ahead and one of 31
    // waits.
    const auto fits = [&] {
        // Held bytes count against the promise too: what others were
        // promised and what they hold never pass the budget together.
        if (b.held + b.promised + promise > limit) return false;
        return pool == nullptr || pool->held_ + pool->promised_ + promise <= pool->ceiling_bytes();
    };
    if (!wait_for_room(b, lock, stop, fits, deadline, stalled)) {
        // The whole promise is noted, not just `bytes`, so a second attempt waits for room for the
        // full answer.
        if (together != nullptr) together->note_lacked(promise, stop);
        return not_taken(what, promise, stop, began);
    }
    // Only `bytes` become held; the rest is recorded as promised, and try_grow_to or give_back
    // takes it off again.
    b.held += bytes;
    b.promised += promise - bytes;
    if (pool != nullptr) {
        pool->held_ += bytes;
        pool->promised_ += promise - bytes;
    }
    if (together != nullptr) together->note_taken(promise);
    return MemoryShare(pool, bytes, promise - bytes);
}

}  // namespace quorvane::base
