// The commerce-ad agent's token stream: line reading, the request it sends
// and the transfer against a fake endpoint on 127.0.0.1.
#include "textgen/commerce_ad_token_stream.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "net/network_policy.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"
#include "textgen/text_segments.hpp"

namespace quorvane::textgen::commerce_ad_token_stream_test {
namespace {

using namespace std::chrono_literals;
using codec::Json;
using quorvane::test::FakeGateway;
using quorvane::test::Reply;

// Checks the token stream from its smallest part up to a whole transfer. parse_agent_sse_line,
// split_text_segments and AgentLineBuffer are called directly with fixed input; the fixture then
// sends real requests to a fake gateway through run_commerce_ad_agent_stream. Its hooks record the
// texts and cancel calls in fixture members and read the stop flag from there, so a test steers a
// transfer by setting stop and judges it by deltas, cancelled and nothing_sent. Tests that make
// several runs in a loop clear the recorded state they compare.
constexpr std::string_view kKey = "sk-agent-secret-key";

// Ends with a blank line, as events in such a stream do, so the reader also meets empty lines
// between the texts. write_json supplies the quotes and escapes of the content.
std::string delta_line(std::string_view content) {
    return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" + codec::write_json(Json(std::string(content))) +
           "}}]}\n\n";
}

TEST(ParseAgentSseLine, ReadsTheTextOfDataAndBareJsonLines) {
    struct Case {
        std::string_view line;
        // No value means that the line carries no text and is skipped; an empty string means that
        // it carries a text of length zero. Neither is an error.
        std::optional<std::string> text;
    };
    // A string in delta.content wins over message.content; a null there falls through to the
    // message, while a number with no message beside it gives no text. The data: prefix is matched
    // in lower case only and may be missing before a bare JSON object. Other lines, such as
    // comments, event names and ids, are skipped.
    const Case cases[] = {
        {"", std::nullopt},
        {"   \r", std::nullopt},
        {": keep-alive", std::nullopt},
        {"event: message", std::nullopt},
        {"id: 7", std::nullopt},
        {"data:", std::nullopt},
        {"data:    ", std::nullopt},
        {"data:  [DONE]", std::nullopt},
        {R"(data: {"choices":[{"delta":{"content":"A"}}]})", "A"},
        {R"(data:{"choices":[{"delta":{"content":"B"}}]}  )", "B"},
        {R"(  {"choices":[{"delta":{"content":"bare"}}]})", "bare"},
        {R"(data: {"choices":[{"message":{"content":"whole"}}]})", "whole"},
        {R"(data: {"choices":[{"delta":{"content":"d"},"message":{"content":"m"}}]})", "d"},
        {R"(data: {"choices":[{"delta":{"content":null},"message":{"content":"m"}}]})", "m"},
        {R"(data: {"choices":[{"delta":{"content":""}}]})", ""},
        {R"(data: {"choices":[{"delta":{"content":5}}]})", std::nullopt},
        {R"(data: {"usage":{"total_tokens":3}})", std::nullopt},
        {R"(data: {"choices":[]})", std::nullopt},
        {"DATA: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_agent_sse_line(c.line);
        ASSERT_TRUE(parsed) << c.line << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.text) << c.line;
    }
    // Broken JSON after the prefix is the one input here that fails. The error keeps the parser's
    // position in the text.
    auto broken = parse_agent_sse_line("data: {not json");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("line 1 column"), std::string::npos) << broken.error();
}

TEST(SplitTextSegments, CutsAfterClosingCharactersAndAt36Characters) {
    struct Case {
        std::string text;
        std::vector<std::string> segments;
    };
    // A cut falls after a closing character even inside a number: "3.5 kg" gives "3." and "5 kg".
    // Without one, it falls after 36 characters, so 80 letters give 36, 36 and 8. Segments are
    // trimmed and blank ones dropped, which is why two newlines between a and b leave no empty
    // entry. The wide blanks of the last case are trimmed at the start but kept inside the line.
    const Case cases[] = {
        {"第一句。第二句！", {"第一句。", "第二句！"}},
        {std::string(80, 'x'), {std::string(36, 'x'), std::string(36, 'x'), std::string(8, 'x')}},
        {"a\n\nb", {"a", "b"}},
        {"3.5 kg", {"3.", "5 kg"}},
        {"  \n\t ", {}},
        {"", {}},
        {"Why? Yes! No.", {"Why?", "Yes!", "No."}},
        {"你好？好的", {"你好？", "好的"}},
        // 36 characters, not bytes: 40 CJK characters give 36 and 4.
        {std::string() +
             [] {
                 std::string s;
                 for (int i = 0; i < 40; ++i) s += "字";
                 return s;
             }(),
         {[] {
              std::string s;
              for (int i = 0; i < 36; ++i) s += "字";
              return s;
          }(),
          "字字字字"}},
        {"　indented　line\nnext", {"indented　line", "next"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_text_segments(c.text), c.segments) << c.text;
}

TEST(AgentLineBuffer, KeepsACharacterSplitBetweenPiecesWhole) {
    AgentLineBuffer lines;
    const std::string text = "data: 你\n";
    // The character takes three bytes in UTF-8, so this cut leaves two of them for the next piece.
    // Decoding each piece by itself would damage the character.
    ASSERT_TRUE(lines.append(text.substr(0, 7)));  // "data: " and the first byte of 你
    // Without a newline nothing is handed out; the bytes stay in the buffer until the line is
    // complete.
    EXPECT_FALSE(lines.next_line());
    ASSERT_TRUE(lines.append(text.substr(7)));
    EXPECT_EQ(lines.next_line(), "data: 你");
    EXPECT_FALSE(lines.next_line());
    // A byte that is invalid in a complete line becomes the replacement character, and the line is
    // still delivered. Only the size limit below makes append fail in these tests.
    ASSERT_TRUE(lines.append("\xff\n"));
    EXPECT_EQ(lines.next_line(), "\uFFFD");
}

TEST(AgentLineBuffer, RefusesALineOverSixteenMebibytes) {
    AgentLineBuffer lines;
    const std::string chunk(1024 * 1024, 'a');
    // Sixteen pieces of 1,048,576 bytes make exactly 16,777,216, which is still accepted; the
    // single byte after them is the first one over the limit.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(lines.append(chunk));
    auto over = lines.append("a");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Stream line exceeded 16777216 bytes");
    // Complete lines do not count towards the bound.
    AgentLineBuffer fine;
    // Twenty mebibytes pass in total, yet no line is longer than one, and each is taken out before
    // the next is added.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(fine.append(chunk + "\n"));
        while (fine.next_line()) {
        }
    }
}

class AgentTokenStreamTest : public ::testing::Test {
protected:
    // Stored anew for each test, so that a transfer does not run under a policy left by an earlier
    // one.
    void SetUp() override { ASSERT_TRUE(net::store_runtime_network_policy({})); }

    // The model given here must not reach the service, which gets the name from the config. The
    // blanks around the prompt and key must be gone in what is sent.
    CommerceAdAgentStreamRequestDto request() const {
        CommerceAdAgentStreamRequestDto r;
        r.prompt = "  sell this lamp  ";
        r.request_id = "req-1";
        r.model = "ignored-model";
        r.provider = "compatible";
        r.api_key = " " + std::string(kKey) + " ";
        return r;
    }
    // Repeats the prompt and model of request() and adds the config that selects the token stream.
    // Tests change the format, the endpoint or the images on the returned copy.
    ai::GenerateRequestDto generation(std::string format = "openai-chat") const {
        ai::GenerateRequestDto g;
        g.prompt = "  sell this lamp  ";
        g.model = "ignored-model";
        g.extra_params = std::map<std::string, Json>{
            {"compatible_config",
             Json{{"api_format", format}, {"endpoint_url", gateway.endpoint()}, {"request_model", "vendor/model-x"}}}};
        return g;
    }

    // The failure's text; its nothing_sent flag is kept in `nothing_sent`.
    base::Result<std::optional<std::string>> run(const CommerceAdAgentStreamRequestDto& r,
                                                 const ai::GenerateRequestDto& g) {
        // Three outcomes: a success without a value when the format has no token stream, a success
        // with the text relayed, which may be empty, and a failure.
        auto outcome = run_commerce_ad_agent_stream(r, g, hooks());
        if (outcome) return std::move(*outcome);
        // Written on failure only. After a successful run the member still holds its earlier
        // value, so a test may read it only once it knows that the run failed.
        nothing_sent = outcome.error().nothing_sent;
        return base::fail(std::move(outcome.error().message));
    }
    // The hooks capture the fixture itself, so they must not be called after the test has ended.
    AgentStreamHooks hooks() {
        AgentStreamHooks h;
        h.stop_requested = [this] { return stop.load(); };
        // Locked because a test may watch deltas_seen() from another thread while the transfer is
        // adding texts.
        h.emit_delta = [this](const std::string& delta) {
            const std::lock_guard lock(mutex);
            deltas.push_back(delta);
            return base::Status();
        };
        h.emit_cancelled = [this] {
            ++cancelled;
            return base::Status();
        };
        // Short, so that a stop is noticed soon even when the server sends nothing.
        h.stop_poll = 20ms;
        return h;
    }
    std::size_t deltas_seen() {
        const std::lock_guard lock(mutex);
        return deltas.size();
    }
    // Expects exactly one recorded request. With none it records a failure and returns null, so
    // the caller goes on without indexing an empty list.
    Json sent_body() const {
        auto requests = gateway.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? Json() : codec::parse_json(requests[0].body).value();
    }

    FakeGateway gateway;
    // Atomic because a test's helper thread sets it while the transfer reads it.
    std::atomic<bool> stop{false};
    std::atomic<int> cancelled{0};
    bool nothing_sent = false;
    // Guards deltas while a run is active. Tests compare the vector directly once the run has
    // returned.
    std::mutex mutex;
    std::vector<std::string> deltas;
};

TEST_F(AgentTokenStreamTest, SendsTheRequestAndRelaysEveryTextPiece) {
    gateway.on_chat(Reply::sse({delta_line("A"), ": comment\n", "event: message\n", delta_line("B"), delta_line(""),
                                "data: [DONE]\n\n", delta_line("never")}));
    auto answer = run(request(), generation());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "AB");
    // The comment and event lines add nothing, the empty text is not passed to emit_delta, and the
    // end mark stops reading before "never".
    EXPECT_EQ(deltas, (std::vector<std::string>{"A", "B"}));

    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/v1/chat/completions");
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + std::string(kKey));
    EXPECT_EQ(sent.header("X-API-Key"), std::string(kKey));
    EXPECT_EQ(sent.header("Accept"), "text/event-stream");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("User-Agent"), "Nimbrella/commerce-agent-stream");
    // Compared as text, so the order of the keys and the form of the numbers are fixed too. The
    // temperature is 0.35 held as a float: widened to double it prints as 0.3499999940395355. It
    // and the limit of 1200 are used when the request gives neither.
    EXPECT_EQ(sent.body,
              R"({"max_tokens":1200,"messages":[{"content":"sell this lamp","role":"user"}],"model":"model-x",)"
              R"("stream":true,"temperature":0.3499999940395355})");
}

