#pragma once
// The "coding" provider: a fixed family of chat models answered through
// OpenAI-style chat completions, one non-streamed request per call. Most
// models go to the coding service; MiniMax models and Ark endpoint ids go
// to those services' own endpoints, all with the same key.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "ai/providers/coding/coding_records.hpp"
#include "ai/providers/kit/api_key_cell.hpp"
#include "ai/providers/kit/references.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::coding {

std::vector<std::string> coding_model_ids();
// The id, unchanged, when it is in the table or starts with "qwen3", "glm",
// "kimi", "MiniMax" or "ep-".
std::optional<std::string> resolve_coding_model(const std::vector<std::string>& table, std::string_view model);
bool is_supported_coding_model(const std::vector<std::string>& table, std::string_view model);

// The first choice's text: an assistant (or "model") message's string
// content, else the delta's content.
Result<std::string> extract_coding_text(CodingResponse response);

class CodingProvider final : public AiProvider {
public:
    CodingProvider();

    std::string_view id() const override { return "coding"; }
    bool supports_model(std::string_view model) const override;
    std::vector<std::string> list_models() const override { return models_; }
    Result<void> set_api_key(std::string key) const override;
    Result<std::string> generate(GenerateRequestDto request) const override;

    // The chat-completions URL an accepted model is sent to.
    std::string endpoint_for_model(std::string_view model) const;

private:
    std::string base_url_;
    std::vector<std::string> models_;
    net::HttpClient client_;
    kit::ApiKeyCell api_key_;
};

std::string coding_endpoint_for_model(const CodingProvider& provider, std::string_view model);

std::shared_ptr<AiProvider> new_coding_provider();

}  // namespace quorvane::ai::coding
