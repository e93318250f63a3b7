/*
 * Turns the "newapi_config" parameter of a request into a checked configuration, and builds the
 * gateway's URLs from its endpoint. An endpoint may be a bare root, end in "/v1" or already be a
 * full operation URL, so the builders first cut it back to a root and then add version and
 * operation. A separate resolver turns a URL named in an answer, which may be relative or blank,
 * into one that can be asked. The functions keep no state between calls.
 */
#include "ai/providers/newapi/config.hpp"

#include <array>
#include <span>
#include <utility>

#include "ai/providers/newapi/model_family.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "net/web_url.hpp"

namespace quorvane::codec {
template <>
struct Declaration<ai::newapi::NewApiConfigPayload> {
    using P = ai::newapi::NewApiConfigPayload;
    // Members under req must be present, those under dflt may be left out. A required text that is
    // present but blank gets through here and is refused in parse_newapi_config after trimming.
    static constexpr auto value =
        record<P>("NewApiConfigPayload", dflt("api_format", &P::api_format), req("endpoint_url", &P::endpoint_url),
                  req("request_model", &P::request_model), dflt("display_name", &P::display_name),
                  dflt("async_image_task", &P::async_image_task));
};
}  // namespace quorvane::codec

namespace quorvane::ai::newapi {

namespace {

// Matched exactly and with case, after trimming: "openai" is found, "OpenAI" is not. The empty
// name gives a blank format its meaning.
constexpr std::array<std::pair<std::string_view, NewApiFormat>, 11> kFormats{{
    {"gemini", NewApiFormat::GeminiGenerateContent},
    {"gemini-generate-content", NewApiFormat::GeminiGenerateContent},
    {"", NewApiFormat::OpenAiCompatible},
    {"openai", NewApiFormat::OpenAiCompatible},
    {"openai-chat", NewApiFormat::OpenAiCompatible},
    {"openai-edits", NewApiFormat::OpenAiCompatible},
    {"openai-images", NewApiFormat::OpenAiImages},
    {"responses", NewApiFormat::OpenAiResponses},
    {"openai-response", NewApiFormat::OpenAiResponses},
    {"openai-responses", NewApiFormat::OpenAiResponses},
    {"openai-responses-text", NewApiFormat::OpenAiResponsesText},
}};

// "/responses" has to stay last, because kImageSuffixes takes the first three entries by count.
constexpr std::array<std::string_view, 4> kOperationSuffixes{"/chat/completions", "/images/generations",
                                                             "/images/edits", "/responses"};
// The image builders keep a trailing "/responses" in their root.
constexpr std::span<const std::string_view> kImageSuffixes{kOperationSuffixes.data(), 3};

void drop_trailing_slashes(std::string& text) {
    while (text.ends_with('/')) text.pop_back();
}

// Cuts at most one operation off: a path of "/v1/chat/completions/" loses its slash, then the
// suffix, and leaves "/v1". A "/v1" is kept for the callers to judge.
std::string endpoint_root(std::string_view endpoint_url, std::span<const std::string_view> suffixes) {
    std::string root = base::trimmed_copy(endpoint_url);
    // Must come before the suffix test, which would miss "/responses/".
    drop_trailing_slashes(root);
    for (std::string_view suffix : suffixes)
        if (root.ends_with(suffix)) {
            root.resize(root.size() - suffix.size());
            break;
        }
    // Again, since cutting the suffix from "/v1//responses" leaves "/v1/".
    drop_trailing_slashes(root);
    return root;
}

// The root with "/v1" and the slashes before it removed, when it ends in "/v1".
std::string without_v1(std::string root) {
    if (!root.ends_with("/v1")) return root;
    root.resize(root.size() - 3);
    drop_trailing_slashes(root);
    return root;
}

// Adds "/v1" only when the root does not end in it. The flag returns a root that already ends in
// the operation unchanged; endpoint_root has cut one such ending before, so this concerns a
// repeated one.
std::string operation_url(std::string root, std::string_view operation, bool keep_when_already_there) {
    if (keep_when_already_there && root.ends_with(operation)) return root;
    if (root.ends_with("/v1")) return root + std::string(operation);
    return root + "/v1" + std::string(operation);
}

}  // namespace

// Gives the enumerators' own spelling, which parse_newapi_format does not accept back.
std::string_view newapi_format_name(NewApiFormat format) {
    switch (format) {
        case NewApiFormat::GeminiGenerateContent: return "GeminiGenerateContent";
        case NewApiFormat::OpenAiCompatible: return "OpenAiCompatible";
        case NewApiFormat::OpenAiImages: return "OpenAiImages";
        case NewApiFormat::OpenAiResponses: return "OpenAiResponses";
        case NewApiFormat::OpenAiResponsesText: return "OpenAiResponsesText";
    }
    // Reached only by a value that is none of the enumerators.
    return "OpenAiCompatible";
}

Result<NewApiFormat> parse_newapi_format(std::string_view text) {
    std::string_view trimmed = base::trim_unicode_white_space(text);
    for (const auto& [name, format] : kFormats)
        if (name == trimmed) return format;
    return std::unexpected(AiError::invalid_request("Unsupported NewAPI format: " + std::string(trimmed)));
}

Result<NewApiConfig> parse_newapi_config(const GenerateRequestDto& request) {
    const codec::Json* value = request.extra_param("newapi_config");
    if (value == nullptr)
        return std::unexpected(AiError::invalid_request("Missing newapi_config in request extra_params"));
    auto payload = codec::from_value<NewApiConfigPayload>(*value);
    if (!payload) return std::unexpected(AiError::json(payload.error().text()));

    NewApiConfig config;
    config.endpoint_url = base::trimmed_copy(payload->endpoint_url);
    config.request_model = base::trimmed_copy(payload->request_model);
    if (config.endpoint_url.empty())
        return std::unexpected(AiError::invalid_request("NewAPI endpoint URL is required"));
    if (config.request_model.empty())
        return std::unexpected(AiError::invalid_request("NewAPI request model is required"));
    // Only the presence of a profile matters here: it keeps the format that the configuration
    // names.
    const bool has_profile = configured_request_profile(request).has_value();
    // Parsed even when the model will override it, so an unknown format name is refused for each
    // model.
    auto format = parse_newapi_format(payload->api_format);
    RETURN_IF_ERROR(format);
    config.format = *format;
    // A gpt-image-2 model speaks only the Images API, unless a profile says otherwise.
    if (!has_profile && is_gpt_image_2_model(config.request_model)) config.format = NewApiFormat::OpenAiImages;
    config.display_name = base::trimmed_copy(payload->display_name);
    config.async_image_task = payload->async_image_task;
    return config;
}

std::string newapi_chat_completions_url(std::string_view endpoint_url) {
    // An endpoint for another operation works too: a path of "/v1/images/generations" is cut to
    // "/v1" and becomes "/v1/chat/completions".
    return operation_url(endpoint_root(endpoint_url, kOperationSuffixes), "/chat/completions", true);
}

std::string newapi_responses_url(std::string_view endpoint_url) {
    return operation_url(endpoint_root(endpoint_url, kOperationSuffixes), "/responses", true);
}

std::string newapi_images_generations_url(std::string_view endpoint_url) {
    return operation_url(endpoint_root(endpoint_url, kImageSuffixes), "/images/generations", false);
}

std::string newapi_images_edits_url(std::string_view endpoint_url) {
    return operation_url(endpoint_root(endpoint_url, kImageSuffixes), "/images/edits", true);
}

std::string newapi_generate_content_url(std::string_view endpoint_url, std::string_view model) {
    std::string root = endpoint_root(endpoint_url, kOperationSuffixes);
    // Encoded so that a model name stays one path segment: a space becomes "%20".
    std::string encoded = base::percent_encode(base::trim_unicode_white_space(model), base::kUnreservedBytes);
    // The tests run from the most complete endpoint to the barest. In the first two the endpoint
    // already names its model, and the `model` argument is not used.
    if (root.ends_with(":generateContent")) return root;
    if (root.contains("/models/")) return root + ":generateContent";
    if (root.ends_with("/v1beta")) return root + "/models/" + encoded + ":generateContent";
    // "/v1" is replaced, not extended, which would give "/v1/v1beta".
    return without_v1(std::move(root)) + "/v1beta/models/" + encoded + ":generateContent";
}

std::string newapi_task_status_url(std::string_view endpoint_url, std::string_view task_id) {
    // Removing "/v1" and adding it back gives a single one, whether or not the endpoint had it.
    return without_v1(endpoint_root(endpoint_url, kOperationSuffixes)) + "/v1/images/tasks/" +
           base::percent_encode(task_id, base::kUnreservedBytes);
}

// With an endpoint path of "/v1", "/files/a" replaces the path and gives "/files/a", while
// "files/a" is put below it as "/v1/files/a". An absolute http or https URL is returned trimmed,
// whatever its host, so callers must decide themselves what they send there.
std::string resolve_newapi_result_url(std::string_view url, std::string_view endpoint_url, std::string_view fallback) {
    std::string_view text = base::trim_unicode_white_space(url);
    if (text.empty()) return std::string(fallback);
    if (text.starts_with("http://") || text.starts_with("https://")) return std::string(text);
    std::string_view endpoint = base::trim_unicode_white_space(endpoint_url);
    if (text.starts_with('/')) {
        if (auto base = net::WebUrl::parse(endpoint)) {
            base->set_path(text);
            // The endpoint's own query and fragment would otherwise stay on the result.
            base->clear_query();
            base->clear_fragment();
            return base->text();
        }
    }
    // Also reached by a path with a leading slash when the endpoint does not parse. Slashes are
    // dropped on both sides so that exactly one joins them.
    std::string joined(endpoint);
    drop_trailing_slashes(joined);
    while (text.starts_with('/')) text.remove_prefix(1);
    return joined + "/" + std::string(text);
}

std::string append_async_query(std::string url, bool async_image_task) {
    if (!async_image_task) return url;
    // A URL ending in "?a=1" becomes "?a=1&async=true"; one without a query starts it with "?".
    url += url.contains('?') ? "&" : "?";
    return url + "async=true";
}

}  // namespace quorvane::ai::newapi
