/*
 * Picks the media rules for a request from a named discovery or from the built-in catalog, and
 * passes a failed discovery lookup on as an error instead of falling back.
 */
#include "video/mvdance/catalog/media_rules.hpp"

#include "base/result.hpp"
#include "video/mvdance/catalog/discovery_cache.hpp"

namespace quorvane::video::mvdance {

MvdanceResult<MvdanceMediaRules> resolve_mvdance_media_rules(std::optional<std::string_view> model_id,
                                                             std::optional<std::string_view> discovery_id,
                                                             std::optional<std::string_view> capability_version) {
    if (!discovery_id) {
        // A version is matched against a discovery, so one that comes alone is refused, not
        // ignored.
        if (capability_version) return std::unexpected(capabilities_unavailable_error());
        return mvdance_model_capability(model_id);
    }
    // The catalog path answers a missing model with the legacy rules; a discovery lookup has no
    // such default.
    if (!model_id) return std::unexpected(capabilities_unavailable_error());
    ASSIGN_OR_RETURN(auto discovered, find_discovered_mvdance_capability(*discovery_id, *model_id, capability_version));
    if (discovered) return summarize_mvdance_request_media(*discovered);
    // Listed without a capability: the catalog's facts for the model apply.
    return mvdance_model_capability(model_id);
}

}  // namespace quorvane::video::mvdance
