/*
 * Drives the text and copilot streaming commands end to end: a command host takes the call, a fake
 * gateway plays the remote service, and the events are read back from the numbered channel named
 * in the call. A request is checked first, and a refusal is the command's own answer with no event
 * sent. Once started, a stream reports its outcome in its last event, whether completed,
 * incomplete, failed or cancelled, and the command answers null. Further tests hold streams open
 * to check cancellation, the text cap and the shared memory budget. The last one calls the
 * streaming routine directly, with channels that refuse events.
 */
#include "textgen/streaming.hpp"

#include <gtest/gtest.h>

#include "ai/providers/newapi/copilot_request.hpp"
#include "ai/providers/provider_list.hpp"
#include "ai/text_stream/transport.hpp"
#include "base/memory_budget.hpp"
#include "codec/value.hpp"
#include "net/network_policy.hpp"
#include "support/command_host.hpp"
#include "support/fake_gateway.hpp"
#include "textgen/commands.hpp"

namespace quorvane::textgen {
namespace {

using namespace std::chrono_literals;
using codec::Json;
using quorvane::test::FakeGateway;
using quorvane::test::Reply;

constexpr std::string_view kKey = "sk-stream-secret-key";

// Builds one server-sent event in the Chat Completions chunk format; the blank line at its end is
// what closes the event. content is escaped as a JSON string, but finish is pasted in raw, so a
// reason has to bring its own quotes ("\"stop\"") while the default is a bare null.
std::string chat_chunk(std::string_view content, std::string_view finish = "null") {
    return "data: "
           "{\"id\":\"chatcmpl-1\",\"model\":\"deepseek-chat\",\"choices\":[{\"index\":0,\"delta\":{\"content\":" +
           codec::write_json(Json(std::string(content))) + "},\"finish_reason\":" + std::string(finish) + "}]}\n\n";
}

class StreamCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(net::store_runtime_network_policy({}));
        // The commands are given the address of preparer. Members are destroyed in reverse order,
        // so host, declared last, goes before the preparer and the gateway.
        register_textgen_commands(host.registry, {&ai::text_provider_registry(), &preparer});
    }

    // A deepseek text stream whose compatible endpoint is the fake.
    Json text_args(std::string_view request_id, std::uint32_t channel, Json fields = Json::object()) {
        // The key is padded with spaces, the endpoint ends in a slash and the model carries a
        // provider prefix. The first test checks that the request goes out with the bare key, a
        // clean path and the model "deepseek-chat".
        Json request = {{"prompt", "a scene"},
                        {"model", "deepseek/deepseek-chat"},
                        {"provider", "deepseek"},
                        {"api_key", "  " + std::string(kKey) + " "},
                        {"temperature", 0.7},
                        {"extra_params",
                         {{"compatible_config",
                           {{"api_format", "openai-chat"},
                            {"endpoint_url", gateway.endpoint() + "/"},
                            {"request_model", "deepseek/deepseek-chat"}}}}}};
        // Overrides replace whole top-level keys and merge nothing. A case that passes
        // extra_params has to supply its complete provider configuration, or it tests a missing
        // one.
        for (auto& [key, value] : fields.items()) request[key] = value;
        return {{"requestId", request_id}, {"request", request}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}};
    }

    // The copilot counterpart reads its endpoint from newapi_config instead of compatible_config,
    // and takes the same kind of overrides.
    Json copilot_args(std::string_view request_id, std::uint32_t channel, Json fields = Json::object()) {
        Json request = {
            {"prompt", "hi"},
            {"model", "gpt-5"},
            {"provider", "mirevo"},
            {"api_key", std::string(kKey)},
            {"extra_params",
             {{"newapi_config",
               {{"api_format", "openai-chat"}, {"endpoint_url", gateway.endpoint()}, {"request_model", "gpt-5"}}}}}};
        for (auto& [key, value] : fields.items()) request[key] = value;
        return {{"requestId", request_id}, {"request", request}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}};
    }

    // Blocks until the command has answered, which for a start command means until its stream has
    // ended. Tests that act on a running stream use invoke_value and keep the future. The window
    // matters because a cancel reaches only streams started from the same window.
    shell::Answer call(std::string_view command, const Json& args, std::string window = "main") {
        return host.client().invoke_value(std::string(command), args, std::move(window)).get();
    }

    // Lists the event types in the order they arrived, for checks on sequence where the payloads
    // do not matter.
    std::vector<std::string> types(std::uint32_t channel) {
        std::vector<std::string> out;
        for (const Json& m : host.client().channel_messages(channel)) out.push_back(m.at("type").get<std::string>());
        return out;
    }

    FakeGateway gateway;
    ai::newapi::NewApiCopilotRequestPreparer preparer;
    ipc::CommandHost host;
};

