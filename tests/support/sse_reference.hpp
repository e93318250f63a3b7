#pragma once
// The event-stream decoder's behaviour written the slow and obvious way, one
// byte at a time, for tests and fuzzing to hold the real decoder's fast paths
// to: the same events, and the same failure texts at the same feeds.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "codec/utf8.hpp"
#include "net/sse.hpp"

namespace quorvane::test_support {

class ReferenceSseDecoder {
public:
    std::expected<std::vector<net::SseEvent>, std::string> feed(std::string_view chunk) {
        std::vector<net::SseEvent> events;
        for (char c : chunk) {
            if (c != '\n') {
                line_ += c;
                continue;
            }
            if (!codec::is_valid_utf8(line_))
                return std::unexpected(std::string("Provider error: invalid UTF-8 in Copilot stream"));
            take(line_, events);
            line_.clear();
            if (size_ > net::kMaxSseEventBytes) return too_large();
        }
        // The unfinished line counts towards the event too.
        if (line_.size() + size_ > net::kMaxSseEventBytes) return too_large();
        return events;
    }

private:
    static std::unexpected<std::string> too_large() {
        return std::unexpected(std::string("Provider error: Copilot event exceeds size limit"));
    }

    void take(std::string_view line, std::vector<net::SseEvent>& events) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_ += line.size();
        if (line.empty()) {
            if (has_data_) events.emplace_back(name_, data_);
            data_.clear();
            name_.clear();
            has_data_ = false;
            size_ = 0;
            return;
        }
        if (line.front() == ':') return;
        const std::size_t colon = line.find(':');
        const std::string_view field = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (field == "data") {
            if (has_data_) data_ += '\n';
            data_ += value;
            has_data_ = true;
        } else if (field == "event") {
            name_ = value;
        }
    }

    std::string line_;
    std::string data_;
    std::string name_;
    bool has_data_ = false;
    std::uint64_t size_ = 0;
};

}  // namespace quorvane::test_support
