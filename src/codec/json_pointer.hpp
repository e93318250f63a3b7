#pragma once
// JSON pointer lookups that never throw: a missing member, an index out of
// range or a value of the wrong type on the way gives nullptr.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/json.hpp"

namespace quorvane::codec {

const Json* json_at(const Json& value, std::string_view pointer);
// The string at `pointer`, or nullptr when absent or not a string.
const std::string* json_string_at(const Json& value, std::string_view pointer);
// The object member `key`, or nullptr.
const Json* json_member(const Json& value, std::string_view key);

// Which strings `first_string_at` takes, and how it hands them back.
enum class StringPick {
    Any,              // the first string, even an empty one, as it stands
    NonBlank,         // the first with more than White_Space, as it stands
    NonBlankTrimmed,  // the first with more than White_Space, trimmed
};

// The first string found at one of `pointers`, in order; values of other
// types are passed over.
std::optional<std::string> first_string_at(const Json& value, std::span<const std::string_view> pointers,
                                           StringPick pick = StringPick::NonBlankTrimmed);
inline std::optional<std::string> first_string_at(const Json& value, std::initializer_list<std::string_view> pointers,
                                                  StringPick pick = StringPick::NonBlankTrimmed) {
    return first_string_at(value, std::span(pointers.begin(), pointers.size()), pick);
}

}  // namespace quorvane::codec
