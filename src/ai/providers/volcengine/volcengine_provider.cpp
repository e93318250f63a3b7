/*
 * Turns a generation request into one chat completions POST, and the answer into text or an error.
 * Control runs straight down generate(): it takes the key, has message_content build the user
 * message inside the counted body builder, sends the result, then parses the answer and sorts it
 * into a refusal, a generated text or an error about missing text. set_api_key fills the cell that
 * generate() reads, so a key must be set before the first generation can go out.
 */
#include "ai/providers/volcengine/volcengine_provider.hpp"

#include <span>

#include <fmt/format.h>

#include "ai/compatible_config.hpp"
#include "ai/provider_error_texts.hpp"
#include "ai/providers/async_image/task_exchange.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/references.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "codec/codec.hpp"
#include "codec/json_pointer.hpp"
#include "image/remote_fetch.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/endpoint_origin.hpp"
#include "net/service_origins.hpp"
#include "process/shutdown.hpp"

namespace quorvane::ai::volcengine {

namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersVolcengine;
constexpr std::string_view kChatPath = "/api/v3/chat/completions";

// Without references the content is the plain prompt; otherwise it is an array with the prompt
// first and one image part per reference, in request order. A prompt with two references gives
// three parts. The first reference that fails ends the build with its error.
Result<codec::Json> message_content(const GenerateRequestDto& request, kit::InlineBody& counted) {
    if (!request.reference_images || request.reference_images->empty()) return codec::Json(request.prompt);
    codec::Json parts = codec::Json::array({{{"type", "text"}, {"text", request.prompt}}});
    for (const std::string& source : *request.reference_images) {
        auto url = kit::reference_image_url(source, {}, counted);
        RETURN_IF_ERROR(url);
        parts.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(*url)}}}});
    }
    return parts;
}

}  // namespace

std::optional<std::string> extract_volcengine_chat_text(const codec::Json& answer) {
    if (auto text = codec::first_string_at(answer, {"/choices/0/message/content"})) return text;
    const codec::Json* content = codec::json_at(answer, "/choices/0/message/content");
    if (content != nullptr && content->is_array()) {
        std::string joined;
        for (const codec::Json& part : *content) {
            auto text = codec::first_string_at(part, {"/text"});
            // A part without text, such as an image, is skipped and leaves no blank line: "a", an
            // image and "b" give two lines.
            if (!text) continue;
            if (!joined.empty()) joined += '\n';
            joined += *text;
        }
        // When no part held text, fall through to the other pointers instead of returning an empty
        // string as the generated text.
        if (!joined.empty()) return joined;
    }
    return codec::first_string_at(
        answer, {"/choices/0/text", "/output_text", "/output/text", "/text", "/response/text", "/data/text"});
}

VolcengineProvider::VolcengineProvider()
    : base_url_(net::service_origin::volcengine_ark.origin), client_(kit::provider_client_or_default()) {}

bool VolcengineProvider::supports_model(std::string_view model) const {
    // The prefix is required and case-sensitive: "volcengine/m" is accepted, a bare "m" is not.
    return model.size() > 10 && model.starts_with("volcengine/");
}

// The method is const, so the change happens inside the key cell. The key is not checked here, and
// the result is success whatever it holds.
Result<void> VolcengineProvider::set_api_key(std::string key) const {
    api_key_.set(std::move(key));
    return {};
}

Result<std::string> VolcengineProvider::generate(GenerateRequestDto request) const {
    const std::string url = base_url_ + std::string(kChatPath);
    // A key that was set is sent as it is, an empty one included.
    auto key = api_key_.require();
    // Without a key, return before any reference is loaded.
    RETURN_IF_ERROR(key);
    // Counts the inlined references, then the body, until it is sent.
    const std::string model = strip_model_provider_prefix(request.model);
    auto text_body = kit::build_inline_body(
        process::stop_token(), base::memory_wait_deadline(),
        [&](kit::InlineBody& counted) -> Result<std::shared_ptr<const std::string>> {
            // Reads the request without moving anything out of it, so a repeated run would build
            // the same body.
            auto content = message_content(request, counted);
            RETURN_IF_ERROR(content);
            codec::Json body = {
                {"model", model},
                {"messages", codec::Json::array({{{"role", "user"}, {"content", std::move(*content)}}})},
                {"stream", false}};
            return counted.write(body);
        });
    RETURN_IF_ERROR(text_body);

    log::info(kTarget, "[Volcengine Request] model: {}, url: {}", model, net::endpoint_origin_for_log(url));
    net::HttpRequest http;
    http.method = "POST";
    http.url = url;
    http.header("Authorization", "Bearer " + *key).header("Content-Type", "application/json");
    http.body = std::move(text_body->value);
    auto answer = kit::exchange_text_answer(client_, http);
    RETURN_IF_ERROR_WITH(answer, AiError::network);
    // The exchange and the reading of its body fail separately, so the body needs its own check
    // before answer_text uses it.
    RETURN_IF_ERROR_WITH(answer->body, AiError::network);
    // Must run before the body is emptied below.
    const std::string text = net::answer_text(*answer);
    *answer->body = std::string();  // the text holds it now
    const std::uint16_t status = answer->head.status;
    log::info(kTarget, "[Volcengine Response] status: {}", net::status_with_reason(status));

    // Parsed whatever the status: an HTML error page gives the parse text.
    auto parsed = kit::parse_answer(text, kit::chat_answer_values());
    if (!parsed)
        return std::unexpected(
            AiError::provider(fmt::format("Failed to parse Volcengine chat response: {}. Response was: {}",
                                          parsed.error().text(), net::quote_body(text, *key)))
                .answered(status));
    // For a message the service itself wrote, whether it came under a failure or a success status.
    // The message goes through redact_key with the key in use before it becomes the error text.
    auto refused = [&](std::string message) {
        return std::unexpected(AiError::provider(net::redact_key(message, *key)).refused(status));
    };
    auto message = kit::extract_error_message_from_response(*parsed);
    if (!answer->head.is_success()) {
        if (message) return refused(std::move(*message));
        // No message was found, so the status and the quoted body have to explain the failure.
        return std::unexpected(
            AiError::provider(fmt::format("Volcengine chat request failed {}: {}", net::status_with_reason(status),
                                          net::quote_body(text, *key)))
                .answered(status));
    }
    // A success status can still carry an error message. This is tested before the text, so a 200
    // answer holding both is reported as an error.
    if (message) return refused(std::move(*message));
    if (auto generated = extract_volcengine_chat_text(*parsed)) return std::move(*generated);
    const std::string written = kit::answer_for_error(text);
    return std::unexpected(
        async_image::quoting_written_answer(volcengine_missing_chat_text_error(written), written, *key)
            .answered(status));
}

std::shared_ptr<AiProvider> new_volcengine_provider() {
    return std::make_shared<VolcengineProvider>();
}

}  // namespace quorvane::ai::volcengine
