/*
 * Parses a response body as JSON whatever the response's status, and turns a parser failure into a
 * Decode error carrying the parser's text.
 */
#include "net/json_body.hpp"

#include "codec/counted_tree.hpp"
#include "codec/value.hpp"

namespace quorvane::net {

HttpResult<codec::Json> json_body(const HttpResponse& response) {
    auto parsed = codec::parse_json_counted(response.body);
    if (!parsed)
        return std::unexpected(
            HttpError{HttpErrorKind::Decode, "error decoding response body: " + parsed.error().text()});
    return std::move(*parsed);
}

}  // namespace quorvane::net
