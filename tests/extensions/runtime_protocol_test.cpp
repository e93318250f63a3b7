// One exchange with a persistent runtime, against a scripted Python runtime
// that prints what each request tells it to and records the lines it got.
#include "extensions/runtime_protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/memory_budget.hpp"
#include "codec/tree_bound.hpp"
#include "codec/value.hpp"
#include "extensions/runtime_stderr.hpp"
#include "package_fixture.hpp"
#include "support/captured_records.hpp"
#include "support/resident_memory.hpp"

namespace quorvane::extensions::testing {
namespace {

using codec::Json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Each request line is appended to argv[1]; then, after `delay` seconds,
// `flood` bytes of "x" and the `say` lines are printed ("$ID" replaced by the request id) and the
// `raw` hex bytes written, then a reply whose `data` holds `nested` empty
// arrays; `exit` ends the process.
constexpr std::string_view kScriptedRuntime = R"PY(
import json, sys, time
out = sys.stdout.buffer
for raw in sys.stdin.buffer:
    open(sys.argv[1], "ab").write(raw)
    request = json.loads(raw)
    time.sleep(request.get("delay", 0))
    out.write(b"x" * request.get("flood", 0))
    for line in request.get("say", []):
        out.write(line.replace("$ID", str(request.get("requestId"))).encode() + b"\n")
    out.write(bytes.fromhex(request.get("raw", "")))
    if request.get("nested"):
        out.write(('__ZK_EXTENSION_RESPONSE__:{"requestId":"%s","ok":true,"data":[%s[]]}\n'
                   % (request.get("requestId"), "[]," * request["nested"])).encode())
    out.flush()
    if request.get("exit"):
        sys.exit(0)
)PY";

// Drives one exchange function directly on a single process, with no registry or health check in
// between. Each test gets a new process, and the exchanges within a test share it, so what one
// leaves unread is met by the next.
class Exchange : public ::testing::Test {
protected:
    Exchange() {
        write_text(dir / "runtime.py", kScriptedRuntime);
        process::ChildOptions options;
        options.program = std::string(kSystemPython);
        options.args = {"-u", (dir / "runtime.py").string(), (dir / "received").string()};
        auto child = process::Child::start(options);
        // A non-fatal check, because the ASSERT macros return from the function and cannot be used
        // in a constructor.
        EXPECT_TRUE(child) << child.error();
        // The "p" given here is the name that appears in all the expected messages. The child is
        // moved in, so the runtime object owns the process from now on.
        runtime = std::make_unique<PersistentExtensionRuntime>("p", std::move(*child), 0);
    }
    base::Result<Json> send(Json request, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        return send_extension_runtime_request(*runtime, std::move(request), timeout);
    }
    // The script records a line before it answers, so once a reply has arrived its request is in
    // this list.
    std::vector<std::string> received() const {
        std::vector<std::string> lines;
        std::string text = read_text(dir / "received");
        // Each step takes the text up to the next line feed: "a\nb\n" gives "a" (feed at 1), then
        // "b" (feed at 3). A last line without its feed is left out.
        for (std::size_t start = 0, feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1)
            lines.push_back(text.substr(start, feed - start));
        return lines;
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const log::Record& record : logs.records())
            if (record.level == log::Level::Warn && record.target == kLogTarget) out.push_back(record.message);
        return out;
    }

    // Members are destroyed in reverse order, so the runtime goes first, while its folder and the
    // log capture still exist.
    test::TempDir dir;
    log::CapturedRecords logs;
    std::unique_ptr<PersistentExtensionRuntime> runtime;
};

// The members must begin with a comma, as they follow the id: ,"ok":true gives
// {"requestId":"$ID","ok":true} after the marker. The script puts the real id in place of $ID when
// it prints the line.
std::string reply_line(std::string_view members) {
    return std::string(kReplyMarker) + "{\"requestId\":\"$ID\"" + std::string(members) + "}";
}