TEST_F(AgentTokenStreamTest, GivenTemperatureAndTokenLimitAreSent) {
    // The end mark alone is a complete answer with empty text, which still counts as success.
    gateway.on_chat(Reply::sse({"data:[DONE]\n"}));
    auto r = request();
    r.temperature = 1.0f;
    r.max_tokens = 4096;
    ASSERT_TRUE(run(r, generation()));
    const Json body = sent_body();
    // Checked in written form, because a comparison of numbers would also accept 1 without the
    // decimal part.
    EXPECT_EQ(codec::write_json(body["temperature"]), "1.0");
    EXPECT_EQ(body["max_tokens"], 4096);
}

TEST_F(AgentTokenStreamTest, ImagesBecomeUrlPartsAfterTheText) {
    quorvane::test::TempDir dir;
    const auto photo = dir / "photo.jpg";
    // Eight bytes, four of them given as escapes; the last escape ends at the j, which is no hex
    // digit. Their base64 form is the /9j/4GpwZWc= expected below.
    quorvane::test::write_file(photo, "\xff\xd8\xff\xe0jpeg");
    gateway.on_chat(Reply::sse({"data: [DONE]\n"}));
    auto g = generation();
    // The three kinds of source: a web address, which is trimmed, a data URL, which is passed on
    // as it is, and a local file, which is read and turned into a data URL.
    g.reference_images =
        std::vector<std::string>{"  https://cdn.test/a.png  ", "data:image/png;base64,AAAA", photo.string()};
    ASSERT_TRUE(run(request(), g));
    const Json content = sent_body()["messages"][0]["content"];
    // One text part followed by the three images in the order given.
    ASSERT_EQ(content.size(), 4u);
    EXPECT_EQ(content[0], (Json{{"type", "text"}, {"text", "sell this lamp"}}));
    EXPECT_EQ(content[1]["image_url"]["url"], "https://cdn.test/a.png");
    EXPECT_EQ(content[2]["image_url"]["url"], "data:image/png;base64,AAAA");
    EXPECT_EQ(content[3],
              (Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,/9j/4GpwZWc="}}}}));
}

TEST_F(AgentTokenStreamTest, AnUnusableImageEndsTheStreamBeforeAnythingIsSent) {
    auto g = generation();
    // The first image is usable, yet one blank entry fails the whole request; it is not left out
    // silently.
    g.reference_images = std::vector<std::string>{"https://cdn.test/ok.png", "   "};
    auto blank = run(request(), g);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "Invalid request: image source is empty");
    g.reference_images = std::vector<std::string>{"/no/such/dir/x.png"};
    auto missing = run(request(), g);
    ASSERT_FALSE(missing);
    // Only the prefix is fixed, since the rest depends on how the missing file is reported.
    EXPECT_EQ(missing.error().rfind("Invalid request: ", 0), 0u) << missing.error();
    // The member starts as false, so true can only come from a failed run.
    EXPECT_TRUE(nothing_sent);
    EXPECT_EQ(gateway.requests().size(), 0u);
}

TEST_F(AgentTokenStreamTest, OtherFormatsSendNothingAndBrokenConfigsFail) {
    auto other = run(request(), generation("openai-generations"));
    ASSERT_TRUE(other) << other.error();
    // No value, unlike an empty text, tells the caller that this format has no token stream and
    // that nothing was tried.
    EXPECT_EQ(*other, std::nullopt);
    // The format is right this time, so the blank endpoint set below is a real error and not a
    // reason to skip the stream.
    auto g = generation();
    (*g.extra_params)["compatible_config"]["endpoint_url"] = "  ";
    auto broken = run(request(), g);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "Invalid request: Compatible endpoint URL is required");
    EXPECT_EQ(gateway.requests().size(), 0u);
}

