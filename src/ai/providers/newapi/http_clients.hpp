#pragma once
// The New API clients: HTTP/1.1 with 10 s to connect; the text and Copilot
// requests also follow no redirect and never resend on a pooled connection,
// and Copilot stays at TLS 1.2.
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::newapi {

[[nodiscard]] base::Result<net::HttpClient> build_newapi_http_client();
[[nodiscard]] base::Result<net::HttpClient> build_newapi_text_http_client();
[[nodiscard]] base::Result<net::HttpClient> build_copilot_http_client();

}  // namespace quorvane::ai::newapi
