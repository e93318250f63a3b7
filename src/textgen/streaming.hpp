#pragma once
// One text or copilot stream from request to final event: checks, the
// provider request, registration under (owner, request id), the started
// event, the transport raced against a cancel, and exactly one final event
// on the page's channel. Answers only once the stream has ended.
#include <string>
#include <string_view>

#include "ai/text_stream/events.hpp"
#include "ai/text_stream/transport.hpp"
#include "base/result.hpp"
#include "textgen/requests.hpp"

namespace quorvane::textgen {

enum class StreamMode { Text, Copilot };

inline constexpr std::size_t kMaxStreamRequestIdBytes = 256;

// "text:{window}" or "copilot:{window}".
std::string stream_owner(StreamMode mode, std::string_view window_label);

// Succeeds once the final event was delivered, whatever it says; fails with
// the check's text before any event, or with the mode's channel failure text.
// The request is taken over: the stream keeps one copy of the prompt.
[[nodiscard]] base::Status run_streaming_request(StreamMode mode, std::string_view window_label,
                                                 const std::string& request_id, TextGenerationRequestDto request,
                                                 const ai::StreamChannel& channel,
                                                 const ai::CopilotRequestPreparer& preparer);

// Raises the cancel of the stream with exactly this owner and request id;
// nothing when none runs.
[[nodiscard]] base::Status cancel_streaming_request(StreamMode mode, std::string_view window_label,
                                                    const std::string& request_id);

}  // namespace quorvane::textgen
