#include "ai/text_stream/chat_chunk_scan.hpp"

#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ai/text_stream/chat_chunk_look.hpp"
#include "ai/text_stream/stream_state.hpp"
#include "codec/codec.hpp"
#include "codec/json_pointer.hpp"
#include "codec/utf8.hpp"
#include "support/each_path.hpp"

namespace quorvane::ai {
namespace {

// What the full reading of a chunk finds, in the scan's terms; nothing when
// the chunk is not JSON or leaves the fast road (error, finish reason).
std::optional<ChatChunkScan> reference(std::string_view text) {
    auto parsed = codec::parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const codec::Json& v = *parsed;
    const codec::Json* error = codec::json_member(v, "error");
    if (error != nullptr && !error->is_null()) return std::nullopt;
    ChatChunkScan out;
    const std::string* type = codec::json_string_at(v, "/type");
    out.type_is_error = type != nullptr && *type == "error";
    const codec::Json* choices = codec::json_member(v, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return out;
    out.has_choice = true;
    const codec::Json& choice = (*choices)[0];
    const codec::Json* finish = codec::json_member(choice, "finish_reason");
    if (finish != nullptr && !finish->is_null()) return std::nullopt;
    const codec::Json* tools = codec::json_at(choice, "/delta/tool_calls");
    const codec::Json* function = codec::json_at(choice, "/delta/function_call");
    out.tool_call =
        (tools != nullptr && tools->is_array() && !tools->empty()) || (function != nullptr && !function->is_null());
    if (const std::string* content = codec::json_string_at(choice, "/delta/content")) out.content = *content;
    return out;
}

bool same(const ChatChunkScan& a, const ChatChunkScan& b) {
    return a.type_is_error == b.type_is_error && a.has_choice == b.has_choice && a.tool_call == b.tool_call &&
           a.content == b.content;
}

TEST(ChatChunkScanTest, AgreesWithTheFullReadingWheneverItAnswers) {
    const std::pair<std::string, bool> cases[] = {
        // text, whether the fast road is expected to answer
        {R"({"id":"c","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})", true},
        {R"({"choices":[{"delta":{"content":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00"}}]})", true},
        {"{\"choices\":[{\"delta\":{\"content\":\"\xE4\xB8\xAD\xE6\x96\x87 text\"}}]}", true},
        {R"({"choices":[{"delta":{"tool_calls":[{"id":"t"}]}}]})", true},
        {R"({"choices":[{"delta":{"tool_calls":[],"function_call":null}}]})", true},
        {R"({"choices":[{"delta":{"function_call":{"name":"f"}}}]})", true},
        {R"({"choices":[],"usage":{"total_tokens":12}})", true},
        {R"({"type":"error","choices":[]})", true},
        {R"({"type":7})", true},
        {R"({"error":null,"choices":[5]})", true},
        {R"({"choices":[{"delta":"text"}]})", true},
        {R"({"choices":{"0":{}}})", true},
        {R"({"\u0063hoices":[{"delta":{"content":"escaped key"}}]})", true},
        {R"(  {"choices":[{"delta":{"content":"x","n":-0.5,"m":[true,false,null,{}]}}]}  )", true},
        // Left to the full reading.
        {R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})", false},
        {R"({"error":{"message":"m"}})", false},
        {R"({"choices":[],"choices":[{"delta":{"content":"last wins"}}]})", false},
        {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
        {R"({"choices":[{"delta":{"content":"x"}}],"n":1e5})", false},
        {R"({"choices":[{"delta":{"content":"\ud800"}}]})", false},
        {"{\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}", false},
        {"{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}", false},
        {R"([1,2])", false},
        {R"({"choices":[{"delta":{"content":"x"}}]} trailing)", false},
        {R"({"a":01})", false},
        {R"({"a":[1,]})", false},
        // Keys inside strings and deeper objects are not the chunk's own.
        {R"({"note":"\"choices\":[{\"delta\":{\"content\":\"no\"}}]","choices":[{"delta":{"content":"yes"}}]})", true},
        {R"({"x":{"choices":[{"delta":{"content":"deep"}}],"error":{"m":1}},"choices":[]})", true},
        {R"({"choices":[{"x":{"delta":{"content":"deep"}},"delta":{"y":{"content":"deeper"}}}]})", true},
        // Something else where a string is expected.
        {R"({"choices":[{"delta":{"content":true}}]})", true},
        {R"({"choices":[{"delta":{"content":12.5}}]})", true},
        {R"({"choices":[{"delta":{"content":null}}]})", true},
        {R"({"choices":[{"delta":{"content":["a"]}}]})", true},
        {R"({"type":null,"choices":[{"delta":{"tool_calls":{},"function_call":false}}]})", true},
        {R"({"choices":[{"delta":{"content":"x"},"finish_reason":null}],"type":["error"]})", true},
        // White space wherever JSON allows it.
        {" {\n\"choices\" :\t[ {\"delta\" : {\"content\" : \"s\" } } ]\r\n}", true},
        // Truncated.
        {R"({"choices":[{"delta":{"content":"x"}}])", false},
        {R"({"choices":[{"delta":{"content":"x)", false},
        {R"({"choices":[{"delta":{"content":"x\u00)", false},
        {R"({"choices":[{"delta":{"content":"x"}}],)", false},
        {"", false},
    };
    for (const auto& [text, answers] : cases) {
        SCOPED_TRACE(text);
        auto fast = scan_chat_chunk(text);
        EXPECT_EQ(fast.has_value(), answers);
        if (!fast) continue;
        auto full = reference(text);
        ASSERT_TRUE(full) << "the fast road answered what the full reading refuses";
        EXPECT_TRUE(same(*fast, *full));
    }
}

