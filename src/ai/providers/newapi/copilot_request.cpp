/*
 * Turns a request for a copilot or text stream into a POST that the stream transport can send. The
 * gateway settings are checked first and yield one flag, Chat Completions or Responses, which each
 * later step follows for part shapes, prompt text and URL. The body is then built and written to
 * text under a memory count, in a callback that may run more than once. The client, URL and
 * headers come last, so a refused request costs no client. The text and its memory share leave
 * together in the result.
 */
#include "ai/providers/newapi/copilot_request.hpp"

#include <cmath>
#include <optional>

#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/references.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "ai/providers/newapi/config.hpp"
#include "ai/providers/newapi/http_clients.hpp"
#include "ai/providers/newapi/message_list.hpp"
#include "ai/providers/newapi/request_bodies.hpp"
#include "ai/providers/newapi/text_requests.hpp"
#include "base/text.hpp"
#include "codec/value.hpp"
#include "process/shutdown.hpp"

namespace quorvane::ai::newapi {
namespace {

// The reference images' URLs, read one after another; each source is read
// again when repeated.
base::Status append_reference_parts(const GenerateRequestDto& request, bool chat_format,
                                    std::vector<codec::Json>& parts, kit::InlineBody& counted) {
    if (!request.reference_images) return {};
    for (const std::string& source : *request.reference_images) {
        Result<std::string> url;
        try {
            url = kit::reference_image_url(source, kit::kImageReaderUrlRule, counted);
        } catch (...) {
            return base::fail("Image processing error: reference image preparation interrupted");
        }
        // The budget's refusal names no local path: it is passed on.
        if (!url && kit::is_budget_failure(url.error())) return base::fail(url.error().text());
        // Other read errors are replaced by a fixed sentence. This test must stay below the budget
        // one, or a refusal for lack of room would lose its own words.
        if (!url) return base::fail("Image processing error: unable to read reference image");
        if (chat_format)
            parts.push_back(codec::Json{{"image_url", codec::Json{{"url", *url}}}, {"type", "image_url"}});
        else
            parts.push_back(codec::Json{{"image_url", *url}, {"type", "input_image"}});
    }
    return {};
}

// A message list in extra_params wins: the prompt and reference_images are then not read. The
// stream flag, temperature and token limit are left to the caller.
base::Result<codec::Json> build_body(const GenerateRequestDto& request, const ImageRequestProfile& profile,
                                     bool chat_format, kit::InlineBody& counted) {
    auto messages = build_newapi_message_list(request.extra_params, chat_format, counted);
    if (!messages) return base::fail(messages.error().text());
    // Two layers: a failed result has ended the build above, while an empty inner value means
    // there is no list and leads on to the prompt.
    if (*messages) {
        codec::Json list = std::move(**messages);
        if (chat_format) {
            // The null content is a placeholder; the assignment to "messages" replaces whatever
            // was built from it.
            codec::Json body = build_newapi_chat_body(profile, nullptr);
            body["messages"] = std::move(list);
            return body;
        }
        codec::Json body = build_responses_body(profile.model, {});
        body["input"] = std::move(list);
        return body;
    }

    std::string prompt =
        chat_format ? kit::append_preferred_size_hints(request)
                    : build_image_prompt(request.aspect_ratio, profile, base::trim_unicode_white_space(request.prompt));
    std::vector<codec::Json> parts;
    RETURN_IF_ERROR(append_reference_parts(request, chat_format, parts, counted));
    // A lone prompt travels as plain text, not as an array of one part. The
    // prompt is moved into the tree: a large one is held once there.
    if (chat_format && parts.empty()) return build_newapi_chat_body(profile, codec::Json(std::move(prompt)));
    codec::Json text_part = codec::Json::object();
    text_part["text"] = std::move(prompt);
    text_part["type"] = chat_format ? "text" : "input_text";
    // The text goes first whatever was read before it: two references give text, image 1, image 2.
    parts.insert(parts.begin(), std::move(text_part));
    // Responses has no plain-text shortcut, so a lone prompt is sent here as an array of one part.
    if (!chat_format) return build_responses_body(profile.model, std::move(parts));
    return build_newapi_chat_body(profile, codec::Json(std::move(parts)));
}

}  // namespace

base::Result<PreparedStreamRequest> NewApiCopilotRequestPreparer::send_newapi_copilot_request(
    const GenerateRequestDto& request, std::optional<std::string_view> endpoint_override,
    std::optional<std::uint32_t> max_output_tokens, std::optional<float> temperature, std::string_view api_key,
    bool stream) const {
    auto config = parse_newapi_config(request);
    if (!config) return base::fail("Invalid request: invalid Copilot provider configuration");
    bool chat_format = false;
    if (config->format == NewApiFormat::OpenAiCompatible)
        chat_format = true;
    else if (config->format != NewApiFormat::OpenAiResponsesText)
        return base::fail("Invalid request: Copilot requires Responses text or Chat text");
    auto profile = resolve_image_request_profile(request, config->request_model);
    if (!profile) return base::fail("Invalid request: invalid Copilot model parameters");

    // References are counted while the body is built, and the body then
    // until the stream that sends it has ended. A round in which a later
    // reference found no room is built again; its own failures keep their words.
    std::optional<std::string> failure;
    auto text = kit::build_inline_body(
        process::stop_token(), base::memory_wait_deadline(),
        [&](kit::InlineBody& counted) -> Result<std::shared_ptr<const std::string>> {
            // Cleared on each round, or words from an earlier round could be reported for a later,
            // different failure.
            failure.reset();
            auto body = build_body(request, *profile, chat_format, counted);
            // JSON has no notation for NaN or infinity. A body that already failed keeps its own
            // error.
            if (body && temperature && !std::isfinite(*temperature))
                body = base::fail("Invalid request: temperature must be finite");
            if (!body) {
                // Copied before the next line moves the error away.
                failure = body.error();
                return std::unexpected(AiError::invalid_request(std::move(body.error())));
            }
            token_limit_field_for_format(*body, config->request_model, !chat_format, max_output_tokens);
            (*body)["stream"] = stream;
            // Widening keeps the float's exact value: 0.5 stays 0.5, but 0.7 becomes about
            // 0.69999999. Without a temperature the member is left out.
            if (temperature) (*body)["temperature"] = static_cast<double>(*temperature);
            // Written last, since a member set after this would not reach the text.
            return counted.write(*body);
        });
    // The build's own words come first; without them the failure arose in the counting or writing.
    if (!text && failure) return base::fail(*failure);
    if (!text) return base::fail(text.error().text());

    auto client = build_copilot_http_client();
    if (!client) return base::fail("Network error: unable to initialize Copilot connection");

    net::HttpRequest http;
    http.method = "POST";
    // An override is taken as the whole URL, with no path added, yet the configured settings must
    // still have parsed.
    http.url = endpoint_override ? std::string(*endpoint_override)
               : chat_format     ? newapi_chat_completions_url(config->endpoint_url)
                                 : newapi_responses_url(config->endpoint_url);
    http.header("Authorization", "Bearer " + std::string(api_key));
    http.header("Accept", stream ? "text/event-stream" : "application/json");
    http.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCopilotRequestTimeout);
    http.header("Content-Type", "application/json");
    http.body = std::move(text->value);
    return PreparedStreamRequest{std::move(*client), std::move(http), std::move(text->share)};
}

}  // namespace quorvane::ai::newapi
