#pragma once
// The one image of a gateway answer, whatever shape the upstream used; the
// answer's text when there is no image; and the rewrite of an image URL that
// points into the gateway's private network onto its public endpoint.
// None of these fails: a missing or mistyped place sends the search on.
// The reading of a whole answer into the one output text builds on them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_error.hpp"
#include "ai/providers/newapi/config.hpp"
#include "codec/json.hpp"

namespace quorvane::ai::newapi {

std::optional<std::string> extract_newapi_image_result(const codec::Json& answer);
// None when blank; web and data URLs trimmed; anything else as PNG Base64.
std::optional<std::string> normalize_image_result_value(std::string_view value);
std::optional<std::string> extract_image_reference_from_text(std::string_view text);
// The first Markdown image (or link) target that is a web or data URL.
std::optional<std::string> extract_markdown_link_target(std::string_view text, bool images_only);
std::optional<std::string> extract_newapi_response_text(const codec::Json& answer);
std::string rewrite_internal_image_host(std::string image, std::string_view endpoint_url);

// An answer read into the one output text: its error reason first (even
// beside an image), then the image (internal host rewritten against the
// endpoint), then the text. Texts taken from the answer have the key redacted.
// The answer is taken apart: a Base64 image becomes the data URL in its own buffer.
Result<std::string> read_newapi_generation_answer(codec::Json answer, const NewApiConfig& config,
                                                  std::string_view api_key);

}  // namespace quorvane::ai::newapi