TEST_F(Exchange, RepliesAndFailuresByTheLinesTheRuntimePrints) {
    // The expected reply and warnings may hold $ID too, since the id is made anew for each
    // request. The warnings are compared as a full list, so an unexpected one fails the case.
    struct Case {
        std::string_view name;
        std::vector<std::string> say;
        std::string expected;  // compact reply, or the error text
        bool ok;
        std::vector<std::string> warnings;
    };
    const std::string parse_prefix = "Failed to parse extension runtime response for 'p': ";
    // Column 64 in "TextAfterTheReply" counts from after the marker: 14 characters up to the id,
    // 36 for the id, 1 quote, 10 for ,"ok":true and the brace make 62, then a space, and "more"
    // begins at 64. Only a real true counts as success; the text "true" is an error reply. Blank
    // lines are skipped without a warning.
    const std::vector<Case> cases{
        {"SkipsOutputAndBlankLines",
         {"hello", "   ", reply_line(R"(,"ok":true,"v":1)")},
         R"({"ok":true,"requestId":"$ID","v":1})",
         true,
         {"ignoring non-protocol stdout from extension runtime 'p': 5 bytes"}},
        {"SpacesAroundTheMarkerAndCrLf",
         {"  " + std::string(kReplyMarker) + R"( {"requestId":"$ID","ok":true}  )" + "\r"},
         R"({"ok":true,"requestId":"$ID"})",
         true,
         {}},
        {"MarkerAlone",
         {std::string(kReplyMarker)},
         parse_prefix + "EOF while parsing a value at line 1 column 0",
         false,
         {}},
        {"TextAfterTheReply",
         {reply_line(R"(,"ok":true)") + " more"},
         parse_prefix + "trailing characters at line 1 column 64",
         false,
         {}},
        {"OkAsTextWithError", {reply_line(R"(,"ok":"true","error":" bad ")")}, "bad", false, {}},
        {"OkAsTextWithoutError",
         {reply_line(R"(,"ok":"true")")},
         "Extension runtime 'p' returned an error.",
         false,
         {}},
        {"OkFalseTwoWords", {reply_line(R"(,"ok":false,"error":"  two words  ")")}, "two words", false, {}},
        {"OkFalseBlankError",
         {reply_line(R"(,"ok":false,"error":"   ")")},
         "Extension runtime 'p' returned an error.",
         false,
         {}},
        {"AnotherRequestsReplyFirst",
         {std::string(kReplyMarker) + R"({"requestId":"other","ok":true})", reply_line(R"(,"ok":true)")},
         R"({"ok":true,"requestId":"$ID"})",
         true,
         {"ignoring mismatched response from extension runtime 'p': expected $ID, got other"}},
    };
    for (const Case& c : cases) {
        // A capture of its own for each case, so that warnings from earlier cases do not enter the
        // comparison.
        log::CapturedRecords case_logs;
        // All cases use the same process, so a reply that fails to parse must leave the stream
        // ready for the next exchange.
        auto reply = send(Json{{"command", "say"}, {"say", c.say}});
        // The id is made inside the send, so the only place to learn it is the line the script
        // recorded last.
        const std::string id = codec::parse_json(received().back()).value()["requestId"];
        auto with_id = [&id](std::string text) { return base::replace_all(text, "$ID", id); };
        ASSERT_EQ(reply.has_value(), c.ok) << c.name << ": " << (reply ? codec::write_json(*reply) : reply.error());
        EXPECT_EQ(c.ok ? codec::write_json(*reply) : reply.error(), with_id(c.expected)) << c.name;
        std::vector<std::string> expected_warnings;
        for (const std::string& warning : c.warnings) expected_warnings.push_back(with_id(warning));
        std::vector<std::string> got;
        for (const log::Record& record : case_logs.records())
            if (record.level == log::Level::Warn) got.push_back(record.message);
        EXPECT_EQ(got, expected_warnings) << c.name;
    }
}

