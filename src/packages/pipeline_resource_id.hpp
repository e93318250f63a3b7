#pragma once
// Resource ids of the embedded pipeline archive: strict relative paths inside
// a profile folder, so no id can name something outside it.
#include <string_view>

#include "base/result.hpp"

namespace quorvane::packages {

// Checks, in this order: not empty, no leading "/" or "\", no "\" anywhere;
// then segment by segment, the first bad one deciding: no empty, "." or ".."
// segment, no ":" in a segment.
[[nodiscard]] base::Status validate_pipeline_resource_id(std::string_view id);

}  // namespace quorvane::packages
