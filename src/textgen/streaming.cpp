/*
 * Drives one text or copilot stream on the calling thread, from checking the request to delivering
 * its final event. The request is first turned into a provider request, then registered under its
 * owner and id, and only then is the started event sent. While the transport runs it fills the
 * accumulator, and the final event for a cancel or an error takes its partial text from there. A
 * cancel finds the run through the same owner string that registration used, so both entry points
 * build it with stream_owner.
 */
#include "textgen/streaming.hpp"

#include <optional>
#include <utility>

#include "ai/text_stream/registry.hpp"
#include "ai/text_stream/setup.hpp"
#include "ai/text_stream/stream_state.hpp"
#include "base/text.hpp"
#include "net/shutdown_token.hpp"
#include "textgen/text_request.hpp"

namespace quorvane::textgen {
namespace {

using ai::TextStreamEvent;

struct ModeTraits {
    std::string_view owner_prefix;
    std::string_view channel_closed;
};

// Any mode other than Text gets the copilot strings, so a new StreamMode value needs its own
// branch here.
ModeTraits traits(StreamMode mode) {
    if (mode == StreamMode::Text) return {"text:", "Text event channel closed"};
    return {"copilot:", "Copilot event channel closed"};
}

base::Status send_event(StreamMode mode, const ai::TextStreamSenderContext& sender, TextStreamEvent event) {
    return mode == StreamMode::Text ? ai::send_text_stream_event(sender, std::move(event))
                                    : ai::send_copilot_stream_event(sender, std::move(event));
}

}  // namespace

// The prefix keeps the two modes apart in the registry: window "main" gives "text:main" and
// "copilot:main", so the same request id can be told apart by mode.
std::string stream_owner(StreamMode mode, std::string_view window_label) {
    return std::string(traits(mode).owner_prefix) + std::string(window_label);
}

base::Status run_streaming_request(StreamMode mode, std::string_view window_label, const std::string& request_id,
                                   TextGenerationRequestDto request, const ai::StreamChannel& channel,
                                   const ai::CopilotRequestPreparer& preparer) {
    const bool text_mode = mode == StreamMode::Text;
    std::string owner = stream_owner(mode, window_label);
    // The limit counts bytes, not characters, and is inclusive: an id of 256 bytes passes and one
    // of 257 is refused.
    if (base::is_blank(request_id) || request_id.size() > kMaxStreamRequestIdBytes)
        return base::fail("Invalid request: Copilot request ID is required");
    if (!text_mode && request.provider != "mirevo")
        return base::fail("Invalid request: Copilot streaming is only enabled for Mirevo");
    std::string api_key = request.api_key ? base::trimmed_copy(*request.api_key) : std::string();
    if (api_key.empty()) return base::fail("API key not set");
    // These are copied out before the request is handed over by move below, after which its
    // contents are not relied on.
    const std::optional<std::string> provider = request.provider;
    const std::optional<float> temperature = request.temperature;
    const std::optional<std::uint32_t> max_tokens = request.max_tokens;

    ai::GenerateRequestDto provider_request = build_text_provider_request(std::move(request));
    std::optional<std::string> endpoint;
    if (text_mode) {
        std::optional<std::string_view> provider_id;
        if (provider) provider_id = *provider;
        // Only text mode works out an endpoint of its own; for copilot the optional stays empty
        // and no override is set.
        ASSIGN_OR_RETURN(endpoint, ai::prepare_compatible_text_stream(provider_id, provider_request));
    }
    ASSIGN_OR_RETURN(bool chat_format, ai::resolve_copilot_provider_config(provider_request));
    // Registration comes after the checks and the provider setup, so a request refused by any of
    // them never occupies its id.
    ASSIGN_OR_RETURN(ai::TextStreamRegistration registration,
                     ai::register_text_stream_request(std::move(owner), request_id));

    const std::string_view closed_text = traits(mode).channel_closed;
    ai::TextStreamSenderContext sender{request_id, channel, text_mode};
    // A failed send drops the registration on return, which removes its key.
    if (!send_event(mode, sender, TextStreamEvent::started(request_id))) return base::fail(std::string(closed_text));

    // The accumulator's type has to match the wire format chosen above: chat state by default,
    // responses state otherwise.
    ai::CopilotStreamState accumulator = ai::ChatStreamState{};
    if (!chat_format) accumulator = ai::ResponsesStreamState{{}, text_mode, false};

    // The inputs hold plain pointers to locals of this function, so those must stay alive and
    // unmoved until the run returns.
    ai::StreamRunInputs inputs;
    inputs.request = &provider_request;
    inputs.text_mode = text_mode;
    inputs.api_key = api_key;
    inputs.max_output_tokens = max_tokens;
    if (text_mode) {
        inputs.endpoint_override = std::move(endpoint);
        inputs.temperature = temperature;
    }
    inputs.state = &accumulator;
    inputs.sender = &sender;
    // The transport looks at this token at every wait: a cancel ends it there.
    inputs.cancel = registration.cancel_token();
    // A stop of the core ends the stream as a cancel does, with its cancelled event.
    const auto on_stop =
        net::process_stop_token().on_cancel([stream = registration.cancel_token()]() mutable { stream.cancel(); });
    inputs.preparer = &preparer;
    ai::StreamOutcome outcome = text_mode ? ai::run_text_event_stream(inputs) : ai::run_copilot_event_stream(inputs);
    // Its share went back with the run.
    provider_request = {};

    // The registration is given up before the final event is chosen. A cancel that came in while
    // the transport was finishing is still reported here and wins over a completed or failed
    // outcome.
    const bool cancel_asked = ai::finish_text_stream_request(std::move(registration));
    TextStreamEvent final_event;
    if (outcome.kind == ai::StreamOutcome::Kind::Cancelled || cancel_asked) {
        final_event = TextStreamEvent::cancelled(ai::stream_text_so_far(accumulator));
    } else if (outcome.kind == ai::StreamOutcome::Kind::Error) {
        final_event = TextStreamEvent::failed(ai::stream_text_so_far(accumulator), std::move(outcome.error));
    } else {
        final_event = std::move(outcome.terminal);
    }
    // All three branches get the caller's id here, so the page can match the final event to its
    // started event.
    final_event = ai::set_text_stream_event_request_id(std::move(final_event), request_id);
    if (text_mode) final_event = ai::finalize_text_stream_event(std::move(final_event));

    if (!send_event(mode, sender, std::move(final_event))) return base::fail(std::string(closed_text));
    return {};
}

base::Status cancel_streaming_request(StreamMode mode, std::string_view window_label, const std::string& request_id) {
    return ai::cancel_text_stream_request(stream_owner(mode, window_label), request_id);
}

}  // namespace quorvane::textgen