// A reply whose tree could never fit the memory budget is refused in the
// budget's words before it is built, and the runtime goes on answering.
TEST_F(Exchange, AReplyWhoseTreeCannotFitIsRefusedBeforeItIsBuilt) {
    const long before = test::resident_kib_after_resetting_peak();
    // Each empty array and its comma take 3 bytes, about 18,000,000 in all. That is below the
    // limit of 67,108,864 bytes for a line, so it is the tree's size that gets the reply refused.
    auto refused = send({{"command", "big"}, {"nested", 6'000'000}});
    // Read before anything else is allocated. The limit of 120 << 10 KiB is 120 MiB, which leaves
    // room for the text but not for the tree.
    const long peak = test::peak_resident_kib();
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), MatchesRegex("Failed to read extension runtime response for 'p': an extension's "
                                              "reply needs [0-9]+ bytes, more than the memory budget of [0-9]+ bytes"));
    // A zero would mean there was no measurement, and the comparison of the peak would prove
    // nothing.
    ASSERT_GT(before, 0);
    // The line is 18 MiB; its tree would take over 300 MiB.
    EXPECT_LT(peak - before, 120L << 10) << "KiB more at the peak";
    // The refused reply must have given back whatever it had reserved.
    EXPECT_EQ(base::memory_budget_held(), 0u);

    auto small = send({{"command", "small"}, {"nested", 3}});
    ASSERT_TRUE(small) << small.error();
    // The script adds one last array without a comma, so a count of 3 gives four.
    EXPECT_EQ((*small)["data"], Json::parse("[[],[],[],[]]"));
}

// The tree of a reply is counted while it is parsed and handed on.
TEST(ReplyLineMemory, AParsedReplyHoldsItsTreesShare) {
    const std::string text = std::string(kReplyMarker) + R"({"requestId":"r","ok":true,"data":[1,2,3]})";
    // The budget is counted for the whole process, so the test compares with what was held before
    // instead of with zero.
    const std::uint64_t held_before = base::memory_budget_held();
    {
        // The inner block ends the line's life, which is what should give its share back.
        ReplyLine line = classify_reply_line(text, "r");
        ASSERT_EQ(line.kind, ReplyLine::Kind::Reply);
        const std::string_view body = std::string_view(text).substr(kReplyMarker.size());
        // At least the text's bytes plus the estimate for its tree must be held while the parsed
        // line exists.
        EXPECT_GE(base::memory_budget_held() - held_before, body.size() + codec::scan_text_shape(body).tree_bytes());
    }
    EXPECT_EQ(base::memory_budget_held(), held_before);
}

TEST_F(Exchange, WritesOneCompactByteOrderedLineWithAFreshId) {
    // The members are given out of order on purpose. Byte order puts capitals first, so "Alpha"
    // comes before "command" and "zeta" comes last.
    ASSERT_TRUE(send(Json{{"zeta", 1}, {"command", "say"}, {"Alpha", "x"}, {"say", {reply_line(R"(,"ok":true)")}}}));
    // The pattern accepts only a version 4 UUID: a 4 opens the third group and 8, 9, a or b the
    // fourth.
    const std::string line = received().back();
    EXPECT_THAT(line, MatchesRegex(R"(\{"Alpha":"x","command":"say","requestId":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-)"
                                   R"([89ab][0-9a-f]{3}-[0-9a-f]{12}","say":\[.*\],"zeta":1\})"));
    // A caller's id of another type goes out unchanged and any reply ends the exchange.
    auto reply = send(Json{{"requestId", 7}, {"say", {std::string(kReplyMarker) + R"({"requestId":"x","ok":true})"}}});
    ASSERT_TRUE(reply) << reply.error();
    // The 7 is still a number in the recorded line, not turned into text or replaced by a new id.
    EXPECT_EQ(codec::parse_json(received().back()).value()["requestId"], 7);
}

