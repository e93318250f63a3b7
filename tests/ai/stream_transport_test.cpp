/*
 * Runs whole event streams against a fake HTTP server and checks what reaches the page and how the
 * run ends. The fixture ties the parts together: TestPreparer supplies client and request, the
 * stream functions send it and read the answer, Page records the JSON messages sent on the way,
 * and the StreamOutcome carries the final event, the error or the cancellation. The parse state
 * belongs to the fixture, so a test can still look at it after the run. A test sets up its server
 * routes, preparer and cancel token before it calls run.
 */
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ai/providers/newapi/http_clients.hpp"
#include "ai/stream_printing.hpp"
#include "ai/text_stream/transport.hpp"
#include "base/memory_budget.hpp"
#include "codec/value.hpp"
#include "net/network_policy.hpp"
#include "support/fake_http_server.hpp"

namespace quorvane::ai {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::Reply;

// Prepares a POST to the fake server, the way the gateway would, and
// remembers what it was asked for.
class TestPreparer : public CopilotRequestPreparer {
public:
    explicit TestPreparer(std::string url) : url_(std::move(url)) {}

    base::Result<PreparedStreamRequest> send_newapi_copilot_request(
        const GenerateRequestDto&, std::optional<std::string_view> endpoint_override, std::optional<std::uint32_t>,
        std::optional<float> temperature, std::string_view api_key, bool stream) const override {
        ++calls;
        // The hook comes before the failure check and before the request is built, so a cancel
        // fired here still yields a complete request. The run itself has to notice the cancel and
        // not send it.
        if (during) during();
        last_stream = stream;
        // Copied into a string, since the view need not outlive the call while the test reads the
        // value later.
        last_endpoint = endpoint_override ? std::optional<std::string>(*endpoint_override) : std::nullopt;
        last_temperature = temperature;
        if (fail) return std::unexpected(std::string("Invalid request: invalid Copilot model parameters"));
        net::HttpClientSettings patient;
        if (idle_wait) patient.idle_wait = *idle_wait;
        auto client = idle_wait ? net::build_policy_http_client(net::NetworkTrafficClass::Ai, patient)
                                : newapi::build_copilot_http_client();
        if (!client) return std::unexpected(client.error());
        net::HttpRequest request;
        request.method = "POST";
        request.url = url_;
        request.header("Authorization", "Bearer " + std::string(api_key));
        request.header("Content-Type", "application/json");
        request.body = std::string(R"({"stream":true})");
        PreparedStreamRequest prepared{std::move(*client), std::move(request)};
        if (body_share_bytes) {
            // The reservation moves into the prepared request, so its lifetime follows that
            // request and not this preparer. With body_share_bytes at zero nothing is reserved.
            auto share = base::reserve_memory(body_share_bytes, "a body", {}, base::memory_wait_deadline());
            if (!share) return std::unexpected(share.error());
            prepared.body_share = std::move(*share);
        }
        return prepared;
    }

    bool fail = false;
    // The share the prepared body holds, as the gateway's counted body does.
    std::uint64_t body_share_bytes = 0;
    std::function<void()> during;  // runs while the request is being prepared
    // A client that sleeps this long between looks at its state, instead of the Copilot client.
    std::optional<std::chrono::milliseconds> idle_wait;
    // Mutable, because the interface's method is const and yet has to record what it was given.
    mutable int calls = 0;
    mutable bool last_stream = false;
    mutable std::optional<std::string> last_endpoint;
    mutable std::optional<float> last_temperature;

private:
    std::string url_;
};

// The page's side of the channel.
struct Page {
    // Guards messages alone. on_message is set before the run starts and is read without the lock.
    std::mutex mutex;
    std::vector<std::string> messages;
    std::function<void(std::string_view)> on_message;

    StreamChannel channel() {
        // Captures this, so the Page must stay in place for as long as a sender holds the channel.
        return [this](std::string_view json) {
            {
                std::lock_guard guard(mutex);
                messages.emplace_back(json);
            }
            // Called after the lock is released: the mutex is not recursive, so a callback that
            // used seen() under it would deadlock.
            if (on_message) on_message(json);
            // True tells the sender that the page is still there; a channel that answers false
            // ends the run with an error.
            return true;
        };
    }
    // Returns a copy made under the lock, so the caller can compare it while messages may still
    // arrive.
    std::vector<std::string> seen() {
        std::lock_guard guard(mutex);
        return messages;
    }
};

// Builds one server-sent event of a Chat stream, closed by its blank line. The content is escaped
// as JSON, but finish is inserted raw, so a caller passes either null or a value with its own
// quotes, such as "\"stop\"".
std::string chat_chunk(std::string_view content, std::string_view finish = "null") {
    return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" +
           codec::write_json(codec::Json(std::string(content))) + "},\"finish_reason\":" + std::string(finish) +
           "}]}\n\n";
}

class StreamTransportTest : public ::testing::Test {
protected:
    // Stores a default network policy before each test, ahead of the HTTP clients that the
    // preparer builds.
    void SetUp() override { ASSERT_TRUE(net::store_runtime_network_policy({})); }

