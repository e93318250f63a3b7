#pragma once
// A buffer whose size outside input decides (a service's answer, a child's
// output, a reference's bytes), counted in the memory budget as it grows.
//
// It holds nothing until it takes room for its first bytes, the one time it
// may wait for others (until its caller's stop or deadline); from then on it
// grows only into room the budget has now, so a buffer that holds memory
// never waits. A buffer that finds no room fails, and its owner says so.
// A declared length is a promise, not a share: it refuses at once what could
// never fit and makes other answers wait their turn, but the share follows
// the bytes that arrived, so a slow body holds only what came and a decode
// beside it never waits for what it only declared.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/memory_budget.hpp"
#include "base/result.hpp"

namespace quorvane::base {

class CountedBytes {
public:
    // Counted against `pool`, or the whole budget when that is null, at
    // `per_byte` times the size (the bytes and what their reader makes of
    // them beside); `what` names it in a refusal.
    CountedBytes(MemoryPool* pool, std::uint64_t per_byte, std::string_view what);
    CountedBytes(CountedBytes&&) = default;
    CountedBytes& operator=(CountedBytes&&) = default;

    // Whether `bytes` could ever fit, and the refusal of a size that could not.
    bool could_fit(std::uint64_t bytes) const;
    std::string refusal(std::uint64_t bytes) const;

    // Room for the first `bytes` (the buffer still holds nothing), with
    // `promise` bytes in all promised (a declared length; 0 when unknown):
    // waits while others hold the budget or were promised it, refuses at
    // once what could never fit (see base::reserve_promised). A buffer that
    // already holds room only grows into room there now.
    Status wait_for_room(std::uint64_t bytes, std::uint64_t promise, std::stop_token stop,
                         MemoryClock::time_point deadline);

    // Room for `size` bytes in all, grown by half again at least so a long
    // body asks seldom; false (nothing changed) when the budget has no room now.
    [[nodiscard]] bool make_room(std::uint64_t size);
    // The bytes appended after make_room; false when there is no room for them.
    [[nodiscard]] bool append(std::string_view piece);

    // Room in the buffer for a declared length, so the body is never copied
    // as it grows; pages not yet written cost no memory, and the share still
    // follows the bytes.
    void expect(std::uint64_t size) { bytes_.reserve(size); }

    std::uint64_t size() const { return bytes_.size(); }
    const std::string& bytes() const { return bytes_; }
    std::uint64_t share_bytes() const { return share_.bytes(); }
    // Whether room beyond what came is still promised to it, and its end
    // (a body that fell behind the rate its promise asks).
    bool holds_promise() const { return share_.promised() > 0; }
    void give_promise_back() { share_.give_promise_back(); }

    // The bytes and their share, for a holder that keeps them counted.
    std::string take_bytes() { return std::move(bytes_); }
    MemoryShare take_share() { return std::move(share_); }
    // Gives the bytes and their share back.
    void clear();

private:
    MemoryShare empty() const;

    MemoryPool* pool_;
    std::uint64_t per_byte_;
    std::string what_;
    MemoryShare share_;
    std::string bytes_;
};

}  // namespace quorvane::base
