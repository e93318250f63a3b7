#pragma once
// Carries one running text or copilot stream from the provider request to
// its outcome: has the gateway prepare the HTTP request, sends it, reads an
// event stream or one JSON body, forwards "metadata" and "delta" events to
// the page and returns the terminal event, an error text or cancelled. A
// cancel is seen at every wait (also while no chunk arrives), and nothing is
// sent after it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/provider.hpp"
#include "ai/text_stream/events.hpp"
#include "ai/text_stream/http_error.hpp"
#include "ai/text_stream/stream_state.hpp"
#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "net/cancel_token.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai {

// An HTTP request made ready by the gateway provider, not yet sent.
struct PreparedStreamRequest {
    net::HttpClient client;
    net::HttpRequest request;
    // The body's share of the memory budget (references inlined into it),
    // held while the request is, until the stream has ended.
    base::MemoryShare body_share = {};
};

// The gateway's copilot request path (it builds the URL, headers and body).
class CopilotRequestPreparer {
public:
    virtual ~CopilotRequestPreparer() = default;
    // An error is returned with its kind prefix ("Invalid request: ...").
    [[nodiscard]] virtual base::Result<PreparedStreamRequest> send_newapi_copilot_request(
        const GenerateRequestDto& request, std::optional<std::string_view> endpoint_override,
        std::optional<std::uint32_t> max_output_tokens, std::optional<float> temperature, std::string_view api_key,
        bool stream) const = 0;
};

// The most text one stream gathers: a service that never ends its stream
// would otherwise grow the core's memory for as long as it sends.
inline constexpr std::size_t kMaxStreamTextBytes = 64u * 1024 * 1024;
// The error a stream ends with past that cap.
std::string stream_text_cap_error();

struct StreamRunInputs {
    const GenerateRequestDto* request = nullptr;
    std::optional<std::string> endpoint_override;  // text mode only
    bool text_mode = false;
    std::string api_key;
    std::optional<float> temperature;  // text mode only
    std::optional<std::uint32_t> max_output_tokens;
    CopilotStreamState* state = nullptr;
    const TextStreamSenderContext* sender = nullptr;
    net::CancelToken cancel;
    const CopilotRequestPreparer* preparer = nullptr;
    // How long the body of an error response may take to arrive.
    std::chrono::milliseconds error_body_wait = kErrorBodyWait;
};

struct StreamOutcome {
    enum class Kind { Terminal, Error, Cancelled };
    Kind kind = Kind::Cancelled;
    TextStreamEvent terminal;  // Terminal
    std::string error;         // Error

    static StreamOutcome of_terminal(TextStreamEvent event) { return {Kind::Terminal, std::move(event), {}}; }
    static StreamOutcome of_error(std::string text) { return {Kind::Error, {}, std::move(text)}; }
    static StreamOutcome cancelled() { return {}; }
};

// Whether a copilot stream asks for a streamed answer: unless extra_params
// hold "copilot_stream" as the JSON value false.
bool copilot_stream_requested(const GenerateRequestDto& request);

StreamOutcome run_text_event_stream(const StreamRunInputs& inputs);
StreamOutcome run_copilot_event_stream(const StreamRunInputs& inputs);

}  // namespace quorvane::ai
