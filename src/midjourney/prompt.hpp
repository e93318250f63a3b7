#pragma once
// The imagine prompt written Midjourney's way (image URLs, the user's words,
// then "--" option words), the check that free parameters do not set the
// options the form owns, and the data URL and media type helpers. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "midjourney/endpoints.hpp"

namespace quorvane::midjourney {

struct PromptParts {
    std::string prompt;
    std::vector<std::string> image_urls;
    std::optional<std::string> aspect_ratio;
    bool raw_mode = false;
    std::optional<std::string> version_preset;
    std::vector<std::string> style_reference_urls;
    std::vector<std::string> personalization_codes;
    std::optional<std::string> advanced_params;
};

std::string compose_midjourney_prompt(const PromptParts& parts);
[[nodiscard]] base::Status ensure_no_reserved_midjourney_options(std::string_view advanced_params);
std::string normalize_personalization_code(std::string_view entry);
std::string strip_personalization_flags(std::string_view text);

[[nodiscard]] base::Result<MidjourneyUploadFile> decode_image_data_url(std::string_view data_url);
// The uploads' own image tables: narrower than the image library's, which
// also names audio and video, and with TIFF, which Midjourney accepts.
std::string upload_extension_for_mime(std::string_view mime_type);
std::string upload_mime_for_extension(std::string_view extension);

// The "type/subtype" of a MIME type that may carry parameters
// ("image/jpeg; charset=binary"); an error naming the fault otherwise.
[[nodiscard]] base::Result<std::string> parse_mime_type(std::string_view mime_type);

// "data:{mime};base64,{standard Base64 of the bytes}".
std::string image_data_url(std::string_view mime_type, std::string_view bytes);
// Its length for `bytes` bytes.
std::uint64_t image_data_url_size(std::string_view mime_type, std::uint64_t bytes);

}  // namespace quorvane::midjourney
