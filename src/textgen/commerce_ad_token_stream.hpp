#pragma once
// The commerce-ad agent's real token stream: one streamed chat-completions
// request to the OpenAI-compatible endpoint named by the request's
// "compatible_config", read line by line as server-sent events, every text
// piece relayed to the page as it arrives.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/compatible_config.hpp"
#include "ai/provider.hpp"
#include "base/result.hpp"
#include "textgen/requests.hpp"

namespace quorvane::textgen {

inline constexpr std::size_t kMaxAgentStreamLineBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kMaxAgentErrorBodyBytes = 1024u * 1024;
inline constexpr std::string_view kAgentStreamUserAgent = "Nimbrella/commerce-agent-stream";

// What the stream does with the page and the stop requests.
struct AgentStreamHooks {
    // Whether a stop request is marked for the run.
    std::function<bool()> stop_requested;
    // Emits one "text_delta" event.
    std::function<base::Status(const std::string& delta)> emit_delta;
    // Emits "stream_cancelled".
    std::function<base::Status()> emit_cancelled;
    // How often a silent connection looks at the stop requests.
    std::chrono::milliseconds stop_poll{100};
};

// One answer line: nothing (blank, comment, other field, "[DONE]", no text
// at the two content places), the text, or the JSON reader's error text.
[[nodiscard]] base::Result<std::optional<std::string>> parse_agent_sse_line(std::string_view line);

// The data URL (or the web address as given) of one reference image.
[[nodiscard]] base::Result<std::string> agent_image_url(std::string_view source);

// The request body, keys in byte order; fails on the first unusable image.
[[nodiscard]] base::Result<std::string> build_agent_stream_body(const CommerceAdAgentStreamRequestDto& request,
                                                                const ai::GenerateRequestDto& generation,
                                                                const ai::CompatibleConfig& config);

// Cuts a byte stream into lines at line feeds. Bytes are kept until their
// line is complete, so a character split between two pieces arrives whole.
class AgentLineBuffer {
public:
    // Appends a piece; fails once the unfinished line is over the bound.
    [[nodiscard]] base::Status append(std::string_view piece);
    // The next complete line (decoded, invalid bytes replaced), if any.
    std::optional<std::string> next_line();

private:
    std::string bytes_;
    std::size_t start_ = 0;
};

struct AgentStreamFailure {
    // Every occurrence of the API key replaced by "[redacted]".
    std::string message;
    // Nothing of the request can have reached the service (it failed while
    // being prepared, or no connection came up): only then may the run pay
    // for another road to the answer.
    bool nothing_sent = false;
};

// The collected answer text (possibly empty, possibly cut short by a stop);
// nothing when the configured format is not OpenAI Chat; or the failure. A
// stop marked before the request goes out ends it unsent.
[[nodiscard]] std::expected<std::optional<std::string>, AgentStreamFailure> run_commerce_ad_agent_stream(
    const CommerceAdAgentStreamRequestDto& request, const ai::GenerateRequestDto& generation,
    const AgentStreamHooks& hooks);

}  // namespace quorvane::textgen