TEST_F(AgentTokenStreamTest, EverySplitOfTheBodyGivesTheSameText) {
    const std::string body = delta_line("你好") + delta_line(" wörld") + "data: [DONE]\n\n";
    // Cuts the body at each byte position and leaves both parts non-empty. Some cuts fall inside a
    // multi-byte character, others inside the prefix, the JSON or the end mark.
    for (std::size_t split = 1; split < body.size(); ++split) {
        // The short pause makes it likely that the two parts arrive in separate reads.
        gateway.on_chat(Reply::sse({body.substr(0, split)}).then(2ms, body.substr(split)));
        deltas.clear();
        auto answer = run(request(), generation());
        ASSERT_TRUE(answer) << split << ": " << answer.error();
        EXPECT_EQ(*answer, "你好 wörld") << split;
    }
}

TEST_F(AgentTokenStreamTest, FailuresKeepThePiecesAlreadyRelayed) {
    struct Case {
        std::string_view name;
        Reply reply;
        std::string error;
        std::vector<std::string> deltas;
    };
    // The service repeats the key in its error text, so the case shows that the key is replaced
    // before the message is returned.
    const std::string echoed = R"({"error":{"message":"bad key )" + std::string(kKey) + R"("}})";
    // Status 599 has no standard reason phrase, hence the placeholder text. The last two cases
    // fail after "A" was relayed: one through broken JSON, the other because the body ends after
    // the bytes of the first line. Their messages are left empty since the exact wording is not
    // checked.
    const Case cases[] = {
        {"401",
         Reply::json(echoed, 401),
         "Stream request failed 401 Unauthorized: {\"error\":{\"message\":\"bad key [redacted]\"}}",
         {}},
        {"599", Reply::text("odd", 599), "Stream request failed 599 <unknown status code>: odd", {}},
        {"not json", Reply::sse({delta_line("A"), "data: {oops\n"}), "", {"A"}},
        {"cut short", Reply::sse({delta_line("A"), delta_line("B")}).drop_after(delta_line("A").size()), "", {"A"}},
    };
    for (const auto& c : cases) {
        FakeGateway fresh;
        fresh.on_chat(c.reply);
        auto g = generation();
        (*g.extra_params)["compatible_config"]["endpoint_url"] = fresh.endpoint();
        deltas.clear();
        auto answer = run(request(), g);
        ASSERT_FALSE(answer) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(answer.error(), c.error) << c.name;
        }
        EXPECT_EQ(answer.error().find(kKey), std::string::npos) << c.name;
        EXPECT_EQ(deltas, c.deltas) << c.name;
        // run() sets the flag on each failure, so the value belongs to this case. It must be false
        // once a request went out, because a caller that repeats the request could have the work
        // done twice.
        EXPECT_FALSE(nothing_sent) << c.name << ": the request may have reached the service";
    }
}