TEST_F(StreamCommandsTest, TextStreamSendsStartedMetadataDeltasAndCompleted) {
    // The gateway returns the API key as its request id, to prove that a secret echoed by the
    // service is removed before events are sent.
    gateway.on_chat(Reply::sse({chat_chunk("Hel"), chat_chunk("lo"), chat_chunk("", "\"stop\""), "data: [DONE]\n\n"})
                        .with_header("x-request-id", std::string(kKey)));
    shell::Answer answer = call("start_text_stream", text_args(" r1 ", 1));
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    std::vector<std::string> texts = host.client().channel_texts(1);
    // Started, metadata, a delta each for "Hel" and "lo", and completed make five. The check is a
    // lower bound, so an extra event for the empty closing chunk would not break it.
    ASSERT_GE(texts.size(), 5u);
    // The request id keeps its outer spaces in the events, although an id made only of blanks is
    // refused elsewhere.
    EXPECT_EQ(texts.front(), R"({"type":"started","requestId":" r1 "})");
    EXPECT_EQ(
        texts.back(),
        R"({"type":"completed","requestId":" r1 ","text":"Hello","completion":{"status":"complete"},"streamed":true})");
    EXPECT_EQ(types(1)[1], "metadata");
    for (const std::string& text : texts) {
        EXPECT_EQ(text.find(kKey), std::string::npos) << text;  // the echoed key never reaches the page
        EXPECT_NE(text.find(R"("requestId":" r1 ")"), std::string::npos) << text;
    }

    ASSERT_EQ(gateway.requests().size(), 1u);
    const quorvane::test::RecordedRequest sent = gateway.requests()[0];
    EXPECT_EQ(sent.path, "/v1/chat/completions");
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + std::string(kKey));
    EXPECT_EQ(sent.header("Accept"), "text/event-stream");
    Json body = Json::parse(sent.body);
    EXPECT_EQ(body.at("model"), "deepseek-chat");
    EXPECT_EQ(body.at("stream"), true);
    // The temperature is held as a 32-bit float, as the digits show: 0.7 has no exact float form,
    // and the nearest one widens to 0.699999988079071 when written as a double.
    EXPECT_NE(sent.body.find(R"("temperature":0.699999988079071)"), std::string::npos) << sent.body;
    EXPECT_EQ(body.at("messages")[0].at("content"),
              "You are a professional screenwriting assistant. Output only the requested content without any "
              "prefatory or explanatory text.\n\na scene");
}

