/*
 * Cuts a byte stream that arrives in arbitrary chunks into lines, and the lines into server-sent
 * events. feed() finds each newline, checks the line as UTF-8 and passes it to take_line(), which
 * gathers fields until an empty line closes the event. The unfinished line and the fields of an
 * open event stay in the decoder between calls, so chunks must be fed in stream order.
 */
#include "ai/text_stream/sse.hpp"

#include <cstring>
#include <optional>

#include "ai/utf8.hpp"

namespace quorvane::ai {

namespace {
constexpr std::string_view kInvalidUtf8 = "Provider error: invalid UTF-8 in Copilot stream";
constexpr std::string_view kTooLarge = "Provider error: Copilot event exceeds size limit";
}  // namespace

bool SseDecoder::take_line(std::string_view line, std::vector<SseEvent>& out) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Comments and unknown fields count too, so an event that is never closed still reaches the
    // size limit.
    event_size_ += line.size();
    if (line.empty()) {
        // An "event" field without any "data" field is dropped.
        if (has_data_) out.push_back({std::move(event_name_), std::move(data_)});
        // The strings may just have been moved from, which leaves their content unspecified;
        // clearing makes them empty again.
        data_.clear();
        has_data_ = false;
        event_name_.clear();
        event_size_ = 0;
        return true;
    }
    if (line.front() == ':') return true;  // a comment
    std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    // Without a colon the whole line is the name; npos + 1 would wrap to 0 and make it the value
    // as well.
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "data") {
        if (has_data_) data_ += '\n';
        data_ += value;
        has_data_ = true;
    } else if (name == "event") {
        event_name_.assign(value);
    }
    return true;
}

std::expected<std::vector<SseEvent>, std::string> SseDecoder::feed(std::string_view chunk) {
    std::vector<SseEvent> events;
    events.reserve(chunk.size() / 64 + 1);  // a guess that spares most regrowth
    auto take = [&](std::string_view line) -> std::optional<std::string> {
        // Checked per line, not per chunk, because a chunk may end in the middle of a character.
        if (!is_valid_utf8(line)) return std::string(kInvalidUtf8);
        take_line(line, events);
        if (event_size_ > kMaxSseEventBytes) return std::string(kTooLarge);
        return std::nullopt;
    };
    // Finish the buffered line with the head of the chunk; the rest of the
    // chunk is read in place and only its unfinished tail is kept.
    if (!buffer_.empty()) {
        const void* found = std::memchr(chunk.data(), '\n', chunk.size());
        if (found == nullptr) {
            buffer_.append(chunk);
            // A line without its newline never reaches take(), so its size is checked here.
            if (buffer_.size() + event_size_ > kMaxSseEventBytes) return std::unexpected(std::string(kTooLarge));
            return events;
        }
        auto head = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
        buffer_.append(chunk.substr(0, head));
        if (auto failure = take(buffer_)) return std::unexpected(std::move(*failure));
        buffer_.clear();
        chunk.remove_prefix(head + 1);
    }
    for (;;) {
        const void* found = std::memchr(chunk.data(), '\n', chunk.size());
        if (found == nullptr) break;
        auto line_end = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
        if (auto failure = take(chunk.substr(0, line_end))) return std::unexpected(std::move(*failure));
        chunk.remove_prefix(line_end + 1);
    }
    if (chunk.size() + event_size_ > kMaxSseEventBytes) return std::unexpected(std::string(kTooLarge));
    buffer_.assign(chunk);
    return events;
}

}  // namespace quorvane::ai
