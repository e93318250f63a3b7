/*
 * Runs a ppio image generation from the request to the first image URL. The constructor collects
 * the registered models once; generate then takes the key, finds the model that accepts the name,
 * lets it build the URL and body, posts them and decodes the answer. Each step returns its own
 * error, so nothing is sent unless the key, the model and the body are all there.
 */
#include "ai/providers/ppio/ppio_provider.hpp"

#include "ai/providers/kit/exchange.hpp"
#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/ppio/image_model.hpp"
#include "ai/providers/ppio/models/gemini_3_1_flash.hpp"
#include "codec/codec.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/endpoint_origin.hpp"
#include "net/service_origins.hpp"
#include "process/shutdown.hpp"

namespace quorvane::ai::ppio {

namespace {
constexpr std::string_view kTarget = log::targets::kAiProvidersPpio;
}  // namespace

PpioProvider::PpioProvider() : base_url_(net::service_origin::ppio.origin), client_(kit::provider_client_or_default()) {
    // Comes before the collecting, which is done only once: a model registered after this
    // constructor is not seen by this provider.
    link_gemini_3_1_flash();
    models_ = collect_registered_models();
}

// The first match wins, and the list runs from the newest registration to the oldest. The pointers
// are not owned.
const PpioImageModel* PpioProvider::model_for(std::string_view model) const {
    for (const PpioImageModel* candidate : models_)
        if (candidate->accepts_model(model)) return candidate;
    return nullptr;
}

bool PpioProvider::supports_model(std::string_view model) const {
    return model_for(model) != nullptr;
}

std::vector<std::string> PpioProvider::list_models() const {
    return collect_sorted_model_ids(models_);
}

Result<void> PpioProvider::set_api_key(std::string key) const {
    api_key_.set(std::move(key));
    return {};
}

Result<std::string> PpioProvider::generate(GenerateRequestDto request) const {
    // A copy of the key: holding the lock through an exchange without a
    // time-out would stall every key change behind a hung server.
    auto key = api_key_.require();
    // A missing key is reported first, before an unsupported model.
    RETURN_IF_ERROR(key);
    const PpioImageModel* model = model_for(request.model);
    if (!model) return std::unexpected(AiError::unsupported_model(request.model));
    // Counts the references from their first byte, then the body until it is sent.
    auto built = kit::build_inline_body(
        process::stop_token(), base::memory_wait_deadline(),
        [&](kit::InlineBody& counted) { return model->build_request(request, base_url_, counted); });
    RETURN_IF_ERROR(built);
    // Both log lines must run before the URL is moved into the HTTP request below. They show the
    // summary and the endpoint's origin, not the body.
    log::info(kTarget, "[PPIO Request] {}", built->value.summary);
    log::info(kTarget, "[PPIO API] URL: {}", net::endpoint_origin_for_log(built->value.url));

    net::HttpRequest http;
    http.method = "POST";
    http.url = std::move(built->value.url);
    http.header("Authorization", "Bearer " + *key).header("Content-Type", "application/json");
    http.body = std::move(built->value.body);
    // A generation answered at once: its URLs may be data URLs of the images.
    auto answer = kit::exchange_task_answer(client_, http, net::paid_request_token(), kit::kMaxInlineImageAnswerBytes);
    RETURN_IF_ERROR_WITH(answer, AiError::network);
    auto text = kit::read_text_status_first(*answer, "API error", *key);
    RETURN_IF_ERROR(text);
    // "image_urls" is a required member, so an answer without it fails here; an empty list decodes
    // and is caught by the next check.
    auto response = codec::from_text<ImageResponse>(*text);
    if (!response)
        return std::unexpected(kit::answer_decode_error(response.error().text()).answered(answer->head.status));
    if (response->image_urls.empty())
        return std::unexpected(AiError::provider("No image URL in response").answered(answer->head.status));
    log::info(kTarget, "Generated image received");
    // The list is not empty here, so front() is valid. Further URLs in the answer are dropped.
    return std::move(response->image_urls.front());
}

std::shared_ptr<AiProvider> new_ppio_provider() {
    return std::make_shared<PpioProvider>();
}

}  // namespace quorvane::ai::ppio
