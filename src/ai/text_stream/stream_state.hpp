#pragma once
// The parse state of one text or copilot stream, in one of two dialects
// fixed at the start: Chat Completions chunks or Responses-API events. Each
// server-sent event yields text deltas for the page and, once, the stream's
// terminal event.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "ai/text_stream/answer_text.hpp"
#include "ai/text_stream/chat_chunk_scan.hpp"
#include "ai/text_stream/events.hpp"
#include "base/result.hpp"
#include "codec/json.hpp"
#include "codec/kept.hpp"
#include "net/http_client.hpp"
#include "net/sse.hpp"

namespace quorvane::ai {

struct ChatStreamState {
    AnswerText text;
    bool tool_call_seen = false;
    bool finished = false;
    ChatChunkMemo chunk_memo{};  // speeds up reading the next chunk
};

struct ResponsesStreamState {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> parts;  // (output, content) index -> text
    bool text_mode = false;
    bool function_call_seen = false;
};

using CopilotStreamState = std::variant<ChatStreamState, ResponsesStreamState>;

// New answer text, sent at once as a "delta" event. The text lies in the
// stream state and holds until the state next changes: the page gets it
// straight from there, without a copy of its own per event.
using DeltaUpdate = TextStreamDelta;

// A delta, or the stream's terminal event ("completed", "incomplete" or
// "failed"). The terminal event comes once per stream and is kept out of
// line: a delta, nearly every update, is then small to build and to drop.
class CopilotStreamUpdate {
public:
    explicit CopilotStreamUpdate(DeltaUpdate delta) : delta_(delta) {}
    explicit CopilotStreamUpdate(TextStreamEvent terminal)
        : terminal_(std::make_unique<TextStreamEvent>(std::move(terminal))) {}
    CopilotStreamUpdate(const CopilotStreamUpdate& other)
        : delta_(other.delta_),
          terminal_(other.terminal_ ? std::make_unique<TextStreamEvent>(*other.terminal_) : nullptr) {}
    CopilotStreamUpdate(CopilotStreamUpdate&&) noexcept = default;
    CopilotStreamUpdate& operator=(CopilotStreamUpdate other) noexcept {
        delta_ = other.delta_;
        terminal_ = std::move(other.terminal_);
        return *this;
    }
    ~CopilotStreamUpdate() = default;