TEST_F(StreamCommandsTest, CancelFromTheSameWindowEndsAStalledStream) {
    // Sends one complete chunk and then hangs with the connection open, so only a cancel can end
    // this stream.
    gateway.on_chat(Reply::sse({chat_chunk("Hel")})
                        .with_framing(quorvane::test::Framing::Chunked)
                        .stall_after(chat_chunk("Hel").size()));
    auto running = host.client().invoke_value("start_text_stream", text_args("r2", 2));
    // Waiting for the delta makes sure that "Hel" has arrived before the cancel; otherwise the
    // text in the cancelled event would depend on timing.
    ASSERT_TRUE(host.client().wait_for_channel_messages(2, 3));  // started, metadata, delta

    // Another window's cancel, and a copilot cancel, reach nothing.
    EXPECT_EQ(call("cancel_text_stream", {{"requestId", "r2"}}, "workspace-1").json, "null");
    // A cancel that matches nothing also answers null, so the answer cannot tell a hit from a
    // miss. The stream is found by window, mode and exact id, and the trailing space in "r2 " is
    // enough to miss it.
    EXPECT_EQ(call("cancel_copilot_stream", {{"requestId", "r2"}}).json, "null");
    EXPECT_EQ(call("cancel_text_stream", {{"requestId", "r2 "}}).json, "null");
    // Having to wait out a timeout is the proof that the three cancels above left the stream
    // running.
    EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout);

    EXPECT_EQ(call("cancel_text_stream", {{"requestId", "r2"}}).json, "null");
    shell::Answer answer = running.get();
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(host.client().channel_texts(2).back(), R"({"type":"cancelled","requestId":"r2","text":"Hel"})");
    // The cancel has to close the connection to the service too, not merely stop the events.
    EXPECT_TRUE(gateway.server().wait_for_client_close(1));

    // The id is free again once the stream ended.
    gateway.on_chat(Reply::sse({chat_chunk("x", "\"stop\"")}));
    EXPECT_EQ(call("start_text_stream", text_args("r2", 3)).json, "null");
    EXPECT_EQ(types(3).back(), "completed");
}

TEST_F(StreamCommandsTest, RefusalsBeforeTheStartSendNoEvent) {
    struct Case {
        bool copilot;
        std::string request_id;
        Json fields;
        std::string error;
    };
    // Besides the messages, some cases fix the order of the checks. A blank id with a wrong
    // provider reports the id, and a wrong provider with an empty key reports the provider.
    // Provider names match exactly, so a capital letter or a trailing space is refused. A key of
    // blanks, U+3000 included, counts as not set.
    const Case cases[] = {
        {false, "   ", {}, "Invalid request: Copilot request ID is required"},
        {false, std::string(257, 'a'), {}, "Invalid request: Copilot request ID is required"},
        {false, "r", {{"api_key", " \u3000"}}, "API key not set"},
        {false, "r", {{"api_key", nullptr}}, "API key not set"},
        {false, "r", {{"provider", "volcengine"}}, "Invalid request: unsupported text streaming provider"},
        {false, "r", {{"provider", nullptr}}, "Invalid request: unsupported text streaming provider"},
        {false,
         "r",
         {{"extra_params", {{"copilot_messages", Json::array()}}}},
         "Invalid request: text streaming requires text_messages, not copilot_messages"},
        {false,
         "r",
         {{"extra_params",
           {{"compatible_config", {{"api_format", "openai-edits"}, {"endpoint_url", "u"}, {"request_model", "m"}}}}}},
         "Invalid request: text streaming requires compatible OpenAI Chat"},
        {true, "r", {{"provider", "newapi"}}, "Invalid request: Copilot streaming is only enabled for Mirevo"},
        {true, "r", {{"provider", "Mirevo"}}, "Invalid request: Copilot streaming is only enabled for Mirevo"},
        {true,
         "r",
         {{"provider", "mirevo "}, {"api_key", ""}},
         "Invalid request: Copilot streaming is only enabled for Mirevo"},
        {true, " ", {{"provider", "newapi"}}, "Invalid request: Copilot request ID is required"},
        {true, "r", {{"extra_params", Json::object()}}, "Invalid request: invalid Copilot provider configuration"},
        {true,
         "r",
         {{"extra_params",
           {{"newapi_config", {{"api_format", "openai-responses"}, {"endpoint_url", "u"}, {"request_model", "m"}}}}}},
         "Invalid request: Copilot requires Responses text or Chat text"},
    };
    // Each case gets its own channel, 10 to 23 for these fourteen, so an event sent by mistake
    // could not be put down to another case.
    std::uint32_t channel = 10;
    for (const Case& c : cases) {
        Json args =
            c.copilot ? copilot_args(c.request_id, channel, c.fields) : text_args(c.request_id, channel, c.fields);
        shell::Answer answer = call(c.copilot ? "start_copilot_stream" : "start_text_stream", args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, codec::write_json(Json(c.error))) << c.fields;
        EXPECT_TRUE(host.client().channel_messages(channel).empty());
        ++channel;
    }
    // Checked once after the loop: no refused call may have reached the service.
    EXPECT_EQ(gateway.requests().size(), 0u);
    // A request id of exactly 256 bytes is accepted.
    gateway.on_chat(Reply::sse({chat_chunk("ok", "\"stop\"")}));
    EXPECT_EQ(call("start_text_stream", text_args(std::string(256, 'b'), 40)).json, "null");
}

