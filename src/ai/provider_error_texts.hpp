#pragma once
// Fixed error texts and fallbacks that the providers share, so that every
// provider reports the same situation in the same words, and a few small
// conversions used across subsystems.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_error.hpp"
#include "codec/json.hpp"

namespace quorvane::ai {

// Provider errors about a value missing from a service's answer, given the
// answer's status by the caller; `answer` is written back as compact JSON
// where the text carries it.
ProviderErrorText zhenzhen_missing_edit_task_id_error(const codec::Json& answer);
ProviderErrorText zhenzhen_missing_generation_task_id_error(const codec::Json& answer);
ProviderErrorText comfly_missing_task_id_error(const codec::Json& answer);
ProviderErrorText comfly_task_result_missing_error(std::string_view answer_text);
// A chat answer is quoted from its text as the reader was given it.
ProviderErrorText zhenzhen_missing_chat_text_error(std::string_view answer_text);
ProviderErrorText comfly_missing_chat_text_error(std::string_view answer_text);
ProviderErrorText volcengine_missing_chat_text_error(std::string_view answer_text);
ProviderErrorText kie_missing_result_json_error();
ProviderErrorText grsai_gpt_image_missing_task_id_error();
ProviderErrorText grsai_missing_task_id_error();
ProviderErrorText grsai_upload_token_missing_field_error();

AiError grsai_reference_image_read_error(std::string_view read_error, std::string_view source);
std::string invalid_base64_payload_error(std::string_view decoder_message);
std::string third_party_video_request_serialize_error(std::string_view json_message);

std::string kie_task_failure_message(const std::optional<std::string>& message);
std::string image_extension_or_png(const std::optional<std::string>& extension);
std::string grsai_default_route();
std::optional<std::string> read_grsai_failure_reason(std::optional<std::string> found, const codec::Json& answer);

std::optional<std::string> trim_optional_string(const std::optional<std::string>& text);
std::optional<codec::Json> parse_optional_json_text(const std::optional<std::string>& text);
std::optional<std::string> utf8_text_of_bytes(const std::optional<std::vector<std::uint8_t>>& bytes);
// Pieces between "." read as unsigned 32-bit numbers; an unreadable piece is 0.
std::vector<std::uint32_t> version_number_pieces(std::string_view version);
// Percent-encodes each piece between "/" (unreserved characters stay).
std::string encode_uri_path_segments(std::string_view relative_path);

}  // namespace quorvane::ai
