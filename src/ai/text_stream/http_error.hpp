#pragma once
// The error text of a stream response whose status is not a success.
#include <chrono>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace quorvane::ai {

inline constexpr std::size_t kMaxErrorBodyBytes = 65536;
inline constexpr std::chrono::milliseconds kErrorBodyWait{5000};

// Reads at most 65,536 bytes of the body within `body_wait` (a larger,
// slower, unreadable or non-JSON body counts as absent) and composes the
// message with the status, the body's message lines and the request id,
// cleaned of the API key.
std::string map_text_stream_http_error(net::HttpStream response, std::string_view api_key,
                                       std::chrono::milliseconds body_wait = kErrorBodyWait);

}  // namespace quorvane::ai
