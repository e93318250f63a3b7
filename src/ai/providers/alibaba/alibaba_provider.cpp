/*
 * Turns one generation request into a single blocking POST and the JSON reply into plain text.
 * generate() takes the key, checks the model, builds the body, sends it, judges the status,
 * decodes the reply and picks the text out, and the first step to fail ends the call with its
 * error. The model list copied at construction serves supports_model, list_models and generate
 * alike, so the three agree. The finder for text in arbitrary JSON stands apart: it uses neither
 * the provider object nor the strict answer records.
 */
#include "ai/providers/alibaba/alibaba_provider.hpp"

#include <array>

#include "ai/providers/alibaba/alibaba_records.hpp"
#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/references.hpp"
#include "ai/response_text.hpp"
#include "codec/codec.hpp"
#include "codec/json_pointer.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/endpoint_origin.hpp"
#include "process/shutdown.hpp"

namespace quorvane::ai::alibaba {

namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersAlibaba;
// Appended to base_url_ as it stands, so this keeps its leading slash and the origin must not end
// in one.
constexpr std::string_view kGenerationPath = "/api/v1/services/aigc/text-generation/generation";

// The count is part of the type: one id too many does not compile, while one too few leaves an
// empty id at the end that list_models would hand out.
constexpr std::array<std::string_view, 23> kModelIds{
    "qwen-turbo",
    "qwen-plus",
    "qwen-max",
    "qwen-max-longcontext",
    "qwen2.5-0.5b-instruct",
    "qwen2.5-1.5b-instruct",
    "qwen2.5-3b-instruct",
    "qwen2.5-7b-instruct",
    "qwen2.5-14b-instruct",
    "qwen2.5-32b-instruct",
    "qwen2.5-72b-instruct",
    "qwen2.5-coder-1.5b-instruct",
    "qwen2.5-coder-7b-instruct",
    "qwen2.5-coder-32b-instruct",
    "llama3-8b-instruct",
    "llama3-70b-instruct",
    "llama3.1-8b-instruct",
    "llama3.1-70b-instruct",
    "llama3.1-405b-instruct",
    "glm-4-flash",
    "glm-4-plus",
    "glm-4-flashx",
    "glm-4-long",
};
// An id outside the table still passes when it starts with one of these, so "qwen-new" is usable
// without an entry; the table then only decides what is listed.
constexpr std::array<std::string_view, 3> kModelPrefixes{"qwen", "glm", "llama"};

// The answer text: the output's "text" when present (even empty), else the
// first choice's message.
Result<std::string> extract_alibaba_text(AlibabaResponse response) {
    // The response was taken by value, so its strings can be moved out instead of copied.
    AlibabaOutput& output = response.output;
    if (output.text) {
        // The length is logged before the move, because the string's content is unspecified
        // afterwards.
        log::info(kTarget, "Generated text: {} chars", kit::character_count(*output.text));
        return std::move(*output.text);
    }
    // A missing list and an empty one get different messages, and both checks must come before
    // front(), which is undefined on an empty vector.
    if (!output.choices) return std::unexpected(AiError::provider("No text in response").answered(kit::kSuccessAnswer));
    if (output.choices->empty())
        return std::unexpected(AiError::provider("Empty choices in response").answered(kit::kSuccessAnswer));
    std::string& content = output.choices->front().message.content;
    log::info(kTarget, "Generated text (from choices): {} chars", kit::character_count(content));
    return std::move(content);
}

}  // namespace

std::vector<std::string> alibaba_model_ids() {
    return {kModelIds.begin(), kModelIds.end()};
}

// Returns an owned copy, so the result does not depend on the storage behind the caller's view.
std::optional<std::string> resolve_alibaba_model(const std::vector<std::string>& table, std::string_view model) {
    if (!kit::model_in_table_or_prefixed(table, kModelPrefixes, model)) return std::nullopt;
    return std::string(model);
}

bool is_supported_alibaba_model(const std::vector<std::string>& table, std::string_view model) {
    return resolve_alibaba_model(table, model).has_value();
}

