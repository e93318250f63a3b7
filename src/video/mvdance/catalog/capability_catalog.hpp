#pragma once
// The capability catalog of the video service that the program carries: read
// and checked once per process, then shared read-only.
#include <array>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "video/mvdance/catalog/catalog_records.hpp"

namespace quorvane::video::mvdance {

// The only failure of the catalog; each user reports it in its own words.
inline constexpr std::string_view kCatalogInvalid = "catalog_invalid";
// The service's site root as the catalog names it.
inline constexpr std::string_view kMvdanceSiteRoot = "https://mvdance.studio";

// The model ids of the legacy snapshot form, known without a catalog entry.
inline constexpr std::array<std::string_view, 8> kLegacyBuiltinModelIds{
    "mvdance-sd20-903",  "mvdance-sd25-ref",  "mvdance-sd25-30s",   "mvdance-sd25-all",
    "mvdance-sd20-fast", "mvdance-sd20-9i3a", "mvdance-sd25-audio", "mvdance-sd25-face2",
};
bool is_legacy_builtin_model_id(std::string_view id);

// The embedded document, byte for byte.
std::string_view embedded_mvdance_capability_catalog();

// Reads and checks a catalog document; any fault gives "catalog_invalid".
[[nodiscard]] base::Result<catalog::Catalog> parse_mvdance_capability_catalog(std::string_view document);

// The embedded catalog, parsed on first use (concurrent first callers wait);
// a failure is kept like a success and never retried.
const base::Result<std::shared_ptr<const catalog::Catalog>>& load_mvdance_capability_catalog();

// The first active model with exactly this id; retired models are never found.
const catalog::Model* find_catalog_model(const catalog::Catalog& catalog, std::string_view id);

}  // namespace quorvane::video::mvdance
