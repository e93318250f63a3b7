#pragma once
// One memory budget for every buffer whose size outside input decides: a
// network answer as it arrives, a parse tree of a service's answer, an image
// decode, a canvas and its encode, an archive member's decoder. Each such
// buffer takes its share before it grows and gives it back when it ends, so
// however many of them run at once, together they stay within the budget.
//
// Must take a share: anything whose size a service, a file or a package
// decides and that can pass a few MiB. Need not: buffers bounded by the
// core's own constants (a line, a header, a small fixed cap).
//
// A share that is too large ever to fit is refused at once with its size and
// the budget named; one that fits later waits until others give theirs back,
// never past its caller's stop or its deadline, and never longer than a
// minute in which nobody gave memory back. A share that already holds
// memory never waits to grow (two holders each waiting for the other would
// wait for ever): it grows if the budget has room now, or its owner gives up.
// For the same reason a caller that holds a share lets it go before its next
// wait for one (SharesHeldTogether below does so for shares held together).
//
// A pool is a part of the budget that one kind of buffer never passes: many
// calls read network answers at once, and together they leave the rest of
// the budget to decodes and archives. A pool's shares count in the budget too.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace quorvane::base {

class MemoryPool;
class SharesHeldTogether;

using MemoryClock = std::chrono::steady_clock;

// How long a share waits while nobody gives memory back: long enough for
// another decode or answer to end, short enough that a budget held by
// something stuck answers with an error. Memory coming back starts the
// minute again: a queue of sheets on a slow machine is work, not a stall.
inline constexpr std::chrono::seconds kMemoryWaitLimit{60};
// The longest a share waits however much moves around it, unless its
// caller's own deadline is nearer.
inline constexpr std::chrono::minutes kMemoryWaitCeiling{10};

// The usual deadline of a wait for a share: kMemoryWaitCeiling from now
// (kMemoryWaitLimit still ends a wait in which nothing comes back).
MemoryClock::time_point memory_wait_deadline();

// Bytes held against the budget until the share ends.
class MemoryShare {
public:
    MemoryShare() = default;
    MemoryShare(MemoryShare&& other) noexcept : pool_(other.pool_), bytes_(other.bytes_), promised_(other.promised_) {
        other.bytes_ = 0;
        other.promised_ = 0;
    }
    MemoryShare& operator=(MemoryShare&& other) noexcept;
    MemoryShare(const MemoryShare&) = delete;
    MemoryShare& operator=(const MemoryShare&) = delete;
    ~MemoryShare();

    std::uint64_t bytes() const { return bytes_; }
    // Room promised beyond what the share holds (see reserve_promised).
    std::uint64_t promised() const { return promised_; }
    // Grows the share to `bytes` when the budget (and its pool) has room now;
    // false (the share unchanged) when it has not. Growth uses up the promise.
    [[nodiscard]] bool try_grow_to(std::uint64_t bytes);
    // Gives back whatever the share holds beyond `bytes`.
    void shrink_to(std::uint64_t bytes);
    // Gives the promise back (what the share holds stays), so the answers
    // waiting their turn behind it may go.
    void give_promise_back();

private:
    friend class MemoryPool;
    friend class SharesHeldTogether;
    friend Result<MemoryShare> reserve_memory(std::uint64_t bytes, std::string_view what, std::stop_token stop,
                                              MemoryClock::time_point deadline, std::chrono::milliseconds stalled);
    friend std::optional<MemoryShare> try_reserve_memory(std::uint64_t bytes);
    friend MemoryShare count_kept_memory(std::uint64_t bytes);
    friend Result<MemoryShare> reserve_promised(MemoryPool* pool, std::uint64_t bytes, std::uint64_t promise,
                                                std::string_view what, std::stop_token stop,
                                                MemoryClock::time_point deadline, std::chrono::milliseconds stalled);
    MemoryShare(MemoryPool* pool, std::uint64_t bytes, std::uint64_t promised = 0)
        : pool_(pool), bytes_(bytes), promised_(promised) {}
    static void give_back(MemoryPool* pool, std::uint64_t bytes, std::uint64_t promised);
    MemoryPool* pool_ = nullptr;
    std::uint64_t bytes_ = 0;
    std::uint64_t promised_ = 0;
};

