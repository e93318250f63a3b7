#pragma once
// The one image of a gateway answer, whatever shape the upstream used; the
// answer's text when there is no image; and the rewrite of an image URL that
// points into the gateway's private network onto its public endpoint.
// None of these fails: a missing or mistyped place sends the search on.
#include <optional>
#include <string>
#include <string_view>

#include "codec/json.hpp"

namespace quorvane::ai::newapi {

std::optional<std::string> extract_newapi_image_result(const codec::Json& answer);
// None when blank; web and data URLs trimmed; anything else as PNG Base64.
std::optional<std::string> normalize_image_result_value(std::string_view value);
std::optional<std::string> extract_image_reference_from_text(std::string_view text);
// The first Markdown image (or link) target that is a web or data URL.
std::optional<std::string> extract_markdown_link_target(std::string_view text, bool images_only);
std::optional<std::string> extract_newapi_response_text(const codec::Json& answer);
std::string rewrite_internal_image_host(std::string_view image, std::string_view endpoint_url);

}  // namespace quorvane::ai::newapi
