#pragma once
// The commerce-ad agent stream: start spawns a detached run and answers at
// once; the run reports phases, text pieces and the final answer as
// "commerce-ad-agent-stream" events. The answer comes from the real token
// stream when the request names an OpenAI Chat endpoint, otherwise (or when
// that stream failed before anything of it can have reached the service)
// from one ordinary generation replayed in segments.
#include <chrono>
#include <memory>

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
// The run makes its own provider object for its key and looks at `run`'s
// stop before each paid call.
[[nodiscard]] base::Status run_commerce_ad_agent(const CommerceAdAgentStreamRequestDto& request,
                                                 const shell::AppHandle& app, const ai::AiProviderRegistry& providers,
                                                 const StreamRun& run, const CommerceAdAgentOptions& options = {});

// The body of the detached task: the run, "stream_failed" on its error, and
// the request id released after that.
void run_commerce_ad_agent_task(const shell::AppHandle& app, const CommerceAdAgentStreamRequestDto& request,
                                const ai::AiProviderRegistry& providers, std::shared_ptr<StreamRun> run,
                                const CommerceAdAgentOptions& options = {});

// Claims the id (refused while a run of it goes on), spawns the task and
// answers at once.
[[nodiscard]] base::Result<StreamStartResponse> start_commerce_ad_agent_stream(
    const shell::AppHandle& app, CommerceAdAgentStreamRequestDto request, const ai::AiProviderRegistry& providers,
    const CommerceAdAgentOptions& options = {});
void cancel_commerce_ad_agent_stream(const std::string& request_id);

}  // namespace quorvane::textgen
