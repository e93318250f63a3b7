/*
 * Builds the events of a text or copilot stream, writes them as JSON to the page's channel, and
 * gathers the transport details that a metadata event carries. An event from a factory goes
 * through send_with, which stamps the context's request id, serialises and delivers it;
 * send_delta_with writes a delta straight to JSON without an event object. Both paths share
 * event_head and append_delta_members, which keeps their bytes equal. On the provider side,
 * response_request_id starts a transport from the response headers, and update_transport_from_json
 * later fills in the response id and model from parsed JSON.
 */
#include "ai/text_stream/events.hpp"

#include <algorithm>
#include <array>

#include "ai/provider_codec.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "codec/json_pointer.hpp"
#include "codec/writer.hpp"
#include "net/request_id_headers.hpp"

namespace quorvane::codec {
template <>
struct Declaration<ai::TextStreamTransport> {
    // An unset optional leaves its member out: status 200, streamed, with no ids or model gives
    // {"httpStatus":200,"streamed":true}.
    static constexpr auto value =
        record<ai::TextStreamTransport>("TextStreamTransport", req("httpStatus", &ai::TextStreamTransport::http_status),
                                        opt("requestId", &ai::TextStreamTransport::request_id).omit_if_none(),
                                        opt("responseId", &ai::TextStreamTransport::response_id).omit_if_none(),
                                        opt("model", &ai::TextStreamTransport::model).omit_if_none(),
                                        req("streamed", &ai::TextStreamTransport::streamed));
};
}  // namespace quorvane::codec

