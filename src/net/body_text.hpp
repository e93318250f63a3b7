#pragma once
// An answer's body as text.
#include <string>
#include <string_view>

namespace quorvane::net {

// Bytes as text by the charset of `content_type` (UTF-8 when none is named
// or the name is unknown); undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view bytes, const std::string* content_type);

}  // namespace quorvane::net
