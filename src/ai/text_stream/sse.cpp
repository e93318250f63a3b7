#include "ai/text_stream/sse.hpp"

#include <cstring>

#include "ai/utf8.hpp"

namespace quorvane::ai {

namespace {
constexpr std::string_view kInvalidUtf8 = "Provider error: invalid UTF-8 in Copilot stream";
constexpr std::string_view kTooLarge = "Provider error: Copilot event exceeds size limit";
}  // namespace

bool SseDecoder::take_line(std::string_view line, std::vector<SseEvent>& out) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    event_size_ += line.size();
    if (line.empty()) {
        // An "event" field without any "data" field is dropped.
        if (has_data_) out.push_back({std::move(event_name_), std::move(data_)});
        data_.clear();
        has_data_ = false;
        event_name_.clear();
        event_size_ = 0;
        return true;
    }
    if (line.front() == ':') return true;  // a comment
    std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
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
    // The buffer never holds a line feed, so only the new bytes are searched.
    std::size_t scan_from = buffer_.size();
    std::string_view input = chunk;
    bool buffered = !buffer_.empty();
    if (buffered) {
        buffer_.append(chunk);
        input = buffer_;
    }
    std::size_t line_start = 0;
    for (;;) {
        const void* found = std::memchr(input.data() + scan_from, '\n', input.size() - scan_from);
        if (found == nullptr) break;
        auto line_end = static_cast<std::size_t>(static_cast<const char*>(found) - input.data());
        std::string_view line = input.substr(line_start, line_end - line_start);
        if (!is_valid_utf8(line)) return std::unexpected(std::string(kInvalidUtf8));
        take_line(line, events);
        if (event_size_ > kMaxSseEventBytes) return std::unexpected(std::string(kTooLarge));
        line_start = scan_from = line_end + 1;
    }
    std::string_view rest = input.substr(line_start);
    if (rest.size() + event_size_ > kMaxSseEventBytes) return std::unexpected(std::string(kTooLarge));
    if (buffered) {
        buffer_.erase(0, line_start);
    } else {
        buffer_.assign(rest);
    }
    return events;
}

}  // namespace quorvane::ai
