#pragma once
// Decoding a response body as JSON on behalf of the caller; a body that is
// not JSON is the client's decode error.
#include <expected>

#include "codec/json.hpp"
#include "net/http_client.hpp"

namespace quorvane::net {

HttpResult<codec::Json> json_body(const HttpResponse& response);

}  // namespace quorvane::net
