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
// the budget named; one that fits later waits until others give theirs back.
// A share that already holds memory never waits to grow (two holders each
// waiting for the other would wait for ever): it grows if the budget has room
// now, or its owner gives up.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::base {

// Bytes held against the budget until the share ends.
class MemoryShare {
public:
    MemoryShare() = default;
    MemoryShare(MemoryShare&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
    MemoryShare& operator=(MemoryShare&& other) noexcept;
    MemoryShare(const MemoryShare&) = delete;
    MemoryShare& operator=(const MemoryShare&) = delete;
    ~MemoryShare();

    std::uint64_t bytes() const { return bytes_; }
    // Grows the share to `bytes` when the budget has room now; false (the
    // share unchanged) when it has not.
    [[nodiscard]] bool try_grow_to(std::uint64_t bytes);
    // Gives back whatever the share holds beyond `bytes`.
    void shrink_to(std::uint64_t bytes);

private:
    friend Result<MemoryShare> reserve_memory(std::uint64_t bytes, std::string_view what);
    friend std::optional<MemoryShare> try_reserve_memory(std::uint64_t bytes);
    explicit MemoryShare(std::uint64_t bytes) : bytes_(bytes) {}
    std::uint64_t bytes_ = 0;
};

// 1 GiB, or a quarter of the machine's memory when that is less.
std::uint64_t memory_budget_bytes();

// Bytes every share holds now (for benchmarks and tests).
std::uint64_t memory_budget_held();

// The error of a share larger than the whole budget: "<what> needs N bytes,
// more than the memory budget of M bytes".
std::string memory_refusal(std::string_view what, std::uint64_t bytes);

// Waits until `bytes` fit beside what the others hold; refuses at once what
// is larger than the whole budget, naming `what`.
[[nodiscard]] Result<MemoryShare> reserve_memory(std::uint64_t bytes, std::string_view what);

// Takes `bytes` only when they fit now.
[[nodiscard]] std::optional<MemoryShare> try_reserve_memory(std::uint64_t bytes);

}  // namespace quorvane::base