using detail::ChatChunkLookPath;

// The tests of the memo run on each way of comparing a chunk with the
// remembered bytes, where the processor has it.
class ChatChunkLookTest
    : public test_support::EachPathTest<ChatChunkLookPath, &detail::chat_chunk_look, &detail::use_chat_chunk_look> {};

INSTANTIATE_TEST_SUITE_P(ChatChunkLook, ChatChunkLookTest,
                         ::testing::Values(ChatChunkLookPath::Plain, ChatChunkLookPath::Avx2,
                                           ChatChunkLookPath::Avx512),
                         test_support::path_param_name<ChatChunkLookPath>);

// Through a stream's memo, each chunk must read as it reads alone, also when
// it shares the remembered bytes around the text but differs in between.
TEST_P(ChatChunkLookTest, MemoReadsEachChunkAsItReadsAlone) {
    const std::string before = R"({"id":"c","choices":[{"index":0,"delta":{"content":)";
    const std::string after = R"(},"finish_reason":null}]})";
    const std::string middles[] = {
        R"("first")",
        R"("second, longer piece")",
        R"("")",
        R"("a\"b\\c\n\u00e9\ud83d\ude00")",
        "\"\xE9\x95\x9C\xE5\xA4\xB4\"",
        R"( "spaced" )",
        // A string that ends early, the rest being other members.
        R"("a"},"finish_reason":"stop","x":{"y":"b")",
        R"("a","tool_calls":[1],"z":"b")",
        R"("a","content":"b")",
        // Not a string, or not a valid one.
        R"(null)",
        R"(7)",
        R"("\ud800")",
        "\"\xFF\"",
        R"("open)",
        R"("back")",
    };
    ChatChunkMemo memo;
    for (int round = 0; round < 2; ++round) {
        for (const std::string& middle : middles) {
            const std::string text = before + middle + after;
            SCOPED_TRACE(text);
            auto alone = scan_chat_chunk(text);
            auto through_memo = scan_chat_chunk(text, memo);
            ASSERT_EQ(through_memo.has_value(), alone.has_value());
            if (alone) {
                EXPECT_TRUE(same(*through_memo, *alone));
            }
        }
        // A different envelope around the same kind of text.
        const std::string other = R"({"type":"error","choices":[{"delta":{"tool_calls":[{}],"content":"t"}}]})";
        auto alone = scan_chat_chunk(other);
        auto through_memo = scan_chat_chunk(other, memo);
        ASSERT_TRUE(alone && through_memo);
        EXPECT_TRUE(same(*through_memo, *alone));
    }
}

