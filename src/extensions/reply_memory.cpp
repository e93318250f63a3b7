#include "extensions/reply_memory.hpp"

#include <algorithm>
#include <utility>

#include "codec/tree_bound.hpp"

namespace quorvane::extensions {

namespace {

// The runner's bytes and the text made of them for the parse.
constexpr std::uint64_t kOutputBytesPerByte = 2;

}  // namespace

ReplyMemory::ReplyMemory(std::stop_token stop)
    : output_(nullptr, kOutputBytesPerByte, std::string(kReplyMemoryName)), stop_(std::move(stop)) {}

std::function<bool(std::size_t bytes)> ReplyMemory::room() {
    return [this](std::size_t bytes) {
        // Only the first bytes wait for room; a share that holds some grows
        // only into room there is now.
        auto room = output_.wait_for_room(bytes, 0, stop_, base::memory_wait_deadline());
        if (room) return true;
        refusal_ = std::move(room).error();
        return false;
    };
}

base::Status ReplyMemory::count_tree(std::string_view reply, std::uint64_t text_bytes) {
    base::MemoryShare held = output_.take_share();
    const std::uint64_t total = std::max(held.bytes(), text_bytes) + codec::scan_text_shape(reply).tree_bytes();
    if (total > base::memory_budget_bytes()) return base::fail(base::memory_refusal(kReplyMemoryName, total));
    if (held.bytes() > 0 && held.try_grow_to(total)) {
        share_ = std::move(held);
        return {};
    }
    // A share that holds memory never waits to grow: all of it is waited for
    // holding nothing.
    held = {};
    auto taken = base::reserve_memory(total, kReplyMemoryName, stop_, base::memory_wait_deadline());
    if (!taken) return std::unexpected(std::move(taken).error());
    share_ = std::move(*taken);
    return {};
}

}  // namespace quorvane::extensions
