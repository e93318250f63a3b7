/*
 * Runs one generation against the endpoint that the request itself carries. generate_compatible
 * checks the key, the configuration and the endpoint, run_compatible_attempt builds the body its
 * format needs and sends it, and the JSON answer is then read image-first or text-first into one
 * string. CompatibleProvider puts this behind the provider interface, while the free functions
 * work on an OpenAiStyleProvider directly. The client, key and sleeper in that object are the only
 * state kept between calls; URL, format and model arrive with each request.
 */
#include "ai/providers/compatible/compatible_provider.hpp"

#include "ai/compatible_config.hpp"
#include "ai/providers/compatible/compatible_bodies.hpp"
#include "ai/providers/compatible/compatible_request.hpp"
#include "ai/providers/compatible/compatible_response.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/endpoint_origin.hpp"
#include "process/shutdown.hpp"

namespace quorvane::ai::compatible {

namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersCompatible;
// What endpoint_origin_for_log answers for a URL it does not accept. generate_compatible compares
// against this exact text, so the two must stay equal.
constexpr std::string_view kInvalidEndpoint = "[invalid endpoint]";

// Edits branch off first because their body is a multipart form; the other three formats are built
// as a JSON tree, written to text and handed to one shared sender.
Result<codec::Json> run_compatible_attempt(const OpenAiStyleProvider& provider, const GenerateRequestDto& request,
                                           const CompatibleConfig& config, std::string_view key) {
    const CompatibleApiFormat format = config.api_format;
    if (format == CompatibleApiFormat::OpenAiEdits)
        return send_openai_edits_request(provider.client, key, request, config);
    // Assigned inside the builder below and read after it, so it is valid only once the build has
    // succeeded; a repeated round simply assigns it again.
    std::string url;
    // Counts the inlined references, then the body, until it is sent; a round
    // in which a later reference found no room is built again.
    auto body = kit::build_inline_body(process::stop_token(), base::memory_wait_deadline(),
                                       [&](kit::InlineBody& counted) -> Result<std::shared_ptr<const std::string>> {
                                           Result<codec::Json> tree;
                                           if (format == CompatibleApiFormat::GeminiGenerateContent) {
                                               // This format names the model in the URL, so the
                                               // prefix has to be stripped before the URL is built.
                                               const std::string model =
                                                   strip_model_provider_prefix(config.request_model);
                                               url = build_gemini_generate_content_url(config.endpoint_url, model);
                                               tree = build_gemini_generate_content_body(request, model, counted);
                                           } else {
                                               url = kit::build_compatible_endpoint_url(config.endpoint_url, format);
                                               tree = format == CompatibleApiFormat::OpenAiChat
                                                          ? build_openai_chat_body(request, config, counted)
                                                          : build_openai_generations_body(request, config, counted);
                                           }
                                           RETURN_IF_ERROR(tree);
                                           return counted.write(*tree);
                                       });
    RETURN_IF_ERROR(body);
    // Only the text is moved out of `body`; the rest of it lives until the send returns, so the
    // bytes stay counted while they are in use.
    return send_compatible_json_request(provider.client, format, url, key, std::move(body->value), *provider.sleeper);
}

}  // namespace

base::Result<net::HttpClient> build_openai_style_http_client() {
    net::HttpClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(10);
    return net::build_policy_http_client(net::NetworkTrafficClass::Ai, settings);
}

// Stores the address of `sleeper`, which must therefore outlive the provider. The key starts
// unset, so generate_compatible fails until a non-blank one has been stored.
OpenAiStyleProvider new_openai_style_provider(const kit::Sleeper& sleeper) {
    auto built = build_openai_style_http_client();
    // A client that could not be built is replaced by a default-constructed one, since this return
    // type has no room for the error.
    return OpenAiStyleProvider{built ? std::move(*built) : net::HttpClient(), {}, &sleeper};
}

// Key, configuration and endpoint are checked in that order, and the first failure returns before
// a body is built; a blank key is reported even when the configuration is broken too.
Result<std::string> generate_compatible(const OpenAiStyleProvider& provider, const GenerateRequestDto& request,
                                        AnswerReading reading) {
    // A copy of the key: the lock is not held through an exchange without time-out.
    auto key = provider.api_key.require_non_blank();
    RETURN_IF_ERROR(key);
    auto config = parse_compatible_config(request);
    RETURN_IF_ERROR(config);
    // Only web endpoints: a local server over http, anything else over https.
    const std::string origin = net::endpoint_origin_for_log(config->endpoint_url);
    if (origin == kInvalidEndpoint)
        return std::unexpected(AiError::invalid_request("Compatible endpoint URL must be an http or https URL"));

    // A missing list counts as zero references, just like an empty one.
    const std::size_t refs = request.reference_images ? request.reference_images->size() : 0;
    log::info(kTarget, "[Compatible Request] display_name: {}, format: {}, endpoint: {}, request_model: {}, refs: {}",
              config->display_name, compatible_format_variant_name(config->api_format), origin, config->request_model,
              refs);

    // The request road keeps its own single retry for answers that say the
    // request was not taken; nothing here sends it again.
    auto outcome = run_compatible_attempt(provider, request, *config, *key);
    RETURN_IF_ERROR(outcome);
    return reading == AnswerReading::TextFirst ? interpret_compatible_text_response(*outcome, *key)
                                               : interpret_compatible_response(*outcome, *key);
}

CompatibleProvider::CompatibleProvider(const kit::Sleeper& sleeper) : state_(new_openai_style_provider(sleeper)) {}

bool CompatibleProvider::supports_model(std::string_view model) const {
    return model.size() > 10 && model.starts_with("compatible/");
}

// The key cell can be set through a const provider, so a later generate on the same object uses
// the new key.
Result<void> CompatibleProvider::set_api_key(std::string key) const {
    state_.api_key.set(std::move(key));
    return {};
}

Result<std::string> CompatibleProvider::generate(GenerateRequestDto request) const {
    return generate_compatible(state_, request);
}

Result<TextGenerationOutcome> generate_compatible_text(const OpenAiStyleProvider& provider,
                                                       const GenerateRequestDto& request) {
    auto text = generate_compatible(provider, request, AnswerReading::TextFirst);
    RETURN_IF_ERROR(text);
    // The answer has been reduced to a string by now, so the completion state can only be reported
    // as unknown.
    return TextGenerationOutcome{std::move(*text), {CompletionState::Unknown, std::nullopt}, std::nullopt};
}

Result<TextGenerationOutcome> CompatibleProvider::generate_with_completion_status(
    GenerateRequestDto request, std::optional<std::uint32_t> /*max_output_tokens: not sent*/) const {
    return generate_compatible_text(state_, request);
}

std::shared_ptr<AiProvider> new_compatible_provider() {
    return std::make_shared<CompatibleProvider>();
}

}  // namespace quorvane::ai::compatible