// Reads a stream of chunks the usual way (transport merge, memo, text-only
// road, one-pass scan, full reading as the fallback) and in full only; each
// step must give the same updates, text, flags and transport record. With
// `in_runs`, the events are one batch and go the stream reader's way: runs
// of plain pieces in one go (each must read as the full reading reads its
// events one by one), the others one by one.
void expect_reads_as_in_full(const std::vector<std::string>& stream, bool in_runs) {
    auto same = [](base::Result<StreamUpdates>& a, base::Result<StreamUpdates>& b) {
        ASSERT_EQ(a.has_value(), b.has_value());
        if (!a) {
            EXPECT_EQ(a.error(), b.error());
            return;
        }
        ASSERT_EQ(a->size(), b->size());
        for (std::size_t i = 0; i < a->size(); ++i) EXPECT_EQ((*a)[i].event(), (*b)[i].event());
    };
    CopilotStreamState fast = ChatStreamState{};
    ChatStreamState full;
    TextStreamTransport fast_transport;
    TextStreamTransport full_transport;
    // Each event's data in storage of its own, as the decoder's views lie in
    // chunks: reading past one shows up under the address sanitizer.
    std::vector<std::unique_ptr<std::string>> datas;
    std::vector<net::SseEventView> events;
    for (const std::string& line : stream) {
        const bool error_event = line.starts_with('!');
        datas.push_back(std::make_unique<std::string>(error_event ? line.substr(1) : line));
        events.push_back({error_event ? "error" : "", *datas.back(), codec::is_valid_utf8(*datas.back())});
    }
    auto check_state = [&] {
        const auto& chat = std::get<ChatStreamState>(fast);
        EXPECT_EQ(chat.text, full.text);
        EXPECT_EQ(chat.finished, full.finished);
        EXPECT_EQ(chat.tool_call_seen, full.tool_call_seen);
    };
    std::vector<TextPiece> pieces;
    for (std::size_t i = 0; i < events.size();) {
        const net::SseEventView& event = events[i];
        SCOPED_TRACE(stream[i]);
        auto value = codec::parse_json(event.data);
        pieces.clear();
        if (const std::size_t read =
                in_runs ? take_plain_pieces(fast, std::span(events).subspan(i), std::size_t(-1), pieces) : 0) {
            // The full reading of the same events gives these pieces' texts,
            // one delta each, and no transport change.
            std::vector<std::string> expected;
            for (std::size_t j = i; j < i + read; ++j) {
                auto parsed = codec::parse_json(events[j].data);
                EXPECT_FALSE(parsed && update_transport_from_json(full_transport, *parsed, false, "key"));
                auto updates = apply_chat_completion_chunk_in_full(full, events[j]);
                ASSERT_TRUE(updates);
                for (const auto& update : *updates) {
                    ASSERT_FALSE(update.is_terminal());
                    expected.emplace_back(update.delta().text);
                }
            }
            std::vector<std::string> got;
            for (const TextPiece piece : pieces) got.emplace_back(piece_delta(fast, piece).text);
            EXPECT_EQ(got, expected);
            check_state();
            i += read;
            continue;
        }
        const bool changed = merge_event_transport(fast_transport, fast, event, false, "key");
        EXPECT_EQ(changed, value && update_transport_from_json(full_transport, *value, false, "key"));
        EXPECT_EQ(fast_transport, full_transport);
        auto fast_updates = handle_copilot_stream_event(fast, event);
        auto full_updates = apply_chat_completion_chunk_in_full(full, event);
        same(fast_updates, full_updates);
        check_state();
        ++i;
    }
}

void expect_reads_as_in_full(const std::vector<std::string>& stream) {
    {
        SCOPED_TRACE("one by one");
        expect_reads_as_in_full(stream, false);
    }
    SCOPED_TRACE("in runs");
    expect_reads_as_in_full(stream, true);
}

