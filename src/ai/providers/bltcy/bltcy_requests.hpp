#pragma once
// The three bodies the bltcy provider sends (generations JSON, edits form,
// chat JSON) and the reading of reference images into bytes or image URLs.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/provider.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/references.hpp"
#include "codec/json.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::bltcy {

inline constexpr std::string_view kMissingReferenceText = "柏拉图 AI 香蕉Pro requires at least one reference image";

// After one more prefix strip, "gpt-image-2" in any ASCII case.
bool is_bltcy_gpt_image_2_model(std::string_view upstream_model);

codec::Json build_bltcy_generations_body(std::string_view upstream_model, const GenerateRequestDto& request);

// The edits form in its fixed part order, references one after the other:
// a local file read from its descriptor as the body is sent, other bytes
// held with their share of the memory budget. A body sent again (a redirect
// that keeps it) sends every reference whole again.
Result<net::StreamedForm> build_bltcy_edit_form(std::string_view upstream_model, const GenerateRequestDto& request);
// One reference as a part of that form, with load_bltcy_reference_bytes's errors.
Result<kit::ReferencePart> bltcy_reference_part(std::string_view source);

// The prompt, then a blank line and the size hints joined by one blank.
std::string bltcy_chat_message_text(const GenerateRequestDto& request);
// Raw Base64 and local files are inlined as data URLs through `body`, which
// counts them and writes the body text.
Result<codec::Json> build_bltcy_chat_body(std::string_view upstream_model, const GenerateRequestDto& request,
                                          kit::InlineBody& body);

std::optional<std::string> resolve_bltcy_image_size_tier(std::string_view model, std::string_view size);

// Data URL, raw Base64, an http(s) download or a local file, in that order;
// the bytes with their share of the memory budget, taken before they were read.
Result<kit::HeldReference> load_bltcy_reference_bytes(std::string_view source);
std::string bltcy_reference_extension(std::string_view source);
std::string bltcy_file_url_to_path(std::string_view text);

}  // namespace quorvane::ai::bltcy
