#include "ai/text_stream/http_error.hpp"

#include <array>

#include "ai/http_error_message.hpp"
#include "ai/text_stream/events.hpp"
#include "codec/value.hpp"

namespace quorvane::ai {

namespace {
constexpr std::array<std::string_view, 3> kRequestIdHeaders{"x-request-id", "x-oneapi-request-id", "request-id"};

std::optional<codec::Json> read_error_body(net::HttpStream& response, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::string body;
    for (;;) {
        auto chunk = response.next_chunk(deadline);
        if (!chunk) return std::nullopt;  // read error, deadline or cancel
        if (!*chunk) break;
        if (body.size() + (*chunk)->size() > kMaxErrorBodyBytes) return std::nullopt;
        body += **chunk;
    }
    auto parsed = codec::parse_json(body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}
}  // namespace

std::string map_text_stream_http_error(net::HttpStream response, std::string_view api_key,
                                       std::chrono::milliseconds body_wait) {
    std::optional<std::string> request_id;
    for (std::string_view name : kRequestIdHeaders) {
        if (const std::string* value = visible_header_value(response.head(), name)) {
            request_id = *value;
            break;
        }
    }
    std::optional<codec::Json> body = read_error_body(response, body_wait);
    return format_http_error_message(response.status(), body ? &*body : nullptr, request_id, api_key);
}

}  // namespace quorvane::ai
