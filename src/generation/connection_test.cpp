#include "generation/connection_test.hpp"

#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::generation {

base::Result<TestConnectionResponse> test_provider_connection(const ai::AiProviderRegistry& providers,
                                                              const TestConnectionRequest& request) {
    // The connection test is one of the text commands, and logs as they do.
    log::info(log::targets::kCommandsTextGen, "Testing connection for provider: {}", request.provider);
    auto provider = providers.get(request.provider);
    if (!provider) return base::fail("Provider '" + request.provider + "' not found");
    if (auto stored = provider->set_api_key(request.api_key); !stored) return base::fail(stored.error().text());

    ai::GenerateRequestDto test_request;
    test_request.prompt = std::string(kConnectionTestPrompt);
    test_request.model = request.model;
    if (request.extra_params && !request.extra_params->empty()) test_request.extra_params = request.extra_params;
    // Any reply counts; its text never reaches the page.
    auto reply = provider->generate(std::move(test_request));
    if (!reply) return TestConnectionResponse{false, "连接失败: " + reply.error().text()};
    return TestConnectionResponse{true, "连接成功"};
}

}  // namespace quorvane::generation
