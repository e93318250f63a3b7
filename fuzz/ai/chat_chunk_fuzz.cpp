// The chat stream's fast readings against the full one: lines of arbitrary
// bytes are fed as the data of successive events ('!' first: an "error"
// event) to chat stream states read the usual way (the chunk memo, the
// text-only road, the one-pass chunk scan), once event by event and once as
// one batch the stream reader's way (runs of plain pieces in one go), and to
// one read as whole JSON values only. Every event must give the same updates
// or failure, the same answer text and flags, and the same transport record.
// Every look the processor has (the plain one always) reads each input, the
// batch both without a text limit and with one the first chunks pass.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/providers/newapi/text_stream_gateway.hpp"
#include "ai/text_stream/chat_chunk_look.hpp"
#include "ai/text_stream/stream_state.hpp"
#include "codec/utf8.hpp"
#include "codec/value.hpp"
#include "net/sse.hpp"

using namespace quorvane;

namespace {

// The terminal events read error reasons through the gateway the providers install.
[[maybe_unused]] const bool gateway_installed =
    (ai::install_text_stream_gateway(ai::newapi::newapi_text_stream_gateway()), true);

bool same_updates(base::Result<ai::StreamUpdates>& a, base::Result<ai::StreamUpdates>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return a.error() == b.error();
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i)
        if (!((*a)[i].event() == (*b)[i].event())) return false;
    return true;
}

void read_both_ways(std::span<const net::SseEventView> events, bool in_runs, std::size_t text_limit) {
    ai::CopilotStreamState fast = ai::ChatStreamState{};
    ai::ChatStreamState full;
    ai::TextStreamTransport fast_transport;
    ai::TextStreamTransport full_transport;
    std::vector<ai::TextPiece> pieces;
    auto check_state = [&] {
        const auto& chat = std::get<ai::ChatStreamState>(fast);
        if (chat.text != full.text || chat.finished != full.finished || chat.tool_call_seen != full.tool_call_seen)
            std::abort();
    };
    for (std::size_t i = 0; i < events.size();) {
        pieces.clear();
        if (const std::size_t read = in_runs ? ai::take_plain_pieces(fast, events.subspan(i), text_limit, pieces) : 0) {
            // The same events read in full: one delta per piece, the same
            // texts, no transport change.
            std::size_t next_piece = 0;
            for (std::size_t j = i; j < i + read; ++j) {
                auto value = codec::parse_json(events[j].data);
                if (value && ai::update_transport_from_json(full_transport, *value, false, "key")) std::abort();
                auto updates = ai::apply_chat_completion_chunk_in_full(full, events[j]);
                if (!updates) std::abort();
                for (const auto& update : *updates) {
                    if (update.is_terminal() || next_piece == pieces.size()) std::abort();
                    if (ai::piece_delta(fast, pieces[next_piece++]).text != update.delta().text) std::abort();
                }
            }
            if (next_piece != pieces.size()) std::abort();
            check_state();
            i += read;
            continue;
        }
        const net::SseEventView& event = events[i++];
        const bool changed = ai::merge_event_transport(fast_transport, fast, event, false, "key");
        auto value = codec::parse_json(event.data);
        const bool full_changed = value && ai::update_transport_from_json(full_transport, *value, false, "key");
        if (changed != full_changed || !(fast_transport == full_transport)) std::abort();

        auto fast_updates = ai::handle_copilot_stream_event(fast, event);
        auto full_updates = ai::apply_chat_completion_chunk_in_full(full, event);
        if (!same_updates(fast_updates, full_updates)) std::abort();
        check_state();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(bytes), size);
    // Each event's data in storage of its own, so that reading past it
    // shows up under the address sanitizer.
    std::vector<std::unique_ptr<std::string>> datas;
    std::vector<net::SseEventView> events;
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        const bool error_event = line.starts_with('!');
        datas.push_back(std::make_unique<std::string>(error_event ? line.substr(1) : line));
        // The decoder vouches for UTF-8 only where it holds.
        events.push_back({error_event ? "error" : "", *datas.back(), codec::is_valid_utf8(*datas.back())});
    }
    // A limit from the input's size, small enough that a run of chunks
    // passes it.
    const std::size_t text_limit = size % 61;
    using ai::detail::ChatChunkLookPath;
    for (ChatChunkLookPath path : {ChatChunkLookPath::Plain, ChatChunkLookPath::Avx2, ChatChunkLookPath::Avx512}) {
        if (!ai::detail::use_chat_chunk_look(path)) continue;
        read_both_ways(events, false, std::size_t(-1));
        read_both_ways(events, true, std::size_t(-1));
        read_both_ways(events, true, text_limit);
    }
    return 0;
}