// Streams of chunks read the usual way (memo, text-only road, one-pass scan,
// full reading as the fallback) and read in full only: every step gives the
// same updates, text, flags and transport record, also where a chunk keeps
// the envelope of the one before and changes what lies inside it.
TEST_P(ChatChunkLookTest, StreamReadsAsTheFullReadingDoes) {
    const std::string before = R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"content":)";
    const std::string after = R"(},"finish_reason":null}]})";
    auto in_envelope = [&](std::string_view middle) { return before + std::string(middle) + after; };
    const std::vector<std::vector<std::string>> streams = {
        {in_envelope(R"("Hel")"), in_envelope(R"("lo")"), in_envelope(R"("")"), in_envelope(R"(" \"q\" \\ \/ \n")"),
         in_envelope(R"("\u00e9\ud83d\ude00")"), in_envelope("\"\xE9\x95\x9C\xE5\xA4\xB4\""),
         R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", "[DONE]"},
        // Inside the envelope: lone surrogates, invalid UTF-8, control bytes,
        // other types, a string that ends early, truncation.
        {in_envelope(R"("a")"), in_envelope(R"("\ud800")"), in_envelope(R"("\udc00")"), in_envelope("\"\xFF\""),
         in_envelope("\"\xC3\""), in_envelope("\"\xED\xA0\x80\""), in_envelope("\"a\x01\""), in_envelope("null"),
         in_envelope("7"), in_envelope("true"), in_envelope(R"({"x":"y"})"), in_envelope(R"(["a"])"),
         in_envelope(R"("a","content":"dup")"), in_envelope(R"("a"},"finish_reason":"stop","x":{"y":"b")"),
         in_envelope(R"("a","tool_calls":[{}],"z":"b")"), in_envelope(R"("open)"), in_envelope(R"( "spaced" )"),
         in_envelope(R"("b")")},
        // The envelope changes: ids and models, errors, tool calls.
        {in_envelope(R"("a")"),
         R"({"id":"c2","model":"m","choices":[{"index":0,"delta":{"content":"b"},"finish_reason":null}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"id":"t"}]}}]})", in_envelope(R"("c")"),
         R"({"choices":[{"delta":{"content":"d"},"finish_reason":"tool_calls"}]})"},
        {in_envelope(R"("a")"), R"({"type":"error","choices":[{"delta":{"content":"b"}}]})"},
        {in_envelope(R"("a")"), R"({"error":{"message":"quota"}})"},
        {in_envelope(R"("a")"), "!{}"},
        {in_envelope(R"("a")"), R"({"choices":[],"choices":[{"delta":{"content":"last wins"}}]})",
         R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", "  ", "\xE3\x80\x80[DONE]\xE3\x80\x80"},
        // Several choices, usage, white space, nulls and missing members
        // between pieces that keep one envelope.
        {in_envelope(R"("a")"), in_envelope(R"("b")"),
         R"({"choices":[{"index":0,"delta":{"content":"c"}},{"index":1,"delta":{"content":"other"}}]})",
         in_envelope(R"("d")"), R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
         in_envelope(R"("e")"), R"( { "choices" : [ { "delta" : { "content" : "ws" } } ] } )", in_envelope(R"("f")"),
         R"({"choices":[{"index":0}]})", R"({"choices":[{"index":0,"delta":{"content":null}}]})",
         R"({"choices":[{"index":0,"delta":{}}],"error":null})", in_envelope(R"("g")"), in_envelope(R"("h")"),
         in_envelope(R"("\u00e9\ud83d\ude00")"), in_envelope(R"("i")"),
         R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"content":"j","tool_calls":[{"id":"t"}]},"finish_reason":null}]})",
         in_envelope(R"("k")"), in_envelope(R"("l")")},
        {R"({"choices":[{"delta":{"content":"x"}}]} trailing)", R"({"choices":[{"delta":{"content":"x"}}],"n":1e5})",
         R"({"\u0063hoices":[{"delta":{"content":"escaped key"}}]})", "not json"},
    };
    for (const auto& stream : streams) expect_reads_as_in_full(stream);
}

