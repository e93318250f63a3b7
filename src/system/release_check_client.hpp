#pragma once
// The client of the release check: 8 s in all, redirects as the caller says.
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace quorvane::system {

[[nodiscard]] base::Result<net::HttpClient> build_release_check_http_client(net::RedirectRule redirect);

}  // namespace quorvane::system
