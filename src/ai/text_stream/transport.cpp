#include "ai/text_stream/transport.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "ai/text_stream/http_error.hpp"
#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "codec/counted_tree.hpp"
#include "codec/kept.hpp"
#include "codec/tree_bound.hpp"
#include "codec/value.hpp"
#include "net/body_limit.hpp"
#include "net/exchange.hpp"
#include "net/sse.hpp"

namespace quorvane::ai {

namespace {

constexpr std::size_t kMaxJsonBody = 16u * 1024 * 1024;

// Names the stream's share of the memory budget in its errors.
constexpr std::string_view kRequestWhat = "a text stream's request";

// What a tree holds: its strings, and a node's overhead per value.
std::uint64_t json_bytes(const codec::Json& value) {
    std::uint64_t bytes = codec::kTreeBytesPerToken;
    if (value.is_string()) return bytes + value.get_ref<const std::string&>().size();
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) bytes += key.size() + json_bytes(member);
    } else if (value.is_array()) {
        for (const codec::Json& element : value) bytes += json_bytes(element);
    }
    return bytes;
}

// The bytes of a request whose size the page decides: its prompt, its
// references' sources and its extra parameters.
std::uint64_t request_bytes(const GenerateRequestDto& request) {
    std::uint64_t bytes =
        request.prompt.size() + request.model.size() + request.size.size() + request.aspect_ratio.size();
    if (request.reference_images)
        for (const std::string& source : *request.reference_images) bytes += source.size();
    if (request.extra_params)
        for (const auto& [key, value] : *request.extra_params) bytes += key.size() + json_bytes(value);
    return bytes;
}

// A prepared request with the share of the stream's own request, which the
// stream holds until it ends.
struct CountedRequest {
    PreparedStreamRequest prepared;
    base::MemoryShare request_share;
};

// How events, and deltas without an event of their own, reach the page.
struct Sender {
    base::Status (*event)(const TextStreamSenderContext&, TextStreamEvent);
    base::Status (*delta)(const TextStreamSenderContext&, TextStreamDelta);
};

// Content-Type reduced to its lower-cased media type; empty when absent or
// not plain visible ASCII.
std::string media_type(const net::HttpResponseHead& head) {
    const std::string* value = visible_header_value(head, "content-type");
    if (value == nullptr) return {};
    std::string type = value->substr(0, value->find(';'));
    type = base::ascii_lower(type);
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!type.empty() && blank(type.back())) type.pop_back();
    std::size_t start = 0;
    while (start < type.size() && blank(type[start])) ++start;
    return type.substr(start);
}

class StreamRun {
public:
    StreamRun(const StreamRunInputs& inputs, Sender sender) : in_(inputs), send_(sender) {}

    StreamOutcome run() {
        if (cancelled()) return StreamOutcome::cancelled();
        auto counted = prepare_counted();
        if (cancelled()) return StreamOutcome::cancelled();
        if (!counted) return StreamOutcome::of_error(std::move(counted.error()));
        PreparedStreamRequest* prepared = &counted->prepared;

        auto opened = prepared->client.open(prepared->request, in_.cancel);
        if (cancelled()) return StreamOutcome::cancelled();
        if (!opened) return StreamOutcome::of_error(map_copilot_transport_error(opened.error()));
        net::HttpStream response = std::move(*opened);

        std::string type = media_type(response.head());
        bool streamed = type == "text/event-stream";
        transport_ = response_request_id(response.head(), streamed, in_.api_key);
        if (auto ended = send(build_transport_metadata_event(transport_))) return std::move(*ended);

        if (!response.head().is_success()) {
            std::string error = map_text_stream_http_error(std::move(response), in_.api_key, in_.error_body_wait);
            if (cancelled()) return StreamOutcome::cancelled();
            return StreamOutcome::of_error(std::move(error));
        }
        responses_ = std::holds_alternative<ResponsesStreamState>(*in_.state);
        if (type == "application/json") return read_json_body(response);
        if (streamed) return read_event_stream(response);
        return StreamOutcome::of_error("Provider error: expected Copilot SSE or JSON response");
    }

private:
    bool cancelled() const { return in_.cancel.cancelled(); }