    // Starts each run with a fresh state and sender, while page, cancel and server carry over: a
    // second run in one test adds to the same messages. text_mode selects the entry point and also
    // decides whether metadata is forwarded and whether endpoint and temperature are overridden.
    StreamOutcome run(bool text_mode, CopilotStreamState initial = ChatStreamState{}) {
        state = std::move(initial);
        sender = {"req-1", page.channel(), text_mode};
        StreamRunInputs inputs;
        inputs.request = &request;
        inputs.text_mode = text_mode;
        inputs.endpoint_override = text_mode ? std::optional<std::string>("https://endpoint") : std::nullopt;
        inputs.temperature = text_mode ? std::optional<float>(0.5f) : std::nullopt;
        inputs.api_key = "sk-test-key";
        inputs.state = &state;
        inputs.sender = &sender;
        inputs.cancel = cancel;
        inputs.preparer = &preparer;
        inputs.error_body_wait = error_body_wait;
        return text_mode ? run_text_event_stream(inputs) : run_copilot_event_stream(inputs);
    }

    FakeHttpServer server;
    TestPreparer preparer{server.url("/v1/chat/completions")};
    GenerateRequestDto request;
    CopilotStreamState state;
    TextStreamSenderContext sender;
    net::CancelToken cancel;
    std::chrono::milliseconds error_body_wait = kErrorBodyWait;
    Page page;
};

// The last chunk has empty content and only a finish reason, so it gives no delta of its own: four
// events on the wire leave one metadata message and two deltas. The terminal event comes back in
// the outcome and is not among the page's messages.
TEST_F(StreamTransportTest, ChatStreamGivesMetadataDeltasAndTheJoinedText) {
    server.on("POST", "/v1/chat/completions",
              Reply::sse({chat_chunk("Hel"), chat_chunk("lo"), chat_chunk("", "\"stop\""), "data: [DONE]\n\n"})
                  .with_header("x-request-id", "rid-7"));
    StreamOutcome outcome = run(true);
    ASSERT_EQ(outcome.kind, StreamOutcome::Kind::Terminal) << outcome.error;
    EXPECT_EQ(outcome.terminal, TextStreamEvent::completed("Hello", {CompletionState::Complete, std::nullopt}, true));
    EXPECT_EQ(
        page.seen(),
        (std::vector<std::string>{
            R"({"type":"metadata","requestId":"req-1","transport":{"httpStatus":200,"requestId":"rid-7","streamed":true}})",
            R"({"type":"delta","requestId":"req-1","delta":"Hel","outputIndex":0,"contentIndex":0,"replace":false})",
            R"({"type":"delta","requestId":"req-1","delta":"lo","outputIndex":0,"contentIndex":0,"replace":false})",
        }));
    EXPECT_TRUE(preparer.last_stream);
    EXPECT_EQ(preparer.last_endpoint, "https://endpoint");
    EXPECT_EQ(preparer.last_temperature, 0.5f);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk-test-key");
}

// The body's share lasts while the request is sent and its stream read,
// and goes with the run.
TEST_F(StreamTransportTest, TheBodysShareLastsUntilTheStreamEnds) {
    constexpr std::uint64_t kShare = 3 << 20;
    std::uint64_t held_while_sent = 0;
    // The handler runs once the request has arrived, which is the moment when the body's share
    // must still be held.
    server.on("POST", "/v1/chat/completions", [&](const test::RecordedRequest&) {
        held_while_sent = base::memory_budget_held();
        return Reply::sse({chat_chunk("ok", "\"stop\""), "data: [DONE]\n\n"});
    });
    preparer.body_share_bytes = kShare;
    const std::uint64_t before = base::memory_budget_held();
    StreamOutcome outcome = run(true);
    ASSERT_EQ(outcome.kind, StreamOutcome::Kind::Terminal) << outcome.error;
    // At least 3 MiB more than before (3 << 20 is 3145728 bytes); the bound is open upwards so
    // that other reservations made during the run do not matter.
    EXPECT_GE(held_while_sent, before + kShare);
    // Exact equality: the run has given back all it took by the time it returns.
    EXPECT_EQ(base::memory_budget_held(), before);
}

TEST_F(StreamTransportTest, MultiByteCharactersSplitAcrossChunksSurvive) {
    std::string event = chat_chunk("\xE4\xB8\xAD\xE6\x96\x87");
    // The first character is E4 B8 AD, so the first piece ends with a lone E4 and the next begins
    // with B8. Decoding each piece by itself would break the character.
    std::size_t cut = event.find("\xB8");  // inside the first character
    // The pauses make the pieces likely to arrive in separate reads.
    Reply reply = Reply::sse({event.substr(0, cut)});
    reply.then(20ms, event.substr(cut)).then(20ms, chat_chunk("", "\"stop\""));
    server.on("POST", "/v1/chat/completions", reply);
    StreamOutcome outcome = run(false);
    ASSERT_EQ(outcome.kind, StreamOutcome::Kind::Terminal) << outcome.error;
    EXPECT_EQ(outcome.terminal.text, "\xE4\xB8\xAD\xE6\x96\x87");
    ASSERT_EQ(page.seen().size(), 1u);  // copilot streams send no metadata
}

// The connection ends in good order but no finish reason and no [DONE] came, so the text so far
// must not pass for a complete answer.
TEST_F(StreamTransportTest, StreamEndingWithoutTerminalIsInterrupted) {
    server.on("POST", "/v1/chat/completions", Reply::sse({chat_chunk("partial")}));
    StreamOutcome outcome = run(true);
    ASSERT_EQ(outcome.kind, StreamOutcome::Kind::Error);
    EXPECT_EQ(outcome.error, "COPILOT_STREAM_INTERRUPTED");
    EXPECT_EQ(page.seen().size(), 2u);  // metadata and the delta stay sent
    // The partial text stays readable in the state, although the outcome is an error.
    EXPECT_EQ(stream_text_so_far(state), "partial");
}

TEST_F(StreamTransportTest, CancelWhileWaitingForTheNextChunk) {
    // One delta, then the server falls silent: only the cancel can end the wait.
    server.on(
        "POST", "/v1/chat/completions",
        Reply::sse({chat_chunk("first")}).with_framing(test::Framing::Chunked).stall_after(chat_chunk("first").size()));
    // The transfer sleeps an hour between looks at its state, so only the
    // wake on cancel can end the wait, however slow the machine.
    preparer.idle_wait = std::chrono::hours(1);
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller;
    page.on_message = [&](std::string_view json) {
        // Reacts to the first delta only. Assigning to a std::thread that is still joinable would
        // end the program, so the joinable check also protects the assignment below.
        if (json.find("\"delta\"") == std::string_view::npos || canceller.joinable()) return;
        canceller = std::thread([&] {
            std::this_thread::sleep_for(100ms);
            // Written before the cancel and read after the join, so the two threads never touch it
            // at the same time.
            cancelled_at = std::chrono::steady_clock::now();
            cancel.cancel();
        });
    };
    StreamOutcome outcome = run(false);
    // Taken before the join, so the time spent joining is not counted.
    auto returned_at = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_EQ(outcome.kind, StreamOutcome::Kind::Cancelled);
    // Five minutes is generous for a slow machine and still far below the one-hour sleep, so a
    // missing wake cannot pass.
    EXPECT_LT(returned_at - cancelled_at, std::chrono::minutes(5));
    EXPECT_EQ(page.seen().size(), 1u);
    // The cancel also has to close the connection, not just return to the caller while the
    // transfer lives on.
    EXPECT_TRUE(server.wait_for_client_close(1));
}

// No route is needed on the server: a token cancelled beforehand stops the run before it even asks
// the preparer.
TEST_F(StreamTransportTest, CancelBeforeTheRequestSendsNothing) {
    cancel.cancel();
    EXPECT_EQ(run(true).kind, StreamOutcome::Kind::Cancelled);
    EXPECT_EQ(preparer.calls, 0);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(page.seen().empty());
}

// Here the preparer is called once and succeeds, so the token must be looked at again between
// preparing and sending. The route would answer normally if the request did go out.
TEST_F(StreamTransportTest, CancelWhilePreparingSendsNoRequest) {
    server.on("POST", "/v1/chat/completions", Reply::sse({chat_chunk("x", "\"stop\"")}));
    preparer.during = [this] { cancel.cancel(); };
    EXPECT_EQ(run(true).kind, StreamOutcome::Kind::Cancelled);
    EXPECT_EQ(preparer.calls, 1);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(page.seen().empty());
}

// Only the JSON boolean false turns streaming off. The string "false", the number 0 and null count
// as streaming, and so does a request without extra parameters.
TEST(CopilotStreamFlag, OnlyFalseAsksForOneAnswer) {
    const std::pair<const char*, bool> cases[] = {
        {"false", false}, {"true", true}, {"\"false\"", true}, {"0", true}, {"null", true}};
    for (const auto& [value, streamed] : cases) {
        GenerateRequestDto request;
        request.extra_params.emplace();
        (*request.extra_params)["copilot_stream"] = *codec::parse_json(value);
        EXPECT_EQ(copilot_stream_requested(request), streamed) << value;
    }
    EXPECT_TRUE(copilot_stream_requested(GenerateRequestDto{}));
}

// The request id is read from x-oneapi-request-id here and from x-request-id in the first Chat
// test. It ends up in the metadata and in the error text, and the metadata is sent for a failed
// status too.
TEST_F(StreamTransportTest, HttpErrorsCarryStatusMessageAndRequestId) {
    server.on("POST", "/v1/chat/completions",
              Reply::json(R"({"error":{"message":"Not found","code":"model_not_found"}})", 404)
                  .with_header("x-oneapi-request-id", "abc-123"));
    StreamOutcome outcome = run(true);
    ASSERT_EQ(outcome.kind, StreamOutcome::Kind::Error);
    EXPECT_EQ(outcome.error, "Provider error: HTTP 404\nNot found\ncode: model_not_found\nrequest_id: abc-123");
    ASSERT_EQ(page.seen().size(), 1u);
    EXPECT_EQ(
        page.seen()[0],
        R"({"type":"metadata","requestId":"req-1","transport":{"httpStatus":404,"requestId":"abc-123","streamed":false}})");
}

TEST_F(StreamTransportTest, OversizedOrSlowErrorBodiesGiveTheStatusLineOnly) {
    // The JSON around the message takes 24 bytes, 21 before and 3 after it, so the body has 65537
    // bytes, one more than the 65536 that are still read.
    std::string big = R"({"error":{"message":")" + std::string(65537 - 24, 'x') + R"("}})";
    ASSERT_EQ(big.size(), 65537u);
    // The object takes 26 bytes and trailing spaces fill it up to exactly 65536, which is still
    // valid JSON, so the limit itself is included.
    std::string fits = R"({"error":{"message":"ok"}})" + std::string(65536 - 26, ' ');
    ASSERT_EQ(fits.size(), 65536u);
    server.on("POST", "/big", Reply::json(big, 500));
    server.on("POST", "/fits", Reply::json(fits, 500));
    // Sends 5 bytes of the body and then stalls, after the 502 status has already arrived.
    server.on("POST", "/slow", Reply::json(R"({"error":{"message":"late"}})", 502).stall_after(5));

    preparer = TestPreparer(server.url("/big"));
    EXPECT_EQ(run(false).error, "Provider error: HTTP 500");
    preparer = TestPreparer(server.url("/fits"));
    EXPECT_EQ(run(false).error, "Provider error: HTTP 500\nok");
    // The body never completes: the wait for it ends at its deadline, set
    // short here so that the test does not spend the real five seconds.
    preparer = TestPreparer(server.url("/slow"));
    error_body_wait = 300ms;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(false).error, "Provider error: HTTP 502");
    auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the body was really waited for, the upper one that the shortened
    // deadline was used.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3s);
}

