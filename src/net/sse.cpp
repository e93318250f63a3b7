#include "net/sse.hpp"

#include <cstring>

#include "base/result.hpp"
#include "codec/utf8.hpp"

namespace quorvane::net {

namespace {
constexpr std::string_view kInvalidUtf8 = "Provider error: invalid UTF-8 in Copilot stream";
constexpr std::string_view kTooLarge = "Provider error: Copilot event exceeds size limit";

// Storage kept for the next event beyond this is given back: one huge event
// should not pin its memory for the rest of the stream.
constexpr std::size_t kKeptEventCapacity = 64 * 1024;

std::unexpected<std::string> failure(std::string_view text) {
    return std::unexpected(std::string(text));
}
}  // namespace

void SseDecoder::take_line(std::string_view line, SseEventBatch& out) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    event_size_ += line.size();
    if (line.empty()) {
        // An "event" field without any "data" field is dropped.
        if (has_data_) {
            // The finished strings trade places with the slot's old ones,
            // whose storage then serves the next event.
            if (out.size_ == out.slots_.size()) out.slots_.emplace_back();
            SseEvent& slot = out.slots_[out.size_++];
            slot.event.swap(event_name_);
            slot.data.swap(data_);
            if (data_.capacity() > kKeptEventCapacity) data_ = std::string();
        }
        data_.clear();
        has_data_ = false;
        event_name_.clear();
        event_size_ = 0;
        return;
    }
    if (line.front() == ':') return;  // a comment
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
}

base::Status SseDecoder::take_checked(std::string_view line, bool utf8_checked, SseEventBatch& out) {
    if (!utf8_checked && !codec::is_valid_utf8(line)) return failure(kInvalidUtf8);
    take_line(line, out);
    if (event_size_ > kMaxSseEventBytes) return failure(kTooLarge);
    return {};
}

base::Status SseDecoder::feed(std::string_view chunk, SseEventBatch& out) {
    out.size_ = 0;
    auto fail = [&](std::string_view text) {
        out.size_ = 0;
        return failure(text);
    };
    // Finish the buffered line with the head of the chunk; the rest of the
    // chunk is read in place and only its unfinished tail is kept.
    if (!buffer_.empty()) {
        const void* found = std::memchr(chunk.data(), '\n', chunk.size());
        if (found == nullptr) {
            buffer_.append(chunk);
            if (buffer_.size() + event_size_ > kMaxSseEventBytes) return fail(kTooLarge);
            return {};
        }
        auto head = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
        buffer_.append(chunk.substr(0, head));
        if (auto taken = take_checked(buffer_, false, out); !taken) return fail(taken.error());
        buffer_.clear();
        chunk.remove_prefix(head + 1);
    }
    if (const void* last = memrchr(chunk.data(), '\n', chunk.size())) {
        auto lines_end = static_cast<std::size_t>(static_cast<const char*>(last) - chunk.data());
        // No UTF-8 sequence holds a line feed, so all complete lines are valid
        // exactly when each one is; only a failure needs the line-by-line
        // check, to report the first failing line's reason.
        const bool all_valid = codec::is_valid_utf8(chunk.substr(0, lines_end));
        for (;;) {
            auto line_end = static_cast<std::size_t>(
                static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size())) - chunk.data());
            if (auto taken = take_checked(chunk.substr(0, line_end), all_valid, out); !taken)
                return fail(taken.error());
            chunk.remove_prefix(line_end + 1);
            if (line_end == lines_end) break;
            lines_end -= line_end + 1;
        }
    }
    if (chunk.size() + event_size_ > kMaxSseEventBytes) return fail(kTooLarge);
    buffer_.assign(chunk);
    return {};
}

base::Result<std::vector<SseEvent>> SseDecoder::feed(std::string_view chunk) {
    SseEventBatch batch;
    RETURN_IF_ERROR(feed(chunk, batch));
    batch.slots_.resize(batch.size_);
    return std::move(batch.slots_);
}

}  // namespace quorvane::net
