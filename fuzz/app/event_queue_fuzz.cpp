// The event queue's joining of a text stream's deltas. Input: operations,
// each a byte (and the text that follows it, up to a zero byte):
//   channel line, well-formed delta, raw channel message, event, write.
// Whatever was joined, each channel writes what was pushed to it, its
// consecutive deltas of one head taken as one; other lines keep their order;
// nothing is counted once all is written. A small bound with no stall time
// closes the queue at the first delta past it: the lines queued before still
// come out, nothing after.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_queue.hpp"
#include "app/transport_lines.hpp"
#include "codec/codec.hpp"

using namespace quorvane;
using namespace quorvane::app;

namespace {

struct Item {
    bool delta = false;
    std::string head;
    std::string body;
    std::string tail;
    bool operator==(const Item&) const = default;
};

// Per channel (none: lines of no channel), consecutive deltas with the same
// head and tail as one.
using Lines = std::map<std::optional<std::uint32_t>, std::vector<Item>>;

std::optional<std::uint32_t> channel_of(std::string_view head) {
    constexpr std::string_view kHead = "{\"channel\":";
    if (!head.starts_with(kHead)) return std::nullopt;
    std::uint32_t number = 0;
    for (std::size_t i = kHead.size(); i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i)
        number = number * 10 + static_cast<std::uint32_t>(head[i] - '0');
    return number;
}

void add(Lines& lines, Item item) {
    std::vector<Item>& list = lines[channel_of(item.head)];
    if (item.delta && !list.empty() && list.back().delta && list.back().head == item.head &&
        list.back().tail == item.tail) {
        list.back().body += item.body;
        return;
    }
    list.push_back(std::move(item));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool small = (data[0] & 1) != 0;
    EventQueue queue({.max_bytes = small ? 512 : std::size_t{1} << 30, .stall_limit = std::chrono::milliseconds(0)});
    Lines pushed;
    Lines written;
    const auto write = [&](std::size_t lines) {
        // Only a delta is queued split: every other line is its head alone.
        (void)queue.begin_write(lines, 4096, [&](const QueuedLine& line) {
            add(written, {!line.tail.empty(), line.head, line.body, line.tail});
        });
        (void)queue.end_write();
    };
    std::size_t at = 1;
    while (at < size) {
        const std::uint8_t op = data[at++];
        std::size_t end = at;
        while (end < size && data[end] != 0) ++end;
        const std::string text(reinterpret_cast<const char*>(data + at), end - at);
        at = end + 1;
        const std::uint32_t channel = op % 3;
        std::optional<QueuedLine> line;
        switch ((op >> 2) % 5) {
            case 0:  // a well-formed delta of one of two requests
                line = split_delta_line(channel_line(
                    channel, "{\"type\":\"delta\",\"requestId\":\"r" + std::to_string((op >> 5) & 1) +
                                 "\",\"delta\":" + codec::to_text(text) + ",\"outputIndex\":0,\"replace\":false}"));
                if (!line) std::abort();
                break;
            case 1:  // raw bytes as the message
                line = split_delta_line(channel_line(channel, text));
                if (!line) line = QueuedLine{.head = channel_line(channel, text)};
                break;
            case 2:  // the stream's final event
                line = QueuedLine{.head = channel_line(channel, "{\"type\":\"done\"}")};
                break;
            case 3: line = QueuedLine{.head = event_line("main", "progress", "{}")}; break;
            default: write(1 + op % 4); continue;
        }
        const std::string whole = line->head + line->body + line->tail;
        if (auto split = split_delta_line(whole); split && split->head + split->body + split->tail != whole)
            std::abort();
        const bool is_delta = !line->tail.empty();
        Item item{is_delta, line->head, line->body, line->tail};
        if (is_delta) {
            queue.push_delta(channel, std::move(*line));
            if (queue.closed()) break;
        } else if (!queue.push(std::move(*line))) {
            std::abort();
        }
        add(pushed, std::move(item));
    }
    write(static_cast<std::size_t>(-1));
    while (queue.bytes() > 0) {
        const std::size_t before = queue.bytes();
        write(static_cast<std::size_t>(-1));
        if (queue.bytes() == before) std::abort();
    }
    if (pushed != written) std::abort();
    return 0;
}