// A chat message's content wins; the pointers are tried only when there is none. In
// "/choices/0/text" the 0 is the first array element.
std::optional<std::string> extract_text_from_response_json(const codec::Json& value) {
    if (auto content = chat_message_content_text(value)) return content;
    return codec::first_string_at(
        value, {"/choices/0/text", "/output/text", "/output_text", "/text", "/response/text", "/data/text"});
}

// No key is set here, so set_api_key has to come before the first generate(), which asks for the
// key ahead of everything else.
AlibabaProvider::AlibabaProvider()
    : base_url_(net::service_origin::dashscope.origin),
      models_(alibaba_model_ids()),
      client_(kit::provider_client_or_default()) {}

bool AlibabaProvider::supports_model(std::string_view model) const {
    return is_supported_alibaba_model(models_, model);
}

// The key is stored without asking the service about it, so a wrong one shows only when a later
// generate() is answered.
Result<void> AlibabaProvider::set_api_key(std::string key) const {
    api_key_.set(std::move(key));
    return {};
}

Result<std::string> AlibabaProvider::generate(GenerateRequestDto request) const {
    // A copy of the key: the lock is not held through an exchange without time-out.
    auto key = api_key_.require();
    RETURN_IF_ERROR(key);
    // Checked before the body is built, so an unsupported model costs no reading or encoding of
    // reference images.
    auto model = resolve_alibaba_model(models_, request.model);
    if (!model) return std::unexpected(AiError::unsupported_model(request.model));

    // Counts the inlined references, then the body, until it is sent.
    auto text_body =
        kit::build_inline_body(process::stop_token(), base::memory_wait_deadline(),
                               [&](kit::InlineBody& counted) -> Result<std::shared_ptr<const std::string>> {
                                   // The sampling settings are the same for every request:
                                   // temperature 0.7, at most 2048 tokens, and the "message"
                                   // format, in which DashScope puts the text under choices rather
                                   // than in output.text.
                                   AlibabaRequest body{*model, {request.prompt, std::nullopt}, {0.7f, 2048, "message"}};
                                   if (request.reference_images) {
                                       // Created even for an empty reference list, which therefore
                                       // sends "images": []; without a list the member is left out
                                       // of the body.
                                       std::vector<std::string>& images = body.input.images.emplace();
                                       for (const std::string& source : *request.reference_images) {
                                           auto url = kit::reference_image_url(source, {}, counted);
                                           // One unusable reference ends the whole build, so no
                                           // request goes out with some of its images missing.
                                           RETURN_IF_ERROR(url);
                                           images.push_back(std::move(*url));
                                       }
                                   }
                                   // Serialised inside the callback so that the text is counted
                                   // too; the request record with its image strings is gone once
                                   // the callback returns, and only the text goes on.
                                   return counted.write_text(codec::to_text(body));
                               });
    RETURN_IF_ERROR(text_body);

    const std::string endpoint = base_url_ + std::string(kGenerationPath);
    log::info(kTarget, "[Alibaba Request] model: {}, url: {}", *model, net::endpoint_origin_for_log(endpoint));
    net::HttpRequest http;
    http.method = "POST";
    http.url = endpoint;
    http.header("Authorization", "Bearer " + *key)
        .header("Content-Type", "application/json")
        .header("X-DashScope-Async", "disable");
    // Only the text is moved out; text_body itself lives until generate() returns, so whatever
    // else it holds outlasts the exchange.
    http.body = std::move(text_body->value);

    auto answer = kit::exchange_text_answer(client_, http);
    // A failed exchange becomes a network error here, while an answer that arrived is judged by
    // its status and then its content below.
    RETURN_IF_ERROR_WITH(answer, AiError::network);
    auto text = kit::read_text_status_first(*answer, "Alibaba API error", *key);
    RETURN_IF_ERROR(text);
    auto response = codec::from_text<AlibabaResponse>(*text);
    if (!response) return std::unexpected(kit::answer_decode_error(response.error().text()));
    return extract_alibaba_text(std::move(*response));
}

std::shared_ptr<AiProvider> new_alibaba_provider() {
    return std::make_shared<AlibabaProvider>();
}

}  // namespace quorvane::ai::alibaba
