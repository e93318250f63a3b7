#pragma once
// The "ppio" provider: one request per image, built by the registered model
// object that accepts the request's model; the answer carries the image URL.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "ai/providers/kit/api_key_cell.hpp"
#include "ai/providers/ppio/image_model.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::ppio {

struct ImageResponse {
    std::vector<std::string> image_urls;
};

class PpioProvider final : public AiProvider {
public:
    PpioProvider();

    std::string_view id() const override { return "ppio"; }
    bool supports_model(std::string_view model) const override;
    std::vector<std::string> list_models() const override;
    Result<void> set_api_key(std::string key) const override;
    Result<std::string> generate(GenerateRequestDto request) const override;

    const std::vector<const PpioImageModel*>& models() const { return models_; }

private:
    const PpioImageModel* model_for(std::string_view model) const;

    std::string base_url_;
    std::vector<const PpioImageModel*> models_;
    net::HttpClient client_;
    kit::ApiKeyCell api_key_;
};

std::shared_ptr<AiProvider> new_ppio_provider();

}  // namespace quorvane::ai::ppio

#include "codec/record.hpp"

namespace quorvane::codec {
template <>
struct Declaration<ai::ppio::ImageResponse> {
    using T = ai::ppio::ImageResponse;
    static constexpr auto value = record<T>("ImageResponse", req("image_urls", &T::image_urls));
};
}  // namespace quorvane::codec
