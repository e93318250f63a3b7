/*
 * Keeps count, in one memory pool, of the room that calls take up, and builds the JSON lines for
 * the page out of text that is already JSON. A call's share starts empty, joins the pool on its
 * first growth and then grows in steps; held_together ties it to the answer's share so that both
 * can be kept through one pointer.
 */
#include "app/transport_lines.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "codec/codec.hpp"

namespace quorvane::app {

namespace {

// The least a call's share grows by: a line of a few bytes asks once.
constexpr std::uint64_t kCallShareStep = 64 * 1024;

}  // namespace

base::MemoryPool& call_input_memory() {
    // Half: the work those calls wait for keeps the other half.
    static base::MemoryPool pool("the page's calls", 2);
    return pool;
}

base::Result<bool> grow_call_share(base::MemoryShare& share, std::uint64_t bytes) {
    if (bytes <= share.bytes()) return true;
    base::MemoryPool& pool = call_input_memory();
    if (!pool.could_fit(bytes)) return base::fail(pool.refusal(kCallInput, bytes));
    // A share of 65,536 bytes that needs 70,000 first tries for 98,304, half again what it holds.
    // If that finds no room, exactly 70,000 is tried before false comes back.
    const std::uint64_t step = std::max({bytes, share.bytes() + share.bytes() / 2, kCallShareStep});
    if (share.bytes() == 0) share = pool.empty_share();
    return share.try_grow_to(std::min(step, pool.ceiling_bytes())) || share.try_grow_to(bytes);
}

std::shared_ptr<void> held_together(std::shared_ptr<void> call, std::shared_ptr<const void> answer) {
    if (!answer) return call;
    return std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<const void>>>(std::move(call),
                                                                                           std::move(answer));
}

bool count_event_copy(const std::shared_ptr<base::MemoryShare>& share, std::uint64_t bytes) {
    // Adds to what is already counted: a share of 1,000 bytes grows to 2,000 for one more copy of
    // that size.
    return share == nullptr || share->try_grow_to(share->bytes() + bytes);
}

std::string event_line(std::string_view window, std::string_view event, std::string_view payload_json) {
    const std::string window_member = window.empty() ? "" : ",\"window\":" + codec::to_text(std::string(window));
    return base::concatenated(
        {"{\"event\":", codec::to_text(std::string(event)), ",\"payload\":", payload_json, window_member, "}"});
}

std::string channel_line(std::uint32_t channel, std::string_view message_json) {
    std::string line = "{\"channel\":" + std::to_string(channel) + ",\"message\":";
    line += message_json;
    return line + "}";
}

}  // namespace quorvane::app
