#include "ai/providers/newapi/generate_content.hpp"

#include <array>

#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/references.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "ai/providers/kit/request_id.hpp"
#include "ai/providers/newapi/model_family.hpp"
#include "ai/providers/newapi/reference_images.hpp"
#include "ai/providers/newapi/request_bodies.hpp"
#include "base/text.hpp"
#include "image/reference_check.hpp"
#include "image/source_reader.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/cancel_token.hpp"
#include "storage/path_text.hpp"

namespace quorvane::ai::newapi {

namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersNewapi;
// Given afresh to each attempt as its curl limit, not shared over the ladder.
constexpr std::uint64_t kAttemptTimeBudgetSecs = 1000;

// The columns after the label are the longest reference side, PNG conversion, aspect ratio and
// size hints in the prompt. Row order is the order of sending, and the first two rows double as
// the whole ladder of a request without references, so a row that matters only with references
// belongs after them.
constexpr std::array<GenerateContentAttempt, 6> kAttempts{{
    {"generateContent-banana", std::nullopt, true, true, true},
    {"generateContent-banana-no-aspect", std::nullopt, true, false, false},
    {"generateContent-resized-image-fallback", 1536, false, false, false},
    {"generateContent-resized-reference-fallback", 1536, false, false, false},
    {"generateContent-compact-reference-fallback", 1024, false, false, false},
    {"generateContent-image-fallback", std::nullopt, false, false, false},
}};

// Compared with lowercased text, so new entries must be lowercase too or they will not match.
constexpr std::array<std::string_view, 4> kNeverRetried{"content_blocked", "content blocked", "request failed 451",
                                                        "status 451"};

bool has_references(const GenerateRequestDto& request) {
    return request.reference_images && !request.reference_images->empty();
}

// One reference's "inlineData" value, counted in `counted` from the moment
// its bytes exist: a local file sent as it is stays on disk and is encoded
// straight into the body as it is written; other sources are read counted.
Result<std::string> inline_reference(std::string_view source, const GenerateContentAttempt& attempt,
                                     kit::InlineBody& counted) {
    // Both settings end in PNG bytes, and a side limit takes precedence over plain conversion.
    // With a limit of 1536 the shrinking loader runs whatever reference_as_png says.
    if (attempt.max_reference_side || attempt.reference_as_png) {
        auto png = attempt.max_reference_side ? load_reference_image_shrunk_png(source, *attempt.max_reference_side)
                                              : load_reference_image_as_png(source);
        RETURN_IF_ERROR(png);
        return counted.inline_held("", std::move(*png));
    }
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    // A blank source skips the local file test and goes to the general reader below, which decides
    // its result.
    if (const auto path = trimmed.empty() ? std::nullopt : image::local_file_of_source(trimmed)) {
        auto file = image::ReferenceFileReader::open(trimmed, *path);
        RETURN_IF_ERROR_WITH(file, AiError::invalid_request);
        return counted.inline_file("", std::move(*file));
    }
    auto bytes = counted.read_image_source(source);
    RETURN_IF_ERROR(bytes);
    return counted.inline_bytes("", std::move(*bytes));
}

// Must follow the same condition as inline_reference: converted references are PNG whatever their
// source was called, and the others are named by the source's extension. If the two drift apart,
// the declared type no longer fits the bytes.
std::string reference_mime_type(std::string_view source, const GenerateContentAttempt& attempt) {
    if (attempt.max_reference_side || attempt.reference_as_png) return "image/png";
    return kit::image_mime_type_for_extension(kit::image_extension_for_source(source));
}

// The body with a stand-in of `counted` for each reference's Base64.
Result<codec::Json> build_body(const GenerateRequestDto& request, const GenerateContentAttempt& attempt,
                               std::string_view size_tier_model, kit::InlineBody& counted) {
    codec::Json parts = codec::Json::array();
    std::string text = build_prompt_with_size_hints(request, attempt.prompt_size_hints);
    // The prompt goes before the references, which keep the request's order. An empty prompt adds
    // no part at all.
    if (!text.empty()) parts.push_back(codec::Json{{"text", std::move(text)}});
    if (request.reference_images) {
        for (const std::string& source : *request.reference_images) {
            auto data = inline_reference(source, attempt, counted);
            RETURN_IF_ERROR(data);
            codec::Json inline_data = codec::Json::object();
            inline_data["data"] = std::move(*data);
            inline_data["mimeType"] = reference_mime_type(source, attempt);
            codec::Json part = codec::Json::object();
            part["inlineData"] = std::move(inline_data);
            parts.push_back(std::move(part));
        }
    }

    codec::Json image_config = codec::Json::object();
    if (attempt.include_aspect_ratio && !base::is_blank(request.aspect_ratio))
        image_config["aspectRatio"] = request.aspect_ratio;
    if (auto tier = kit::resolve_image_size_tier(size_tier_model, request.size)) image_config["imageSize"] = *tier;

    codec::Json generation_config = codec::Json::object();
    // Without an aspect ratio and a size tier the whole imageConfig member is left out, not sent
    // as an empty object.
    if (!image_config.empty()) generation_config["imageConfig"] = std::move(image_config);
    generation_config["responseModalities"] = codec::Json::array({"IMAGE"});
    generation_config["topP"] = 0.95;

    codec::Json content = codec::Json::object();
    content["parts"] = std::move(parts);
    content["role"] = "user";
    codec::Json body = codec::Json::object();
    body["contents"] = codec::Json::array();
    body["contents"].push_back(std::move(content));
    body["generationConfig"] = std::move(generation_config);
    return body;
}

}  // namespace