    base::Result<PreparedStreamRequest> prepare() const {
        const GenerateRequestDto& request = *in_.request;
        if (in_.text_mode)
            return in_.preparer->send_newapi_copilot_request(request, in_.endpoint_override, in_.max_output_tokens,
                                                             in_.temperature, in_.api_key, true);
        return in_.preparer->send_newapi_copilot_request(request, std::nullopt, in_.max_output_tokens, std::nullopt,
                                                         in_.api_key, copilot_stream_requested(request));
    }

    // The request the stream keeps is counted from before its body is built
    // until the stream ends, and while the body is built the tree written
    // from it too (the body counts itself). The body's share is taken while
    // this one is held, so the two are held together: a body that finds no
    // room gives both back and waits for the whole, holding nothing.
    base::Result<CountedRequest> prepare_counted() const {
        const std::uint64_t kept = request_bytes(*in_.request);
        const net::CancelStop stop(in_.cancel);
        const auto deadline = base::memory_wait_deadline();
        return base::build_holding_together(
            kRequestWhat, stop.token(), deadline,
            [&]() -> base::Result<CountedRequest> {
                auto share = base::reserve_memory(2 * kept, kRequestWhat, stop.token(), deadline);
                RETURN_IF_ERROR(share);
                auto prepared = prepare();
                RETURN_IF_ERROR(prepared);
                // The tree is gone with the body written; the request stays.
                share->shrink_to(kept);
                return CountedRequest{std::move(*prepared), std::move(*share)};
            },
            [](std::string error) { return error; });
    }

    // Sends one event unless a cancel came first; an outcome when the run ends here.
    std::optional<StreamOutcome> send(TextStreamEvent event) {
        if (cancelled()) return StreamOutcome::cancelled();
        return sent(send_.event(*in_.sender, std::move(event)));
    }

    std::optional<StreamOutcome> send(const DeltaUpdate& delta) {
        if (cancelled()) return StreamOutcome::cancelled();
        return sent(send_.delta(*in_.sender, delta));
    }

    static std::optional<StreamOutcome> sent(base::Status status) {
        if (!status) return StreamOutcome::of_error(std::move(status.error()));
        return std::nullopt;
    }

    std::optional<StreamOutcome> merge_transport(const codec::Json& value) {
        if (!update_transport_from_json(transport_, value, responses_, in_.api_key)) return std::nullopt;
        return send(build_transport_metadata_event(transport_));
    }

    StreamOutcome read_json_body(net::HttpStream& response) {
        // Counted against the memory budget as it arrives and while it is read.
        base::MemoryShare share;
        const net::CancelStop stop(in_.cancel);
        auto body =
            net::read_counted(response, kMaxJsonBody, net::kCountedAnswerBytesPerByte, nullptr, share, stop.token());
        if (cancelled()) return StreamOutcome::cancelled();
        if (!body && body.error().message == net::body_over_limit(kMaxJsonBody).message)
            return StreamOutcome::of_error("Provider error: Copilot response exceeds size limit");
        if (!body) return StreamOutcome::of_error(map_copilot_transport_error(body.error()));
        // The tree is counted beside the body while it is read.
        base::MemoryShare tree;
        auto value = codec::parse_json_kept_when_large(*body, copilot_answer_values(*in_.state), &tree);
        if (!value && codec::is_tree_refusal(value.error()))
            return StreamOutcome::of_error("Provider error: Copilot response: " + value.error().message);
        if (!value) return StreamOutcome::of_error("Provider error: malformed Copilot JSON response");
        if (auto ended = merge_transport(*value)) return std::move(*ended);
        auto terminal = finish_copilot_stream(*in_.state, *value, false);
        if (!terminal) return StreamOutcome::of_error(std::move(terminal.error()));
        return StreamOutcome::of_terminal(std::move(*terminal));
    }

