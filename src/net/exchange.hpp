#pragma once
// One request and its whole answer, read into memory under a cap.
#include <cstdint>
#include <expected>
#include <string>

#include "net/cancel_token.hpp"
#include "net/http_client.hpp"

namespace quorvane::net {

struct ExchangeAnswer {
    HttpResponseHead head;
    // The body bytes, or why they could not be read (a broken connection or
    // a body over the cap); callers decide whether that matters.
    HttpResult<std::string> body;
};

// Sends the request and reads its answer, at most `max_body` bytes of body.
// The caller's cancel and the process shutdown both end it. Fails only when
// no answer head arrived (connection, TLS, proxy, an invalid header value,
// a cancel).
HttpResult<ExchangeAnswer> exchange(const HttpClient& client, const HttpRequest& request, const CancelToken& cancel,
                                    std::uint64_t max_body);

// The answer's body as text by its charset; an unreadable body is the empty text.
std::string answer_text(const ExchangeAnswer& answer);

}  // namespace quorvane::net
