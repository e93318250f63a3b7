/*
 * Covers the curl route for Midjourney requests at two levels: the parser for curl's output, fed
 * with literal strings, and whole runs against a shell script that takes curl's place. The script
 * reads its answer from files beside it and saves copies of what it was given, since the request's
 * own files are gone once a run ends. Tests set the answer first, run a request or upload, then
 * compare the copies, the recorded arguments and the temporary folder.
 */
#include "midjourney/curl.hpp"

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "codec/value.hpp"
#include "net/curl_transport.hpp"
#include "net/network_policy.hpp"
#include "support/fake_executable.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::midjourney {
namespace {

namespace fs = std::filesystem;

// Distinctive enough that finding it in an argument means the key was put on the command line.
constexpr const char* kKey = "mj-secret-key";

TEST(MidjourneyCurlOutput, ParsesInTheOrderOfItsChecks) {
    // The rows fix these rules: the last marker counts, so a body may contain the marker text
    // itself; a failed exit with an empty body is reported before any JSON parsing, yet exit 28
    // with a JSON body and status 504 still yields the answer. Status 000 parses as 0 and is
    // accepted when curl exits with 0, while 65536 overflows the status type. Quoted stderr is
    // trimmed, and a byte that is not UTF-8 becomes U+FFFD.
    const struct {
        std::string out;
        std::string err;
        int exit_code;
        std::string expected;  // "status body" or the error text
    } cases[] = {
        {"{\"a\":1}\n__CURL_HTTP_STATUS__:200", "", 0, "200 {\"a\":1}"},
        {"{\"t\":\"__CURL_HTTP_STATUS__:1\"}\n__CURL_HTTP_STATUS__:201", "", 0,
         "201 {\"t\":\"__CURL_HTTP_STATUS__:1\"}"},
        {"{\"a\":1}", " boom ", 0, "curl response missing status marker. stderr: boom"},
        {"\n__CURL_HTTP_STATUS__:000", "curl: (28) timed out\n", 28,
         "curl request failed with exit code 28: curl: (28) timed out"},
        {"{\"late\":true}\n__CURL_HTTP_STATUS__:504", "curl: (28)", 28, "504 {\"late\":true}"},
        {"\n__CURL_HTTP_STATUS__:200", "", 0,
         "failed to parse curl response JSON: EOF while parsing a value at line 1 column 0. Response: . stderr: "},
        {"[]\n__CURL_HTTP_STATUS__:000", "", 0, "0 []"},
        {"{}\n__CURL_HTTP_STATUS__:abc", "", 0, "failed to parse curl http status abc: invalid digit found in string"},
        {"{}\n__CURL_HTTP_STATUS__: ", "", 0,
         "failed to parse curl http status : cannot parse integer from empty string"},
        {"{}\n__CURL_HTTP_STATUS__:65536", "", 0,
         "failed to parse curl http status 65536: number too large to fit in target type"},
        {"not json\n__CURL_HTTP_STATUS__:502", "e", 0,
         "failed to parse curl response JSON: expected ident at line 1 column 2. Response: not json. stderr: e"},
        {"\"caf\xff\"\n__CURL_HTTP_STATUS__:200", "", 0, "200 \"caf\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_midjourney_curl_output(c.out, c.err, c.exit_code);
        // Both outcomes are folded into one string, so a row that expects an error cannot pass on
        // a parsed answer, nor the reverse.
        const std::string got =
            parsed ? std::to_string(parsed->status) + " " + codec::write_json(parsed->body) : parsed.error();
        EXPECT_EQ(got, c.expected) << c.out;
    }
}

// Prints BODY, the marker and STATUS; STDERR and EXIT as told by the files
// next to it. Keeps copies of the config, the body file and the form file,
// and appends each body to bodies.seen, one line a run.
constexpr std::string_view kFakeCurl = R"sh(
here=$(dirname "$0")
while [ $# -gt 0 ]; do
  case "$1" in
    --config) cp "$2" "$here/config.seen"; shift;;
    --data-binary) f=${2#@}; cp "$f" "$here/body.seen"; stat -c %a "$f" > "$here/file.mode"
      printf '%s\n' "$(cat "$f")" >> "$here/bodies.seen"; shift;;
    --form) f=${2#file=@}; f=${f%%;*}; cp "$f" "$here/form.seen"; stat -c %a "$f" > "$here/file.mode"; shift;;
  esac; shift
done
[ -f "$here/STDERR" ] && cat "$here/STDERR" >&2
[ -f "$here/BODY" ] && cat "$here/BODY"
printf '\n__CURL_HTTP_STATUS__:%s' "$(cat "$here/STATUS")"
[ -f "$here/EXIT" ] && exit $(cat "$here/EXIT")
exit 0
)sh";

class MidjourneyCurlRunTest : public ::testing::Test {
protected:
    // The script looks for its files in its own directory, the bin folder that answer writes to.
    // It reads STATUS on each run, so a default is needed here; BODY, STDERR and EXIT are skipped
    // when absent.
    MidjourneyCurlRunTest() : fake(env.root() / "bin", "curl", kFakeCurl) {
        programs.use(fake.path());
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        answer("STATUS", "200");
        answer("BODY", R"({"result":"t-1"})");
    }
    void answer(const std::string& file, std::string_view text) { test::write_file(env.root() / "bin" / file, text); }
    // Reads a copy the script kept. Apart from bodies.seen, which grows, each copy is overwritten
    // by the next run that passes the same option.
    std::string seen(const std::string& file) { return test::read_file(env.root() / "bin" / file); }
    bool temp_folder_clean() const { return test::holds_no_files(env.tmp() / "quorvane/curl"); }
    std::string dir() const { return net::curl_temp_dir().value().string(); }

