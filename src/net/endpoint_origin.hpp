#pragma once
// How log lines show an endpoint: its origin only, so paths and query
// strings (which may carry keys) never reach a log.
#include <string>
#include <string_view>

namespace quorvane::net {

// "scheme://host" with ":port" only when the port is not the scheme's
// default; "[invalid endpoint]" for anything but an absolute http(s) URL.
std::string endpoint_origin_for_log(std::string_view url);

}  // namespace quorvane::net
