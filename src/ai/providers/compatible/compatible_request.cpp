/*
 * Sends a built request and returns the parsed JSON of a 2xx answer, or an error that says how far
 * the request got. The JSON formats run in a loop of at most two attempts, where each attempt goes
 * over curl or the HTTP client and ends as an AttemptEnd that tells the loop to stop or to wait
 * and repeat. The rule behind it is that a request the service may already have acted on is not
 * sent twice. The edits form is built and sent separately, in a single exchange.
 */
#include "ai/providers/compatible/compatible_request.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>

#include "ai/providers/compatible/compatible_bodies.hpp"
#include "ai/providers/kit/curl_runs.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/references.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "base/text.hpp"
#include "codec/value.hpp"
#include "image/remote_fetch.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/endpoint_origin.hpp"
#include "process/shutdown.hpp"

namespace quorvane::ai::compatible {

namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersCompatible;
// Only names the fallback transport in the log line written when curl cannot be used.
constexpr std::string_view kHttpLibrary = "libcurl";
// Only answers that say the request was not taken: after a 5xx the service
// may be generating (and charging for) the image already.
constexpr std::array<std::uint16_t, 2> kRetryableStatuses{408, 429};

// What one attempt ended with: a final result, or a wait and the next attempt.
struct AttemptEnd {
    // When true, `result` is an empty placeholder and must not be read; when false, `result` is
    // what the caller gets.
    bool retry = false;
    Result<codec::Json> result = codec::Json();
};

AttemptEnd final_result(Result<codec::Json> result) {
    return {false, std::move(result)};
}

// Judges a complete answer from either transport; `via_curl` changes only the log text. A success
// is parsed, a retryable status asks for another attempt, and anything else becomes an error that
// quotes the body and carries the status.
AttemptEnd judge_answer(std::uint16_t status, const std::string& body, std::string_view label, std::uint32_t attempt,
                        bool via_curl, std::string_view key) {
    // Attempts count from 1, so with a limit of 2 the first may ask for a retry and the second may
    // not: a 429 on attempt 1 leads to a wait, the same 429 on attempt 2 is the final error.
    const bool may_retry = attempt < kCompatibleMaxAttempts;
    if (status >= 200 && status <= 299) {
        // A 2xx is never sent again, whatever message it holds: it may carry
        // the image, made and charged for.
        auto parsed = kit::parse_answer(body, kit::chat_answer_values());
        if (parsed) return final_result(std::move(*parsed));
        // A 2xx whose body was cut: the work may be done, so it is not sent again.
        return final_result(
            std::unexpected(AiError::provider(fmt::format("Failed to parse compatible response: {}. Response was: {}",
                                                          parsed.error().text(), net::quote_body(body, key)))
                                .answered(status)));
    }
    if (may_retry && is_retryable_compatible_status(status, body)) {
        log::warn(kTarget, "[Compatible API] {} attempt {}/{} hit retryable status {}{}. Retrying after {}ms.", label,
                  attempt, kCompatibleMaxAttempts, status, via_curl ? " via curl" : "", kCompatibleRetryDelay.count());
        return {true, codec::Json()};
    }
    return final_result(std::unexpected(
        AiError::provider(fmt::format("Compatible API request failed {}: {}", status, net::quote_body(body, key)))
            .answered(status)));
}

// The curl run, stopped (and its child killed) when the process shuts down,
// or earlier by the stop's cut for paid requests.
Result<kit::CurlHttpResponse> run_curl(const std::string& body, std::string_view label, std::string_view url,
                                       std::string_view key, CompatibleApiFormat format) {
    // Must stay in scope until the run returns, because the run is given its token.
    const net::CancelStop paid(net::paid_request_token());
    return kit::run_compatible_curl_request(
        {body, std::string(label), std::string(url), std::string(key), format, /*end_at_shutdown=*/true}, paid.token());
}

AttemptEnd attempt_over_http(const net::HttpClient& client, CompatibleApiFormat format, std::string_view url,
                             std::string_view key, const std::shared_ptr<const std::string>& body,
                             std::string_view label, std::uint32_t attempt) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = std::string(url);
    request.header("Accept", "application/json").header("Content-Type", "application/json");
    // Gemini takes the key in its own header, the OpenAI-style formats as a bearer token.
    if (format == CompatibleApiFormat::GeminiGenerateContent)
        request.secret_header("x-goog-api-key", std::string(key));
    else
        request.header("Authorization", "Bearer " + std::string(key));
    // Shares ownership of the text instead of copying it, so the next attempt can send the same
    // bytes.
    request.body = body;

