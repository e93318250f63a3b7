#pragma once
// Small request operations that the OpenAI- and Gemini-style providers share:
// endpoint URLs, size hints, size tiers, image extensions and MIME types,
// JSON-decode failures and the message inside an error answer. All pure.
#include <optional>
#include <string>
#include <string_view>

#include "ai/compatible_config.hpp"
#include "ai/provider.hpp"
#include "codec/json.hpp"

namespace quorvane::ai::kit {

// The base (trimmed, trailing slashes removed) with the format's suffix,
// adding "/v1" in front of it unless the base already ends in "/v1".
std::string build_compatible_endpoint_url(std::string_view endpoint_url, CompatibleApiFormat format);

// The trimmed prompt, "Preferred size: {}." and "Preferred aspect ratio: {}.",
// the empty ones left out, joined by a blank line.
std::string append_preferred_size_hints(const GenerateRequestDto& request);

// "1K", "2K" or "4K" for a model that accepts a size tier and a size that is one.
std::optional<std::string> resolve_image_size_tier(std::string_view model, std::string_view size);
// The size trimmed and upper-cased when it is "1K", "2K" or "4K".
std::optional<std::string> size_tier_of(std::string_view size);

// The canonical extension of a data URL, path, file URL or remote URL; "png"
// when nothing better is known.
std::string image_extension_for_source(std::string_view source);

// The extension of the last path component ("/" or "\" separated): the
// text after its last dot; nothing without a dot or with a leading one only.
std::optional<std::string_view> path_extension(std::string_view path);

// Exact lookups: callers lower-case first and pass canonical extensions.
std::optional<std::string> canonical_image_extension(std::string extension);
std::string image_mime_type_for_extension(std::string_view extension);

bool is_json_decode_error_message(std::string_view text);

// The human-readable message of a JSON error answer (never the "/error"
// string itself: only its message or status members).
std::optional<std::string> extract_error_message_from_response(const codec::Json& value);

}  // namespace quorvane::ai::kit
