#pragma once
// Standard Base64 (RFC 4648 section 4). The decoder is strict on purpose:
// padding required and canonical, no white space, no stray trailing bits, so
// that one text has exactly one meaning.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvane::image {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// The same text appended to `out`, which grows once to hold it.
void base64_append(std::string& out, std::span<const std::uint8_t> bytes);
// The error describes the first fault: an invalid byte with its offset, a
// bad length, bad padding or non-zero trailing bits.
[[nodiscard]] base::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace quorvane::image