TEST_F(StreamCommandsTest, SameKeyTwiceIsRefusedWhileTextAndCopilotShareAnId) {
    const std::string stalled = chat_chunk("a");
    // One stalling reply serves both streams. They stay open side by side until each is cancelled.
    gateway.on_chat(Reply::sse({stalled}).with_framing(quorvane::test::Framing::Chunked).stall_after(stalled.size()));
    auto text = host.client().invoke_value("start_text_stream", text_args("same", 50));
    auto copilot = host.client().invoke_value("start_copilot_stream", copilot_args("same", 51));
    // These waits also make sure that both streams are registered before the duplicate start,
    // which would otherwise race with them.
    ASSERT_TRUE(host.client().wait_for_channel_messages(50, 3));
    ASSERT_TRUE(host.client().wait_for_channel_messages(51, 2));  // started, delta: no metadata in copilot mode

    // The mode is part of the key, so the copilot stream may share the id "same" while a second
    // text stream may not. The refusal comes back as the answer, and channel 52 stays silent.
    EXPECT_EQ(call("start_text_stream", text_args("same", 52)).json, R"("Copilot request already active")");
    EXPECT_TRUE(host.client().channel_messages(52).empty());

    EXPECT_EQ(call("cancel_copilot_stream", {{"requestId", "same"}}).json, "null");
    EXPECT_EQ(copilot.get().json, "null");
    EXPECT_EQ(types(51), (std::vector<std::string>{"started", "delta", "cancelled"}));
    // Cancelling the copilot stream must not touch the text stream with the same id, so this
    // future is still pending.
    EXPECT_EQ(text.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(call("cancel_text_stream", {{"requestId", "same"}}).json, "null");
    EXPECT_EQ(text.get().json, "null");
    EXPECT_EQ(types(50).back(), "cancelled");
}

TEST_F(StreamCommandsTest, FinalEventsByMode) {
    struct Case {
        bool copilot;
        Reply reply;
        std::string last;  // the final event without its requestId
    };
    // How the answer ends decides the last event. A "length" finish gives incomplete, and a body
    // that stops after "par" with neither a finish reason nor [DONE] counts as interrupted. A
    // failed event still carries the text received so far, blank text included.
    const Case cases[] = {
        // A blank answer is refused by the transport itself, in both modes.
        {false, Reply::sse({chat_chunk(" \n ", "\"stop\"")}),
         R"({"type":"failed","text":" \n ","message":"COPILOT_EMPTY_RESPONSE"})"},
        {true, Reply::sse({chat_chunk(" ", "\"stop\"")}),
         R"({"type":"failed","text":" ","message":"COPILOT_EMPTY_RESPONSE"})"},
        {false, Reply::sse({chat_chunk("cut", "\"length\"")}),
         R"({"type":"incomplete","text":"cut","completion":{"status":"incomplete","reason":"length"},"streamed":true})"},
        // Text mode turns a completed answer without a "complete" verdict into
        // "incomplete"; copilot mode sends it as the transport made it.
        {false, FakeGateway::chat_answer(R"("whole")"),
         R"({"type":"incomplete","text":"whole","completion":{"status":"unknown"},"streamed":false})"},
        {true, FakeGateway::chat_answer(R"("whole")"),
         R"({"type":"completed","text":"whole","completion":{"status":"unknown"},"streamed":false})"},
        {false, Reply::sse({chat_chunk("par")}),
         R"({"type":"failed","text":"par","message":"COPILOT_STREAM_INTERRUPTED"})"},
    };
    std::uint32_t channel = 60;
    for (const Case& c : cases) {
        // Swaps the scripted reply for each case. The id "f" is used again each time, so every
        // stream must have released it before the next one starts.
        gateway.server().on("POST", "/v1/chat/completions", c.reply);
        Json args = c.copilot ? copilot_args("f", channel) : text_args("f", channel);
        // The answer is null for the failed cases too. Once a stream has started, its failure is
        // told by the event and not by the command.
        EXPECT_EQ(call(c.copilot ? "start_copilot_stream" : "start_text_stream", args).json, "null");
        Json last = host.client().channel_messages(channel).back();
        EXPECT_EQ(last.at("requestId"), "f");
        // Comparing parsed objects leaves key order out of it; the exact order of a completed
        // event is checked in the first test.
        last.erase("requestId");
        EXPECT_EQ(last, Json::parse(c.last)) << c.last;
        ++channel;
    }
}

TEST_F(StreamCommandsTest, CopilotResponsesStreamKeepsItsPartsAndDropsMetadata) {
    // Each event is a raw string followed by an ordinary "\n\n" literal, because a raw string
    // would keep the backslashes as they are. The two adjacent literals become one event with its
    // closing blank line.
    gateway.on_responses(Reply::sse({
        R"(data: {"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"Hi"})"
        "\n\n",
        R"(data: {"type":"response.completed","response":{"id":"resp_1","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"Hi"}]}]}})"
        "\n\n",
    }));
    // Replaces extra_params as a whole, so the endpoint and model are given again next to the
    // Responses format.
    Json args = copilot_args("c1", 70,
                             {{"extra_params",
                               {{"newapi_config",
                                 {{"api_format", "openai-responses-text"},
                                  {"endpoint_url", gateway.endpoint()},
                                  {"request_model", "gpt-5"}}},
                                {"copilot_stream", true}}}});
    EXPECT_EQ(call("start_copilot_stream", args).json, "null");
    EXPECT_EQ(types(70), (std::vector<std::string>{"started", "delta", "completed"}));
    ASSERT_EQ(gateway.requests().size(), 1u);
    EXPECT_EQ(gateway.requests()[0].path, "/v1/responses");
    Json body = Json::parse(gateway.requests()[0].body);
    EXPECT_FALSE(body.contains("temperature"));  // copilot mode passes none on
}

