#pragma once
// Answer bodies as text, decoded by the charset their Content-Type names.
#include <string>
#include <string_view>

namespace quorvane::net {

// UTF-8 text of `bytes`; malformed sequences (and unknown charsets) give
// U+FFFD rather than a failure.
std::string decode_response_text(std::string_view bytes, std::string_view content_type);

}  // namespace quorvane::net