    auto answer = kit::exchange_text_answer(client, request);
    if (!answer) {
        // A failed connection means the request did not reach the service, so repeating it cannot
        // start the work twice. Other transport errors, such as a connection lost while waiting
        // for the answer, are final even on the first attempt.
        if (attempt < kCompatibleMaxAttempts && answer.error().is_connect()) {
            log::warn(kTarget,
                      "[Compatible API] {} attempt {}/{} hit retryable transport error: {}. Retrying after {}ms.",
                      label, attempt, kCompatibleMaxAttempts, answer.error().code(), kCompatibleRetryDelay.count());
            return {true, codec::Json()};
        }
        return final_result(std::unexpected(AiError::network(std::move(answer.error()))));
    }
    // The status line arrived but the body did not. This ends the call whatever the status was,
    // even one that judge_answer would retry, and the error keeps the status to show that the
    // service had answered.
    if (!answer->body)
        return final_result(std::unexpected(AiError::network(answer->body.error()).answered(answer->head.status)));
    // The text has to be taken before the body is emptied on the next line; emptying it avoids
    // holding a large image answer twice while it is parsed.
    const std::string text = net::answer_text(*answer);
    *answer->body = std::string();  // the text holds it now
    const std::string endpoint = net::endpoint_origin_for_log(url);
    log::info(kTarget, "[Compatible API] {} attempt {}/{} {} -> {}", label, attempt, kCompatibleMaxAttempts, endpoint,
              answer->head.status);
    log::info(kTarget, "[Compatible API] {} attempt {}/{} response bytes: {}", label, attempt, kCompatibleMaxAttempts,
              text.size());
    return judge_answer(answer->head.status, text, label, attempt, false, key);
}

}  // namespace

std::string_view compatible_format_label(CompatibleApiFormat format) {
    switch (format) {
        case CompatibleApiFormat::OpenAiGenerations: return "openai-generations";
        case CompatibleApiFormat::OpenAiEdits: return "openai-edits";
        case CompatibleApiFormat::OpenAiChat: return "openai-chat";
        case CompatibleApiFormat::GeminiGenerateContent: return "generate-content";
    }
    // Reached only by a value outside the four enumerators, which is then labelled as chat.
    return "openai-chat";
}

std::string_view compatible_format_variant_name(CompatibleApiFormat format) {
    switch (format) {
        case CompatibleApiFormat::OpenAiGenerations: return "OpenAiGenerations";
        case CompatibleApiFormat::OpenAiEdits: return "OpenAiEdits";
        case CompatibleApiFormat::OpenAiChat: return "OpenAiChat";
        case CompatibleApiFormat::GeminiGenerateContent: return "GeminiGenerateContent";
    }
    return "OpenAiChat";
}

// A 400 counts only when its body reads as a JSON decoding error, since the same request would
// otherwise be refused again. 408 and 429 count whatever the body says, and other statuses, such
// as 500, do not.
bool is_retryable_compatible_status(std::uint16_t status, std::string_view body) {
    if (status == 400) return kit::is_json_decode_error_message(body);
    return std::ranges::find(kRetryableStatuses, status) != kRetryableStatuses.end();
}

