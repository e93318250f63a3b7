#pragma once
// Checks a provider's credentials with one real "Hello" generation; the
// answer is a report for the user, also when the generation failed.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ai/registry.hpp"
#include "base/result.hpp"
#include "codec/json.hpp"
#include "codec/record.hpp"

namespace quorvane::generation {

inline constexpr std::string_view kConnectionTestPrompt = "Hello";

struct TestConnectionRequest {
    std::string provider;
    std::string api_key;
    std::string model;
    std::optional<std::map<std::string, codec::Json>> extra_params;
};

struct TestConnectionResponse {
    bool success = false;
    std::string message;
};

// Fails only for an unregistered provider id (matched exactly) or a key the
// provider refused to store; a failed generation is a report.
[[nodiscard]] base::Result<TestConnectionResponse> test_provider_connection(const ai::AiProviderRegistry& providers,
                                                                            const TestConnectionRequest& request);

}  // namespace quorvane::generation

namespace quorvane::codec {

template <>
struct Declaration<generation::TestConnectionRequest> {
    using T = generation::TestConnectionRequest;
    static constexpr auto value =
        record<T>("TestConnectionRequest", req("provider", &T::provider), req("api_key", &T::api_key),
                  req("model", &T::model), opt("extra_params", &T::extra_params));
};

template <>
struct Declaration<generation::TestConnectionResponse> {
    using T = generation::TestConnectionResponse;
    static constexpr auto value =
        record<T>("TestConnectionResponse", req("success", &T::success), req("message", &T::message));
};

}  // namespace quorvane::codec