std::vector<GenerateContentAttempt> generate_content_attempts(bool with_references) {
    // Takes a prefix of the table: 2 rows without references, all 6 with them. The result is
    // therefore never empty, which the sending loop relies on when it reads its first attempt.
    const std::size_t count = with_references ? kAttempts.size() : 2;
    return {kAttempts.begin(), kAttempts.begin() + static_cast<std::ptrdiff_t>(count)};
}

Result<std::shared_ptr<const std::string>> write_generate_content_body(const GenerateRequestDto& request,
                                                                       const GenerateContentAttempt& attempt,
                                                                       std::string_view size_tier_model,
                                                                       kit::InlineBody& counted) {
    ASSIGN_OR_RETURN(codec::Json body, build_body(request, attempt, size_tier_model, counted));
    return counted.write(body);
}

bool is_generate_content_fallback_error(std::string_view text) {
    // The refusals come before the matches, so a text that fits both ends the ladder. A message
    // with "upstream_error" and "status 451", for example, is not repeated, and neither is a
    // timeout.
    if (is_timeout_error_text(text)) return false;
    const std::string lowered = base::ascii_lower(base::trim_unicode_white_space(text));
    for (std::string_view word : kNeverRetried)
        if (lowered.contains(word)) return false;
    if (kit::is_json_decode_error_message(text)) return true;
    if (lowered.contains("failed to extract image from upstream response")) return true;
    if (lowered.contains("upstream_error")) return true;
    // A bare 400 is not enough: "400 Bad Request" followed by an HTML page or the word nginx
    // matches, while the same status with a JSON reason does not.
    return lowered.contains("400 bad request") && (lowered.contains("<html>") || lowered.contains("nginx"));
}

Result<codec::Json> send_generate_content_with_fallbacks(NewApiExchange gateway, const GenerateRequestDto& request,
                                                         const NewApiConfig& config, const std::string& api_key) {
    const std::optional<std::string> profile = configured_request_profile(request);
    // With a configured profile the model id is sent exactly as configured and the profile picks
    // the size tier. Without one the normalized id serves both purposes.
    const std::string model = profile ? config.request_model : normalize_image_model_id(config.request_model);
    const std::string url =
        append_async_query(newapi_generate_content_url(config.endpoint_url, model), config.async_image_task);
    const std::string& size_tier_model = profile ? *profile : model;
    const std::vector<GenerateContentAttempt> attempts = generate_content_attempts(has_references(request));

    // A wait for memory ends with the exchange's cancel.
    const net::CancelStop stop(gateway.options.cancel);
    // The loop needs no end condition: the last attempt has no successor, so its outcome is
    // returned whether it is an answer or an error.
    for (std::size_t i = 0;; ++i) {
        const GenerateContentAttempt& attempt = attempts[i];
        const bool next_exists = i + 1 < attempts.size();
        // Counts each attempt's references from their first byte, then its
        // body until the answer is read; let go before the next attempt.
        // A decode or a PNG beside earlier references never waits: a round
        // without room is built again.
        auto body = kit::build_inline_body(stop.token(), base::memory_wait_deadline(), [&](kit::InlineBody& counted) {
            return write_generate_content_body(request, attempt, size_tier_model, counted);
        });
        // A body that cannot be built ends the ladder at once. A reference that fails to load is
        // not tried again under the next row's settings.
        RETURN_IF_ERROR(body);
        // The request's own JSON stays empty because the written text travels beside it. The false
        // turns manual retry off, and leaving the kept values null marks the answer as a
        // generation's.
        auto outcome = send_newapi_json_body_request(
            gateway.client, {url, api_key, std::string(attempt.label), codec::Json(), kAttemptTimeBudgetSecs, false},
            std::move(body->value), gateway.options);
        // A 2xx ends the ladder whatever message it holds: it may carry the
        // image, made and charged for.
        if (!next_exists || outcome) return outcome;
        const std::string_view next_label = attempts[i + 1].label;
        // All three must hold: a provider error, proof that the work was not taken, and a matching
        // text. Dropping the middle test could pay for the same image twice.
        if (outcome.error().kind != AiErrorKind::Provider || !outcome.error().work_not_taken() ||
            !is_generate_content_fallback_error(outcome.error().message))
            return outcome;
        log::info(kTarget, "[NewAPI] {} provider error matched fallback criteria, retrying with {}", attempt.label,
                  next_label);
    }
}

}  // namespace quorvane::ai::newapi
