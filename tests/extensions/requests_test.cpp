// The request object, the request file, one-shot output parsing and the log
// summaries.
#include "extensions/requests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "codec/value.hpp"
#include "package_fixture.hpp"

namespace quorvane::extensions::testing {
namespace {

using codec::Json;
using ::testing::MatchesRegex;

// The command is trimmed and then set over the payload's own command key, and the other payload
// keys are kept. A null payload counts as none, while other non-objects are refused.
// BlankCommandFirst has both faults and shows that the command is checked before the payload.
TEST(BuildRequest, SetsTheTrimmedCommandOverThePayload) {
    struct Case {
        std::string_view name, command;
        std::optional<Json> payload;
        std::string expected;  // compact request, or the error text
        bool ok;
    };
    const std::vector<Case> cases{
        {"NoPayload", " health\u3000", std::nullopt, R"({"command":"health"})", true},
        {"NullPayload", "run", Json(nullptr), R"({"command":"run"})", true},
        {"CommandTextWins", "run", Json{{"command", "other"}, {"z", 1}, {"a", true}},
         R"({"a":true,"command":"run","z":1})", true},
        {"ArrayPayload", "run", Json::array(), "Extension payload must be a JSON object.", false},
        {"StringPayload", "run", Json("x"), "Extension payload must be a JSON object.", false},
        {"BlankCommandFirst", "  ", Json::array(), "Extension command is empty.", false},
    };
    for (const Case& c : cases) {
        auto request = build_extension_request(c.command, c.payload);
        ASSERT_EQ(request.has_value(), c.ok) << c.name;
        // The check above has tied the outcome to c.ok, so the side read here is the one that is
        // present.
        EXPECT_EQ(c.ok ? codec::write_json(*request) : request.error(), c.expected) << c.name;
    }
}

// Two writes of one request must give two files, or runs side by side would read or delete each
// other's. The text has sorted keys, two spaces of indent, empty containers on one line and no
// line feed at the end.
TEST(RequestFile, IsPrettyByteOrderedPrivateAndFresh) {
    test::TempDir dir;
    const Json request = {
        {"text", "hi"}, {"command", "speak"}, {"audio", {{"list", Json::array()}, {"o", Json::object()}}}};
    auto first = write_extension_request_file(dir.path(), request);
    auto second = write_extension_request_file(dir.path(), request);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->parent_path(), dir / "runtime" / "cache" / "requests");
    // The name holds a random UUID: the fixed 4 is its version digit, and one of 8, 9, a or b
    // opens the variant group.
    EXPECT_THAT(first->filename().string(),
                MatchesRegex("request-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.json"));
    EXPECT_EQ(
        read_text(*first),
        "{\n  \"audio\": {\n    \"list\": [],\n    \"o\": {}\n  },\n  \"command\": \"speak\",\n  \"text\": \"hi\"\n}");
    // The payload may hold private text, so only the owner may read or write the file. The mask
    // drops the file type bits that st_mode also carries.
    struct stat info {};
    ASSERT_EQ(::stat(first->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(RequestFile, AFolderThatCannotBeMadeIsNamed) {
    test::TempDir dir;
    // A file where the first folder should go makes creation fail whatever rights the test runs
    // with.
    write_text(dir / "runtime", "a file in the way");
    auto file = write_extension_request_file(dir.path(), Json{{"command", "x"}});
    ASSERT_FALSE(file);
    EXPECT_THAT(file.error(), ::testing::StartsWith("Failed to create extension request cache directory " +
                                                    (dir / "runtime" / "cache" / "requests").string() + ": "));
}

// Only the last non-blank line is parsed, so progress lines may come before it. A run succeeds
// when it exited with zero and the reply's ok is not the boolean false; the string "false" does
// not count.
TEST(RunOutput, TakesTheLastNonBlankLineAndDecidesByExitAndOk) {
    struct Case {
        std::string_view name;
        bool exited_zero;
        std::string_view out, err;
        std::string expected;  // compact reply, or the error text
        bool ok;
    };
    const std::vector<Case> cases{
        {"ReplyAfterProgress", true, "loading\n50%\r\n{\"ok\":true,\"v\":1}\r\n  \n", "", R"({"ok":true,"v":1})", true},
        {"LastLineWithoutFeed", true, "x\n  [1,2]  ", "", "[1,2]", true},
        {"BareNumber", true, "42\n", "", "42", true},
        {"OkAsStringLeavesItToTheExit", true, R"({"ok":"false"})", "", R"({"ok":"false"})", true},
        {"OkFalseBlankError", true, R"({"ok":false,"error":"  "})", "", "Extension command 'gen' failed.", false},
        {"OkFalseWithError", true, R"({"ok":false,"error":"  out of memory "})", "warn", "out of memory", false},
        {"ExitOneDespiteOkTrue", false, R"({"ok":true})", " boom \n", "boom", false},
        {"ExitOneReplyError", false, R"({"ok":true,"error":"bad input"})", "boom", "bad input", false},
        {"ExitOneNothingElse", false, R"({"ok":true})", "", "Extension command 'gen' failed.", false},
        {"NoOutputWithStderr", false, "\n \n", " Traceback: x \n", "Extension command 'gen' failed: Traceback: x",
         false},
        {"NoOutputAtAll", true, "", "", "Extension command 'gen' returned no output.", false},
        {"UnparsableLastLine", true, "{\"ok\":true}\nDone!\n", "",
         "Failed to parse extension JSON response for 'gen': expected value at line 1 column 1. stdout: "
         "{\"ok\":true}\nDone!",
         false},
        {"UnparsableWithStderr", false, "{\"a\":1} tail", " oops ",
         "Failed to parse extension JSON response for 'gen': trailing characters at line 1 column 9. stdout: "
         "{\"a\":1} tail, stderr: oops",
         false},
    };
    for (const Case& c : cases) {
        auto reply = parse_extension_run_output("gen", c.exited_zero, c.out, c.err);
        ASSERT_EQ(reply.has_value(), c.ok) << c.name << ": " << (reply ? codec::write_json(*reply) : reply.error());
        EXPECT_EQ(c.ok ? codec::write_json(*reply) : reply.error(), c.expected) << c.name;
    }
}

// A blank text, a number and a reply that is no object each fall back to the given text; a string
// that is used is trimmed first.
TEST(ReplyError, UsesOnlyANonBlankStringError) {
    EXPECT_EQ(extension_reply_error_text(Json{{"error", " two words "}}, "fb"), "two words");
    EXPECT_EQ(extension_reply_error_text(Json{{"error", " \t"}}, "fb"), "fb");
    EXPECT_EQ(extension_reply_error_text(Json{{"error", 5}}, "fb"), "fb");
    EXPECT_EQ(extension_reply_error_text(Json::array({"error"}), "fb"), "fb");
}

TEST(Summaries, DescribeKeysAndCutPreviews) {
    // The value is trimmed before it is measured: 100 characters remain of the padded text, and
    // the preview keeps the first 80, which are 60 a and 20 b, before the ellipsis.
    const std::string hundred = std::string(60, 'a') + std::string(40, 'b');
    std::string first_eighty = std::string(60, 'a') + std::string(20, 'b');
    const Json voice = {{"command", "generate_voice_design"},
                        {"text", "  " + hundred + " "},
                        {"voicePrompt", "calm"},
                        {"outputPrefix", nullptr},
                        {"Extra", Json::array({1, 2})}};
    EXPECT_EQ(summarize_extension_payload(voice),
              "keys=[Extra, command, outputPrefix, text, voicePrompt], text=string(len=100, value=\"" + first_eighty +
                  "\u2026\"), voicePrompt=string(len=4, value=\"calm\"), language=missing, outputPrefix=null");
    // Only the exact command text adds field previews. With another case the summary stops at the
    // key names, and the text's value stays out of it.
    EXPECT_EQ(summarize_extension_payload(Json{{"command", "Generate_voice_design"}, {"text", "secret"}}),
              "keys=[command, text]");
    EXPECT_EQ(summarize_extension_payload(Json::array({1, "x"})), "non-object payload: [1,\"x\"]");

    struct Case {
        Json value;
        std::size_t limit;
        std::string_view expected;
    };
    // The limit counts characters, not bytes: the six-character text cut at 3 keeps its two-byte
    // letters whole. A text exactly as long as the limit gets no ellipsis, and values other than
    // strings ignore the limit.
    for (const Case& c : {Case{true, 5, "bool(true)"}, Case{Json(nullptr), 5, "null"}, Case{1.5, 5, "number(1.5)"},
                          Case{-3, 5, "number(-3)"}, Case{Json::array({1, 2, 3}), 5, "array(len=3)"},
                          Case{Json{{"a", 1}}, 5, "object(keys=1)"},
                          Case{"\u00e9t\u00e9\u4e2d\u6587!", 3, "string(len=6, value=\"\u00e9t\u00e9\u2026\")"},
                          Case{"abc", 3, "string(len=3, value=\"abc\")"}}) {
        EXPECT_EQ(describe_json_value(&c.value, c.limit), c.expected);
    }
    // A null pointer stands for an absent key, unlike a JSON null, which is described as null.
    EXPECT_EQ(describe_json_value(nullptr, 5), "missing");
}

// Zero and above is written in decimal, up to the greatest 32-bit value; a negative code is
// written as its 32 bits in hexadecimal, so -1 gives 0xffffffff. With the flag set, the same
// number is read as a signal.
TEST(ExitStatus, DecimalHexadecimalOrSignal) {
    EXPECT_EQ(exit_status_text(false, 3), "exit code: 3");
    EXPECT_EQ(exit_status_text(false, 0x7fffffff), "exit code: 2147483647");
    EXPECT_EQ(exit_status_text(false, static_cast<std::int32_t>(0xC0000005u)), "exit code: 0xc0000005");
    EXPECT_EQ(exit_status_text(false, -1), "exit code: 0xffffffff");
    EXPECT_EQ(exit_status_text(true, 9), "signal: 9");
}

}  // namespace
}  // namespace quorvane::extensions::testing