TEST_F(StreamCommandsTest, ProviderErrorBecomesTheFailedEvent) {
    // The gateway echoes the key in its error and its request id: neither reaches the page.
    gateway.on_chat(FakeGateway::error_answer(500, "upstream down for " + std::string(kKey), std::string(kKey)));
    EXPECT_EQ(call("start_text_stream", text_args("e", 80)).json, "null");
    Json last = host.client().channel_messages(80).back();
    // A 500 from the service is an outcome of a started stream, so it arrives as a failed event.
    // No delta came before it, which leaves the text empty.
    EXPECT_EQ(last.at("type"), "failed");
    EXPECT_EQ(last.at("text"), "");
    EXPECT_NE(last.at("message").get<std::string>().find("upstream down"), std::string::npos) << last;
    // Looks through all messages on the channel and not just the last, since the echoed request id
    // could also surface in an earlier event.
    for (const std::string& text : host.client().channel_texts(80))
        EXPECT_EQ(text.find(kKey), std::string::npos) << text;
}

TEST_F(StreamCommandsTest, StreamsSideBySide) {
    // Six streams, ids s0 to s5 on channels 90 to 95, run against the same scripted reply. Each
    // must end with its own full text, so mixed-up or shared buffers would show.
    gateway.on_chat(Reply::sse({chat_chunk("one "), chat_chunk("two", "\"stop\"")}, 20ms));
    std::vector<std::future<shell::Answer>> running;
    for (std::uint32_t i = 0; i < 6; ++i)
        running.push_back(host.client().invoke_value("start_text_stream", text_args("s" + std::to_string(i), 90 + i)));
    for (std::uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(running[i].get().json, "null");
        EXPECT_EQ(host.client().channel_messages(90 + i).back().at("text"), "one two");
    }
}

