#pragma once
#include <string>
#include <string_view>

namespace quorvane::base {

// A random version-4 UUID from the system random source, lower-case and
// hyphenated (36 characters). Throws std::runtime_error only when the random
// source fails, which leaves nothing sensible to hand out.
std::string new_uuid_v4();

// Whether `text` is a UUID in one of its four usual forms: 32 hex digits,
// the hyphenated 36 characters, that in braces, or "urn:uuid:" and the
// hyphenated form. Either case of hex digit; nothing is trimmed.
bool is_uuid_text(std::string_view text);

}  // namespace quorvane::base
