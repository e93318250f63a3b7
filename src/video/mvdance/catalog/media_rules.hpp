#pragma once
// The media rules one request is held to, from whichever source it names:
// the capability the model list reported for the user's connection, or the
// catalog carried in the program.
#include <optional>
#include <string_view>

#include "video/mvdance/catalog/model_capabilities.hpp"
#include "video/mvdance/mvdance_error.hpp"

namespace quorvane::video::mvdance {

// The rules a request is held to: the discovered capability when the
// request names a discovery, else the catalog's.
MvdanceResult<MvdanceMediaRules> resolve_mvdance_media_rules(std::optional<std::string_view> model_id,
                                                             std::optional<std::string_view> discovery_id,
                                                             std::optional<std::string_view> capability_version);

}  // namespace quorvane::video::mvdance