TEST_F(AgentTokenStreamTest, NoConnectionMeansNothingWasSent) {
    FakeGateway closed;
    auto g = generation();
    (*g.extra_params)["compatible_config"]["endpoint_url"] = closed.endpoint();
    // Stopped after its address was read, so the endpoint is well formed but nothing accepts the
    // connection.
    closed.server().stop();
    auto answer = run(request(), g);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(nothing_sent) << answer.error();
}

TEST_F(AgentTokenStreamTest, AStopMarkedBeforeTheRequestSendsNothing) {
    stop = true;
    auto answer = run(request(), generation());
    ASSERT_TRUE(answer) << answer.error();
    // A stop is a success with the text so far, here an empty one. It differs from the missing
    // value that stands for another format.
    EXPECT_EQ(*answer, "");
    EXPECT_EQ(cancelled.load(), 1);
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(AgentTokenStreamTest, BodyEndWithoutDoneKeepsTheTextAndDropsAnUnfinishedLine) {
    // The second line is complete JSON but has no newline after it. A line counts only once its
    // newline has arrived, so "cut" is dropped, while the missing end mark alone is no failure.
    gateway.on_chat(Reply::sse({delta_line("A"), R"(data: {"choices":[{"delta":{"content":"cut"}}]})"}));
    auto answer = run(request(), generation());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "A");
}

