/*
 * Reads a body chunk by chunk while keeping the memory it takes within a limit. read_capped first
 * refuses on the declared length, then leaves the counting of real bytes to read_capped_into, so a
 * missing or understated header cannot get past the limit. read_prefix treats the limit as a place
 * to stop instead of an error.
 */
#include "net/body_limit.hpp"

#include <charconv>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace quorvane::net {

std::optional<std::uint64_t> declared_content_length(const HttpResponseHead& head) {
    const std::string* value = head.header("content-length");
    if (value == nullptr || value->empty()) return std::nullopt;
    std::uint64_t length = 0;
    const char* end = value->data() + value->size();
    // from_chars takes no sign or leading space for an unsigned value, so "+5" and "12, 12" both
    // fail the end check below. With twenty nines it still consumes every digit and reports out of
    // range, which becomes the largest length.
    const auto [stop, error] = std::from_chars(value->data(), end, length);
    if (stop != end) return std::nullopt;
    if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    if (error != std::errc{}) return std::nullopt;
    return length;
}

HttpError body_over_limit(std::uint64_t limit) {
    return {HttpErrorKind::TooLarge, fmt::format("response body exceeds the limit of {} bytes", limit)};
}

HttpResult<std::string> HttpStream::read_capped(std::uint64_t limit, Deadline deadline) {
    // Refuses before any chunk is read; a length equal to the limit passes.
    if (auto declared = declared_content_length(head()); declared && *declared > limit)
        return std::unexpected(body_over_limit(limit));
    std::string body;
    RETURN_IF_ERROR(read_capped_into(body, limit, deadline));
    return body;
}

// Appends to `body`, and bytes already in it count towards the limit. After a failure `body` keeps
// what had arrived until then.
HttpResult<void> HttpStream::read_capped_into(std::string& body, std::uint64_t limit, Deadline deadline) {
    for (;;) {
        auto chunk = next_chunk(deadline);
        RETURN_IF_ERROR(chunk);
        if (!*chunk) return {};
        // The first test keeps the subtraction from wrapping around. With limit 10, 8 bytes held
        // and a chunk of 5, 5 > 2 holds: 2 bytes are added to fill the limit, then the read fails.
        if (body.size() > limit || (*chunk)->size() > limit - body.size()) {
            if (body.size() < limit) body.append(**chunk, 0, limit - body.size());
            return std::unexpected(body_over_limit(limit));
        }
        body += **chunk;
    }
}

HttpResult<std::string> HttpStream::read_prefix(std::size_t limit, Deadline deadline) {
    std::string body;
    while (body.size() < limit) {
        auto chunk = next_chunk(deadline);
        RETURN_IF_ERROR(chunk);
        if (!*chunk) break;
        // Only the part that fits is kept: with limit 10, chunks of 6 and 7 bytes give 6 + 4. A
        // limit of 0 reads nothing.
        body.append(**chunk, 0, limit - body.size());
    }
    return body;
}

}  // namespace quorvane::net