// A run of plain pieces ends where the one-by-one way must take over: at an
// event with a name, one whose bytes the decoder did not vouch for, one that
// differs in more than its text; and after the piece that takes the answer
// past the limit given.
TEST_P(ChatChunkLookTest, RunsOfPiecesStopWhereTheOneByOneWayTakesOver) {
    const std::string before =
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"content":)";
    const std::string after = R"(},"finish_reason":null}]})";
    std::vector<std::string> datas;
    for (const char* text : {"first", "a", "bb", "", "ccc", "named", "dddd", "unchecked", "e", "other"})
        datas.push_back(before + '"' + text + '"' + after);
    datas[9][8] = 'X';  // the id differs
    std::vector<net::SseEventView> events;
    for (const std::string& data : datas) events.push_back({"", data, true});
    events[5].event = "message";
    events[7].utf8_checked = false;

    CopilotStreamState state = ChatStreamState{};
    std::vector<TextPiece> pieces;
    EXPECT_EQ(take_plain_pieces(state, events, std::size_t(-1), pieces), 0u) << "nothing remembered yet";
    ASSERT_TRUE(handle_copilot_stream_event(state, events[0]));
    struct Step {
        std::size_t from;
        std::size_t read;
        std::vector<std::string> texts;
    };
    const Step steps[] = {
        {1, 4, {"a", "bb", "ccc"}},  // the empty text gives no piece
        {6, 1, {"dddd"}},
        {8, 1, {"e"}},
    };
    for (const Step& step : steps) {
        pieces.clear();
        EXPECT_EQ(take_plain_pieces(state, std::span(events).subspan(step.from), std::size_t(-1), pieces), step.read);
        std::vector<std::string> texts;
        for (const TextPiece piece : pieces) texts.emplace_back(piece_delta(state, piece).text);
        EXPECT_EQ(texts, step.texts);
        // The one-by-one way reads the event the run stopped at.
        const std::size_t next = step.from + step.read;
        if (next < events.size()) {
            ASSERT_TRUE(handle_copilot_stream_event(state, events[next]));
        }
    }
    EXPECT_EQ(std::get<ChatStreamState>(state).text, "firstabbcccnameddddduncheckedeother");

    // Past the limit: the piece that crosses it is the run's last.
    CopilotStreamState limited = ChatStreamState{};
    ASSERT_TRUE(handle_copilot_stream_event(limited, events[0]));
    pieces.clear();
    EXPECT_EQ(take_plain_pieces(limited, std::span(events).subspan(1, 4), 6, pieces), 2u);
    EXPECT_EQ(std::get<ChatStreamState>(limited).text, "firstabb");
}

