#pragma once
// The "alibaba" provider: text generation through DashScope's synchronous
// text-generation endpoint, one request per call, reference images inline
// in the body. The module also finds answer text in other providers' JSON.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "ai/providers/kit/api_key_cell.hpp"
#include "codec/json.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::alibaba {

std::vector<std::string> alibaba_model_ids();
// The id, unchanged, when it is in the table or starts with "qwen", "glm" or "llama".
std::optional<std::string> resolve_alibaba_model(const std::vector<std::string>& table, std::string_view model);
bool is_supported_alibaba_model(const std::vector<std::string>& table, std::string_view model);

// The answer text of a chat- or generation-style JSON body, trimmed.
std::optional<std::string> extract_text_from_response_json(const codec::Json& value);

class AlibabaProvider final : public AiProvider {
public:
    AlibabaProvider();

    std::string_view id() const override { return "alibaba"; }
    bool supports_model(std::string_view model) const override;
    std::vector<std::string> list_models() const override { return models_; }
    Result<void> set_api_key(std::string key) const override;
    Result<std::string> generate(GenerateRequestDto request) const override;

    const std::string& base_url() const { return base_url_; }

private:
    std::string base_url_;
    std::vector<std::string> models_;
    net::HttpClient client_;
    kit::ApiKeyCell api_key_;
};

std::shared_ptr<AiProvider> new_alibaba_provider();

}  // namespace quorvane::ai::alibaba
