/*
 * Turns a failed stream response into one message. The request id comes from the headers and the
 * reason from a bounded read of the body, and format_http_error_message joins them with the
 * status; a body that cannot be used leaves the message without its lines but does not stop it.
 */
#include "ai/text_stream/http_error.hpp"

#include <array>

#include "ai/http_error_message.hpp"
#include "ai/text_stream/events.hpp"
#include "codec/counted_tree.hpp"
#include "codec/value.hpp"
#include "net/request_id_headers.hpp"

namespace quorvane::ai {

namespace {

std::optional<codec::Json> read_error_body(net::HttpStream& response, std::chrono::milliseconds wait) {
    // A read error, the deadline, a cancel or a body over the limit: no body.
    auto body = response.read_capped(kMaxErrorBodyBytes, std::chrono::steady_clock::now() + wait);
    if (!body) return std::nullopt;
    auto parsed = codec::parse_json_counted(*body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}
}  // namespace

std::string map_text_stream_http_error(net::HttpStream response, std::string_view api_key,
                                       std::chrono::milliseconds body_wait) {
    std::optional<std::string> request_id;
    // The first visible header in list order wins and is copied into a string of its own, separate
    // from the response head.
    for (std::string_view name : net::kStreamRequestIdHeaders) {
        if (const std::string* value = visible_header_value(response.head(), name)) {
            request_id = *value;
            break;
        }
    }
    std::optional<codec::Json> body = read_error_body(response, body_wait);
    return format_http_error_message(response.status(), body ? &*body : nullptr, request_id, api_key);
}

}  // namespace quorvane::ai
