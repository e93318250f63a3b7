/*
 * Runs run_seedance_curl_request against a shell script that stands in for curl, to pin down the
 * command line, the files handed over and the reading of the answer. The fixture puts the script
 * on the program path; a test writes small control files beside it, makes the request, then reads
 * back what the script copied. Failures carry a text and a nothing_sent flag, which tells a caller
 * whether the request can still go out another way. The temporary folder must hold no files once a
 * call returns, whether it worked or not.
 */
#include "video/seedance/seedance_curl.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "net/curl_transport.hpp"
#include "net/network_policy.hpp"
#include "net/service_overrides.hpp"
#include "support/fake_executable.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::video::seedance::seedance_curl_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "ark-secret-key";

// Answers as told by the files STATUS, BODY, EXIT, STDERR and NO_RESPONSE
// next to it; keeps copies of the request body and the config file.
constexpr std::string_view kFakeCurl = R"sh(
here=$(dirname "$0")
out=; cfg=; data=
while [ $# -gt 0 ]; do
  case "$1" in -o) out=$2; shift;; --config) cfg=$2; shift;; --data-binary) data=$2; shift;; esac; shift
done
cp "$cfg" "$here/config.seen"
cp "${data#@}" "$here/body.seen"
ls -ld "$(dirname "$out")" | cut -c1-10 > "$here/folder.mode"
[ -f "$here/BODY" ] && cp "$here/BODY" "$out"
[ -f "$here/NO_RESPONSE" ] && rm -f "$out"
[ -f "$here/STDERR" ] && cat "$here/STDERR" >&2
[ -f "$here/EXIT" ] && exit $(cat "$here/EXIT")
printf '%s' "$(cat "$here/STATUS")"
)sh";

// Starts from a script that answers 201 with a task id, so a test writes just the control files in
// which it differs.
class SeedanceCurlTest : public ::testing::Test {
protected:
    SeedanceCurlTest() : fake(env.root() / "bin", "curl", kFakeCurl) {
        programs.use(fake.path());
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        answer("STATUS", "201");
        answer("BODY", R"({"id":"cgt-1"})");
    }
    void answer(const std::string& file, std::string_view text) { test::write_file(env.root() / "bin" / file, text); }
    std::string seen(const std::string& file) { return test::read_file(env.root() / "bin" / file); }
    bool temp_folder_clean() const { return test::holds_no_files(env.tmp() / "quorvane/curl"); }

    // Members are built in this order: the script is written below env.root(), so env has to come
    // before fake.
    test::IsolatedEnvironment env;
    test::RecordingExecutable fake;
    test::ScopedPath programs;
};