TEST_F(Exchange, RefusesANonObjectWithoutWriting) {
    auto reply = send(Json::array({1}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Extension runtime payload must be a JSON object.");
    // The script creates the file with its first request, so a missing file shows that nothing was
    // sent.
    EXPECT_FALSE(fs::exists(dir / "received"));
}

TEST_F(Exchange, ALateReplyIsDroppedByTheNextExchange) {
    // Once the runtime is up, the time-out measures only the late reply.
    ASSERT_TRUE(send(Json{{"say", {reply_line(R"(,"ok":true)")}}}));
    // The script waits 400 ms and the caller 100 ms, so the time-out comes about 300 ms before the
    // reply is printed.
    auto late = send(Json{{"delay", 0.4}, {"say", {reply_line(R"(,"ok":true)")}}}, 100ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "Timed out waiting for extension runtime 'p' to respond.");
    const std::string late_id = codec::parse_json(received().back()).value()["requestId"];
    // The script handles one request at a time, so the late reply is printed before this request
    // is even read and is the first line this exchange meets.
    auto next = send(Json{{"say", {reply_line(R"(,"ok":true,"n":2)")}}});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ((*next)["n"], 2);
    const std::string next_id = (*next)["requestId"];
    // The full list is compared: the late reply gives exactly one warning, and it names both ids.
    EXPECT_EQ(warnings(),
              std::vector<std::string>{"ignoring mismatched response from extension runtime 'p': expected " + next_id +
                                       ", got " + late_id});
}

TEST_F(Exchange, ReadFaultsEndTheExchangeButNotTheRuntime) {
    // The byte FF cannot occur in UTF-8, so the line as a whole is refused instead of being
    // repaired.
    auto bad = send(Json{{"raw", "61ff620a"}});  // "a\xffb\n"
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Failed to read extension runtime output for 'p': stream did not contain valid UTF-8");
    // A 100 MB line: refused once, its rest skipped, the next line kept.
    auto flood = send(Json{{"flood", 100'000'000}, {"say", {"", reply_line(R"(,"ok":true)")}}});
    ASSERT_FALSE(flood);
    EXPECT_EQ(flood.error(), "Failed to read extension runtime output for 'p': line longer than 67108864 bytes");
    // Most of the 100,000,000 bytes must have been thrown away and not kept for later; at most 2
    // MiB may remain.
    EXPECT_LE(runtime->output.buffered(), std::size_t{2} << 20);
    // The flood's own reply is still unread at this point and has to be passed over before this
    // one is found.
    auto next = send(Json{{"say", {reply_line(R"(,"ok":true)")}}});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(warnings().size(), 1u);  // the flood's own reply, now mismatched
}

TEST_F(Exchange, ARuntimeThatExitsWhileWaitedForEndsTheExchange) {
    auto reply = send(Json{{"say", {"bye"}}, {"exit", true}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Extension runtime 'p' exited unexpectedly.");
    // Waits for the real end of the process. Without it the next write could still reach a pipe
    // that is open and fail in another way, or not at all.
    ASSERT_TRUE(runtime->child.wait_until(std::chrono::steady_clock::now() + 5s).value());
    auto again = send(Json{{"say", {"x"}}});
    ASSERT_FALSE(again);
    // Only the start is compared, because the system's own reason follows it.
    EXPECT_THAT(again.error(), ::testing::StartsWith("Failed to write extension runtime request for 'p': "));
}

TEST(StderrMeasure, CountsTrimmedLossyBytesPieceByPiece) {
    struct Case {
        std::vector<std::string> pieces;
        std::size_t expected;
    };
    // A bad sequence counts as one U+FFFD of 3 bytes, so {"\xe4", "A"} gives 3 + 1 = 4, while the
    // surrogate ED A0 80 is three bad bytes and gives 9. U+3000 is trimmed like a space. A
    // character split between pieces is counted once it is whole. The literals are split before
    // "A" because a hex escape would otherwise take it in as a digit.
    for (const Case& c : {Case{{"   "}, 0}, Case{{"abc\r"}, 3}, Case{{"\xff"}, 3}, Case{{" a\u3000 "}, 1},
                          Case{{"\xe4\xb8", "\xad!"}, 4}, Case{{"x\xe4\xb8"}, 4}, Case{{"\xe4", "A"}, 4},
                          Case{{"\xe2\x82"
                                "A"},
                               4},
                          Case{{"\xe2",
                                "\x82"
                                "A"},
                               4},
                          Case{{"\xed\xa0\x80"}, 9}, Case{{"\xef\xbf", "\xbd"}, 3},
                          Case{{std::string(10000, 'y'), std::string(10000, 'z')}, 20000}}) {
        LineMeasure measure;
        // The pieces stand for separate reads of one line, so the count must not depend on where
        // the cuts fall.
        for (const std::string& piece : c.pieces) measure.feed(piece);
        // Only finish() can settle the end of the line: trailing spaces are dropped and a
        // character cut short becomes a U+FFFD, as in "x\xe4\xb8" with 1 + 3 = 4.
        EXPECT_EQ(measure.finish(), c.expected) << c.pieces.front().substr(0, 8);
    }
}

}  // namespace
}  // namespace quorvane::extensions::testing