namespace quorvane::ai {

namespace {
// Indexed by the enum's numeric value, so the order here must match TextStreamEventType exactly; a
// new type needs its name at the same position.
constexpr std::array<std::string_view, 7> kTypeNames{"started",    "metadata", "delta",    "completed",
                                                     "incomplete", "failed",   "cancelled"};
// Counted in bytes after trimming, so a character of several UTF-8 bytes uses up more than one.
constexpr std::size_t kMaxTransportValueBytes = 256;

// Appends `,"key":` and the value written by the codec.
template <class T>
void member(std::string& out, std::string_view key, const T& value) {
    // The comma is unconditional, so the object must already hold a member; event_head guarantees
    // that.
    out += ',';
    codec::append_text(out, std::string(key));
    out += ':';
    codec::append_text(out, value);
}

// The opening of every event: its type and request id.
std::string event_head(TextStreamEventType type, std::string_view request_id) {
    // The object is left open for the caller to add members and the closing brace: a started event
    // for "r1" yields {"type":"started","requestId":"r1" at this point.
    std::string out = "{\"type\":";
    codec::append_text(out, std::string(text_stream_event_type_name(type)));
    out += ",\"requestId\":";
    codec::append_quoted(out, request_id);
    return out;
}

void append_delta_members(std::string& out, const TextStreamDelta& delta) {
    out += ",\"delta\":";
    codec::append_quoted(out, delta.text);
    member(out, "outputIndex", delta.output_index);
    member(out, "contentIndex", delta.content_index);
    member(out, "replace", delta.replace);
}

base::Status deliver(const TextStreamSenderContext& context, std::string_view json, std::string_view closed_text) {
    // Calling an empty std::function would throw, so a missing channel is tested first and
    // reported with the same text as a page that is gone.
    if (!context.channel || !context.channel(json)) return std::unexpected(std::string(closed_text));
    return {};
}

base::Status send_with(const TextStreamSenderContext& context, TextStreamEvent event, std::string_view closed_text) {
    // A metadata event that is not forwarded counts as sent, so copilot callers need no special
    // case. The channel is not called, so a closed page goes unnoticed here.
    if (event.type == TextStreamEventType::Metadata && !context.forward_metadata) return {};
    // The context's id replaces whatever the event held, which is why most factories can leave
    // request_id empty.
    return deliver(context,
                   text_stream_event_to_json(set_text_stream_event_request_id(std::move(event), context.request_id)),
                   closed_text);
}

base::Status send_delta_with(const TextStreamSenderContext& context, const TextStreamDelta& delta,
                             std::string_view closed_text) {
    // The text is read through the caller's view and goes directly into the JSON, so that view
    // must stay valid until this call returns.
    std::string json = event_head(TextStreamEventType::Delta, context.request_id);
    append_delta_members(json, delta);
    json += '}';
    return deliver(context, json, closed_text);
}

constexpr std::string_view kTextChannelClosed = "Text event channel closed";
constexpr std::string_view kCopilotChannelClosed = "Copilot event channel closed";
}  // namespace

std::string_view text_stream_event_type_name(TextStreamEventType type) {
    return kTypeNames[static_cast<std::size_t>(type)];
}

TextStreamEvent TextStreamEvent::started(std::string request_id) {
    // The type is not set because Started is the default of the struct.
    TextStreamEvent e;
    e.request_id = std::move(request_id);
    return e;
}
TextStreamEvent TextStreamEvent::metadata(TextStreamTransport transport) {
    TextStreamEvent e;
    e.type = TextStreamEventType::Metadata;
    e.transport = std::move(transport);
    return e;
}
TextStreamEvent TextStreamEvent::delta_of(std::string delta, std::uint64_t output_index, std::uint64_t content_index,
                                          bool replace) {
    TextStreamEvent e;
    e.type = TextStreamEventType::Delta;
    e.delta = std::move(delta);
    e.output_index = output_index;
    e.content_index = content_index;
    e.replace = replace;
    return e;
}
TextStreamEvent TextStreamEvent::completed(std::string text, CompletionStatus completion, bool streamed) {
    TextStreamEvent e;
    e.type = TextStreamEventType::Completed;
    e.text = std::move(text);
    e.completion = completion;
    e.streamed = streamed;
    return e;
}
TextStreamEvent TextStreamEvent::incomplete(std::string text, CompletionStatus completion, bool streamed) {
    // Shares the field filling with completed, since the two kinds carry the same members and
    // differ in type alone.
    TextStreamEvent e = completed(std::move(text), completion, streamed);
    e.type = TextStreamEventType::Incomplete;
    return e;
}
TextStreamEvent TextStreamEvent::failed(std::string text, std::string message) {
    TextStreamEvent e;
    e.type = TextStreamEventType::Failed;
    e.text = std::move(text);
    e.message = std::move(message);
    return e;
}
TextStreamEvent TextStreamEvent::cancelled(std::string text) {
    TextStreamEvent e;
    e.type = TextStreamEventType::Cancelled;
    e.text = std::move(text);
    return e;
}

std::string text_stream_event_to_json(const TextStreamEvent& event) {
    std::string out = event_head(event.type, event.request_id);
    switch (event.type) {
        case TextStreamEventType::Started: break;
        case TextStreamEventType::Metadata: member(out, "transport", event.transport); break;
        case TextStreamEventType::Delta:
            // The temporary holds a view of event.delta, not a copy; it ends with this call, while
            // the event is still alive.
            append_delta_members(out, {event.delta, event.output_index, event.content_index, event.replace});
            break;
        case TextStreamEventType::Completed:
        case TextStreamEventType::Incomplete:
            member(out, "text", event.text);
            member(out, "completion", event.completion);
            member(out, "streamed", event.streamed);
            break;
        case TextStreamEventType::Failed:
            member(out, "text", event.text);
            member(out, "message", event.message);
            break;
        case TextStreamEventType::Cancelled: member(out, "text", event.text); break;
    }
    out += '}';
    return out;
}

TextStreamEvent set_text_stream_event_request_id(TextStreamEvent event, std::string_view request_id) {
    event.request_id.assign(request_id);
    return event;
}

TextStreamEvent finalize_text_stream_event(TextStreamEvent event) {
    // Other kinds pass through untouched, so an event that is already failed, cancelled or
    // incomplete keeps its type.
    if (event.type != TextStreamEventType::Completed) return event;
    // Tested before the blank check, so a cut-off answer with no text is reported as incomplete
    // and not as failed.
    if (event.completion.status != CompletionState::Complete) {
        event.type = TextStreamEventType::Incomplete;
        return event;
    }
    if (!base::is_blank(event.text)) return event;
    // The blank text moves along, but completion and streamed are dropped because a failed event
    // does not write them. The factory leaves the request id empty, so it is carried over by hand.
    TextStreamEvent failed = TextStreamEvent::failed(std::move(event.text), "TEXT_EMPTY_RESPONSE");
    failed.request_id = std::move(event.request_id);
    return failed;
}

base::Status send_text_stream_event(const TextStreamSenderContext& context, TextStreamEvent event) {
    return send_with(context, std::move(event), kTextChannelClosed);
}

base::Status send_copilot_stream_event(const TextStreamSenderContext& context, TextStreamEvent event) {
    return send_with(context, std::move(event), kCopilotChannelClosed);
}

base::Status send_text_stream_delta(const TextStreamSenderContext& context, TextStreamDelta delta) {
    return send_delta_with(context, delta, kTextChannelClosed);
}

base::Status send_copilot_stream_delta(const TextStreamSenderContext& context, TextStreamDelta delta) {
    return send_delta_with(context, delta, kCopilotChannelClosed);
}

std::optional<std::string> sanitize_transport_value(std::string_view text, std::string_view api_key) {
    // Trimming comes first, so surrounding white space neither counts towards the limit nor causes
    // a refusal as a control character.
    std::string_view trimmed = base::trim_unicode_white_space(text);
    if (trimmed.empty() || trimmed.size() > kMaxTransportValueBytes) return std::nullopt;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        auto c = static_cast<unsigned char>(trimmed[i]);
        bool c1 = c == 0xC2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(trimmed[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) return std::nullopt;
    }
    // An empty key is skipped because find reports an empty string as present at position 0, which
    // would refuse every value.
    if (!api_key.empty() && trimmed.find(api_key) != std::string_view::npos) return std::nullopt;
    return std::string(trimmed);
}

const std::string* visible_header_value(const net::HttpResponseHead& head, std::string_view name) {
    const std::string* value = head.header(name);
    if (value == nullptr) return nullptr;
    // An empty header value passes this test, as all_of is true for no bytes; response_request_id
    // drops it later through sanitize_transport_value.
    bool visible = std::ranges::all_of(*value, [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
    return visible ? value : nullptr;
}

TextStreamTransport response_request_id(const net::HttpResponseHead& head, bool streamed, std::string_view api_key) {
    TextStreamTransport transport;
    transport.http_status = head.status;
    transport.streamed = streamed;
    // The order of the names is their priority. A header that is absent, not visible or refused by
    // the sanitiser does not end the search; the next name gets its turn, and with none left the
    // id stays unset.
    for (std::string_view name : net::kStreamRequestIdHeaders) {
        const std::string* value = visible_header_value(head, name);
        if (value == nullptr) continue;
        if (auto kept = sanitize_transport_value(*value, api_key)) {
            transport.request_id = std::move(kept);
            break;
        }
    }
    return transport;
}

bool update_transport_from_json(TextStreamTransport& transport, const codec::Json& value, bool responses_api,
                                std::string_view api_key) {
    // Kept to compare at the end, so the caller learns whether the JSON brought anything new.
    TextStreamTransport before = transport;
    const codec::Json* nested = codec::json_member(value, "response");
    const codec::Json& response = nested != nullptr ? *nested : value;
    // A Responses event with a "type" but no "response" wrapper carries the response's id in
    // "response_id"; its plain "id" is not read. So {"type":"t","id":"a","response_id":"b"} yields
    // "b", while {"response":{"id":"b"}} yields "b" through the nested object.
    bool event_level = responses_api && codec::json_member(value, "type") != nullptr && nested == nullptr;
    const codec::Json* id = event_level ? codec::json_member(value, "response_id") : codec::json_member(response, "id");
    // A missing, non-string or refused id leaves the one found earlier in place; the model below
    // follows the same rule.
    if (id != nullptr && id->is_string())
        if (auto kept = sanitize_transport_value(id->get_ref<const std::string&>(), api_key))
            transport.response_id = std::move(kept);
    const codec::Json* model = codec::json_member(response, "model");
    if (model != nullptr && model->is_string())
        if (auto kept = sanitize_transport_value(model->get_ref<const std::string&>(), api_key))
            transport.model = std::move(kept);
    // False when the same id and model arrive again, since the comparison covers values and not
    // assignments.
    return transport != before;
}

TextStreamEvent build_transport_metadata_event(const TextStreamTransport& transport) {
    return TextStreamEvent::metadata(transport);
}

}  // namespace quorvane::ai
