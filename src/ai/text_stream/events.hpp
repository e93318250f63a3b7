#pragma once
// What a running text or copilot stream sends to the page on its channel:
// one JSON object per event, "type" first, members in a fixed order.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/provider.hpp"
#include "base/result.hpp"
#include "codec/json.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai {

struct TextStreamTransport {
    std::uint16_t http_status = 0;
    std::optional<std::string> request_id;
    std::optional<std::string> response_id;
    std::optional<std::string> model;
    bool streamed = false;

    bool operator==(const TextStreamTransport&) const = default;
};

enum class TextStreamEventType { Started, Metadata, Delta, Completed, Incomplete, Failed, Cancelled };

struct TextStreamEvent {
    TextStreamEventType type = TextStreamEventType::Started;
    std::string request_id;
    TextStreamTransport transport;  // metadata
    std::string delta;              // delta
    std::uint64_t output_index = 0;
    std::uint64_t content_index = 0;
    bool replace = false;
    std::string text;             // completed, incomplete, failed, cancelled
    CompletionStatus completion;  // completed, incomplete
    bool streamed = false;        // completed, incomplete
    std::string message;          // failed

    static TextStreamEvent started(std::string request_id);
    static TextStreamEvent metadata(TextStreamTransport transport);
    static TextStreamEvent delta_of(std::string delta, std::uint64_t output_index, std::uint64_t content_index,
                                    bool replace);
    static TextStreamEvent completed(std::string text, CompletionStatus completion, bool streamed);
    static TextStreamEvent incomplete(std::string text, CompletionStatus completion, bool streamed);
    static TextStreamEvent failed(std::string text, std::string message);
    static TextStreamEvent cancelled(std::string text);

    bool operator==(const TextStreamEvent&) const = default;
};

std::string_view text_stream_event_type_name(TextStreamEventType type);

// Compact JSON, "type" first, then the kind's members in their fixed order.
std::string text_stream_event_to_json(const TextStreamEvent& event);
TextStreamEvent set_text_stream_event_request_id(TextStreamEvent event, std::string_view request_id);
// "completed" that is not complete becomes "incomplete"; "completed" with a
// blank text becomes "failed" with TEXT_EMPTY_RESPONSE.
TextStreamEvent finalize_text_stream_event(TextStreamEvent event);

// The page's channel of one stream: takes one event's JSON text, answers
// false once the page is gone.
using StreamChannel = std::function<bool(std::string_view json_text)>;

struct TextStreamSenderContext {
    std::string request_id;
    StreamChannel channel;
    bool forward_metadata = false;  // on for text streams, off for copilot streams
};

[[nodiscard]] base::Status send_text_stream_event(const TextStreamSenderContext& context, TextStreamEvent event);
[[nodiscard]] base::Status send_copilot_stream_event(const TextStreamSenderContext& context, TextStreamEvent event);

// A "delta" event written straight from text the caller holds: the same
// bytes as the event built by TextStreamEvent::delta_of, without the event.
struct TextStreamDelta {
    std::string_view text;
    std::uint64_t output_index = 0;
    std::uint64_t content_index = 0;
    bool replace = false;
};
[[nodiscard]] base::Status send_text_stream_delta(const TextStreamSenderContext& context, TextStreamDelta delta);
[[nodiscard]] base::Status send_copilot_stream_delta(const TextStreamSenderContext& context, TextStreamDelta delta);

// Trimmed, non-empty, at most 256 bytes, no control characters, no API key.
std::optional<std::string> sanitize_transport_value(std::string_view text, std::string_view api_key);
TextStreamTransport response_request_id(const net::HttpResponseHead& head, bool streamed, std::string_view api_key);
bool update_transport_from_json(TextStreamTransport& transport, const codec::Json& value, bool responses_api,
                                std::string_view api_key);
TextStreamEvent build_transport_metadata_event(const TextStreamTransport& transport);

// A header value made only of bytes 0x20 to 0x7E and tabs, or nullptr.
const std::string* visible_header_value(const net::HttpResponseHead& head, std::string_view name);

}  // namespace quorvane::ai