    // Sends the pieces read as a run; an outcome when the run ends here.
    std::optional<StreamOutcome> send_pieces(std::span<const TextPiece> pieces) {
        for (const TextPiece piece : pieces) {
            if (auto ended = send(piece_delta(*in_.state, piece))) {
                // The text after this piece was read in the same run but
                // never reached the page: the cancelled event carries what
                // the page has.
                if (ended->kind == StreamOutcome::Kind::Cancelled) drop_text_after(*in_.state, piece.at + piece.size);
                return ended;
            }
        }
        if (stream_text_size(*in_.state) > kMaxStreamTextBytes) [[unlikely]]
            return StreamOutcome::of_error(stream_text_cap_error());
        return std::nullopt;
    }

    StreamOutcome read_event_stream(net::HttpStream& response) {
        net::SseDecoder decoder;
        net::SseEventBatch events;
        PlainPieceSink sink(*in_.state, kMaxStreamTextBytes);
        std::vector<TextPiece> pieces;  // kept from run to run: no allocation per event
        for (;;) {
            auto chunk = response.next_chunk();
            if (cancelled()) return StreamOutcome::cancelled();
            if (!chunk) return StreamOutcome::of_error(map_copilot_transport_error(chunk.error()));
            // A stream is complete only with a terminal event.
            if (!*chunk) return StreamOutcome::of_error("COPILOT_STREAM_INTERRUPTED");
            const std::size_t text_before = stream_text_size(*in_.state);
            sink.start();
            auto fed = decoder.feed(**chunk, events, sink);
            if (!fed) {
                // The chunk's events count for nothing, the pieces read on the way neither.
                drop_text_after(*in_.state, text_before);
                return StreamOutcome::of_error(std::move(fed.error()));
            }
            if (sink.read() != 0)
                if (auto ended = send_pieces(sink.pieces())) return std::move(*ended);
            for (const net::SseEventView* at = events.begin() + sink.read(); at != events.end();) {
                // Most events: plain pieces of the answer, read as a run.
                pieces.clear();
                if (const std::size_t read =
                        take_plain_pieces(*in_.state, {at, events.end()}, kMaxStreamTextBytes, pieces)) {
                    if (auto ended = send_pieces(pieces)) return std::move(*ended);
                    at += read;
                    continue;
                }
                const net::SseEventView& event = *at++;
                if (merge_event_transport(transport_, *in_.state, event, responses_, in_.api_key))
                    if (auto ended = send(build_transport_metadata_event(transport_))) return std::move(*ended);
                if (cancelled()) return StreamOutcome::cancelled();
                auto updates = handle_copilot_stream_event(*in_.state, event);
                if (!updates) return StreamOutcome::of_error(std::move(updates.error()));
                for (CopilotStreamUpdate& update : *updates) {
                    if (update.is_terminal()) return StreamOutcome::of_terminal(std::move(update).event());
                    if (auto ended = send(update.delta())) return std::move(*ended);
                }
                if (stream_text_size(*in_.state) > kMaxStreamTextBytes) [[unlikely]]
                    return StreamOutcome::of_error(stream_text_cap_error());
            }
        }
    }

    const StreamRunInputs& in_;
    Sender send_;
    TextStreamTransport transport_;
    bool responses_ = false;
};

}  // namespace

std::string stream_text_cap_error() {
    return fmt::format("Provider error: the stream's text passed its cap of {} MiB ({} bytes)",
                       kMaxStreamTextBytes / (1024 * 1024), kMaxStreamTextBytes);
}

bool copilot_stream_requested(const GenerateRequestDto& request) {
    const codec::Json* flag = request.extra_param("copilot_stream");
    return !(flag != nullptr && flag->is_boolean() && !flag->get<bool>());
}

StreamOutcome run_text_event_stream(const StreamRunInputs& inputs) {
    return StreamRun(inputs, {&send_text_stream_event, &send_text_stream_delta}).run();
}

StreamOutcome run_copilot_event_stream(const StreamRunInputs& inputs) {
    return StreamRun(inputs, {&send_copilot_stream_event, &send_copilot_stream_delta}).run();
}

}  // namespace quorvane::ai
