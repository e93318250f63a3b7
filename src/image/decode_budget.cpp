#include "image/decode_budget.hpp"

#include <string>
#include <utility>

#include "process/shutdown.hpp"

namespace quorvane::image {

std::uint64_t decode_budget_bytes() {
    return base::memory_budget_bytes();
}

base::Result<DecodeTicket> reserve_decode(std::uint64_t bytes) {
    const std::uint64_t limit = decode_budget_bytes();
    if (bytes > limit) {
        return base::fail("image needs " + std::to_string(bytes) + " bytes decoded, more than the decoding budget of " +
                          std::to_string(limit) + " bytes");
    }
    // An image operation has no cancel of its own: the core's stop ends its wait.
    base::Result<base::MemoryShare> share =
        base::reserve_memory(bytes, "image", process::stop_token(), base::memory_wait_deadline());
    if (!share) return std::unexpected(std::move(share).error());
    return DecodeTicket(std::move(*share));
}

}  // namespace quorvane::image
