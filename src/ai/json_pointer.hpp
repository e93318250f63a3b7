#pragma once
// JSON pointer lookups that never throw: a missing member, an index out of
// range or a value of the wrong type on the way gives nullptr.
#include <string>
#include <string_view>

#include "codec/json.hpp"

namespace quorvane::ai {

const codec::Json* json_at(const codec::Json& value, std::string_view pointer);
// The string at `pointer`, or nullptr when absent or not a string.
const std::string* json_string_at(const codec::Json& value, std::string_view pointer);
// The object member `key`, or nullptr.
const codec::Json* json_member(const codec::Json& value, std::string_view key);

}  // namespace quorvane::ai
