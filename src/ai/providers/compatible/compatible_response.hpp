#pragma once
// Reading a compatible endpoint's 2xx answer into the one text generate
// returns: an image reference wherever the supported interfaces put one, else
// the answer's text, and only an answer with neither fails, as a refusal when
// it carries an error message. Pure; never fails on a malformed answer, only
// moves on to the next rule.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_error.hpp"
#include "codec/json.hpp"

namespace quorvane::ai::compatible {

// The service's words an error quotes are cut short and `key` redacted.
Result<std::string> interpret_compatible_response(const codec::Json& answer, std::string_view key = {});

// The same answer read for a text request: the answer's text, and only when
// it has none an image reference, then the error message. A text that
// mentions a picture's address stays the whole text.
Result<std::string> interpret_compatible_text_response(const codec::Json& answer, std::string_view key = {});

// An http(s) or data URL in free text: the whole text when it is one, else a
// Markdown image target, a Markdown link target, or the first bare URL.
std::optional<std::string> find_image_reference_in_text(std::string_view text);

// The first Markdown image (`images_only`) or link whose trimmed target is an
// http(s) or data URL.
std::optional<std::string> find_markdown_link_target(std::string_view text, bool images_only);

}  // namespace quorvane::ai::compatible
