/*
 * Holds the fixed error wordings of several image and chat services, with small helpers for
 * optional text, JSON, bytes, version numbers and paths. Most wordings come back as
 * ProviderErrorText, so the caller still has to name what the transport saw before it has an
 * AiError. Where an answer is quoted, the shared helpers write it out if needed and pass it
 * through net::quote_body before formatting. The functions keep no state between calls.
 */
#include "ai/provider_error_texts.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/percent.hpp"
#include "base/text.hpp"
#include "codec/counted_tree.hpp"
#include "codec/utf8.hpp"
#include "codec/value.hpp"
#include "net/redaction.hpp"

namespace quorvane::ai {

namespace {
// The template arrives as a run-time string, so fmt cannot check it while compiling. It must have
// a single {}: a second one would make fmt throw for want of an argument. Braces inside the answer
// are harmless, since it is an argument and not part of the template.
ProviderErrorText with_written_answer(std::string_view text, std::string_view written) {
    return AiError::provider(fmt::format(fmt::runtime(text), net::quote_body(written)));
}
ProviderErrorText with_answer(std::string_view text, const codec::Json& answer) {
    return with_written_answer(text, codec::write_json(answer));
}
}  // namespace

ProviderErrorText zhenzhen_missing_edit_task_id_error(const codec::Json& answer) {
    return with_answer("Zhenzhen async edit response missing task_id: {}", answer);
}
ProviderErrorText zhenzhen_missing_generation_task_id_error(const codec::Json& answer) {
    return with_answer("Zhenzhen async generation response missing task_id: {}", answer);
}
ProviderErrorText zhenzhen_missing_chat_text_error(std::string_view answer) {
    return with_written_answer("Zhenzhen chat response did not include text data: {}", answer);
}
ProviderErrorText comfly_missing_task_id_error(const codec::Json& answer) {
    return with_answer("Comfly async response missing task_id: {}", answer);
}
ProviderErrorText comfly_missing_chat_text_error(std::string_view answer) {
    return with_written_answer("Comfly chat response did not include text data: {}", answer);
}
// Unlike the wordings above, this one inserts answer_text as it is given, without quote_body.
ProviderErrorText comfly_task_result_missing_error(std::string_view answer_text) {
    return AiError::provider(fmt::format("Task succeeded but no URL or base64 data. Response was: {}", answer_text));
}
ProviderErrorText volcengine_missing_chat_text_error(std::string_view answer) {
    return with_written_answer("Volcengine chat response did not include text data: {}", answer);
}
ProviderErrorText kie_missing_result_json_error() {
    return AiError::provider("KIE success response missing resultJson");
}
ProviderErrorText grsai_gpt_image_missing_task_id_error() {
    return AiError::provider("GRSAI gpt-image response missing task id");
}
ProviderErrorText grsai_missing_task_id_error() {
    return AiError::provider("GRSAI response missing task id");
}
ProviderErrorText grsai_upload_token_missing_field_error() {
    return AiError::provider("GRSAI upload token missing domain");
}

// Returns a finished AiError, not a ProviderErrorText: invalid_request already marks it as our own
// making, so no answer status has to be named.
AiError grsai_reference_image_read_error(std::string_view read_error, std::string_view source) {
    return AiError::invalid_request(
        fmt::format("Failed to read reference image for GRSAI upload: {}; source={}", read_error, source));
}

std::string invalid_base64_payload_error(std::string_view decoder_message) {
    return fmt::format("invalid base64 payload: {}", decoder_message);
}

std::string third_party_video_request_serialize_error(std::string_view json_message) {
    return fmt::format("Failed to serialize third-party video create task request JSON: {}", json_message);
}

// Only an absent message gets the default; one that is present but empty is returned empty.
std::string kie_task_failure_message(const std::optional<std::string>& message) {
    return message ? *message : "KIE task failed";
}

std::string image_extension_or_png(const std::optional<std::string>& extension) {
    return extension ? *extension : "png";
}

std::string grsai_default_route() {
    return "route";
}

// A reason already found wins, even an empty one. Otherwise the top-level "failure_reason" is
// used, and only if it is a string; a number or null there gives no reason.
std::optional<std::string> read_grsai_failure_reason(std::optional<std::string> found, const codec::Json& answer) {
    if (found) return found;
    if (answer.is_object())
        if (auto reason = answer.find("failure_reason"); reason != answer.end() && reason->is_string())
            return reason->get<std::string>();
    return std::nullopt;
}

// Blank text becomes an empty string, not nullopt, so absent and blank stay distinct.
std::optional<std::string> trim_optional_string(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return base::trimmed_copy(*text);
}

// Absent text and text that does not parse both give nullopt, so a caller cannot tell them apart
// here.
std::optional<codec::Json> parse_optional_json_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = codec::parse_json_counted(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<std::string> utf8_text_of_bytes(const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    if (!codec::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// Gives one number per dot-separated piece and at least one in all, with 0 for a piece that is not
// a plain number or does not fit 32 bits. "1.+2.x" gives 1, 2, 0; "1." gives 1, 0; an empty
// version gives a single 0; "4294967296" overflows to 0.
std::vector<std::uint32_t> version_number_pieces(std::string_view version) {
    std::vector<std::uint32_t> out;
    for (;;) {
        std::size_t dot = version.find('.');
        std::string_view piece = version.substr(0, dot);
        // from_chars takes no leading plus, so one is removed here; a second makes the piece 0.
        if (piece.starts_with('+')) piece.remove_prefix(1);
        std::uint32_t number = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
        bool digits_only = !piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos;
        out.push_back(digits_only && ec == std::errc{} && end == piece.data() + piece.size() ? number : 0);
        if (dot == std::string_view::npos) return out;
        version.remove_prefix(dot + 1);
    }
}

std::string encode_uri_path_segments(std::string_view relative_path) {
    return base::percent_encode(relative_path, base::kPathBytes);
}

}  // namespace quorvane::ai
