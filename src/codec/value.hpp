#pragma once
// The generic JSON value alone: parse and write it. Files that declare or read
// records include codec/codec.hpp; this header keeps the record templates out
// of the many files that only pass values around.
#include <string>
#include <string_view>

#include "codec/error.hpp"
#include "codec/json.hpp"

namespace quorvane::codec {

// Any JSON value. Non-negative integers are u64, negative ones i64, and every
// number with a fraction or exponent, or beyond both ranges, f64. A repeated
// key keeps its last value. Nesting is limited to 127 levels.
Result<Json> parse_json(std::string_view text);
// Compact; floats as "1920.0", "1e16", "1.5e-7"; NaN and infinities as null.
std::string write_json(const Json& v);
// Two blanks per level, no line feed at the end.
std::string write_json_indented(const Json& v);

}  // namespace quorvane::codec