TEST_F(AgentTokenStreamTest, StopRequestIsSeenWhileTheServerIsSilent) {
    const std::string first = delta_line("so far");
    gateway.on_chat(Reply::sse({first, delta_line("more")}).stall_after(first.size()));
    // Waits for the first text, for about 2.5 seconds at most, and then sets the stop in any case,
    // so the stalled transfer is always asked to end. The thread joins itself when it leaves
    // scope, before the fixture members it uses go away.
    std::jthread stopper([this] {
        for (int i = 0; i < 500 && deltas_seen() == 0; ++i) std::this_thread::sleep_for(5ms);
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto answer = run(request(), generation());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "so far");
    EXPECT_EQ(cancelled.load(), 1);
    // The server stays silent after the first line, so returning this soon depends on the 20 ms
    // poll and not on new data.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// A stop request marked while the first piece is handed over: whatever
// comes after it is dropped unread, whether it arrives later or in the same
// read (a reader late on a loaded machine gets both at once).
TEST_F(AgentTokenStreamTest, StopRequestDropsTheNextPieceUnread) {
    const std::string tail = delta_line("B") + delta_line("C");
    // The first reply sends the tail 150 ms after "A", the second sends everything as one piece.
    // Both must give the same result, so the stop has to be looked at between lines as well as
    // between reads.
    for (Reply reply : {Reply::sse({delta_line("A"), tail}, 150ms), Reply::sse({delta_line("A") + tail})}) {
        SCOPED_TRACE(reply.pieces.size());
        deltas.clear();
        // The hook of the previous round left the flag set; without this reset the second round
        // would end before its request.
        stop = false;
        cancelled = 0;
        gateway.on_chat(std::move(reply));
        AgentStreamHooks h = hooks();
        h.stop_poll = 10s;  // only the arrival of a piece looks at the stop request
        h.emit_delta = [this](const std::string& delta) {
            deltas.push_back(delta);
            stop = true;
            return base::Status();
        };
        // Called directly and not through run(), which would use the fixture's standard hooks in
        // place of h.
        auto answer = run_commerce_ad_agent_stream(request(), generation(), h);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(*answer, "A");
        EXPECT_EQ(deltas, std::vector<std::string>{"A"});
        EXPECT_EQ(cancelled.load(), 1);
    }
}

}  // namespace
}  // namespace quorvane::textgen::commerce_ad_token_stream_test
