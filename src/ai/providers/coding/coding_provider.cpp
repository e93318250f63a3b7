/*
 * Sends one chat completion per generate call and returns the text of the first choice. The model
 * name decides both whether the request is accepted and which service receives it; key, headers
 * and body shape are the same for all of them. generate runs the whole path: key, model check,
 * body with inlined references, exchange, decoding, and extract_coding_text at the end. The model
 * table is filled in the constructor and only read afterwards, while the key cell can be set at
 * any time.
 */
#include "ai/providers/coding/coding_provider.hpp"

#include <array>

#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "image/remote_fetch.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/endpoint_origin.hpp"
#include "net/service_origins.hpp"
#include "process/shutdown.hpp"

namespace quorvane::ai::coding {

namespace {

constexpr std::string_view kTarget = log::targets::kAiProvidersCoding;
constexpr std::string_view kChatPath = "/v1/chat/completions";
constexpr std::string_view kArkChatPath = "/api/v3/chat/completions";
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
constexpr std::string_view kAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.8";

constexpr std::array<std::string_view, 8> kModelIds{
    "qwen3.5-plus", "qwen3-max-2026-01-23", "qwen3-coder-next", "qwen3-coder-plus", "glm-5", "glm-4.7",
    "kimi-k2.5",    "MiniMax-M2.5",
};
// Admits names the table lacks, such as any that begin with "ep-". endpoint_for_model should know
// each family listed here, as an unknown one goes to the default URL.
constexpr std::array<std::string_view, 5> kModelPrefixes{"qwen3", "glm", "kimi", "MiniMax", "ep-"};

// Without references the content is a plain string; with them it is an array, the prompt first and
// then the images in request order. The choice rests on the request's list, so image_urls must
// have been filled from that same list.
codec::Json message_content(const GenerateRequestDto& request, std::vector<std::string> image_urls) {
    if (!request.reference_images || request.reference_images->empty()) return request.prompt;
    codec::Json parts = codec::Json::array();
    parts.push_back({{"type", "text"}, {"text", request.prompt}});
    for (std::string& url : image_urls)
        parts.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
    return parts;
}

}  // namespace

std::vector<std::string> coding_model_ids() {
    return {kModelIds.begin(), kModelIds.end()};
}

// The name comes back exactly as given; the optional only says whether it is allowed. No alias is
// resolved here.
std::optional<std::string> resolve_coding_model(const std::vector<std::string>& table, std::string_view model) {
    if (!kit::model_in_table_or_prefixed(table, kModelPrefixes, model)) return std::nullopt;
    return std::string(model);
}

bool is_supported_coding_model(const std::vector<std::string>& table, std::string_view model) {
    return resolve_coding_model(table, model).has_value();
}

// Looks at the first choice alone and takes the response by value so that the delta's text can be
// moved out. An empty string counts as text and is returned as a success.
Result<std::string> extract_coding_text(CodingResponse response) {
    if (!response.choices || response.choices->empty())
        return std::unexpected(AiError::provider("No text in response").answered(kit::kSuccessAnswer));
    CodingChoice& first = response.choices->front();
    // Content that is not a string, or a message with another role, is not an error yet: the delta
    // is tried next.
    if (first.message && (first.message->role == "model" || first.message->role == "assistant") &&
        first.message->content.is_string())
        return first.message->content.get<std::string>();
    // Fallback for answers shaped like a stream chunk, although generate asks for an unstreamed
    // one.
    if (first.delta && first.delta->content) return std::move(*first.delta->content);
    return std::unexpected(AiError::provider("No text in response").answered(kit::kSuccessAnswer));
}

// base_url_ serves just the models that endpoint_for_model sends to the default URL; the other two
// services have origins of their own.
CodingProvider::CodingProvider()
    : base_url_(net::service_origin::coding_plan.origin),
      models_(coding_model_ids()),
      client_(kit::provider_client_or_default()) {}

bool CodingProvider::supports_model(std::string_view model) const {
    return is_supported_coding_model(models_, model);
}

Result<void> CodingProvider::set_api_key(std::string key) const {
    api_key_.set(std::move(key));
    return {};
}

std::string CodingProvider::endpoint_for_model(std::string_view model) const {
    // Trailing slashes go first because kChatPath begins with one; a base ending in "//" loses
    // both, so a single slash precedes "v1".
    std::string_view base = base_url_;
    while (base.ends_with('/')) base.remove_suffix(1);
    const std::string default_url = std::string(base) + std::string(kChatPath);
    // Gives the same URL as the last line, which catches names that match no family. Prefixes are
    // compared in exact case, so "MiniMax-M2.5" goes to minimax while "minimax-m2.5" would get the
    // default URL.
    if (model.starts_with("qwen") || model.starts_with("glm") || model.starts_with("kimi")) return default_url;
    if (model.starts_with("MiniMax")) return kit::service_url(net::service_origin::minimax, kChatPath);
    if (model.starts_with("ep-")) return kit::service_url(net::service_origin::volcengine_ark, kArkChatPath);
    return default_url;
}

std::string coding_endpoint_for_model(const CodingProvider& provider, std::string_view model) {
    return provider.endpoint_for_model(model);
}

Result<std::string> CodingProvider::generate(GenerateRequestDto request) const {
    // A copy of the key: the lock is not held through an exchange without time-out.
    auto key = api_key_.require();
    RETURN_IF_ERROR(key);
    // Checked before the body is built, so an unsupported name costs no memory and reads no
    // reference.
    auto model = resolve_coding_model(models_, request.model);
    if (!model) return std::unexpected(AiError::unsupported_model(request.model));

    // Counts the inlined references, then the body, until it is sent.
    auto text_body =
        kit::build_inline_body(process::stop_token(), base::memory_wait_deadline(),
                               [&](kit::InlineBody& counted) -> Result<std::shared_ptr<const std::string>> {
                                   std::vector<std::string> image_urls;
                                   if (request.reference_images) {
                                       for (const std::string& source : *request.reference_images) {
                                           // Must use the same `counted` that writes the body
                                           // below, so that images and text fall under one count.
                                           // The first bad reference ends the request.
                                           auto url = kit::reference_image_url(source, {}, counted);
                                           RETURN_IF_ERROR(url);
                                           image_urls.push_back(std::move(*url));
                                       }
                                   }
                                   // Filled by position, so a change to the field order of
                                   // CodingRequest has to be followed here. The message list
                                   // starts empty and gets its single entry on the next line.
                                   CodingRequest body{*model, {}, 0.7f, 2048, false};
                                   body.messages.push_back({"user", message_content(request, std::move(image_urls))});
                                   return counted.write_text(codec::to_text(body));
                               });
    RETURN_IF_ERROR(text_body);

    const std::string url = endpoint_for_model(*model);
    log::info(kTarget, "[Coding Request] model: {}, url: {}", *model, net::endpoint_origin_for_log(url));
    net::HttpRequest http;
    http.method = "POST";
    http.url = url;
    // The provider holds one key, so it has to be valid for whichever service the model name
    // selected.
    http.header("Authorization", "Bearer " + *key)
        .header("Content-Type", "application/json")
        .header("User-Agent", std::string(kUserAgent))
        .header("Accept", "application/json")
        .header("Accept-Language", std::string(kAcceptLanguage));
    http.body = std::move(text_body->value);

    auto answer = kit::exchange_text_answer(client_, http);
    RETURN_IF_ERROR_WITH(answer, AiError::network);
    log::info(kTarget, "[Coding Response] status: {}", net::status_with_reason(answer->head.status));
    // The status is judged before the text is decoded, so a refusal shows up as "Coding API error"
    // and not as a decoding failure.
    auto text = kit::read_text_status_first(*answer, "Coding API error", *key);
    RETURN_IF_ERROR(text);
    auto response = codec::from_text<CodingResponse>(*text);
    if (!response) return std::unexpected(kit::answer_decode_error(response.error().text()));
    auto generated = extract_coding_text(std::move(*response));
    // Logs the length, not the text; an answer without text is returned unlogged.
    if (generated) log::info(kTarget, "Generated text: {} chars", kit::character_count(*generated));
    return generated;
}

std::shared_ptr<AiProvider> new_coding_provider() {
    return std::make_shared<CodingProvider>();
}

}  // namespace quorvane::ai::coding
