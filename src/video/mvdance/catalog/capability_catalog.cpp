/*
 * Turns the embedded JSON catalog into one checked, shared Catalog. The loader reads the document
 * through the codec, then runs the catalog-wide rules, which in turn check the active models one
 * by one against fixed tables and the global media count. A document that breaks one rule is
 * refused whole, so code holding a Catalog from the parser can rely on these rules without testing
 * them again. The lookups work on such a catalog and change nothing.
 */
#include "video/mvdance/catalog/capability_catalog.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/lazy.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"

namespace quorvane::resources {
// A const at namespace scope has internal linkage by default; extern makes this name the
// definition in another translation unit.
extern const std::string_view mvdance_capability_catalog_document;
}

namespace quorvane::video::mvdance {
namespace {

using catalog::Catalog;
using catalog::Model;

// 9007199254740991, the top of the range in which a double holds each integer exactly. Seconds and
// media counts above it are refused.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;
// 50 * 1024 * 1024 bytes. The catalog must state exactly this figure, so a new limit has to change
// here and in the document together.
constexpr std::uint64_t kMaxFileBytes = 52'428'800;
constexpr std::array<std::string_view, 6> kAspectRatios{"1:1", "3:4", "4:3", "9:16", "16:9", "21:9"};
constexpr std::array<std::string_view, 3> kResolutions{"720p", "1080p", "2k"};
constexpr std::array<std::string_view, 6> kAudioFormats{"mp3", "wav", "m4a", "aac", "ogg", "flac"};
// Reserved beside the legacy ids: no active model may take it.
constexpr std::string_view kReservedActiveId = "mvdance-sd25-全参-720p(按次)";

// Compares exactly, case included: "2k" is found in kResolutions, "2K" is not.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& table, std::string_view value) {
    return std::find(table.begin(), table.end(), value) != table.end();
}

template <class T>
bool has_duplicates(const std::vector<T>& values) {
    std::set<T> seen;
    for (const auto& v : values) {
        if (!seen.insert(v).second) return true;
    }
    return false;
}

// Not empty, not padded with white space, no control character.
bool is_clean_text(std::string_view text) {
    // Trimming is used only as a test: a shorter result means there was white space at an end.
    if (text.empty() || base::trim_unicode_white_space(text).size() != text.size()) return false;
    // The cast matters where char is signed: bytes of multi-byte UTF-8 would be negative there and
    // count as below 0x20, refusing names in Chinese, for example.
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

// An empty list fails too, so callers get non-empty, free of duplicates and known values from one
// call.
template <std::size_t N>
bool all_within(const std::vector<std::string>& values, const std::array<std::string_view, N>& table) {
    return !values.empty() && !has_duplicates(values) &&
           std::all_of(values.begin(), values.end(), [&](const std::string& v) { return one_of(table, v); });
}

bool contains(const std::vector<std::string>& values, std::string_view v) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

// Checks the shape only, four digits, two and two with dashes at indexes 4 and 7. Month and day
// ranges are not looked at.
bool is_price_date(std::string_view text) {
    if (text.size() != 10) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

// The global count must already be checked by the caller, because it stands in for a model that
// names no count of its own.
bool is_valid_model(const Model& m, std::uint64_t global_media_count) {
    if (!is_clean_text(m.id) || m.id.size() < 8 || !m.id.starts_with("mvdance-")) return false;
    if (is_legacy_builtin_model_id(m.id) || m.id == kReservedActiveId) return false;
    if (!is_clean_text(m.display_name)) return false;
    if (m.seconds.empty()) return false;
    // With seconds 5, 10, 10 the third entry fails, as 10 is not above the 10 before it.
    for (std::size_t i = 0; i < m.seconds.size(); ++i) {
        if (m.seconds[i] < 1 || m.seconds[i] > kMaxSafeInteger) return false;
        // Strictly ascending also rules out duplicates.
        if (i > 0 && m.seconds[i] <= m.seconds[i - 1]) return false;
    }
    if (!all_within(m.aspect_ratios, kAspectRatios) || !all_within(m.resolutions, kResolutions)) return false;
    if (std::find(m.seconds.begin(), m.seconds.end(), m.defaults.seconds) == m.seconds.end()) return false;
    if (!contains(m.aspect_ratios, m.defaults.aspect_ratio) || !contains(m.resolutions, m.defaults.resolution))
        return false;
    if (m.defaults.face && !m.supports_face_true) return false;
    // Each kind is held against the total by itself, not the sum. With a total of 12, limits of 9
    // images and 9 videos pass, while 13 images fail.
    const std::uint64_t media_count = m.limits.max_media_count.value_or(global_media_count);
    if (media_count < 1 || media_count > kMaxSafeInteger) return false;
    for (std::uint64_t count : {m.limits.images, m.limits.audios, m.limits.videos}) {
        if (count > kMaxSafeInteger || count > media_count) return false;
    }
    // Audio alone is no valid input, in line with requires_image_or_video, so a model must accept
    // at least one image or video.
    if (m.limits.images == 0 && m.limits.videos == 0) return false;
    // Leaving the list out is allowed; a list that is present must not be empty.
    if (m.audio_formats && !all_within(*m.audio_formats, kAudioFormats)) return false;
    const auto& price = m.reference_price;
    if (price.billing_unit != "second" && price.billing_unit != "request") return false;
    if (!is_price_date(price.as_of)) return false;
    // The resolutions are already known to be unique, so equal sizes plus a hit for each one mean
    // the price keys are exactly the resolutions. Prices for 720p and 2k against resolutions 720p
    // and 1080p have equal sizes but fail at 1080p.
    if (price.by_resolution.size() != m.resolutions.size()) return false;
    for (const auto& resolution : m.resolutions) {
        auto it = price.by_resolution.find(resolution);
        if (it == price.by_resolution.end()) return false;
        // Zero (either sign) or a positive finite number.
        if (!std::isfinite(it->second) || it->second < 0) return false;
    }
    return true;
}

bool is_valid_catalog(const Catalog& c) {
    if (c.schema_version != 1) return false;
    // Both versions are pinned, so an updated document is refused until these strings are changed
    // with it.
    if (c.catalog_version != "2026-10-20.1" || c.config_version != "2026-10-20.canvas.1") return false;
    if (c.base_url != kMvdanceSiteRoot) return false;
    if (c.limits.max_file_bytes != kMaxFileBytes || !c.limits.requires_image_or_video) return false;
    if (c.limits.max_media_count < 1 || c.limits.max_media_count > kMaxSafeInteger) return false;
    std::vector<std::string> ids;
    for (const auto& m : c.models) ids.push_back(m.id);
    std::vector<std::string> retired_ids;
    for (const auto& r : c.retired_models) retired_ids.push_back(r.id);
    // Neither list may be empty, and ids must be unique within their own list; the overlap between
    // the two lists is tested last.
    if (ids.empty() || has_duplicates(ids) || retired_ids.empty() || has_duplicates(retired_ids)) return false;
    for (const auto& m : c.models) {
        if (!is_valid_model(m, c.limits.max_media_count)) return false;
    }
    return std::all_of(c.retired_models.begin(), c.retired_models.end(), [&](const catalog::Retired& r) {
        return is_clean_text(r.id) && r.status == "retired" && !contains(ids, r.id) &&
               !is_legacy_builtin_model_id(r.id);
    });
}

}  // namespace

bool is_legacy_builtin_model_id(std::string_view id) {
    return one_of(kLegacyBuiltinModelIds, id);
}

std::string_view embedded_mvdance_capability_catalog() {
    return resources::mvdance_capability_catalog_document;
}

base::Result<Catalog> parse_mvdance_capability_catalog(std::string_view document) {
    auto parsed = codec::from_text<Catalog>(document);
    // A reading failure and a broken rule end in the same error; the codec's own message is
    // dropped.
    if (!parsed || !is_valid_catalog(*parsed)) return base::fail(std::string(kCatalogInvalid));
    return std::move(*parsed);
}

// The reference points into a function-level static, so it stays usable after the call. Callers
// must test the result before using the pointer.
const base::Result<std::shared_ptr<const Catalog>>& load_mvdance_capability_catalog() {
    static base::Lazy<base::Result<std::shared_ptr<const Catalog>>> cell(
        []() -> base::Result<std::shared_ptr<const Catalog>> {
            auto parsed = parse_mvdance_capability_catalog(embedded_mvdance_capability_catalog());
            if (!parsed) return base::fail(parsed.error());
            return std::make_shared<const Catalog>(std::move(*parsed));
        });
    return cell.get();
}

// The pointer leads into catalog.models and is good only while that catalog lives and its vector
// is unchanged. An unknown id gives nullptr.
const Model* find_catalog_model(const Catalog& catalog, std::string_view id) {
    for (const auto& m : catalog.models) {
        if (m.id == id) return &m;
    }
    return nullptr;
}

}  // namespace quorvane::video::mvdance
