#pragma once
// The "volcengine" provider: text generations through the Ark service's
// chat completions, one non-streamed request per call, without retry.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "ai/providers/kit/api_key_cell.hpp"
#include "codec/json.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::volcengine {

// The assistant's text: the first choice's string content, else the texts of
// its content parts joined by line feeds, else the first of the other text
// pointers.
std::optional<std::string> extract_volcengine_chat_text(const codec::Json& answer);

class VolcengineProvider final : public AiProvider {
public:
    VolcengineProvider();

    std::string_view id() const override { return "volcengine"; }
    bool supports_model(std::string_view model) const override;
    std::vector<std::string> list_models() const override { return {}; }
    Result<void> set_api_key(std::string key) const override;
    Result<std::string> generate(GenerateRequestDto request) const override;

private:
    std::string base_url_;
    net::HttpClient client_;
    kit::ApiKeyCell api_key_;
};

std::shared_ptr<AiProvider> new_volcengine_provider();

}  // namespace quorvane::ai::volcengine
