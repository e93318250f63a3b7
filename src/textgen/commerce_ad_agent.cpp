/*
 * Carries one commerce-ad request from its start event to its closing event. Starting claims the
 * request id, hands the work to the network workers and returns. The task then sets up a provider
 * with the request's key and tries the token stream if one is configured, else, or when that
 * stream could send nothing, it makes one plain generation and replays it in segments. The claimed
 * `StreamRun` carries the stop request and is let go only after the closing event, which is a
 * completion, a cancellation or a failure.
 */
#include "textgen/commerce_ad_agent.hpp"

#include <fmt/format.h>

#include "ai/registry.hpp"
#include "base/fiber.hpp"
#include "base/text.hpp"
#include "base/worker_pool.hpp"
#include "codec/value.hpp"
#include "textgen/active_text_model.hpp"
#include "textgen/commerce_ad_token_stream.hpp"
#include "textgen/text_segments.hpp"

namespace quorvane::textgen {
namespace {

using codec::Json;

constexpr std::string_view kStartedMessage = "开始分析图片和技能上下文。";
constexpr std::string_view kImageAnalysisMessage = "正在分析图片";
constexpr std::string_view kTokenStreamFailedPrefix = "真实 token 流式连接失败，正在降级为分段输出：";
constexpr std::string_view kAfterTokenStreamMessage = "真实 token 流式连接失败，正在使用分段输出。";
constexpr std::string_view kNoTokenStreamMessage = "当前模型未配置真实 token 流式通道，正在使用分段输出。";
constexpr std::string_view kFinalizingMessage = "正在整理结构化结果";
// Put before the stream's own error text; the whole then reaches the page as the message of
// "stream_failed", not as a phase.
constexpr std::string_view kTokenStreamBrokeAfterAnswer =
    "The token stream failed after the service answered; it is not sent again: ";

// The base that `emit` adds an event's own fields to.
Json event(std::string_view type, const std::string& request_id) {
    return Json{{"type", type}, {"requestId", request_id}};
}

// The state of one run. It holds references only, so the request, app, options and stop must
// outlive it; `run_commerce_ad_agent` builds it as a temporary that ends with the call.
class AgentRun {
public:
    AgentRun(const CommerceAdAgentStreamRequestDto& request, const shell::AppHandle& app,
             const CommerceAdAgentOptions& options, const StreamRun& stop)
        : request_(request), app_(app), options_(options), stop_(stop) {}

    // A cancelled run also returns success, as its own event has already closed it. An error is
    // left for the task to report.
    base::Status run(const ai::AiProviderRegistry& providers) {
        const auto started_at = std::chrono::steady_clock::now();
        const std::string_view provider_id = base::trim_unicode_white_space(request_.provider);
        // The run's own provider object: its key goes with its calls alone.
        auto provider = providers.make_private(provider_id);
        if (!provider) return base::fail(fmt::format("Provider '{}' not found", provider_id));
        if (auto stored = provider->set_api_key(base::trimmed_copy(request_.api_key)); !stored)
            return base::fail(stored.error().text());
        // Recorded once the key is accepted and before a request goes out, so a run that fails
        // later still counts as the last model used.
        record_text_model_activation(started_at, provider->id(), request_.model);

        // Shared by both paths, so the fallback asks with the same prompt, model and images as the
        // stream did.
        const ai::GenerateRequestDto generation = generation_request();
        RETURN_IF_ERROR(emit(event("stream_started", request_.request_id), {{"message", kStartedMessage}}));
        RETURN_IF_ERROR(phase("image_analysis", kImageAnalysisMessage));

        const bool token_stream = token_stream_configured(generation);
        if (token_stream) {
            // The cancel flag must be looked at before the result: a stopped stream also returns
            // its text so far as a success, which would otherwise go out as "message_completed".
            auto streamed = run_commerce_ad_agent_stream(request_, generation, stream_hooks());
            // After its cancel event nothing more of the run reaches the page.
            if (cancelled_) return {};
            // An empty text is still a value and completes the run. Only an empty optional, given
            // when the parsed config is for another format, goes on to the plain generation.
            if (streamed && *streamed) return finish(**streamed);
            if (!streamed) {
                // The service may have done the work: the page keeps what it
                // was sent and nothing is paid for twice.
                if (!streamed.error().nothing_sent)
                    return base::fail(std::string(kTokenStreamBrokeAfterAnswer) + streamed.error().message);
                // Nothing was sent, so the fallback is the first paid call. The page gets the
                // reason here and the fixed fallback message right after.
                RETURN_IF_ERROR(phase("skill_work", std::string(kTokenStreamFailedPrefix) + streamed.error().message));
            }
        }
        RETURN_IF_ERROR(phase("skill_work", token_stream ? kAfterTokenStreamMessage : kNoTokenStreamMessage));
        // The last look before the paid call. A stop marked while the generation is under way is
        // noticed only when its segments are sent.
        if (stop_.stop_requested()) return emit_commerce_ad_stream_cancelled(app_, request_.request_id);
        // Asked for as text: a plain generate may read a chat answer
        // image-first and give back only a web address the text mentions.
        auto generated = provider->generate_with_completion_status(generation, std::nullopt);
        if (!generated) return base::fail(generated.error().text());
        const std::string answer = std::move(generated->text);

        // The stop is looked at before each segment, and the pause follows the last one too: at
        // the default 45 ms, 20 segments take about 900 ms.
        for (const std::string& segment : split_text_segments(answer)) {
            if (stop_.stop_requested()) return emit_commerce_ad_stream_cancelled(app_, request_.request_id);
            RETURN_IF_ERROR(emit(event("text_delta", request_.request_id), {{"delta", segment}}));
            base::pause_for(options_.segment_pause);
        }
        return finish(answer);
    }

private:
    ai::GenerateRequestDto generation_request() const {
        ai::GenerateRequestDto generation;
        generation.prompt = request_.prompt;
        generation.model = request_.model;
        // An empty list stays unset. If it were copied, `build_agent_stream_body` would send the
        // prompt as a one-part array instead of a plain string.
        if (request_.reference_images && !request_.reference_images->empty())
            generation.reference_images = request_.reference_images;
        if (request_.extra_params && !request_.extra_params->empty()) generation.extra_params = request_.extra_params;
        return generation;
    }

