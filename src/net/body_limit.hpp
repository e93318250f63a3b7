#pragma once
// The size limits of a body read into memory.
#include <cstdint>
#include <optional>

#include "net/http_client.hpp"

namespace quorvane::net {

// The Content-Length of `head` when it is all digits; one too large for 64
// bits counts as the largest length, above any limit.
std::optional<std::uint64_t> declared_content_length(const HttpResponseHead& head);

// The refusal of a capped read: kind TooLarge.
HttpError body_over_limit(std::uint64_t limit);

}  // namespace quorvane::net
