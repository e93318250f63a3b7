#pragma once
// The commerce-ad agent stream: start spawns a detached run and answers at
// once; the run reports phases, text pieces and the final answer as
// "commerce-ad-agent-stream" events. The answer comes from the real token
// stream when the request names an OpenAI Chat endpoint, otherwise (or when
// that stream fails) from one ordinary generation replayed in segments.
#include <chrono>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "textgen/requests.hpp"
#include "textgen/stream_records.hpp"

namespace quorvane::ai {
class AiProviderRegistry;
}

namespace quorvane::textgen {

inline constexpr std::chrono::milliseconds kSegmentPause{45};

struct CommerceAdAgentOptions {
    // The wait after each replayed segment.
    std::chrono::milliseconds segment_pause = kSegmentPause;
    // How often a silent token stream looks at the stop requests.
    std::chrono::milliseconds stop_poll{100};
};

// Ends with success or the error text the page then hears as "stream_failed".
[[nodiscard]] base::Status run_commerce_ad_agent(const CommerceAdAgentStreamRequestDto& request,
                                                 const shell::AppHandle& app, const ai::AiProviderRegistry& providers,
                                                 const CommerceAdAgentOptions& options = {});

// The body of the detached task: the run, "stream_failed" on its error, and
// the request id's stop mark cleared at the end.
void run_commerce_ad_agent_task(const shell::AppHandle& app, const CommerceAdAgentStreamRequestDto& request,
                                const ai::AiProviderRegistry& providers, const CommerceAdAgentOptions& options = {});

StreamStartResponse start_commerce_ad_agent_stream(const shell::AppHandle& app, CommerceAdAgentStreamRequestDto request,
                                                   const ai::AiProviderRegistry& providers,
                                                   const CommerceAdAgentOptions& options = {});
void cancel_commerce_ad_agent_stream(const std::string& request_id);

}  // namespace quorvane::textgen