// `body` must not be null, as it is dereferenced at once. It is held for the whole call, which
// keeps `bytes` valid across both attempts.
Result<codec::Json> send_compatible_json_request(const net::HttpClient& client, CompatibleApiFormat format,
                                                 std::string_view url, std::string_view api_key,
                                                 std::shared_ptr<const std::string> body, const kit::Sleeper& sleeper) {
    const std::string_view label = compatible_format_label(format);
    const std::string& bytes = *body;
    log::info(kTarget, "[Compatible API] {} request body bytes: {}", label, bytes.size());
    // The threshold is inclusive: a chat body of 65536 bytes goes to curl, one of 65535 does not.
    // Generations bodies use the HTTP client at any size.
    const bool prefer_curl =
        bytes.size() >= kCompatibleCurlBodyThresholdBytes &&
        (format == CompatibleApiFormat::OpenAiChat || format == CompatibleApiFormat::GeminiGenerateContent);
    if (prefer_curl)
        log::info(kTarget, "[Compatible API] {} request body exceeded {} bytes, preferring curl transport", label,
                  kCompatibleCurlBodyThresholdBytes);

    // The loop has no bound of its own. It ends because judge_answer and attempt_over_http ask for
    // a retry only while `attempt` is below the limit, so a call makes at most two attempts with
    // one 2000 ms pause between them.
    for (std::uint32_t attempt = 1;; ++attempt) {
        AttemptEnd end;
        // Stays false when curl was not chosen or its request never left; in both cases the HTTP
        // client makes this attempt. The fallback keeps the attempt number, so it does not use up
        // the retry, and a second attempt tries curl first again.
        bool answered_by_curl = false;
        if (prefer_curl) {
            auto curl = run_curl(bytes, label, url, api_key, format);
            if (curl) {
                answered_by_curl = true;
                log::info(kTarget, "[Compatible API] {} attempt {}/{} {} -> {} (curl)", label, attempt,
                          kCompatibleMaxAttempts, net::endpoint_origin_for_log(url), curl->status);
                log::info(kTarget, "[Compatible API] {} attempt {}/{} response bytes (curl): {}", label, attempt,
                          kCompatibleMaxAttempts, curl->body.size());
                end = judge_answer(curl->status, curl->body, label, attempt, true, api_key);
            } else if (curl.error().request_never_left()) {
                log::warn(kTarget,
                          "[Compatible API] {} attempt {}/{} curl transport unavailable, falling back to {}: {}", label,
                          attempt, kCompatibleMaxAttempts, kHttpLibrary, ai_error_code(curl.error()));
            } else {
                // The service may have the request (and be generating): sending it
                // again could pay for it twice, so the failure is the answer.
                log::warn(kTarget,
                          "[Compatible API] {} attempt {}/{} curl transport failed after the request may have left: {}",
                          label, attempt, kCompatibleMaxAttempts, ai_error_code(curl.error()));
                return std::unexpected(std::move(curl.error()));
            }
        }
        if (!answered_by_curl) end = attempt_over_http(client, format, url, api_key, body, label, attempt);
        if (!end.retry) return std::move(end.result);
        // A pause that was cut short ends the call as cancelled instead of starting another
        // request.
        if (!sleeper.pause(kCompatibleRetryDelay)) return std::unexpected(kit::cancelled_error());
    }
}

