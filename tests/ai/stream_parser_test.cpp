/*
 * Feeds hand-written provider events to the chat-completion and Responses parsers and checks the
 * updates, the joined text and the closing event. A state object goes back in with every event,
 * because the closing event is built from what earlier ones gathered. CopilotStreamState can hold
 * the state of either parser, and the shared handler works on whichever is inside. Further cases
 * merge response ids into the transport record, finish a stream from a plain JSON answer, word
 * transport errors and extract text, status and token usage from whole bodies.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/stream_printing.hpp"
#include "ai/text_stream/answer_extraction.hpp"
#include "ai/text_stream/stream_state.hpp"
#include "codec/value.hpp"
#include "net/sse.hpp"

namespace quorvane::ai::stream_parser_test {
namespace {

using codec::Json;
constexpr CompletionStatus kComplete{CompletionState::Complete, std::nullopt};
constexpr CompletionStatus kToolCalls{CompletionState::Incomplete, CompletionReason::ToolCalls};

// A literal that does not parse is reported with its text, and a default value is returned so that
// the failed result is never dereferenced.
Json json(std::string_view text) {
    auto parsed = codec::parse_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Json();
}

// The arguments run opposite to the event's own fields: text first, then name. The name can be
// left out because most cases give the type inside the JSON.
net::SseEvent data(std::string text, std::string name = "") {
    return {std::move(name), std::move(text)};
}

// The content is encoded as JSON here, but the finish reason is inserted as it stands, so callers
// pass null or a string with its own quotes. chunk("A") gives
// {"choices":[{"index":0,"delta":{"content":"A"},"finish_reason":null}]}.
std::string chunk(std::string_view content, std::string_view finish = "null") {
    return fmt::format(R"({{"choices":[{{"index":0,"delta":{{"content":{}}},"finish_reason":{}}}]}})",
                       codec::write_json(Json(std::string(content))), finish);
}

TEST(ChatParser, DeltasThenTerminalWithTheJoinedText) {
    ChatStreamState state;
    auto a = apply_chat_completion_chunk(state, data(chunk("A")));
    auto b = apply_chat_completion_chunk(state, data(chunk("B")));
    auto end = apply_chat_completion_chunk(state, data(chunk("", R"("stop")")));
    ASSERT_TRUE(a && b && end);
    ASSERT_EQ(a->size(), 1u);
    EXPECT_EQ((*a)[0].event(), TextStreamEvent::delta_of("A", 0, 0, false));
    // The closing chunk has empty content, which yields no delta, so the terminal event stands
    // alone and carries the joined "AB".
    ASSERT_EQ(end->size(), 1u);
    EXPECT_EQ((*end)[0].event(), TextStreamEvent::completed("AB", kComplete, true));
    // After the finish reason the usual end marker is ignored.
    auto done = apply_chat_completion_chunk(state, data("[DONE]"));
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->empty());
}

// When one chunk brings both text and a finish reason, the delta comes first and the terminal
// event already includes that text.
TEST(ChatParser, ContentAndFinishInOneChunk) {
    ChatStreamState state;
    auto both = apply_chat_completion_chunk(state, data(chunk("hi", R"("length")")));
    ASSERT_TRUE(both);
    ASSERT_EQ(both->size(), 2u);
    EXPECT_FALSE((*both)[0].is_terminal());
    EXPECT_EQ((*both)[1].event(),
              TextStreamEvent::incomplete("hi", {CompletionState::Incomplete, CompletionReason::Length}, true));
}

TEST(ChatParser, ToolCallsMakeTheEndIncomplete) {
    ChatStreamState state;
    // A tool call produces no update of its own; it only sets a flag in the state. That flag
    // outlasts the text chunk after it and turns the later "stop" into an incomplete end.
    auto tools = apply_chat_completion_chunk(
        state, data(R"({"choices":[{"delta":{"tool_calls":[{"id":"c"}]},"finish_reason":null}]})"));
    ASSERT_TRUE(tools);
    EXPECT_TRUE(tools->empty());
    EXPECT_TRUE(state.tool_call_seen);
    ASSERT_TRUE(apply_chat_completion_chunk(state, data(chunk("text"))));
    auto end = apply_chat_completion_chunk(state, data(chunk("", R"("stop")")));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->back().event(), TextStreamEvent::incomplete("text", kToolCalls, true));
}

// A long answer outgrows the text's first blocks several times over; the
// joined text and the final event must hold every piece once, in order.
TEST(ChatParser, LongAnswerKeepsEveryPiece) {
    ChatStreamState state;
    std::string expected;
    for (int i = 0; i < 40000; ++i) {
        // The running number makes every piece different, so a lost, repeated or swapped piece
        // changes the joined text.
        std::string piece = fmt::format("{} \u955c\u5934 ", i);
        ASSERT_TRUE(apply_chat_completion_chunk(state, data(chunk(piece))));
        expected += piece;
    }
    EXPECT_EQ(state.text, expected);
    auto end = apply_chat_completion_chunk(state, data(chunk("", R"("stop")")));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->back().event(), TextStreamEvent::completed(expected, kComplete, true));
}

TEST(ChatParser, EdgeEventsTable) {
    // A failure is an error returned by the parser, while a terminal is an event among the
    // updates. With neither set, the event must give no updates at all.
    struct Case {
        net::SseEvent event;
        std::optional<std::string> failure;
        std::optional<TextStreamEvent> terminal;
        bool finished;
    };
    // An end marker before any finish reason counts as an interruption and finishes the state,
    // although it is returned as an error. Malformed JSON is an error too but leaves the state
    // unfinished. An "error" member that is null is no error, and the provider's own message is
    // replaced by a fixed one.
    const Case cases[] = {
        {data("[DONE]"), "COPILOT_STREAM_INTERRUPTED", std::nullopt, true},
        {data("   "), std::nullopt, std::nullopt, false},
        {data(R"({"choices":[]})"), std::nullopt, std::nullopt, false},
        {data(R"({"usage":{"total_tokens":3}})"), std::nullopt, std::nullopt, false},
        {data("not json"), "Provider error: malformed Copilot stream event", std::nullopt, false},
        {data("{}", "error"), std::nullopt,
         TextStreamEvent::failed("so far", "Provider error: Copilot response failed"), true},
        {data(R"({"error":{"message":"x"}})"), std::nullopt,
         TextStreamEvent::failed("so far", "Provider error: Copilot response failed"), true},
        {data(R"({"type":"error"})"), std::nullopt,
         TextStreamEvent::failed("so far", "Provider error: Copilot response failed"), true},
        {data(R"({"error":null,"choices":[]})"), std::nullopt, std::nullopt, false},
        {data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"), std::nullopt,
         TextStreamEvent::completed("so far", kComplete, true), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event.data);
        // Each case starts from a new state that already holds text, so the terminal events show
        // that earlier text is kept, even on failure.
        ChatStreamState state{"so far", false, false};
        auto updates = apply_chat_completion_chunk(state, c.event);
        EXPECT_EQ(state.finished, c.finished);
        if (c.failure) {
            ASSERT_FALSE(updates);
            EXPECT_EQ(updates.error(), *c.failure);
            continue;
        }
        ASSERT_TRUE(updates) << updates.error();
        if (c.terminal) {
            ASSERT_EQ(updates->size(), 1u);
            EXPECT_EQ((*updates)[0].event(), *c.terminal);
        } else {
            EXPECT_TRUE(updates->empty());
        }
    }
    // A normal stop with no text gathered is a failure, not an empty completed answer.
    ChatStreamState empty;
    auto blank =
        apply_chat_completion_chunk(empty, data(R"({"choices":[{"delta":{"content":""},"finish_reason":"stop"}]})"));
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->back().event(), TextStreamEvent::failed("", "COPILOT_EMPTY_RESPONSE"));
}

TEST(ChatParser, NonStreamedAnswersPickTheIndexZeroChoice) {
    // With several choices, one must state index 0 to be picked. Here the first says 1 and the
    // second says nothing, so the text is empty and the status unknown.
    auto two = parse_copilot_completion_response(json(
        R"({"choices":[{"index":1,"message":{"content":"one"}},{"message":{"content":"none"},"finish_reason":"stop"}]})"));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->text, "");
    EXPECT_EQ(two->completion.status, CompletionState::Unknown);
    // A lone choice is accepted without an index.
    auto single =
        parse_copilot_completion_response(json(R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})"));
    ASSERT_TRUE(single);
    EXPECT_EQ(single->text, "hi");
    EXPECT_EQ(single->completion, kComplete);
    // The function call outweighs the "stop" beside it, as a tool call does in a stream.
    auto tools = parse_copilot_completion_response(json(
        R"({"choices":[{"index":0,"message":{"content":"x","function_call":{"name":"f"}},"finish_reason":"stop"}]})"));
    ASSERT_TRUE(tools);
    EXPECT_EQ(tools->completion, kToolCalls);
    auto failed = parse_copilot_completion_response(json(R"({"error":{"message":"quota"}})"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Provider error: Copilot response failed");
}

// The event gets no name, so the parser has to find its type inside the JSON body.
net::SseEvent responses(std::string body) {
    return data(std::move(body));
}

// The stream reader skips reading ids and models from a chunk that differs
// from the one before in its text alone; every step must still change the
// transport record exactly as reading the event in full does.
TEST(StreamTransportMerge, SkippedChunksChangeTheRecordAsAFullReadingWould) {
    // The id and model come before the content and go in unescaped, so two chunks with the same id
    // and model have identical bytes outside the content.
    auto envelope = [](std::string_view id, std::string_view model, std::string_view content) {
        return fmt::format(R"({{"id":"{}","model":"{}","choices":[{{"delta":{{"content":{}}}}}]}})", id, model,
                           codec::write_json(Json(std::string(content))));
    };
    const std::string sequence[] = {
        envelope("r1", "m1", "Hello"),
        envelope("r1", "m1", " world"),  // text alone differs: skipped, no change
        envelope("r1", "m1", "\u00e9\"x"),
        R"({"id":"r2","model":"m2","choices":[{"delta":{}}]})",  // no text: read in full, changes both
        envelope("r1", "m1", "back"),  // same bytes as the remembered chunk, yet the one before differs
        "not json",
        envelope("r1", "m1", "again"),
        envelope("r1", "m3", "model"),
        envelope("r1", "m3", "sk-secret"),  // a text that looks like the key stays text
        "",
        envelope("r9", "m3", "x"),
    };
    CopilotStreamState state = ChatStreamState{};
    // Both records start out equal: one goes through the stream's merge, the other is updated from
    // the fully parsed JSON at every step.
    TextStreamTransport merged;
    TextStreamTransport reference;
    std::vector<bool> changes;
    for (const std::string& text : sequence) {
        const net::SseEvent event = data(text);
        const bool changed = merge_event_transport(merged, state, event, false, "sk-secret");
        auto value = codec::parse_json(text);
        // Text that does not parse counts as no change, and the short circuit leaves the reference
        // record alone.
        const bool reference_changed = value && update_transport_from_json(reference, *value, false, "sk-secret");
        EXPECT_EQ(changed, reference_changed) << text;
        EXPECT_EQ(merged, reference) << text;
        changes.push_back(changed);
        (void)handle_copilot_stream_event(state, event);
    }
    // Comparing the two records alone would miss a mistake shared by both, so the changes are also
    // spelled out. True falls on the first chunk, on the switch to r2 and m2, on the return to r1
    // and m1, on the new model m3 and on the id r9.
    EXPECT_EQ(changes, (std::vector<bool>{true, false, false, true, true, false, false, true, false, false, true}));
    EXPECT_EQ(merged.response_id, "r9");
    EXPECT_EQ(merged.model, "m3");
}

TEST(ResponsesParser, DeltasSortByIndexesAndDoneEventsReconcile) {
    CopilotStreamState state = ResponsesStreamState{};
    // Checks that the event was accepted and hands back its updates, or an empty list if it was
    // refused.
    auto feed = [&](std::string body) {
        auto updates = handle_copilot_stream_event(state, responses(std::move(body)));
        EXPECT_TRUE(updates) << updates.error();
        return updates ? *updates : StreamUpdates{};
    };
    // Missing indexes are read as 0, so this delta and the next one join the same part.
    EXPECT_EQ(feed(R"({"type":"response.output_text.delta","delta":"a"})")[0].event(),
              TextStreamEvent::delta_of("a", 0, 0, false));
    feed(R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"b"})");
    feed(R"({"type":"response.output_text.delta","output_index":1,"delta":"c"})");
    feed(R"({"type":"response.output_text.delta","output_index":0,"content_index":1,"delta":"d"})");
    // The order follows the output index, then the content index, not arrival: "ab" at 0/0, "d" at
    // 0/1, "c" at 1/0, although "c" came before "d".
    EXPECT_EQ(stream_text_so_far(state), "abdc");
    EXPECT_TRUE(feed(R"({"type":"response.output_text.delta","output_index":-1,"delta":""})").empty());
    feed(R"({"type":"response.output_text.delta","output_index":"2","delta":"e"})");  // not an integer: index 0
    // The "e" went to part 0/0 after "ab", which puts it in the middle of the whole text.
    EXPECT_EQ(stream_text_so_far(state), "abedc");

    // The part holds "c" and the finished text is "cde", so only the missing "de" is sent on. The
    // same event a second time adds nothing.
    auto extend = feed(R"({"type":"response.output_text.done","output_index":1,"text":"cde"})");
    ASSERT_EQ(extend.size(), 1u);
    EXPECT_EQ(extend[0].event(), TextStreamEvent::delta_of("de", 1, 0, false));
    EXPECT_TRUE(feed(R"({"type":"response.output_text.done","output_index":1,"text":"cde"})").empty());
    // "XY" does not continue "cde", so the whole part is sent again with the replace flag set.
    auto replace = feed(R"({"type":"response.output_text.done","output_index":1,"text":"XY"})");
    EXPECT_EQ(replace[0].event(), TextStreamEvent::delta_of("XY", 1, 0, true));
    EXPECT_TRUE(feed("[DONE]").empty());
    EXPECT_TRUE(feed(R"({"type":"response.in_progress"})").empty());

    // Only the exact marker is ignored; with a leading space it is read as JSON and refused. The
    // state remains usable, as the next event shows.
    auto malformed = handle_copilot_stream_event(state, responses(" [DONE]"));
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error(), "Provider error: malformed Copilot stream event");
    // The body is empty, so the type can only come from the event's name. The failure carries the
    // corrected text: "abe", "d", then "XY".
    auto failed = handle_copilot_stream_event(state, data("{}", "response.failed"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->at(0).event(), TextStreamEvent::failed("abedXY", "Provider error: Copilot response failed"));
}

TEST(ResponsesParser, TerminalEventsTable) {
    struct Case {
        bool text_mode;
        std::vector<std::string> before;  // events fed first
        std::string terminal;
        TextStreamEvent expected;
    };
    // One assistant message shared by several cases, so that only the type and the status around
    // it vary.
    const std::string message =
        R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"hello"}]})";
    // The event type outweighs a contradicting status: response.incomplete with status "completed"
    // ends incomplete. A function call announced earlier, or a tool item in the final output, also
    // makes the end incomplete. An empty output list falls back to the streamed "parts", but a
    // blank output_text fails the answer while the streamed text is kept in the event.
    const Case cases[] = {
        {false,
         {},
         R"({"type":"response.completed","response":{"output":[)" + message + "]}}",
         TextStreamEvent::completed("hello", kComplete, true)},
        {true,
         {},
         R"({"type":"response.incomplete","response":{"status":"completed","output":[)" + message + "]}}",
         TextStreamEvent::incomplete("hello", {CompletionState::Incomplete, CompletionReason::Other}, true)},
        {true,
         {R"({"type":"response.output_item.added","item":{"type":"function_call"}})"},
         R"({"type":"response.completed","response":{"status":"completed","output":[)" + message + "]}}",
         TextStreamEvent::incomplete("hello", kToolCalls, true)},
        {false,
         {R"({"type":"response.output_text.delta","delta":"streamed"})"},
         R"({"type":"response.completed","response":{"status":"completed","output_text":"  "}})",
         TextStreamEvent::failed("streamed", "COPILOT_EMPTY_RESPONSE")},
        {false,
         {R"({"type":"response.output_text.delta","delta":"parts"})"},
         R"({"type":"response.completed","response":{"status":"completed","output":[]}})",
         TextStreamEvent::completed("parts", kComplete, true)},
        {false,
         {},
         R"({"type":"response.completed","response":{"status":"completed","output":[{"type":"message","content":[]},{"type":"web_search_call"}]}})",
         TextStreamEvent::incomplete("", kToolCalls, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terminal);
        CopilotStreamState state = ResponsesStreamState{{}, c.text_mode, false};
        // The earlier events only prepare the state, so nothing but their acceptance is checked.
        for (const std::string& event : c.before) ASSERT_TRUE(handle_copilot_stream_event(state, responses(event)));
        auto updates = handle_copilot_stream_event(state, responses(c.terminal));
        ASSERT_TRUE(updates) << updates.error();
        // Text first seen in the closing event is not sent as a delta as well; the terminal event
        // is the only update.
        ASSERT_EQ(updates->size(), 1u);
        EXPECT_EQ((*updates)[0].event(), c.expected);
    }
}

// A provider may answer with one JSON body instead of a stream. The final event is then built from
// that body, and the false passed in becomes its streamed flag.
TEST(StreamState, FinishingAJsonAnswerAndTransportErrors) {
    CopilotStreamState chat = ChatStreamState{};
    auto answer = finish_copilot_stream(
        chat, json(R"({"choices":[{"index":0,"message":{"content":"done"},"finish_reason":"stop"}]})"), false);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, TextStreamEvent::completed("done", kComplete, false));
    CopilotStreamState responses_state = ResponsesStreamState{};
    // The provider's "max_output_tokens" is turned into the Length reason.
    auto response = finish_copilot_stream(
        responses_state,
        json(R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output_text":"cut"})"),
        false);
    ASSERT_TRUE(response);
    EXPECT_EQ(*response,
              TextStreamEvent::incomplete("cut", {CompletionState::Incomplete, CompletionReason::Length}, false));

    // The wording depends on the kind of error, and a broken body gives the same code as a stream
    // whose end marker comes too early.
    EXPECT_EQ(map_copilot_transport_error({net::HttpErrorKind::Timeout, ""}),
              "Network error: Copilot request timed out");
    EXPECT_EQ(map_copilot_transport_error({net::HttpErrorKind::Connect, ""}),
              "Network error: unable to connect to Copilot provider");
    EXPECT_EQ(map_copilot_transport_error({net::HttpErrorKind::Body, ""}), "COPILOT_STREAM_INTERRUPTED");
    // A refusal for memory keeps the budget's words.
    EXPECT_EQ(map_copilot_transport_error({net::HttpErrorKind::TooLarge, "a service's answer waited 60 s for 3 bytes"}),
              "Provider error: Copilot response: a service's answer waited 60 s for 3 bytes");
}

TEST(AnswerExtraction, ChatAndResponsesAnswers) {
    using F = NewApiTextFormat;
    // The completion is not compared for a case that expects failure, so those entries leave it
    // empty.
    struct Case {
        const char* body;
        F format;
        const char* text;  // nullptr: failure
        CompletionStatus completion;
    };
    // Finish reasons are matched exactly, so "Stop" is unknown. Parts other than text are skipped,
    // which joins "a" and "b". Any error member but null fails the answer, even an empty object
    // beside a completed status. An unfinished message overrides the outer "completed". The
    // output_text serves when the output has no message, but an assistant message with empty
    // content wins over it and gives an empty text.
    const Case cases[] = {
        {R"({"error":null,"choices":[{"finish_reason":"stop","message":{"content":"hi"}}]})", F::Chat, "hi", kComplete},
        {R"({"choices":[{"finish_reason":"tool_calls","message":{"content":null}}]})", F::Chat, "", kToolCalls},
        {R"({"choices":[{"finish_reason":"Stop","message":{"content":[{"type":"text","text":"a"},{"type":"image_url"},{"type":"text","text":"b"}]}}]})",
         F::Chat,
         "ab",
         {CompletionState::Unknown, std::nullopt}},
        {R"({"choices":[{"finish_reason":"failed"}]})", F::Chat, nullptr, {}},
        {R"({"error":{},"status":"completed"})", F::Chat, nullptr, {}},
        {R"({"status":"completed","output":[{"type":"message","status":"incomplete","content":[]}]})",
         F::ResponsesText,
         "",
         {CompletionState::Incomplete, CompletionReason::Other}},
        {R"({"status":"completed","incomplete_details":null,"output_text":"x"})", F::ResponsesText, "x", kComplete},
        {R"({"output":[{"type":"reasoning"}],"output_text":"hi"})",
         F::ResponsesText,
         "hi",
         {CompletionState::Unknown, std::nullopt}},
        {R"({"output":[{"type":"message","role":"user","content":"no"},{"type":"message","content":[]}],"output_text":"hi"})",
         F::ResponsesText,
         "",
         {CompletionState::Unknown, std::nullopt}},
    };
    for (const Case& c : cases) {
        auto outcome = extract_newapi_chat_text(json(c.body), c.format);
        if (c.text == nullptr) {
            EXPECT_FALSE(outcome) << c.body;
            continue;
        }
        ASSERT_TRUE(outcome) << c.body;
        EXPECT_EQ(outcome->text, c.text) << c.body;
        EXPECT_EQ(outcome->completion, c.completion) << c.body;
    }
    // The body has no choices at all; usage is read independently of whether there is any answer
    // text.
    auto usage = extract_newapi_chat_text(
        json(R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":3}}})"),
        F::Chat);
    EXPECT_EQ(usage->usage, (TokenUsage{10, 5, 3, std::nullopt}));
    // The cached count is not taken from cache_read_input_tokens in this body: the 2 appears
    // nowhere in the result, while the 5 is kept.
    EXPECT_EQ(
        extract_newapi_chat_text(json(R"({"usage":{"completion_tokens":5,"cache_read_input_tokens":2}})"), F::Chat)
            ->usage,
        (TokenUsage{std::nullopt, 5, std::nullopt, std::nullopt}));
    // Counts have to be non-negative integers. Both 10.0 and -1 are refused, and with no other
    // count present there is no usage record.
    EXPECT_FALSE(extract_newapi_chat_text(json(R"({"usage":{"prompt_tokens":10.0}})"), F::Chat)->usage);
    EXPECT_FALSE(extract_newapi_chat_text(json(R"({"usage":{"prompt_tokens":-1}})"), F::Chat)->usage);
    // For a body of type "message", input_tokens on its own does not produce a usage record.
    EXPECT_FALSE(
        extract_newapi_chat_text(json(R"({"type":"message","usage":{"input_tokens":1}})"), F::ResponsesText)->usage);
}

}  // namespace
}  // namespace quorvane::ai::stream_parser_test