    // Must come before fake, whose constructor needs env.root().
    test::IsolatedEnvironment env;
    test::RecordingExecutable fake;
    test::ScopedPath programs;
};

TEST_F(MidjourneyCurlRunTest, JsonRequestArgumentsAndFiles) {
    auto reply = run_midjourney_curl_request("https://api.comfly.example/mj/submit/action", kKey,
                                             codec::Json{{"customId", "c"}, {"taskId", "t"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(codec::write_json(reply->body), R"({"result":"t-1"})");
    EXPECT_EQ(seen("body.seen"), R"({"customId":"c","taskId":"t"})");
    EXPECT_EQ(seen("file.mode"), "600\n");
    // The key travels in a config file that curl reads, because command line arguments can be seen
    // by other processes on the machine.
    EXPECT_EQ(seen("config.seen"), "header = \"Authorization: Bearer mj-secret-key\"\n");

    const std::vector<std::string> args = test::curl_args_after_q(fake.calls().at(0));
    const std::vector<std::string> head{"--silent",     "--show-error",
                                        "--max-time",   "180",
                                        "--request",    "POST",
                                        "--url",        "https://api.comfly.example/mj/submit/action",
                                        "--header",     "Content-Type: application/json",
                                        "--data-binary"};
    ASSERT_GT(args.size(), head.size() + 5);
    EXPECT_EQ(std::vector(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    // Index 11 follows the eleven fixed arguments of head, the last of which is --data-binary. The
    // leading @ tells curl to read the body from that file.
    EXPECT_TRUE(std::regex_match(args[11], std::regex("@" + dir() + "/storyboard-mj-request-[0-9]+-[0-9]+\\.json")))
        << args[11];
    // The write-out text starts with a newline, so the marker stands on its own line after the
    // body, as the parser's inputs show. The two proto options limit both the first request and
    // redirects to http and https.
    const std::vector<std::string> tail{
        "--write-out", "\n__CURL_HTTP_STATUS__:%{http_code}", "--proto-redir", "=http,https", "--proto", "=http,https"};
    EXPECT_EQ(std::vector(args.begin() + 12, args.begin() + 18), tail);
    for (const std::string& arg : args) EXPECT_EQ(arg.find(kKey), std::string::npos) << arg;
    // Masking with 0777 drops the file type bits from st_mode, leaving the permissions: the folder
    // is open to its owner alone.
    struct stat info {};
    ASSERT_EQ(::stat(dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(temp_folder_clean());
}

TEST_F(MidjourneyCurlRunTest, UploadSendsTheFileAsAFormWithItsBareType) {
    // An extension loses its blanks and leading dots, so " ..jpg " becomes jpg, and a type loses
    // its parameters, so "image/jpeg; charset=x" becomes image/jpeg. The last row expects the
    // fallback extension bin and no type at all.
    const struct {
        MidjourneyUploadFile file;
        std::string form_pattern;
    } cases[] = {
        {{"PNGDATA", "image/png", "png"},
         "file=@" + dir() + "/storyboard-mj-upload-[0-9]+-[0-9]+\\.png;type=image/png"},
        {{"JPG", "image/jpeg; charset=x", " ..jpg "},
         "file=@" + dir() + "/storyboard-mj-upload-[0-9]+-[0-9]+\\.jpg;type=image/jpeg"},
        // A name curl would read as form syntax, and a type that smuggles a form option.
        {{"X", "image/png;headers=@/etc/passwd", "a;b"},
         "file=@" + dir() + "/storyboard-mj-upload-[0-9]+-[0-9]+\\.bin"},
    };
    // Each upload adds one recorded call, so this index keeps pace with the rows.
    std::size_t call = 0;
    for (const auto& c : cases) {
        auto reply = upload_midjourney_file_via_curl("https://api.bltcy.example/v1/upload", kKey, c.file);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(seen("form.seen"), c.file.bytes);
        EXPECT_EQ(seen("file.mode"), "600\n");
        const std::vector<std::string> args = fake.calls().at(call++);
        auto form = std::ranges::find(args, "--form");
        ASSERT_NE(form, args.end());
        EXPECT_TRUE(std::regex_match(*(form + 1), std::regex(c.form_pattern))) << *(form + 1);
        // With --form curl writes the multipart content type and its boundary itself; a JSON
        // header would contradict the body.
        EXPECT_EQ(std::ranges::count(args, "Content-Type: application/json"), 0);
        for (const std::string& arg : args) EXPECT_EQ(arg.find(kKey), std::string::npos) << arg;
        EXPECT_TRUE(temp_folder_clean());
    }
}

TEST_F(MidjourneyCurlRunTest, FailuresLeaveNoFileBehind) {
    answer("EXIT", "7");
    answer("STDERR", "curl: (7) Failed to connect to 127.0.0.1 port 9\n");
    // STATUS still says 200 here, so the error rests on exit code 7 together with an empty body.
    test::write_file(env.root() / "bin/BODY", "");
    auto reply = run_midjourney_curl_request("https://api.comfly.example/mj/submit/imagine", kKey, codec::Json{});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "curl request failed with exit code 7: curl: (7) Failed to connect to 127.0.0.1 port 9");
    EXPECT_TRUE(temp_folder_clean());

    // Now the program cannot even be started. The folder must be clean on this path as well, where
    // no curl ran to read the files.
    programs.find_nothing();
    auto missing = run_midjourney_curl_request("https://api.comfly.example/mj/submit/imagine", kKey, codec::Json{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "failed to launch curl.exe for https://api.comfly.example/mj/submit/imagine: No such file or directory "
              "(os error 2)");
    EXPECT_TRUE(temp_folder_clean());
}

TEST_F(MidjourneyCurlRunTest, RunsSideBySideKeepTheirFilesApart) {
    // Runs started in the same millisecond share the name the time gives.
    constexpr int kRuns = 8;
    std::vector<std::thread> threads;
    std::vector<std::string> outcomes(kRuns);
    // i is captured by value because the loop changes it while threads run. Each thread writes its
    // own element of a vector sized beforehand, so the writes need no lock, and the joins come
    // before the first read.
    for (int i = 0; i < kRuns; ++i)
        threads.emplace_back([&, i] {
            auto reply = run_midjourney_curl_request("https://api.comfly.example/mj/submit/imagine", kKey,
                                                     codec::Json{{"n", i}});
            outcomes[i] = reply ? codec::write_json(reply->body) : reply.error();
        });
    for (auto& thread : threads) thread.join();
    for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, R"({"result":"t-1"})");
    // Each run's curl read its own body: a name taken again once an earlier
    // run has removed its file is fine, a file two runs share at once is not.
    std::multiset<std::string> bodies;
    std::istringstream seen_bodies(seen("bodies.seen"));
    for (std::string line; std::getline(seen_bodies, line);) bodies.insert(line);
    // A multiset keeps duplicates: if two runs shared a file, one body such as {"n":3} would
    // appear twice and another would be missing, which a set or a bare count could hide.
    std::multiset<std::string> expected;
    for (int i = 0; i < kRuns; ++i) expected.insert("{\"n\":" + std::to_string(i) + "}");
    EXPECT_EQ(bodies, expected);
    EXPECT_TRUE(temp_folder_clean());
}

TEST_F(MidjourneyCurlRunTest, AnswerOverTheCapIsRefused) {
    // With its quotes the body is 102 bytes over the cap. It is valid JSON, so size is the only
    // reason to refuse it.
    answer("BODY", "\"" + std::string(kMaxJsonAnswerBytes + 100, 'x') + "\"");
    auto reply = run_midjourney_curl_request("https://api.comfly.example/mj/submit/imagine", kKey, codec::Json{});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "failed to read Midjourney response body: response larger than 16777216 bytes");
}

}  // namespace
}  // namespace quorvane::midjourney
