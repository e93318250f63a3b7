/*
 * Sorts model ids into image families and strips size and aspect endings from them. Two families
 * are fixed id lists, matched whole; the third is recognised by fragments of the id, after its
 * endings are removed. Model ids are compared trimmed and in ASCII lower case, so the tables must
 * be lower case, whereas a configured profile name must match exactly.
 */
#include "ai/providers/newapi/model_family.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"
#include "codec/json_pointer.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::newapi {

namespace {

// Profile name on the left, model id handed back on the right; they can differ, as "grok-image-2"
// gives "grok-imagine-image-2.0". An unlisted name counts as no profile.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kRequestProfiles{{
    {"gpt-image-2", "gpt-image-2"},
    {"grok-image-2", "grok-imagine-image-2.0"},
    {"gemini-image", "gemini-3.0-pro-image"},
}};

constexpr std::array<std::string_view, 7> kGptImage2Ids{
    "gpt-image-2",         "gpt-image-2-2k-high",   "gpt-image-2-2k-medium", "gpt-image-2-2k-low",
    "gpt-image-2-4k-high", "gpt-image-2-4k-medium", "gpt-image-2-4k-low"};

constexpr std::array<std::string_view, 3> kGrokImagineIds{"grok-imagine-image", "grok-imagine-image-2.0",
                                                          "grok-imagine-image-quality"};

constexpr std::array<std::string_view, 3> kTierSuffixes{"-1k", "-2k", "-4k"};
constexpr std::array<std::string_view, 5> kAspectSuffixes{"-landscape", "-portrait", "-square", "-four-three",
                                                          "-three-four"};

// On a lower-cased id.
bool is_image_model_id(std::string_view id) {
    // Fragments match anywhere, but the two short monkey ids must be the whole id.
    // "gemini-x-preview" passes without "image" in it; "gemini-x-pro" does not.
    return id.contains("imagen") || id.contains("monkey-image") || id == "monkey-2" || id == "monkey-pro" ||
           (id.contains("gemini") && (id.contains("image") || id.contains("preview")));
}

template <std::size_t N>
bool lower_is_one_of(std::string_view model, const std::array<std::string_view, N>& ids) {
    std::string lowered = base::ascii_lower(base::trim_unicode_white_space(model));
    for (std::string_view id : ids)
        if (lowered == id) return true;
    return false;
}

}  // namespace

std::optional<std::string> configured_request_profile(const GenerateRequestDto& request) {
    const codec::Json* config = request.extra_param("newapi_config");
    if (config == nullptr || !config->is_object()) return std::nullopt;
    const std::string* profile = codec::json_string_at(*config, "/request_profile");
    if (profile == nullptr) return std::nullopt;
    for (const auto& [name, model] : kRequestProfiles)
        if (*profile == name) return std::string(model);
    return std::nullopt;
}

bool is_gpt_image_2_model(std::string_view model) {
    return lower_is_one_of(model, kGptImage2Ids);
}

bool is_grok_imagine_model(std::string_view model) {
    return lower_is_one_of(model, kGrokImagineIds);
}

bool is_gemini_image_model(std::string_view model) {
    // Lowered again because normalizing leaves ids it does not recognise in their own case. Imagen
    // and monkey ids answer true here as well.
    return is_image_model_id(base::ascii_lower(normalize_image_model_id(model)));
}

std::string normalize_image_model_id(std::string_view model) {
    std::string_view trimmed = base::trim_unicode_white_space(model);
    if (trimmed.empty()) return {};
    std::string id = base::ascii_lower(trimmed);
    if (!is_image_model_id(id)) return std::string(trimmed);
    // At most one tier and then one aspect ending is removed: "Gemini-3.0-pro-image-landscape-2k"
    // loses "-2k", then "-landscape", and becomes "gemini-3.0-pro-image".
    for (std::string_view suffix : kTierSuffixes)
        if (id.ends_with(suffix)) {
            id.resize(id.size() - suffix.size());
            break;
        }
    for (std::string_view suffix : kAspectSuffixes)
        if (id.ends_with(suffix)) {
            id.resize(id.size() - suffix.size());
            break;
        }
    return id;
}

}  // namespace quorvane::ai::newapi