TEST_F(SeedanceCurlTest, SendsTheBodyFromAFileAndKeepsTheKeyOffTheCommandLine) {
    auto response = run_seedance_curl_request(kKey, R"({"model":"m"})");
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, R"({"id":"cgt-1"})");
    EXPECT_EQ(seen("body.seen"), R"({"model":"m"})");
    // The key travels in a config file, whose line curl reads like a command line option.
    EXPECT_EQ(seen("config.seen"), "header = \"Authorization: Bearer ark-secret-key\"\n");
    // The script recorded this while the request ran: the first ten characters of the ls line,
    // here access for the owner alone.
    EXPECT_EQ(seen("folder.mode"), "drwx------\n");

    const std::vector<std::string> args = test::curl_args_after_q(fake.calls().at(0));
    const std::vector<std::string> head{"-sS",
                                        "--http1.1",
                                        "--connect-timeout",
                                        "30",
                                        "--max-time",
                                        "1000",
                                        "-X",
                                        "POST",
                                        "--url",
                                        "https://ark.cn-beijing.volces.com/api/v3/contents/generations/tasks",
                                        "-H",
                                        "Accept: application/json",
                                        "-H",
                                        "Content-Type: application/json",
                                        "--data-binary"};
    // head fills positions 0 to 14, so this asks for at least 21 arguments and keeps the fixed
    // indexes 15 to 19 below in range.
    ASSERT_GT(args.size(), head.size() + 5);
    EXPECT_EQ(std::vector(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    const std::string dir = net::curl_temp_dir().value().string();
    // The leading @ makes curl read the body from the named file instead of sending the name
    // itself.
    EXPECT_TRUE(std::regex_match(
        args[15], std::regex("@" + dir + "/seedance-.{6}/nimbrella-seedance-request-[0-9a-f-]{36}\\.json")))
        << args[15];
    EXPECT_EQ(args[16], "-o");
    EXPECT_TRUE(
        std::regex_match(args[17], std::regex(dir + "/seedance-.{6}/nimbrella-seedance-response-[0-9a-f-]{36}\\.txt")));
    EXPECT_EQ(args[18], "-w");
    EXPECT_EQ(args[19], "%{http_code}");
    for (const std::string& arg : args) EXPECT_EQ(arg.find(kKey), std::string::npos) << arg;
    EXPECT_TRUE(temp_folder_clean());
}

// Exit codes 7 and 35 come from connecting, before a request goes out, so they set nothing_sent;
// after 28 and 52 the request may have arrived. Trimmed stderr is the preferred detail, with the
// exit status when there is none. A status of 000 parses to 0 and fails the range check, while -1
// and 70000 already fail in parsing.
TEST_F(SeedanceCurlTest, FailureTable) {
    const struct {
        std::vector<std::pair<std::string, std::string>> files;
        std::string text;
        bool nothing_sent;
    } cases[] = {
        {{{"EXIT", "7"}, {"STDERR", "curl: (7) Failed to connect\n"}},
         "curl transport failed for Seedance request: curl: (7) Failed to connect",
         true},
        {{{"EXIT", "35"}}, "curl transport failed for Seedance request: exit status 35", true},
        {{{"EXIT", "28"}, {"STDERR", " curl: (28) Operation timed out "}},
         "curl transport failed for Seedance request: curl: (28) Operation timed out",
         false},
        {{{"EXIT", "52"}}, "curl transport failed for Seedance request: exit status 52", false},
        {{{"STATUS", "000"}}, "Invalid Seedance curl HTTP status: 0", false},
        {{{"STATUS", "-1"}}, "Failed to parse Seedance curl HTTP status: invalid digit found in string", false},
        {{{"STATUS", ""}}, "Failed to parse Seedance curl HTTP status: cannot parse integer from empty string", false},
        {{{"STATUS", "70000"}},
         "Failed to parse Seedance curl HTTP status: number too large to fit in target type",
         false},
        {{{"NO_RESPONSE", "1"}},
         "Failed to read Seedance curl response: No such file or directory (os error 2)",
         false},
        // The response file is read before the status range is judged.
        {{{"NO_RESPONSE", "1"}, {"STATUS", "000"}},
         "Failed to read Seedance curl response: No such file or directory (os error 2)",
         false},
    };
    for (const auto& c : cases) {
        // The rows share one fixture, so leftovers of the previous row go first; removing a file
        // that is not there is no error.
        for (const char* name : {"EXIT", "STDERR", "NO_RESPONSE"}) fs::remove(env.root() / "bin" / name);
        answer("STATUS", "201");
        for (const auto& [file, text] : c.files) answer(file, text);
        auto response = run_seedance_curl_request(kKey, "{}");
        ASSERT_FALSE(response) << c.text;
        EXPECT_EQ(response.error().text, c.text);
        EXPECT_EQ(response.error().nothing_sent, c.nothing_sent) << c.text;
        EXPECT_TRUE(temp_folder_clean()) << c.text;
    }
}

TEST_F(SeedanceCurlTest, StatusFormsAndLossyBody) {
    // The first pair fixes the type, and the braces after it convert to it. A plus sign and a
    // trailing newline are tolerated, and 999 passes the range check.
    for (const auto& [stdout_text, status] : {std::pair{"+200", 200}, {"200\n", 200}, {"999", 999}}) {
        answer("STATUS", stdout_text);
        // 0xff cannot occur in UTF-8, so the body comes back with U+FFFD, bytes EF BF BD, in its
        // place.
        answer("BODY", "ok \xff");
        auto response = run_seedance_curl_request(kKey, "{}");
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(response->body, "ok \xEF\xBF\xBD");
    }
}

TEST_F(SeedanceCurlTest, ResponseBeyondTheCapIsRefused) {
    // One byte over the cap, which is 16 MiB: 16 * 1024 * 1024 = 16777216.
    answer("BODY", std::string(kSeedanceMaxResponseBytes + 1, 'x'));
    auto response = run_seedance_curl_request(kKey, "{}");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text, "Failed to read Seedance curl response: response larger than 16777216 bytes");
    EXPECT_TRUE(temp_folder_clean());
}

TEST_F(SeedanceCurlTest, MissingProgramMeansNothingWasSent) {
    // With no curl to be found nothing can have been sent, which is why the flag is true here.
    programs.find_nothing();
    auto response = run_seedance_curl_request(kKey, "{}");
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().text.starts_with("Failed to execute curl for Seedance request: "))
        << response.error().text;
    EXPECT_TRUE(response.error().nothing_sent);
    EXPECT_TRUE(temp_folder_clean());
}

}  // namespace
}  // namespace quorvane::video::seedance::seedance_curl_test
