#pragma once
// The walk over a generic JSON value that rewrites media path fields.
#include <functional>
#include <string>
#include <string_view>

#include "codec/json.hpp"

namespace quorvane::storage {

using MediaPathConversion = std::function<std::string(std::string_view)>;

// Depth first, members in key order: a media path field holding a string is
// converted; every member's value is searched further. True when anything
// was replaced. Strings are never parsed as JSON.
bool rewrite_media_fields_in_json_value(codec::Json& value, const MediaPathConversion& convert);

}  // namespace quorvane::storage
