/*
 * Binds the text generation command names to their handlers. Both public overloads end in the same
 * registering function and differ only in where the provider registry and the preparer come from.
 * Handlers keep their own copy of the services, so it outlasts the registering call, but the
 * objects behind it must live as long as the commands. Text and copilot streams write to the
 * channel they are given and are cancelled by window label and request id; the agent and director
 * streams work through the app handle and are cancelled by request id alone.
 */
#include "textgen/commands.hpp"

#include <functional>

#include "ai/providers/newapi/copilot_request.hpp"
#include "ai/providers/provider_list.hpp"
#include "ipc/registry.hpp"
#include "shell/shell.hpp"
#include "textgen/active_text_model.hpp"
#include "textgen/commerce_ad_agent.hpp"
#include "textgen/director_stream.hpp"
#include "textgen/generate_text.hpp"
#include "textgen/streaming.hpp"

namespace quorvane::textgen {
namespace {

// The returned callback owns the channel, so it stays usable after the handler's argument is gone.
// Its bool tells the stream whether the send succeeded.
ai::StreamChannel page_channel(ipc::Channel channel) {
    return [channel = std::move(channel)](std::string_view json_text) {
        return channel.send(shell::Payload::json_text(std::string(json_text))).has_value();
    };
}

}  // namespace

namespace {

// The registry is asked on each call: the product's is built on first use,
// off start-up, as its clients read the CA bundles.
struct LazyServices {
    // Gives a reference, not a copy: the registry must outlive the call, and for the commerce-ad
    // agent also the detached run that goes on after it.
    std::function<const ai::AiProviderRegistry&()> providers;
    // Dereferenced by both channel streams on start, so it must be set before one is called.
    const ai::CopilotRequestPreparer* preparer = nullptr;
};

void register_with(ipc::CommandRegistry& registry, LazyServices services) {
    registry.add("generate_text",
                 [services](TextGenerationRequestDto request) { return generate_text(services.providers(), request); });
    registry.add("get_active_text_model_status", [] { return get_active_text_model_status(); });
    registry.add("start_text_stream",
                 [services](std::string request_id, TextGenerationRequestDto request, ipc::Channel on_event) {
                     // The channel is bound to the calling window: its label keys the stream.
                     std::string window = on_event.window_label();
                     // The label has to be in its own string by now: `page_channel` takes the
                     // channel by move, and the order in which arguments are evaluated is not
                     // fixed.
                     return run_streaming_request(StreamMode::Text, window, request_id, std::move(request),
                                                  page_channel(std::move(on_event)), *services.preparer);
                 });
    registry.add("cancel_text_stream", [](const shell::AppHandle& app, std::string request_id) {
        // A cancel call brings no channel, so the label comes from the app handle. It has to be
        // the window that started the stream for the key to match.
        return cancel_streaming_request(StreamMode::Text, app.window_label(), request_id);
    });
    registry.add("start_copilot_stream",
                 [services](std::string request_id, TextGenerationRequestDto request, ipc::Channel on_event) {
                     std::string window = on_event.window_label();
                     return run_streaming_request(StreamMode::Copilot, window, request_id, std::move(request),
                                                  page_channel(std::move(on_event)), *services.preparer);
                 });
    registry.add("cancel_copilot_stream", [](const shell::AppHandle& app, std::string request_id) {
        return cancel_streaming_request(StreamMode::Copilot, app.window_label(), request_id);
    });
    registry.add("start_commerce_ad_agent_stream",
                 [services](const shell::AppHandle& app, CommerceAdAgentStreamRequestDto request) {
                     return start_commerce_ad_agent_stream(app, std::move(request), services.providers());
                 });
    registry.add("cancel_commerce_ad_agent_stream",
                 [](std::string request_id) { cancel_commerce_ad_agent_stream(request_id); });
    registry.add("start_script_director_storyboard_stream",
                 [services](const shell::AppHandle& app, ScriptDirectorStoryboardStreamRequestDto request) {
                     return start_script_director_storyboard_stream(app, services.providers(), std::move(request));
                 });
    registry.add("cancel_script_director_storyboard_stream",
                 [](std::string request_id) { cancel_script_director_storyboard_stream(request_id); });
}

}  // namespace

void register_textgen_commands(ipc::CommandRegistry& registry) {
    // Static because the handlers keep its address after this function returns.
    static const ai::newapi::NewApiCopilotRequestPreparer preparer;
    register_with(registry,
                  {[]() -> const ai::AiProviderRegistry& { return ai::text_provider_registry(); }, &preparer});
}

// Only the pointers are kept. The caller's registry and preparer must outlive the registered
// commands.
void register_textgen_commands(ipc::CommandRegistry& registry, TextgenServices services) {
    register_with(registry, {[providers = services.providers]() -> const ai::AiProviderRegistry& { return *providers; },
                             services.preparer});
}

}  // namespace quorvane::textgen
