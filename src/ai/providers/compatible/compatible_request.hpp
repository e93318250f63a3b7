#pragma once
// Sending one request of the compatible provider to the user's endpoint:
// the JSON formats (with their one transport retry and curl for large chat
// and Gemini bodies) and the multipart image edit.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ai/ai_error.hpp"
#include "ai/compatible_config.hpp"
#include "ai/provider.hpp"
#include "ai/providers/kit/poll_loop.hpp"
#include "codec/json.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::compatible {

inline constexpr std::uint32_t kCompatibleMaxAttempts = 2;
inline constexpr std::chrono::milliseconds kCompatibleRetryDelay{2000};
inline constexpr std::size_t kCompatibleCurlBodyThresholdBytes = 65536;

// "openai-generations", "openai-edits", "openai-chat" or "generate-content".
std::string_view compatible_format_label(CompatibleApiFormat format);
// "OpenAiGenerations", ...: how log lines name a format by its variant.
std::string_view compatible_format_variant_name(CompatibleApiFormat format);

// Status answers 409, 425, 429, 500, 502, 503, and 400 whose body reads as a
// broken JSON document.
bool is_retryable_compatible_status(std::uint16_t status, std::string_view body);

// `body` is the JSON text, shared by every attempt and never copied.
Result<codec::Json> send_compatible_json_request(const net::HttpClient& client, CompatibleApiFormat format,
                                                 std::string_view url, std::string_view api_key,
                                                 std::shared_ptr<const std::string> body, const kit::Sleeper& sleeper);

Result<codec::Json> send_openai_edits_request(const net::HttpClient& client, std::string_view api_key,
                                              const GenerateRequestDto& request, const CompatibleConfig& config);

}  // namespace quorvane::ai::compatible