// 1 GiB, or a quarter of the machine's memory when that is less. The
// environment variable QUORVANE_MEMORY_BUDGET_BYTES, read once, sets another
// (tests run the core under a small one).
std::uint64_t memory_budget_bytes();

// Bytes every share holds now (for benchmarks and tests).
std::uint64_t memory_budget_held();

// The error of a share larger than the whole budget: "<what> needs N bytes,
// more than the memory budget of M bytes".
std::string memory_refusal(std::string_view what, std::uint64_t bytes);

// "<what> waited N s for N bytes of memory and found no room".
std::string memory_not_found(std::string_view what, std::uint64_t bytes, MemoryClock::duration waited);

// Waits until `bytes` fit beside what the others hold; refuses at once what
// is larger than the whole budget, naming `what`. A stop ends the wait with
// "<what> was stopped while it waited for memory"; the deadline, or `stalled`
// in which no memory came back, with "<what> waited N s for N bytes of
// memory and found no room".
[[nodiscard]] Result<MemoryShare> reserve_memory(std::uint64_t bytes, std::string_view what, std::stop_token stop,
                                                 MemoryClock::time_point deadline,
                                                 std::chrono::milliseconds stalled = kMemoryWaitLimit);

// A service's answer that declared its length: waits, holding nothing, until
// `promise` bytes fit beside what others hold and what other answers were
// promised, then takes `bytes` now and keeps the rest promised. The promise
// holds no memory: it only makes later answers wait their turn (answers side
// by side read one after the other instead of failing half way), while other
// shares (a decode) never wait for it; the share grows as the body comes and
// may still find no room. `pool` may be null (the whole budget). Refuses at
// once a promise larger than the budget or the pool.
[[nodiscard]] Result<MemoryShare> reserve_promised(MemoryPool* pool, std::uint64_t bytes, std::uint64_t promise,
                                                   std::string_view what, std::stop_token stop,
                                                   MemoryClock::time_point deadline,
                                                   std::chrono::milliseconds stalled = kMemoryWaitLimit);

// Takes `bytes` only when they fit now.
[[nodiscard]] std::optional<MemoryShare> try_reserve_memory(std::uint64_t bytes);

// Counts `bytes` that are made already and must be kept whatever the room
// (a call's answer waiting for a reader that is behind), past the budget if
// need be: until the share ends, other shares wait or are refused.
[[nodiscard]] MemoryShare count_kept_memory(std::uint64_t bytes);

// Shares one task (a fiber, or a thread off one) holds together, as a
// request's references: only the first may wait for room. From the first
// share taken while this lives (or from the start, when it begins with room
// waited for before), every share the task asks for takes only room there is
// now, or fails at once (with the budget's "found no room"), and what it
// lacked is noted: its owner gives back everything it holds, waits once for
// the whole it wanted (holding nothing), and starts again with that room,
// from which the shares it asks for next are taken. So two such tasks never
// each hold half and wait for the other.
class SharesHeldTogether {
public:
    // `holding`: the task holds shares from before (its waits end now too).
    explicit SharesHeldTogether(MemoryShare room = {}, bool holding = false);
    SharesHeldTogether(const SharesHeldTogether&) = delete;
    SharesHeldTogether& operator=(const SharesHeldTogether&) = delete;
    // Gives back what is left of the room.
    ~SharesHeldTogether();

