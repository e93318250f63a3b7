#pragma once
// Lenient readers of the gateway services' answers: each value is looked up
// through an ordered list of JSON pointers, the first usable one wins, and
// whatever is missing or malformed counts as absent instead of failing.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.hpp"

namespace quorvane::midjourney {

using Pointers = std::initializer_list<std::string_view>;

// A boolean as "true"/"false", a number in the JSON writer's form, a string
// trimmed; nothing for an empty text, null, arrays and objects.
std::optional<std::string> json_scalar_text(const codec::Json& value);
std::optional<std::string> first_text_at_pointers(const codec::Json& value, Pointers pointers);
// A signed 64-bit integer given as an integer number or as a decimal text
// with an optional sign; fractions, exponents and overflow move on.
std::optional<std::int64_t> first_integer_at_pointers(const codec::Json& value, Pointers pointers);
// A copy of the first value present (a present null included).
std::optional<codec::Json> first_value_at_pointers(const codec::Json& value, Pointers pointers);
// The texts of the first non-empty array that yields any.
std::vector<std::string> collect_url_list_at_pointers(const codec::Json& value, Pointers pointers);
// The first URL-like member of an object, searching nested objects in key order.
std::optional<std::string> url_from_json_object(const codec::Json& object);

}  // namespace quorvane::midjourney
