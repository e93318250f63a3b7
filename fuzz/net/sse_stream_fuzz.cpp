// Arbitrary bytes as an event-stream body: the decoder never crashes, gives
// what the byte-at-a-time reference decoder gives for the same pieces,
// cutting the body into pieces anywhere gives the same events (or the same
// failure),
// both parsers take every event, and the fast reading of chat chunks agrees
// with the full JSON reading whenever it answers, with or without its memory
// of the stream's earlier chunks, and so does the transport record's reading
// of ids and models that skips chunks differing from the one before in text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ai/providers/newapi/text_stream_gateway.hpp"
#include "ai/text_stream/chat_chunk_scan.hpp"
#include "ai/text_stream/stream_state.hpp"
#include "codec/codec.hpp"
#include "codec/json_pointer.hpp"
#include "net/sse.hpp"
#include "support/sse_reference.hpp"

using namespace quorvane;

namespace {

// The parsers read error reasons through the gateway the providers install.
[[maybe_unused]] const bool gateway_installed =
    (ai::install_text_stream_gateway(ai::newapi::newapi_text_stream_gateway()), true);

struct Decoded {
    std::vector<net::SseEvent> events;
    std::string failure;
    // A failing call drops the events it completed, so how many events came
    // before a failure depends on the cuts; the failure itself does not.
    bool same_as(const Decoded& other) const {
        if (failure != other.failure) return false;
        return !failure.empty() || events == other.events;
    }
};

// Through one reused batch, as the stream reader does, or through a fresh
// vector of events per call.
Decoded decode(std::string_view body, const std::vector<std::size_t>& cuts, bool reuse_batch) {
    net::SseDecoder decoder;
    net::SseEventBatch batch;
    Decoded out;
    std::size_t at = 0;
    auto feed = [&](std::string_view piece) {
        if (!out.failure.empty()) return;
        if (reuse_batch) {
            auto fed = decoder.feed(piece, batch);
            if (!fed) {
                out.failure = fed.error();
                return;
            }
            for (const net::SseEventView& event : batch) out.events.emplace_back(event);
            return;
        }
        auto events = decoder.feed(piece);
        if (!events) {
            out.failure = events.error();
            return;
        }
        out.events.insert(out.events.end(), events->begin(), events->end());
    };
    for (std::size_t cut : cuts) {
        feed(body.substr(at, cut - at));
        at = cut;
    }
    feed(body.substr(at));
    return out;
}

// The reference fed the same pieces: its events, or its first failure.
Decoded decode_reference(std::string_view body, const std::vector<std::size_t>& cuts) {
    test_support::ReferenceSseDecoder decoder;
    Decoded out;
    std::size_t at = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
        auto events = decoder.feed(body.substr(at, to - at));
        if (!events) {
            out.failure = events.error();
            return out;
        }
        for (net::SseEvent& event : *events) out.events.push_back(std::move(event));
        at = to;
    }
    return out;
}

bool same_scan(const std::optional<ai::ChatChunkScan>& a, const std::optional<ai::ChatChunkScan>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->type_is_error == b->type_is_error && a->has_choice == b->has_choice &&
                  a->tool_call == b->tool_call && a->content == b->content);
}

// `memo` carries the stream's memory of earlier chunks: reading through it
// must give what reading the chunk alone gives.
void check_fast_chat_reading(std::string_view data, ai::ChatChunkMemo& memo) {
    auto fast = ai::scan_chat_chunk(data);
    if (!same_scan(ai::scan_chat_chunk(data, memo), fast)) std::abort();
    if (!fast) return;
    auto parsed = codec::parse_json(data);
    if (!parsed || !parsed->is_object()) std::abort();
    const codec::Json& v = *parsed;
    const std::string* type = codec::json_string_at(v, "/type");
    if (fast->type_is_error != (type != nullptr && *type == "error")) std::abort();
    const codec::Json* choices = codec::json_member(v, "choices");
    bool has_choice = choices != nullptr && choices->is_array() && !choices->empty();
    if (fast->has_choice != has_choice) std::abort();
    if (!has_choice) return;
    const codec::Json& choice = (*choices)[0];
    const codec::Json* tools = codec::json_at(choice, "/delta/tool_calls");
    const codec::Json* function = codec::json_at(choice, "/delta/function_call");
    bool tool_call =
        (tools != nullptr && tools->is_array() && !tools->empty()) || (function != nullptr && !function->is_null());
    if (fast->tool_call != tool_call) std::abort();
    const std::string* content = codec::json_string_at(choice, "/delta/content");
    if (fast->content.has_value() != (content != nullptr)) std::abort();
    if (content != nullptr && *fast->content != *content) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    Decoded whole = decode(body, {}, false);

    // Cut points taken from the input itself, so the fuzzer explores them.
    std::vector<std::size_t> cuts;
    std::uint64_t seed = 1469598103934665603ULL;
    for (unsigned char c : body) seed = (seed ^ c) * 1099511628211ULL;
    for (std::size_t i = 0; i < 3 && size > 0; ++i) {
        cuts.push_back(static_cast<std::size_t>(seed % (size + 1)));
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    std::sort(cuts.begin(), cuts.end());
    if (!decode_reference(body, {}).same_as(whole)) std::abort();
    const Decoded cut = decode(body, cuts, true);
    if (!cut.same_as(whole) || !cut.same_as(decode_reference(body, cuts))) std::abort();
    if (size <= 256) {
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < size; ++i) every.push_back(i);
        if (!decode(body, every, true).same_as(whole)) std::abort();
    }

    ai::CopilotStreamState chat = ai::ChatStreamState{};
    ai::CopilotStreamState responses = ai::ResponsesStreamState{{}, size % 2 == 0, false};
    ai::ChatChunkMemo memo;
    // The transport record as the stream reader keeps it, against one that
    // reads every event in full.
    ai::TextStreamTransport merged;
    ai::TextStreamTransport reference;
    for (const net::SseEvent& event : whole.events) {
        check_fast_chat_reading(event.data, memo);
        const bool changed = ai::merge_event_transport(merged, chat, event, false, "key");
        auto value = codec::parse_json(event.data);
        const bool reference_changed = value && ai::update_transport_from_json(reference, *value, false, "key");
        if (changed != reference_changed || !(merged == reference)) std::abort();
        (void)ai::handle_copilot_stream_event(chat, event);
        (void)ai::handle_copilot_stream_event(responses, event);
    }
    (void)ai::stream_text_so_far(chat);
    (void)ai::stream_text_so_far(responses);
    return 0;
}