    // Bytes asked for under this that found no room now.
    std::uint64_t lacked() const { return lacked_; }
    // Bytes taken under this and those lacked: the room to wait for before
    // starting again.
    std::uint64_t wanted() const { return taken_ + lacked_; }

private:
    friend class MemoryShare;
    friend class MemoryPool;
    friend Result<MemoryShare> reserve_memory(std::uint64_t bytes, std::string_view what, std::stop_token stop,
                                              MemoryClock::time_point deadline, std::chrono::milliseconds stalled);
    friend std::optional<MemoryShare> try_reserve_memory(std::uint64_t bytes);
    friend Result<MemoryShare> reserve_promised(MemoryPool* pool, std::uint64_t bytes, std::uint64_t promise,
                                                std::string_view what, std::stop_token stop,
                                                MemoryClock::time_point deadline, std::chrono::milliseconds stalled);
    // The innermost one of the running task, or null.
    static SharesHeldTogether* current();
    bool holding() const { return holding_ || room_.bytes() > 0; }
    // This one or the nearest outer one whose room has `bytes`, or null.
    SharesHeldTogether* with_room(std::uint64_t bytes);
    // Under the budget's lock: a share of `bytes` (and `promise` in all)
    // out of the room when it has them.
    std::optional<MemoryShare> draw(MemoryPool* pool, std::uint64_t bytes, std::uint64_t promise);
    void note_taken(std::uint64_t bytes);
    void note_lacked(std::uint64_t bytes, const std::stop_token& stop);

    SharesHeldTogether* outer_;
    MemoryShare room_;
    bool holding_ = false;
    std::uint64_t taken_ = 0;
    std::uint64_t lacked_ = 0;
};

// What `build` makes while its shares are held together (the references of
// one request): a build that lacked room now is dropped with everything it
// held; once the whole it wanted fits, waited for holding nothing (until
// `stop` or `deadline`, named `what`), it is built again with that room, from
// which its shares are taken. A wait that ends without room is the budget's
// error text, made into the build's error by `failed`.
template <typename Build, typename Failed>
auto build_holding_together(std::string_view what, std::stop_token stop, MemoryClock::time_point deadline, Build build,
                            Failed failed) -> decltype(build()) {
    const auto began = MemoryClock::now();
    MemoryShare room;
    for (;;) {
        std::uint64_t wanted = 0;
        {
            const std::uint64_t had = room.bytes();
            SharesHeldTogether together(std::move(room));
            auto built = build();
            // A round that wanted no more than it had would only fail again.
            if (built || together.lacked() == 0 || together.wanted() <= had) return built;
            wanted = together.wanted();
        }
        // Rounds that keep lacking room end with the deadline too.
        if (MemoryClock::now() >= deadline)
            return std::unexpected(failed(memory_not_found(what, wanted, MemoryClock::now() - began)));
        auto waited = reserve_memory(wanted, what, stop, deadline);
        if (!waited) return std::unexpected(failed(std::move(waited).error()));
        room = std::move(*waited);
    }
}

// A part of the budget: `quarters` quarters of it at most. Of static lifetime.
class MemoryPool {
public:
    constexpr MemoryPool(std::string_view name, unsigned quarters) : name_(name), quarters_(quarters) {}
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    std::string_view name() const { return name_; }
    std::uint64_t ceiling_bytes() const;
    std::uint64_t held() const;

    // As reserve_memory, within the pool's ceiling too; a share larger than
    // the ceiling is refused: "<what> needs N bytes, more than the M bytes the
    // memory budget leaves <name>".
    [[nodiscard]] Result<MemoryShare> reserve(std::uint64_t bytes, std::string_view what, std::stop_token stop,
                                              MemoryClock::time_point deadline,
                                              std::chrono::milliseconds stalled = kMemoryWaitLimit);
    // Whether a share of `bytes` could ever fit in the pool.
    bool could_fit(std::uint64_t bytes) const { return bytes <= ceiling_bytes(); }
    // The refusal of a share that never could.
    std::string refusal(std::string_view what, std::uint64_t bytes) const;
    // A share of nothing yet, which grows only within the pool.
    MemoryShare empty_share() { return MemoryShare(this, 0); }

private:
    friend class MemoryShare;
    friend class SharesHeldTogether;
    friend Result<MemoryShare> reserve_promised(MemoryPool* pool, std::uint64_t bytes, std::uint64_t promise,
                                                std::string_view what, std::stop_token stop,
                                                MemoryClock::time_point deadline, std::chrono::milliseconds stalled);
    std::string_view name_;
    unsigned quarters_;
    std::uint64_t held_ = 0;      // under the budget's lock
    std::uint64_t promised_ = 0;  // the same
};

}  // namespace quorvane::base