// The remembered bytes before the text that the look is tried with: a short
// and a long real envelope; 31 and 32 bytes before the opening quote (the
// wide look takes 33 and more with the quote); 63 to 64 bytes and so on to
// 255 to 256, which the wide look reads two blocks a step, the last block
// overlapping the one before.
std::string before_of_width(std::size_t width) {
    if (width == 0) return R"({"choices":[{"delta":{"content":)";
    if (width == 31) return R"({"x":"12","c":[{"d":{"content":)";
    if (width == 32) return R"({"x":"123","c":[{"d":{"content":)";
    if (width == std::size_t(-1))
        return R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"gpt-x","choices":[{"index":0,"delta":{"content":)";
    const std::string start = R"({"id":")";
    const std::string end = R"(","choices":[{"index":0,"delta":{"content":)";
    return start + std::string(width - start.size() - end.size(), '1') + end;
}

// The table below is long: each width of remembered bytes is a test of its
// own on each path, so no one test holds the whole of it.
using LookPlace = std::tuple<ChatChunkLookPath, std::size_t>;

class ChatChunkLookPlaceTest : public test_support::EachPathTest<ChatChunkLookPath, &detail::chat_chunk_look,
                                                                 &detail::use_chat_chunk_look, LookPlace> {};

std::string look_place_name(const ::testing::TestParamInfo<LookPlace>& info) {
    const std::size_t width = std::get<1>(info.param);
    const std::string before = width == 0 ? "Short" : width == std::size_t(-1) ? "Long" : std::to_string(width);
    return test_support::path_name(std::get<0>(info.param)) + "_Before" + before;
}

INSTANTIATE_TEST_SUITE_P(
    ChatChunkLook, ChatChunkLookPlaceTest,
    ::testing::Combine(::testing::Values(ChatChunkLookPath::Plain, ChatChunkLookPath::Avx2, ChatChunkLookPath::Avx512),
                       ::testing::Values(std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63},
                                         std::size_t{64}, std::size_t{127}, std::size_t{128}, std::size_t{191},
                                         std::size_t{192}, std::size_t{255}, std::size_t{256}, std::size_t(-1))),
    look_place_name);

// The one look at a chunk against the remembered bytes works on blocks of
// 16 and 32 bytes: texts of every length around those steps, with a byte
// that needs reading (escape, quote, control character, UTF-8) at each
// place, and envelopes that differ from the remembered one in one byte at
// either end, all read as the full reading does.
TEST_P(ChatChunkLookPlaceTest, TextOnlyLookAtEveryPlace) {
    const std::string before = before_of_width(std::get<1>(GetParam()));
    const std::string short_after = R"(}}]})";
    // 30 to 32 bytes after the closing quote: with it, one masked block holds
    // at most 32.
    auto after_of = [](std::size_t size) {
        const std::string start = R"(},"f":null,"a":")";
        return start + std::string(size - start.size() - 4, 'z') + R"("}]})";
    };
    const std::string after_30 = after_of(30);
    const std::string after_31 = after_of(31);
    const std::string after_32 = after_of(32);
    const std::string long_after = R"(},"finish_reason":null,"logprobs":null,"native_finish_reason":null}]})";
    const std::string stops[] = {R"(\")", R"(\\)",        R"(\n)", R"(\u00e9)", R"(\ud83d\ude00)", "\"", "\x01", "\x1F",
                                 "\x7F",  "\xE9\x95\x9C", "\xFF",  "\\"};
    for (const std::string& after : {short_after, after_30, after_31, after_32, long_after}) {
        auto chunk = [&](std::string_view middle) { return before + std::string(middle) + after; };
        for (std::size_t length = 0; length <= 140; ++length) {
            // Past 70 bytes, the lengths around each 32-byte step.
            if (length > 70 && (length + 2) % 32 > 4) continue;
            std::vector<std::string> stream = {chunk(R"("first")")};
            stream.push_back(chunk('"' + std::string(length, 'a') + '"'));
            for (std::size_t at = 0; at <= length; ++at) {
                if (length > 40 && at % 7 != 0 && (at + 2) % 32 > 3) continue;
                for (const std::string& stop : stops)
                    stream.push_back(chunk('"' + std::string(at, 'b') + stop + std::string(length - at, 'c') + '"'));
            }
            // One byte off at either end of the remembered bytes.
            std::string changed = chunk('"' + std::string(length, 'd') + '"');
            changed[before.size() - 2] = 'X';
            stream.push_back(changed);
            stream.push_back(chunk('"' + std::string(length, 'e') + '"'));
            changed = chunk('"' + std::string(length, 'f') + '"');
            changed[changed.size() - after.size()] = ']';
            stream.push_back(changed);
            changed = chunk('"' + std::string(length, 'g') + '"');
            changed.back() = ' ';
            stream.push_back(changed);
            stream.push_back(chunk('"' + std::string(length, 'h') + '"'));
            SCOPED_TRACE(length);
            expect_reads_as_in_full(stream);
        }
        // Any one byte of the remembered ones changed, the quotes too.
        std::vector<std::string> stream = {chunk(R"("first")")};
        for (std::size_t at = 0; at < before.size() + after.size() + 2; ++at) {
            std::string changed = chunk(R"("text")");
            char& byte = changed[at <= before.size() ? at : changed.size() - (at - before.size())];
            byte = byte == 'Q' ? 'R' : 'Q';
            stream.push_back(changed);
            stream.push_back(chunk(R"("again")"));
        }
        expect_reads_as_in_full(stream);
    }
}

}  // namespace
}  // namespace quorvane::ai