// With copilot_stream false the preparer is asked for a plain answer. The content type is
// recognised despite its capitals, spaces and charset parameter, and the text arrives only in the
// terminal event, without any delta.
TEST_F(StreamTransportTest, JsonAnswerWhenTheCopilotAsksForOne) {
    request.extra_params.emplace();
    (*request.extra_params)["copilot_stream"] = false;
    server.on(
        "POST", "/v1/chat/completions",
        Reply::json(
            R"({"id":"c1","model":"m","choices":[{"index":0,"message":{"content":"whole"},"finish_reason":"stop"}]})")
            .with_header("Content-Type", " Application/JSON ; charset=utf-8"));
    StreamOutcome outcome = run(false);
    ASSERT_EQ(outcome.kind, StreamOutcome::Kind::Terminal) << outcome.error;
    EXPECT_EQ(outcome.terminal, TextStreamEvent::completed("whole", {CompletionState::Complete, std::nullopt}, false));
    EXPECT_FALSE(preparer.last_stream);
    EXPECT_TRUE(page.seen().empty());
}

TEST_F(StreamTransportTest, UnusableAnswersTable) {
    struct Case {
        const char* path;
        Reply reply;
        const char* error;
    };
    // One byte above 16 MiB, that is 16777217. The text is {} followed by spaces and so is valid
    // JSON, which leaves the size as the only reason for the refusal.
    std::string over(16u * 1024 * 1024 + 1, ' ');
    over[0] = '{';
    over[1] = '}';
    Case cases[] = {
        {"/plain", Reply::bytes("hi", "text/plain"), "Provider error: expected Copilot SSE or JSON response"},
        {"/none", Reply::empty(200), "Provider error: expected Copilot SSE or JSON response"},
        {"/bad-json", Reply::json("{oops"), "Provider error: malformed Copilot JSON response"},
        {"/huge", Reply::json(over), "Provider error: Copilot response exceeds size limit"},
        {"/bad-event", Reply::sse({"data: not json\n\n"}), "Provider error: malformed Copilot stream event"},
        {"/bad-utf8", Reply::sse({"data: \xFF\n\n"}), "Provider error: invalid UTF-8 in Copilot stream"},
        {"/early-done", Reply::sse({"data: [DONE]\n\n"}), "COPILOT_STREAM_INTERRUPTED"},
    };
    // Each path gets its own route and preparer, so one row's answer cannot serve another. The
    // last row shows that [DONE] without a finish reason counts as an interruption.
    for (Case& c : cases) {
        SCOPED_TRACE(c.path);
        server.on("POST", c.path, c.reply);
        preparer = TestPreparer(server.url(c.path));
        StreamOutcome outcome = run(true);
        ASSERT_EQ(outcome.kind, StreamOutcome::Kind::Error);
        EXPECT_EQ(outcome.error, c.error);
    }
    preparer = TestPreparer(server.url("/x"));
    // An error from the preparer reaches the outcome word for word, and the path /x needs no route
    // because nothing is sent.
    preparer.fail = true;
    EXPECT_EQ(run(true).error, "Invalid request: invalid Copilot model parameters");
}

