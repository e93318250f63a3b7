#pragma once
// The "compatible" provider: images and text through an endpoint the user
// configures per request (OpenAI-style images, edits and chat, or Gemini
// generateContent). The provider keeps only its client and key; every
// request carries its endpoint under extra_params "compatible_config".
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.hpp"
#include "ai/providers/kit/api_key_cell.hpp"
#include "ai/providers/kit/poll_loop.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::compatible {

// The OpenAI-style client: 10 s to connect.
[[nodiscard]] base::Result<net::HttpClient> build_openai_style_http_client();

// The object the compatible and deepseek providers share: a client with a
// 10 s connection time-out and no overall limit, the key, and the sleeper
// the 2000 ms retry waits go through.
struct OpenAiStyleProvider {
    net::HttpClient client;
    kit::ApiKeyCell api_key;
    const kit::Sleeper* sleeper;
};

OpenAiStyleProvider new_openai_style_provider(const kit::Sleeper& sleeper = kit::shutdown_aware_sleeper());

// How the answer becomes the one text generate returns: image-first for an
// image request, text-first for a text request.
enum class AnswerReading { ImageFirst, TextFirst };

// The whole generation: key check, configuration, up to two attempts, and
// the answer read into an image reference or a text.
Result<std::string> generate_compatible(const OpenAiStyleProvider& provider, const GenerateRequestDto& request,
                                        AnswerReading reading = AnswerReading::ImageFirst);

// The text commands' path: the answer read text-first, so a reply that
// mentions a picture's address stays the whole reply.
Result<TextGenerationOutcome> generate_compatible_text(const OpenAiStyleProvider& provider,
                                                       const GenerateRequestDto& request);

class CompatibleProvider final : public AiProvider {
public:
    explicit CompatibleProvider(const kit::Sleeper& sleeper = kit::shutdown_aware_sleeper());

    std::string_view id() const override { return "compatible"; }
    bool supports_model(std::string_view model) const override;
    std::vector<std::string> list_models() const override { return {"compatible/storyboard-experimental"}; }
    Result<void> set_api_key(std::string key) const override;
    Result<std::string> generate(GenerateRequestDto request) const override;
    // The text commands' path: the answer read text-first.
    Result<TextGenerationOutcome> generate_with_completion_status(
        GenerateRequestDto request, std::optional<std::uint32_t> max_output_tokens) const override;

private:
    OpenAiStyleProvider state_;
};

std::shared_ptr<AiProvider> new_compatible_provider();

}  // namespace quorvane::ai::compatible
