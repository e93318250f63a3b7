/*
 * Carries each call in the same steps: copy the stored key, parse the settings out of the request,
 * send, then read the answer into the caller's result type. Image calls go through
 * send_newapi_image_request, where the format alone picks the sender. Plain text calls in the two
 * text formats skip that dispatch and go straight to their sender, so that a token limit can be
 * passed along. The key copy taken at the start serves both sending and reading, so one call
 * doesn't mix two keys.
 */
#include "ai/providers/newapi/provider.hpp"

#include "ai/providers/newapi/async_task.hpp"
#include "ai/providers/newapi/generate_content.hpp"
#include "ai/providers/newapi/http_clients.hpp"
#include "ai/providers/newapi/image_result.hpp"
#include "ai/providers/newapi/openai_images.hpp"
#include "ai/providers/newapi/text_requests.hpp"
#include "ai/text_stream/answer_extraction.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/endpoint_origin.hpp"

namespace quorvane::ai::newapi {

namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersNewapi;

net::HttpClient build_client() {
    // A policy that cannot be applied (an unusable custom proxy) leaves the
    // library's defaults; the single-call clients follow the policy of the moment.
    auto built = build_newapi_http_client();
    return built ? std::move(*built) : net::HttpClient();
}

}  // namespace

NewApiProvider::NewApiProvider(std::string id, ExchangeOptions options)
    : client_(build_client()), id_(std::move(id)), options_(std::move(options)) {}

// "newapi/x" belongs to the id "newapi", "newapi2/x" does not, because the character after the
// prefix must be the slash. The size test comes first and keeps the index within the text.
bool NewApiProvider::supports_model(std::string_view model) const {
    return model.size() > id_.size() && model.starts_with(id_) && model[id_.size()] == '/';
}

// The entry carries the id as prefix, so supports_model accepts it.
std::vector<std::string> NewApiProvider::list_models() const {
    return {id_ + "/storyboard-experimental"};
}

// Takes whatever it is given, without an error; a blank key shows up only when the next request
// reads it.
Result<void> NewApiProvider::set_api_key(std::string key) const {
    api_key_.set(std::move(key));
    return {};
}

Result<std::string> NewApiProvider::read_newapi_api_key() const {
    return api_key_.require_non_blank();
}

// Settings that don't parse count as not resumable. Their error is dropped here and comes up again
// in generate or submit_resumable_task, which parse for themselves.
bool NewApiProvider::is_resumable_request(const GenerateRequestDto& request) const {
    auto config = parse_newapi_config(request);
    return config && config->async_image_task;
}

Result<std::string> NewApiProvider::generate(GenerateRequestDto request) const {
    // The key before the settings: a missing key is the first thing to fix.
    auto key = read_newapi_api_key();
    RETURN_IF_ERROR(key);
    auto config = parse_newapi_config(request);
    RETURN_IF_ERROR(config);
    // Logged before sending, so a request that fails on the way still leaves its format and
    // endpoint behind. Absent references count as 0.
    log::info(kTarget, "[NewAPI Request] display_name: {}, format: {}, endpoint: {}, request_model: {}, refs: {}",
              config->display_name, newapi_format_name(config->format),
              net::endpoint_origin_for_log(config->endpoint_url), config->request_model,
              request.reference_images ? request.reference_images->size() : 0);
    auto answer = send_newapi_image_request(exchange(), request, *config, *key);
    RETURN_IF_ERROR(answer);
    return read_newapi_generation_answer(std::move(*answer), *config, *key);
}

// Shares generate's steps up to the answer; only the reading differs, as the answer may hold a
// task instead of an image.
Result<ResumableTaskSubmission> NewApiProvider::submit_resumable_task(GenerateRequestDto request) const {
    auto key = read_newapi_api_key();
    RETURN_IF_ERROR(key);
    auto config = parse_newapi_config(request);
    RETURN_IF_ERROR(config);
    auto answer = send_newapi_image_request(exchange(), request, *config, *key);
    RETURN_IF_ERROR(answer);
    return read_async_image_submission(*config, std::move(*answer), *key);
}

Result<ResumableTaskPoll> NewApiProvider::poll_resumable_task(std::string task_id, std::optional<codec::Json> metadata,
                                                              net::CancelToken cancel) const {
    // The key first, even when the meta already says the task failed.
    auto key = read_newapi_api_key();
    RETURN_IF_ERROR(key);
    // No settings are parsed, since a poll carries no request: the task id and metadata have to be
    // enough. The client is passed without options_, so retry pacing given to the constructor
    // isn't handed on.
    return poll_async_image_task(client_, *key, task_id, metadata, cancel);
}

// The settings come before the key here, unlike in generate: the format decides whether this path
// applies at all, and other formats go to the base class without a key check.
Result<TextGenerationOutcome> NewApiProvider::generate_with_completion_status(
    GenerateRequestDto request, std::optional<std::uint32_t> max_output_tokens) const {
    auto config = parse_newapi_config(request);
    RETURN_IF_ERROR(config);
    const bool chat = config->format == NewApiFormat::OpenAiCompatible;
    if (!chat && config->format != NewApiFormat::OpenAiResponsesText)
        return AiProvider::generate_with_completion_status(std::move(request), max_output_tokens);
    auto key = read_newapi_api_key();
    RETURN_IF_ERROR(key);
    // Both senders get max_output_tokens, where the image dispatch passes none. The final false is
    // the value the dispatch uses for OpenAiResponsesText; the image format passes true.
    auto answer = chat ? send_newapi_chat_request(max_output_tokens, exchange(), request, *config, *key,
                                                  &newapi_text_answer_values(NewApiTextFormat::Chat))
                       : send_newapi_responses_request(max_output_tokens, exchange(), request, *config, *key, false);
    RETURN_IF_ERROR(answer);
    auto output = extract_newapi_chat_text(*answer, chat ? NewApiTextFormat::Chat : NewApiTextFormat::ResponsesText);
    // Only the error text is run through the redaction; a successful answer is returned as
    // extracted.
    if (!output) output.error().message = redact_api_key(std::move(output.error().message), *key);
    return output;
}

std::shared_ptr<AiProvider> new_newapi_provider(std::string_view id) {
    return std::make_shared<NewApiProvider>(std::string(id));
}

Result<codec::Json> send_newapi_image_request(NewApiExchange gateway, const GenerateRequestDto& request,
                                              const NewApiConfig& config, const std::string& api_key) {
    switch (config.format) {
        case NewApiFormat::GeminiGenerateContent:
            return send_generate_content_with_fallbacks(gateway, request, config, api_key);
        case NewApiFormat::OpenAiCompatible:
            return send_openai_compatible_with_fallbacks(gateway, request, config, api_key);
        case NewApiFormat::OpenAiImages:
            return send_openai_images_with_chat_fallback(gateway, request, config, api_key);
        case NewApiFormat::OpenAiResponses:
            return send_newapi_responses_request(std::nullopt, gateway, request, config, api_key, true);
        case NewApiFormat::OpenAiResponsesText:
            return send_newapi_responses_request(std::nullopt, gateway, request, config, api_key, false);
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new format lacks a case. The error is marked unsent because no request has
    // gone out.
    return std::unexpected(AiError::provider("unknown NewAPI request format").unsent());
}

}  // namespace quorvane::ai::newapi