    // Exactly the JSON string "openai-chat": no trimming, no case folding.
    static bool token_stream_configured(const ai::GenerateRequestDto& generation) {
        const Json* config = generation.extra_param("compatible_config");
        if (config == nullptr || !config->is_object()) return false;
        // The type is tested before the string is taken by reference, which fails on a value of
        // another type. A missing or differently typed format simply means no token stream.
        auto format = config->find("api_format");
        return format != config->end() && format->is_string() && format->get_ref<const std::string&>() == "openai-chat";
    }

    // The hooks point back at this object and must not outlive it; `run` passes them as a
    // temporary that ends with the stream call.
    AgentStreamHooks stream_hooks() {
        AgentStreamHooks hooks;
        hooks.stop_requested = [this] { return stop_.stop_requested(); };
        hooks.emit_delta = [this](const std::string& delta) {
            return emit(event("text_delta", request_.request_id), {{"delta", delta}});
        };
        hooks.emit_cancelled = [this] {
            // Set before sending, so the run ends without a further event even when the cancel
            // event itself cannot be sent.
            cancelled_ = true;
            return emit_commerce_ad_stream_cancelled(app_, request_.request_id);
        };
        hooks.stop_poll = options_.stop_poll;
        return hooks;
    }

    // A field replaces a key of the same name already in the payload. Both arguments are taken by
    // value, so their strings can be moved.
    base::Status emit(Json payload, Json fields) const {
        for (auto& [key, value] : fields.items()) payload[key] = std::move(value);
        return emit_commerce_ad_agent_event(app_, payload);
    }
    base::Status phase(std::string_view name, std::string_view message) const {
        return emit(event("phase_changed", request_.request_id), {{"phase", name}, {"message", message}});
    }
    // The closing event repeats the whole answer, including what the deltas already carried.
    base::Status finish(const std::string& answer) const {
        RETURN_IF_ERROR(phase("finalizing", kFinalizingMessage));
        return emit(event("message_completed", request_.request_id), {{"text", answer}});
    }

    const CommerceAdAgentStreamRequestDto& request_;
    const shell::AppHandle& app_;
    const CommerceAdAgentOptions& options_;
    const StreamRun& stop_;
    // Tells a stopped token stream from a finished one, since both return text.
    bool cancelled_ = false;
};

}  // namespace

base::Status run_commerce_ad_agent(const CommerceAdAgentStreamRequestDto& request, const shell::AppHandle& app,
                                   const ai::AiProviderRegistry& providers, const StreamRun& run,
                                   const CommerceAdAgentOptions& options) {
    return AgentRun(request, app, options, run).run(providers);
}

void run_commerce_ad_agent_task(const shell::AppHandle& app, const CommerceAdAgentStreamRequestDto& request,
                                const ai::AiProviderRegistry& providers, std::shared_ptr<StreamRun> run,
                                const CommerceAdAgentOptions& options) {
    // Whether this last event gets through is ignored: the task has no caller left to tell.
    if (auto ran = run_commerce_ad_agent(request, app, providers, *run, options); !ran) {
        (void)emit_commerce_ad_agent_event(
            app, Json{{"type", "stream_failed"}, {"requestId", request.request_id}, {"message", ran.error()}});
    }
    // The id is free once its closing event is out, never before.
    run.reset();
}

base::Result<StreamStartResponse> start_commerce_ad_agent_stream(const shell::AppHandle& app,
                                                                 CommerceAdAgentStreamRequestDto request,
                                                                 const ai::AiProviderRegistry& providers,
                                                                 const CommerceAdAgentOptions& options) {
    // Claimed first, so a refused id returns its error and spawns nothing.
    ASSIGN_OR_RETURN(std::shared_ptr<StreamRun> run, claim_commerce_ad_stream(request.request_id));
    // Must come before the spawn, which moves the request and its id away.
    StreamStartResponse response = write_stream_start_response(request.request_id);
    // The app handle and options are copied and the request is moved, but the registry is captured
    // by reference and must outlive the task. The lambda is mutable so that it can pass on its own
    // hold on the run; a copy left in it would outlast the reset that frees the id.
    app.shell().workers().spawn_waiting(base::WaitLane::Network, [app, request = std::move(request), &providers,
                                                                  options, run = std::move(run)]() mutable {
        run_commerce_ad_agent_task(app, request, providers, std::move(run), options);
    });
    return response;
}

// The caller is not told whether such a run exists. The run sends its cancel event itself once it
// sees the stop.
void cancel_commerce_ad_agent_stream(const std::string& request_id) {
    mark_commerce_ad_stream_cancelled(request_id);
}

}  // namespace quorvane::textgen