    bool is_terminal() const { return terminal_ != nullptr; }
    const DeltaUpdate& delta() const { return delta_; }
    // The event to send: a "delta" event for a delta.
    TextStreamEvent event() const&;
    TextStreamEvent event() &&;

private:
    DeltaUpdate delta_;
    std::unique_ptr<TextStreamEvent> terminal_;
};
// At most a delta and a terminal event: held inline, no allocation per event.
using StreamUpdates = boost::container::small_vector<CopilotStreamUpdate, 2>;

struct ChatCompletionText {
    std::string text;
    CompletionStatus completion;
};

// Chat Completions dialect.
[[nodiscard]] base::Result<StreamUpdates> apply_chat_completion_chunk(ChatStreamState& state, net::SseEventView event);
// The same, every chunk read as a whole JSON value: what the fast readings
// of the common chunk must always agree with.
[[nodiscard]] base::Result<StreamUpdates> apply_chat_completion_chunk_in_full(ChatStreamState& state,
                                                                              net::SseEventView event);
[[nodiscard]] base::Result<TextStreamEvent> build_copilot_chat_result(std::string_view state_text,
                                                                      const codec::Json& completion, bool streamed);
[[nodiscard]] base::Result<ChatCompletionText> parse_copilot_completion_response(const codec::Json& completion);

namespace detail {
[[nodiscard]] base::Result<StreamUpdates> handle_copilot_stream_event_in_general(CopilotStreamState& state,
                                                                                 const net::SseEventView& event);
bool merge_event_transport_from_json(TextStreamTransport& transport, const net::SseEventView& event, bool responses_api,
                                     std::string_view api_key);

// Most chunks of a chat stream: the transport merge has just found this one
// to differ from the last in its text alone, and that one was a piece of the
// answer. Its text, or nothing when the chunk needs the general reading.
inline const ChatChunkText* checked_piece(ChatStreamState& state, const net::SseEventView& event) {
    if (state.finished || event.event == "error" || !state.chunk_memo.remembered_reads_as_delta()) [[unlikely]]
        return nullptr;
    return state.chunk_memo.take_checked(event.data);
}

// The text goes straight onto the answer, and the delta is the answer's new end.
inline base::Result<StreamUpdates> append_piece(ChatStreamState& state, const ChatChunkText& string) {
    state.tool_call_seen = state.tool_call_seen || state.chunk_memo.remembered().tool_call;
    const std::size_t before = state.text.size();
    if (string.plain) {
        state.text.append(string.plain_text(), string.readable);
    } else {
        append_chat_chunk_text(string, state.text);
    }
    base::Result<StreamUpdates> result;
    if (state.text.size() != before)
        result->emplace_back(DeltaUpdate{{state.text.view().data() + before, state.text.size() - before}, 0, 0, false});
    return result;
}
}  // namespace detail

// Responses dialect and the dispatch over both. The common chat chunk is
// handled inline: at hundreds of thousands of chunks an answer, the calls
// around it cost as much as reading it.
[[nodiscard]] inline base::Result<StreamUpdates> handle_copilot_stream_event(CopilotStreamState& state,
                                                                             const net::SseEventView& event) {
    if (auto* chat = std::get_if<ChatStreamState>(&state)) [[likely]]
        if (const ChatChunkText* string = detail::checked_piece(*chat, event))
            return detail::append_piece(*chat, *string);
    return detail::handle_copilot_stream_event_in_general(state, event);
}
// The length of the answer so far, without building it.
std::size_t stream_text_size(const CopilotStreamState& state);

// Reads the run of events that opens `events` while each is a piece of a
// chat answer in plain text that differs from the chunk before in that text
// alone, most events of a chat stream, in one loop. Returns how many it read
// (none: the first goes the one-by-one way, merge_event_transport then
// handle_copilot_stream_event); adds to `pieces` where each new text lies in
// the answer, one "delta" event each. Each event reads as it reads one by
// one, its transport merge changing nothing. Stops after the event that
// takes the answer past `text_limit`.
inline std::size_t take_plain_pieces(CopilotStreamState& state, std::span<const net::SseEventView> events,
                                     std::size_t text_limit, std::vector<TextPiece>& pieces) {
    auto* chat = std::get_if<ChatStreamState>(&state);
    if (chat == nullptr || chat->finished || !chat->chunk_memo.remembered_reads_as_delta()) return 0;
    const std::size_t read = chat->chunk_memo.read_plain_run(events, chat->text, text_limit, pieces);
    if (read != 0) chat->tool_call_seen = chat->tool_call_seen || chat->chunk_memo.remembered().tool_call;
    return read;
}

// Reads the plain pieces of a chat answer (take_plain_pieces) as the decoder
// hands its events over, while their bytes are still in the cache: the
// events before read() are done with, their texts in pieces(); the rest of
// the batch goes the one-by-one way.
class PlainPieceSink final : public net::SseEventSink {
public:
    PlainPieceSink(CopilotStreamState& state, std::size_t text_limit) : state_(&state), text_limit_(text_limit) {}
    // Before each feed.
    void start() {
        pieces_.clear();
        read_ = 0;
        stopped_ = false;
    }
    void take(std::span<const net::SseEventView> so_far) override {
        if (stopped_) return;
        read_ += take_plain_pieces(*state_, so_far.subspan(read_), text_limit_, pieces_);
        // Past the first event it leaves, the order of the rest is the one-by-one way's.
        stopped_ = read_ < so_far.size() || stream_text_size(*state_) > text_limit_;
    }
    std::size_t read() const { return read_; }
    const std::vector<TextPiece>& pieces() const { return pieces_; }

private:
    CopilotStreamState* state_;
    std::size_t text_limit_;
    std::vector<TextPiece> pieces_;  // kept from feed to feed: no allocation per event
    std::size_t read_ = 0;
    bool stopped_ = false;
};

// Cuts a chat answer back to its first `size` bytes.
inline void drop_text_after(CopilotStreamState& state, std::size_t size) {
    if (auto* chat = std::get_if<ChatStreamState>(&state)) chat->text.keep_first(size);
}
// The "delta" event of one of those pieces; valid until the answer next grows.
inline DeltaUpdate piece_delta(const CopilotStreamState& state, TextPiece piece) {
    return {std::get<ChatStreamState>(state).text.view().substr(piece.at, piece.size), 0, 0, false};
}
[[nodiscard]] base::Result<TextStreamEvent> apply_responses_terminal_event(const ResponsesStreamState& state,
                                                                           const codec::Json& response, bool streamed);
// Takes the response id and model of one event, before the event itself is
// handled, into the transport record; true when the record changed. An event
// that is not JSON changes nothing. The next event handled must be this one,
// its bytes unchanged in the same place: what this call learnt of a chat
// chunk is reused then.
inline bool merge_event_transport(TextStreamTransport& transport, const CopilotStreamState& state,
                                  const net::SseEventView& event, bool responses_api, std::string_view api_key) {
    // The chunk before was merged already; one that differs from it in its
    // text alone carries the same id and model, so merging again would change
    // nothing. That is most chunks of a chat stream.
    if (const auto* chat = std::get_if<ChatStreamState>(&state);
        chat != nullptr && chat->chunk_memo.differs_from_last_in_text_only(event.data, event.utf8_checked))
        return false;
    return detail::merge_event_transport_from_json(transport, event, responses_api, api_key);
}
[[nodiscard]] base::Result<TextStreamEvent> finish_copilot_stream(const CopilotStreamState& state,
                                                                  const codec::Json& answer, bool streamed);
// What finish_copilot_stream and the transport's merge read of a whole JSON
// answer: a large answer parsed with only these costs about its own text.
const codec::KeptValues& copilot_answer_values(const CopilotStreamState& state);
std::string stream_text_so_far(const CopilotStreamState& state);
std::string map_copilot_transport_error(const net::HttpError& error);

}  // namespace quorvane::ai