// The ids are unknown when the headers arrive, so a second metadata message follows once
// response.created names them. response.completed repeats the same id, model and text, which must
// neither send metadata again nor double the "Hi".
TEST_F(StreamTransportTest, ResponsesStreamUpdatesMetadataFromEvents) {
    server.on(
        "POST", "/v1/chat/completions",
        Reply::sse(
            {R"(data: {"type":"response.created","response":{"id":"resp_1","model":"gpt-x"}})"
             "\n\n",
             R"(data: {"type":"response.output_text.delta","delta":"Hi"})"
             "\n\n",
             R"(data: {"type":"response.completed","response":{"id":"resp_1","model":"gpt-x","status":"completed","output_text":"Hi"}})"
             "\n\n"}));
    StreamOutcome outcome = run(true, ResponsesStreamState{{}, true, false});
    ASSERT_EQ(outcome.kind, StreamOutcome::Kind::Terminal) << outcome.error;
    EXPECT_EQ(outcome.terminal.text, "Hi");
    auto seen = page.seen();
    // Two metadata messages and one delta.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(
        seen[1],
        R"({"type":"metadata","requestId":"req-1","transport":{"httpStatus":200,"responseId":"resp_1","model":"gpt-x","streamed":true}})");
}

TEST_F(StreamTransportTest, ConnectFailuresAndClosedChannels) {
    // Port 1 on the local machine normally has no listener, so the connection is refused at once
    // without leaving the host.
    preparer = TestPreparer("http://127.0.0.1:1/v1");
    EXPECT_EQ(run(true).error, "Network error: unable to connect to Copilot provider");

    server.on("POST", "/v1/chat/completions", Reply::sse({chat_chunk("x"), chat_chunk("", "\"stop\"")}));
    preparer = TestPreparer(server.url("/v1/chat/completions"));
    state = ChatStreamState{};
    // A channel that refuses every message. The inputs are filled by hand because run would always
    // install the page's channel.
    TextStreamSenderContext closed{"req-1", [](std::string_view) { return false; }, true};
    StreamRunInputs inputs;
    inputs.request = &request;
    inputs.text_mode = true;
    inputs.state = &state;
    inputs.sender = &closed;
    inputs.preparer = &preparer;
    EXPECT_EQ(run_text_event_stream(inputs).error, "Text event channel closed");
    // Without metadata the first message refused is the delta "x". The error text names the kind
    // of stream, so both entry points are checked.
    inputs.text_mode = false;
    closed.forward_metadata = false;
    EXPECT_EQ(run_copilot_event_stream(inputs).error, "Copilot event channel closed");
}

}  // namespace
}  // namespace quorvane::ai