// A service that never ends its stream: the core keeps no more than the cap
// of its text, and the stream ends failed with an error naming that cap.
TEST_F(StreamCommandsTest, StreamPastItsTextCapEndsFailedNamingTheCap) {
    // One chunk carries 60,000 bytes of text in an envelope of a little over 100 bytes. Chunks are
    // joined into blocks of at least 1 MiB, here 18 chunks each, so the reply is built from a few
    // large strings.
    const std::string piece = chat_chunk(std::string(60'000, 'a'));
    std::string mebibyte;
    while (mebibyte.size() < 1024 * 1024) mebibyte += piece;
    // The envelopes count towards the block size but not towards the cap, so the four extra blocks
    // make sure that the text itself passes it. With a cap of 64 MiB the division gives 62, and 66
    // blocks hold 66 * 18 * 60,000 = 71,280,000 bytes of text against 67,108,864.
    const std::size_t pieces = ai::kMaxStreamTextBytes / mebibyte.size() + 4;
    std::vector<std::string> body(pieces, mebibyte);
    // Stalling after the last byte keeps the connection open, so the failure has to come from the
    // cap and not from the body ending early.
    gateway.on_chat(Reply::sse(std::move(body)).stall_after(pieces * mebibyte.size()));
    EXPECT_EQ(call("start_text_stream", text_args("cap", 110)).json, "null");
    Json last = host.client().channel_messages(110).back();
    EXPECT_EQ(last.at("type"), "failed");
    EXPECT_EQ(last.at("message"), ai::stream_text_cap_error());
    EXPECT_NE(last.at("message").get<std::string>().find("64 MiB"), std::string::npos);
    // The chunk that crosses the cap is kept whole, so the final text is over the cap, but by no
    // more than one chunk's 60,000 bytes.
    EXPECT_GT(last.at("text").get<std::string>().size(), ai::kMaxStreamTextBytes);
    EXPECT_LE(last.at("text").get<std::string>().size(), ai::kMaxStreamTextBytes + 60'000);
}

// A large prompt is counted for as long as the stream keeps it: its own copy
// of the prompt and the body that carries it, while the service hangs; the
// share goes back once the stream has ended.
TEST_F(StreamCommandsTest, ALargePromptStaysCountedWhileTheServiceHangs) {
    constexpr std::size_t kPrompt = 4 << 20;
    gateway.on_chat(Reply::stall());
    // Budget use is compared with this reading rather than with zero, as other holders may already
    // have a share.
    const std::uint64_t before = base::memory_budget_held();
    auto running =
        host.client().invoke_value("start_text_stream", text_args("big", 120, {{"prompt", std::string(kPrompt, 'P')}}));
    // Once the service has seen the request, its body has been built, so both copies of the prompt
    // should be counted: at least 2 * 4 MiB = 8 MiB above the first reading.
    ASSERT_TRUE(gateway.server().wait_for_requests(1));
    EXPECT_GE(base::memory_budget_held() - before, 2 * kPrompt);

    EXPECT_EQ(call("cancel_text_stream", {{"requestId", "big"}}).json, "null");
    EXPECT_EQ(running.get().json, "null");
    EXPECT_EQ(types(120).back(), "cancelled");
    // Read after the command has answered, when the whole share must be back, even though the
    // stream ended by a cancel.
    EXPECT_EQ(base::memory_budget_held(), before);
}

// With no room for its request, a stream waits holding nothing and goes
// once room comes back.
TEST_F(StreamCommandsTest, AStreamWithNoRoomWaitsHoldingNothing) {
    constexpr std::size_t kPrompt = 2 << 20;
    gateway.on_chat(Reply::sse({chat_chunk("ok", "\"stop\"")}));
    const std::uint64_t before = base::memory_budget_held();
    // Takes all of the budget except 2 MiB. The stream needs more than that, one copy of its 2 MiB
    // prompt plus the body that carries it, so it cannot start its request yet. The subtraction is
    // unsigned and relies on the budget being larger than before + kPrompt.
    auto others = base::reserve_memory(base::memory_budget_bytes() - before - kPrompt, "others", {},
                                       base::memory_wait_deadline());
    ASSERT_TRUE(others) << others.error();
    const std::uint64_t held = base::memory_budget_held();
    auto running = host.client().invoke_value("start_text_stream",
                                              text_args("wait", 121, {{"prompt", std::string(kPrompt, 'P')}}));
    // The started event is sent before the wait for memory, so the page sees the stream begin
    // while nothing has gone to the service.
    ASSERT_TRUE(host.client().wait_for_channel_messages(121, 1));  // started
    EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(gateway.requests().size(), 0u);
    // Equal to the reading taken before the start: the waiting stream must not keep a part of what
    // it needs, or several waiting streams could block one another for good.
    EXPECT_EQ(base::memory_budget_held(), held);

    *others = {};
    EXPECT_EQ(running.get().json, "null");
    EXPECT_EQ(types(121).back(), "completed");
    ASSERT_EQ(gateway.requests().size(), 1u);
    EXPECT_EQ(base::memory_budget_held(), before);
}

// The page's side closed: the routine reports it and leaves no registration.
TEST(StreamRoutine, ChannelFailuresAnswerTheModesText) {
    // No fixture here, so the network policy that SetUp stores for the other tests has to be
    // stored by hand.
    ASSERT_TRUE(net::store_runtime_network_policy({}));
    FakeGateway gateway;
    gateway.on_chat(Reply::sse({chat_chunk("x", "\"stop\"")}));
    ai::newapi::NewApiCopilotRequestPreparer preparer;
    TextGenerationRequestDto request{"p", "m", {}, {}, {}, "mirevo", "k", {}, ExtraParams{}};
    (*request.extra_params)["newapi_config"] =
        Json{{"api_format", "openai-chat"}, {"endpoint_url", gateway.endpoint()}, {"request_model", "m"}};

    for (StreamMode mode : {StreamMode::Text, StreamMode::Copilot}) {
        const std::string closed =
            mode == StreamMode::Text ? "Text event channel closed" : "Copilot event channel closed";
        ai::StreamChannel refuse = [](std::string_view) { return false; };
        // The gateway's count grows over both rounds of the loop, so each round compares with its
        // own starting value.
        const std::size_t before = gateway.requests().size();
        // This channel refuses the first event already. The routine must give up there, before it
        // sends anything to the service.
        EXPECT_EQ(run_streaming_request(mode, "main", "x", request, refuse, preparer).error(), closed);
        EXPECT_EQ(gateway.requests().size(), before);  // no started event, no request

        // Only the final event is refused: the stream ran, the answer says it was lost.
        int sent = 0;
        // Accepts everything except the completed event. At least two events are offered, started
        // and completed, which shows that the stream really ran before its result was lost.
        ai::StreamChannel last_lost = [&sent](std::string_view json) {
            ++sent;
            return json.find("\"completed\"") == std::string_view::npos;
        };
        EXPECT_EQ(run_streaming_request(mode, "main", "x", request, last_lost, preparer).error(), closed);
        EXPECT_GE(sent, 2);
        // Both left the key free.
        ai::StreamChannel accept = [](std::string_view) { return true; };
        // Uses the same mode, window and id a third time. Had either failed run left its
        // registration behind, this one would be refused as already active.
        EXPECT_TRUE(run_streaming_request(mode, "main", "x", request, accept, preparer));
    }
}

}  // namespace
}  // namespace quorvane::textgen
