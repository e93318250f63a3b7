#pragma once
// The decoded bytes of every image operation, one user of the core's memory
// budget (base/memory_budget.hpp): an operation asks, from the file's header,
// for what it will hold before it decodes; beyond the budget it waits until
// others are done (never for ever), and one that could never fit is refused with the size and
// the budget named.
#include <cstdint>
#include <utility>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "image/image.hpp"

namespace quorvane::image {

// What an operation holds until it ends; giving it back wakes the waiting.
class DecodeTicket {
public:
    DecodeTicket() = default;
    std::uint64_t bytes() const { return share_.bytes(); }
    // What stays counted once the decode is done: `bytes` of the ticket, for
    // pixels kept after it. Taken out of what was held, so it never waits.
    base::MemoryShare keep(std::uint64_t bytes) && {
        share_.shrink_to(bytes);
        return std::move(share_);
    }

private:
    friend base::Result<DecodeTicket> reserve_decode(std::uint64_t bytes);
    explicit DecodeTicket(base::MemoryShare share) : share_(std::move(share)) {}
    base::MemoryShare share_;
};

// What an operation holds for an image of w × h decoded with `pixel_bytes`
// bytes a pixel: the decoded pixels and an 8-bit RGBA copy beside them.
constexpr std::uint64_t held_for(std::uint32_t width, std::uint32_t height, std::uint64_t pixel_bytes) {
    return saturating_product(std::uint64_t{width} * height, pixel_bytes + 4);
}

// The whole memory budget: a decode may take all of it.
std::uint64_t decode_budget_bytes();

// Waits until `bytes` fit beside what the others hold, until the core's stop
// or the memory wait's deadline; refuses at once what is larger than the
// whole budget.
[[nodiscard]] base::Result<DecodeTicket> reserve_decode(std::uint64_t bytes);

}  // namespace quorvane::image