// Builds the form with its text fields first and the images after them, then sends it once: unlike
// the JSON road there is no retry, so a 429 or a failed connection goes straight back to the
// caller.
Result<codec::Json> send_openai_edits_request(const net::HttpClient& client, std::string_view api_key,
                                              const GenerateRequestDto& request, const CompatibleConfig& config) {
    const std::string model = strip_model_provider_prefix(config.request_model);
    net::StreamedForm form;
    // A text field has no file name, no MIME type and a null source; the image parts below fill in
    // all three and leave the value empty.
    auto text_part = [&](std::string name, std::string value) {
        form.parts.push_back({{std::move(name), std::move(value), std::nullopt, std::nullopt}, nullptr});
    };
    text_part("model", model);
    text_part("prompt", request.prompt);
    // Asks for a link to the image rather than its bytes as base64 in the answer.
    text_part("response_format", "url");
    // The field is left out when the size is not one of the known tiers, which leaves the choice
    // of dimensions to the service.
    if (auto size = resolve_pixel_size_for_tier(request.size, request.aspect_ratio)) text_part("size", *size);
    // The tier and the ratio travel together: without a tier for this model, no aspect_ratio is
    // sent even if the request has one, and a blank ratio is dropped.
    if (auto tier = kit::resolve_image_size_tier(model, request.size)) {
        text_part("image_size", *tier);
        std::string ratio = base::trimmed_copy(request.aspect_ratio);
        if (!ratio.empty()) text_part("aspect_ratio", std::move(ratio));
    }
    // Checked before any reference is opened or any request sent; a missing list and an empty one
    // fail alike.
    if (!request.reference_images || request.reference_images->empty())
        return std::unexpected(AiError::invalid_request("OpenAI Edits mode requires at least one reference image"));
    // None of the references waits for room while earlier ones hold theirs.
    auto reference_parts = kit::build_references_together(
        process::stop_token(), base::memory_wait_deadline(), [&]() -> Result<std::vector<net::StreamedPart>> {
            std::vector<net::StreamedPart> parts;
            // Local to the callback, like `parts`, so every run of it numbers from 1: two sources
            // with the extension png become image_1.png and image_2.png.
            std::size_t position = 0;
            for (const std::string& source : *request.reference_images) {
                // A file goes out from its descriptor as the form is sent.
                auto part = kit::reference_image_part(source);
                RETURN_IF_ERROR(part);
                const std::string extension = kit::image_extension_for_source(source);
                parts.push_back({{"image[]", std::string(), fmt::format("image_{}.{}", ++position, extension),
                                  kit::image_mime_type_for_extension(extension)},
                                 std::move(*part)});
            }
            return parts;
        });
    RETURN_IF_ERROR(reference_parts);
    // Appended in the order of the request's list, so the file numbers match the positions the
    // caller gave.
    std::ranges::move(*reference_parts, std::back_inserter(form.parts));

    const std::string url = kit::build_compatible_endpoint_url(config.endpoint_url, CompatibleApiFormat::OpenAiEdits);
    net::HttpRequest http;
    http.method = "POST";
    http.url = url;
    http.header("Authorization", "Bearer " + std::string(api_key));
    http.body = std::move(form);
    auto answer = kit::exchange_text_answer(client, http);
    RETURN_IF_ERROR_WITH(answer, AiError::network);
    log::info(kTarget, "[Compatible API] {} -> {}", net::endpoint_origin_for_log(url),
              net::status_with_reason(answer->head.status));
    // The service answered but its body could not be read; the status goes into the error so that
    // this differs from a request that got no answer.
    if (!answer->body) return std::unexpected(AiError::network(answer->body.error()).answered(answer->head.status));
    const std::string text = net::answer_text(*answer);
    *answer->body = std::string();  // the text holds it now
    log::info(kTarget, "[Compatible API] response bytes: {}", text.size());
    // Tested before parsing, so an error page that is not JSON is reported with its status and
    // text rather than as a parse failure.
    if (!answer->head.is_success())
        return std::unexpected(
            AiError::provider(fmt::format("Compatible API request failed {}: {}",
                                          net::status_with_reason(answer->head.status), net::quote_body(text, api_key)))
                .answered(answer->head.status));
    // The status is a success here, so an unreadable body still counts as answered: the edit may
    // have been made.
    auto parsed = kit::parse_answer(text, kit::chat_answer_values());
    if (!parsed)
        return std::unexpected(
            AiError::provider(fmt::format("Failed to parse compatible response: {}. Response was: {}",
                                          parsed.error().text(), net::quote_body(text, api_key)))
                .answered(answer->head.status));
    return std::move(*parsed);
}

}  // namespace quorvane::ai::compatible
