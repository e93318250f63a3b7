/*
 * Exercises the runs that call curl as a child process: JSON, compatible and multipart requests.
 * One fixture puts a scripted curl on the path, which records its arguments and answers from
 * files, so command lines and error texts can be compared exactly. The other runs the real curl
 * against a local TLS server reached through a service override, to see what arrives on the wire.
 * Both check that the runs leave no temporary files behind, and the scripted tests also check that
 * the key stays out of the arguments.
 */
#include "ai/providers/kit/curl_runs.hpp"

#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "net/curl_transport.hpp"
#include "net/http_client.hpp"
#include "net/network_policy.hpp"
#include "net/service_overrides.hpp"
#include "net/shutdown_token.hpp"
#include "support/fake_executable.hpp"
#include "support/fake_http_server.hpp"
#include "support/multipart.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::ai::kit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One distinctive value lets the tests search the arguments for it and expect it in the config
// file or in the received headers.
constexpr const char* kKey = "sk-secret-key-1";

// Records its arguments, keeps a copy of the config file, answers as told by
// the files STATUS, BODY, HEADERS, EXIT and STDERR next to it.
constexpr std::string_view kFakeCurl = R"(
here=$(dirname "$0")
out=; hdr=; cfg=
while [ $# -gt 0 ]; do
  case "$1" in -o) out=$2; shift;; -D) hdr=$2; shift;; --config) cfg=$2; shift;; esac; shift
done
cp "$cfg" "$here/config.seen"
[ -n "$hdr" ] && [ -f "$here/HEADERS" ] && cp "$here/HEADERS" "$hdr"
[ -f "$here/BODY" ] && cp "$here/BODY" "$out"
[ -f "$here/STDERR" ] && cat "$here/STDERR" >&2
[ -f "$here/EXIT" ] && exit $(cat "$here/EXIT")
cat "$here/STATUS"
)";

class CurlRunsTest : public ::testing::Test {
public:  // the failure table's rows set up answers through it
    // Leaves the fixture ready for a successful run: the scripted curl is found first, and it
    // answers 200 with a small JSON object. Tests overwrite only the answer files they need to
    // differ.
    CurlRunsTest() : fake(env.root() / "bin", "curl", kFakeCurl) {
        programs.use(fake.path());
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        // The script prints this file to stdout, where curl's -w option would write the status.
        // The newline at the end must not stop it from being parsed as 200.
        answer("STATUS", "200\n");
        answer("BODY", R"({"ok":true})");
    }
    // The service environment is process-wide, so it is reset here and does not carry over into
    // the next test.
    ~CurlRunsTest() override { net::install_service_environment({}); }
    void answer(const std::string& file, std::string_view text) { test::write_file(env.root() / "bin" / file, text); }
    fs::path curl_dir() const { return net::curl_temp_dir().value(); }
    // The directory is named from the environment's temporary root rather than asked of the code
    // under test, so a run that failed early can be checked as well.
    bool curl_dir_empty() const { return test::holds_no_files(env.tmp() / "quorvane/curl"); }
    // Reads the script's copy, because the run deletes its own config file before it returns.
    std::string config_seen() const { return test::read_file(env.root() / "bin/config.seen"); }

    // The prompt value "a=b" contains an equals sign on purpose: only the first one in
    // "prompt=a=b" may separate name from value. The last member is the time limit in seconds.
    static NewApiCurlMultipartRequest multipart(std::vector<MultipartFilePart> parts) {
        return {"https://gw.example/v1/images/edits",
                kKey,
                {{"model", "m-1"}, {"prompt", "a=b"}},
                std::move(parts),
                "edit",
                60};
    }

    // Members are built in this order and destroyed in reverse. The scripted curl is created
    // inside env's root, and programs is pointed at the script, so env has to come first.
    test::IsolatedEnvironment env;
    test::RecordingExecutable fake;
    test::ScopedPath programs;
};

TEST_F(CurlRunsTest, JsonRunKeepsTheKeyOffTheCommandLine) {
    // The script copies this file to the path given with -D, which is where the run finds the
    // request id.
    answer("HEADERS", "HTTP/1.1 200 OK\r\nX-Request-Id: rid-7\r\n\r\n");
    auto response =
        run_newapi_curl_json_request({R"({"q":1})", "chat", "https://gw.example/v1/chat/completions", kKey, 60});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, R"({"ok":true})");
    EXPECT_EQ(response->request_id, "rid-7");

    ASSERT_EQ(fake.calls().size(), 1u);
    const std::vector<std::string> args = test::curl_args_after_q(fake.calls()[0]);
    // These 13 arguments are fixed. The ones after them contain generated file names or the bundle
    // path and are checked by index or pattern.
    const std::vector<std::string> head{"-sS",
                                        "--http1.1",
                                        "--connect-timeout",
                                        "30",
                                        "--max-time",
                                        "60",
                                        "-X",
                                        "POST",
                                        "--url",
                                        "https://gw.example/v1/chat/completions",
                                        "-H",
                                        "Content-Type: application/json",
                                        "--data-binary"};
    // 13 + 23 = 36 arguments: the body file at 13, output files at 14 to 17, fixed options at 18
    // to 29, the CA bundle at 30 to 33, and --config with its path at 34 and 35. The check is
    // fatal because the lines below index into the vector.
    ASSERT_EQ(args.size(), head.size() + 23);
    EXPECT_EQ(std::vector(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    const std::string dir = curl_dir().string();
    // The leading @ makes curl read the body from a file, so the request text is not on the
    // command line either.
    EXPECT_TRUE(std::regex_match(args[13], std::regex("@" + dir + "/nimbrella-newapi-request-[0-9a-f-]{36}\\.json")));
    EXPECT_EQ(args[14], "-D");
    EXPECT_TRUE(std::regex_match(args[15], std::regex(dir + "/nimbrella-newapi-response-headers-[0-9a-f-]{36}\\.txt")));
    EXPECT_EQ(args[16], "-o");
    EXPECT_TRUE(std::regex_match(args[17], std::regex(dir + "/nimbrella-newapi-response-[0-9a-f-]{36}\\.txt")));
    // -w puts only the status code on stdout, since -o sends the body to a file. The size limit is
    // 256 MiB (268,435,456 bytes), and a transfer below 1 byte per second for 300 seconds is given
    // up.
    EXPECT_EQ(std::vector(args.begin() + 18, args.begin() + 30),
              (std::vector<std::string>{"-w", "%{http_code}", "--proto", "=http,https", "--max-filesize", "268435456",
                                        "--speed-limit", "1", "--speed-time", "300", "--noproxy", "*"}));
    // The bundle the HTTP client trusts, for the service and for a proxy alike.
    const std::string bundle = net::system_ca_bundle_file().value().string();
    EXPECT_EQ(std::vector(args.begin() + 30, args.begin() + 34),
              (std::vector<std::string>{"--cacert", bundle, "--proxy-cacert", bundle}));
    EXPECT_EQ(args[34], "--config");
    for (const std::string& arg : args) EXPECT_EQ(arg.find(kKey), std::string::npos) << arg;
    // curl reads the header from this file, so the key is still sent although no argument contains
    // it.
    EXPECT_EQ(config_seen(), "header = \"Authorization: Bearer sk-secret-key-1\"\n");
    EXPECT_TRUE(curl_dir_empty());
}

TEST_F(CurlRunsTest, CompatibleRunSendsTheGeminiKeyHeaderThroughTheConfig) {
    // No time limit is given here, and the arguments below show the default of 1000 seconds.
    auto response = run_compatible_curl_request({"{}", "gemini", "https://g.example/v1beta/models/x:generateContent",
                                                 kKey, CompatibleApiFormat::GeminiGenerateContent});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    const auto args = test::curl_args_after_q(fake.calls().at(0));
    EXPECT_EQ(std::vector(args.begin() + 4, args.begin() + 14),
              (std::vector<std::string>{"--max-time", "1000", "-X", "POST", "--url",
                                        "https://g.example/v1beta/models/x:generateContent", "-H",
                                        "Accept: application/json", "-H", "Content-Type: application/json"}));
    // The Gemini format replaces the bearer header with its own key header; the comparison is
    // exact, so both together would fail.
    EXPECT_EQ(config_seen(), "header = \"x-goog-api-key: sk-secret-key-1\"\n");
    EXPECT_TRUE(curl_dir_empty());
}

TEST_F(CurlRunsTest, MultipartRunSendsFieldsThenFilesInOrder) {
    // Two parts share the name "image", so order and file suffix are what tell them apart.
    auto value = run_newapi_curl_multipart_request(multipart({{"image", "png-1", "png"}, {"image", "png-2", "png"}}));
    ASSERT_TRUE(value) << value.error().message;
    // This run returns the parsed JSON itself, whereas the other two return the status and the raw
    // body.
    EXPECT_EQ(*value, codec::Json::parse(R"({"ok":true})"));
    const auto args = test::curl_args_after_q(fake.calls().at(0));
    for (const std::string& arg : args) EXPECT_EQ(arg.find(kKey), std::string::npos) << arg;
    // --form-string takes its value literally. With --form, a value starting with @ or < would
    // make curl read a file, so user text must not go through that option.
    EXPECT_EQ(std::vector(args.begin() + 10, args.begin() + 18),
              (std::vector<std::string>{"-H", "Accept: application/json", "-H", "X-Banana-Client: comfyui-banana-qo",
                                        "--form-string", "model=m-1", "--form-string", "prompt=a=b"}));
    EXPECT_EQ(args[18], "--form");
    // The number before the extension is the part's position counted from 1, and the type is
    // stated explicitly from the extension.
    EXPECT_TRUE(std::regex_match(
        args[19], std::regex("image=@.*/nimbrella-newapi-multipart-[0-9a-f-]{36}-1\\.png;type=image/png")));
    EXPECT_EQ(args[20], "--form");
    EXPECT_TRUE(std::regex_match(
        args[21], std::regex("image=@.*/nimbrella-newapi-multipart-[0-9a-f-]{36}-2\\.png;type=image/png")));
    EXPECT_EQ(args[22], "-D");
    // The multipart run sends the key in two headers, and both go through the config file.
    EXPECT_EQ(config_seen(),
              "header = \"Authorization: Bearer sk-secret-key-1\"\nheader = \"X-API-Key: sk-secret-key-1\"\n");
    EXPECT_TRUE(curl_dir_empty());
}

TEST_F(CurlRunsTest, FailuresGiveTheirTextsAndLeaveNoFile) {
    // An empty compatible text means that this run must succeed. The multipart run fails in every
    // row, so its text is always set.
    struct Row {
        const char* name;
        std::function<void(CurlRunsTest&)> setup;
        std::string compatible;
        std::string multipart;
    };
    // The two runs treat a bad status differently: the compatible one reports why it could not be
    // read, while the multipart one carries on with status 0 and quotes the body.
    const Row rows[] = {
        {"curl missing", [](CurlRunsTest& t) { t.programs.find_nothing(); },
         "Failed to execute curl for compatible chat request: No such file or directory (os error 2)",
         "Failed to run curl for NewAPI edit request: No such file or directory (os error 2)"},
        {"exit 28", [](CurlRunsTest& t) { t.answer("EXIT", "28"); },
         "curl transport failed for compatible chat request: exit status exit code: 28",
         "NewAPI edit curl transport failed: exit code: 28"},
        {"stderr",
         [](CurlRunsTest& t) {
             // When curl wrote to stderr, its trimmed text takes the place of the exit status that
             // the previous row expects.
             t.answer("EXIT", "6");
             t.answer("STDERR", " curl: (6) Could not resolve host \n");
         },
         "curl transport failed for compatible chat request: curl: (6) Could not resolve host",
         "NewAPI edit curl transport failed: curl: (6) Could not resolve host"},
        {"000",
         [](CurlRunsTest& t) {
             // curl prints 000 when it received no HTTP response. It parses as a number, so the
             // compatible run rejects it as an invalid status, not as a parse failure.
             t.answer("STATUS", "000");
             t.answer("BODY", "gone");
         },
         "Invalid curl HTTP status for compatible chat request: invalid status code",
         "NewAPI edit request failed 0: gone"},
        {"not a number", [](CurlRunsTest& t) { t.answer("STATUS", "2x0"); },
         "Failed to parse curl HTTP status for compatible chat request: invalid digit found in string",
         "NewAPI edit request failed 0: {\"ok\":true}"},
        {"too large", [](CurlRunsTest& t) { t.answer("STATUS", "70000"); },
         "Failed to parse curl HTTP status for compatible chat request: number too large to fit in target type",
         "NewAPI edit request failed 0: {\"ok\":true}"},
        {"2xx empty body", [](CurlRunsTest& t) { t.answer("BODY", ""); }, "",
         "Failed to parse NewAPI edit response: EOF while parsing a value at line 1 column 0. Response was: "},
        {"404 with id in headers",
         [](CurlRunsTest& t) {
             // For the compatible run a 404 is still a completed run, and judging the status is
             // left to its caller. The multipart run turns it into an error and appends the id
             // found in the headers.
             t.answer("STATUS", "404");
             t.answer("HEADERS", "X-Request-Id: h-1\r\n");
         },
         "", "NewAPI edit request failed 404: {\"ok\":true} request_id=h-1"},
        // The message holds the body, so an id read from the body is already in it.
        {"404 with id in body",
         [](CurlRunsTest& t) {
             t.answer("STATUS", "404");
             t.answer("BODY", R"({"request_id":"b-1"})");
         },
         "", "NewAPI edit request failed 404: {\"request_id\":\"b-1\"}"},
    };
    for (const Row& row : rows) {
        // Files from the previous row would change this row's answer, for example an EXIT of 28
        // would make every later run fail. Removing a file that does not exist is no error.
        for (const char* file : {"EXIT", "STDERR", "HEADERS"}) fs::remove(env.root() / "bin" / file);
        answer("STATUS", "200");
        answer("BODY", R"({"ok":true})");
        // Undoes the first row, which hides curl. The row's setup has to run after all these
        // resets, or they would overwrite it.
        programs.use(fake.path());
        row.setup(*this);
        auto compatible = run_compatible_curl_request({"{}", "chat", "https://c.example/v1/chat/completions", kKey});
        if (row.compatible.empty()) {
            EXPECT_TRUE(compatible) << row.name;
        } else {
            ASSERT_FALSE(compatible) << row.name;
            EXPECT_EQ(compatible.error().kind, AiErrorKind::Provider);
            EXPECT_EQ(compatible.error().message, row.compatible) << row.name;
        }
        // The same answer files serve both runs, so each row compares how the two report one and
        // the same outcome.
        auto value = run_newapi_curl_multipart_request(multipart({{"image", "png", "png"}}));
        ASSERT_FALSE(value) << row.name;
        EXPECT_EQ(value.error().message, row.multipart) << row.name;
        EXPECT_TRUE(curl_dir_empty()) << row.name;
    }
}

// The core's shutdown is requested once per process, so it is requested in a
// forked stand-in of the core: a compatible run that asks to end with it is
// stopped as it starts, one that does not runs to its answer.
TEST_F(CurlRunsTest, ACompatibleRunThatAsksToEndAtShutdownIsStoppedByIt) {
    const pid_t core = ::fork();
    ASSERT_GE(core, 0);
    // The child must leave through _exit. Returning would run the rest of the test program and the
    // fixture's destructors a second time, on files that the parent still uses.
    if (core == 0) {
        net::cancel_process_shutdown();
        const std::string url = "https://c.example/v1/chat/completions";
        // The last argument opts in to ending at shutdown. The next call leaves it out and must
        // finish normally although shutdown was already requested.
        auto stopped = run_compatible_curl_request({"{}", "chat", url, kKey, CompatibleApiFormat::OpenAiChat, true});
        auto untouched = run_compatible_curl_request({"{}", "chat", url, kKey});
        // Assertion failures recorded in the child would not reach the parent's test result, so
        // the whole outcome is folded into one value and passed on as the exit code.
        const bool ok = !stopped &&
                        stopped.error().message == "curl transport failed for compatible chat request: cancelled" &&
                        untouched && untouched->status == 200;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(core, &status, 0), core);
    // False when a signal ended the child; the exit code is meaningful only if it exited by
    // itself.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The first part is already on disk when the second fails, because its 300-character extension
// goes into the file name. The first must then be removed, the third never matters, and curl must
// not be started at all.
TEST_F(CurlRunsTest, AFailedSecondPartWriteRemovesTheFirstAndNeverRunsCurl) {
    // A name longer than the file system allows fails the second write.
    auto value = run_newapi_curl_multipart_request(
        multipart({{"a", "1", "png"}, {"b", "2", std::string(300, 'x')}, {"c", "3", "png"}}));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, "Failed to persist NewAPI edit multipart file: File name too long (os error 36)");
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_TRUE(curl_dir_empty());
}

// The real curl against the fake server, reached through a service override.
class RealCurlTest : public ::testing::Test {
protected:
    // The order matters: the override file is written for the running server, then applied to the
    // process environment, and only then does the install step read that environment.
    RealCurlTest() {
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        auto file = test::write_service_overrides(env.root(), {{"https://gw.example.test", &server}});
        file.apply(env.env());
        EXPECT_TRUE(net::install_service_environment_from_process_environment());
    }
    ~RealCurlTest() override { net::install_service_environment({}); }
    // The runs' files are gone; the CA bundle with the fakes' CA stays for the process.
    bool curl_dir_empty() const { return test::holds_no_files(env.tmp() / "quorvane/curl", "ca-"); }

    // Both members exist before the constructor body runs, as it needs env's root and the server's
    // address. The server is destroyed first, while the environment is still in place.
    test::IsolatedEnvironment env;
    test::FakeHttpServer server{test::ServerOptions{.tls = true}};
};

TEST_F(RealCurlTest, JsonRunReadsStatusBodyAndRequestIdHeader) {
    // The route is registered without the query, while the received target below must still
    // contain it. The header name is lower case here and mixed case in the scripted test, so the
    // id lookup has to ignore case.
    server.on("POST", "/v1/chat", test::Reply::json(R"({"error":"nope"})", 404).with_header("x-request-id", "hdr-9"));
    auto response =
        run_newapi_curl_json_request({R"({"q":1})", "chat", "https://gw.example.test/v1/chat?x=1", kKey, 30});
    // A 404 counts as success for this run: an error would mean that curl itself failed.
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body, R"({"error":"nope"})");
    EXPECT_EQ(response->request_id, "hdr-9");
    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.target, "/v1/chat?x=1");
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(request.body, R"({"q":1})");
    EXPECT_TRUE(curl_dir_empty());
}

TEST_F(RealCurlTest, MultipartRunUploadsPartsAndReportsTheBodyId) {
    // The id is given only in the body, so this covers the case where the error text already shows
    // it.
    server.on("POST", "/v1/images/edits", test::Reply::json(R"({"message":"bad","request_id":"body-3"})", 400));
    auto value = run_newapi_curl_multipart_request({"https://gw.example.test/v1/images/edits",
                                                    kKey,
                                                    {{"prompt", "a cat"}},
                                                    {{"image", "PNGDATA", "png"}, {"image", "WEBPDATA", "webp"}},
                                                    "edit",
                                                    30});
    ASSERT_FALSE(value);
    // The id is in the body the message carries: not appended a second time.
    EXPECT_EQ(value.error().message, R"(NewAPI edit request failed 400: {"message":"bad","request_id":"body-3"})");
    ASSERT_EQ(server.request_count(), 1u);
    auto parts = test::read_multipart(server.requests()[0]);
    ASSERT_TRUE(parts);
    // One field and two files: fields come first, then files in the order given.
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].name, "prompt");
    EXPECT_EQ((*parts)[0].bytes, "a cat");
    // Without a file name the part is an ordinary form field, so the prompt was not sent as an
    // upload.
    EXPECT_FALSE((*parts)[0].file_name);
    EXPECT_EQ((*parts)[1].name, "image");
    EXPECT_EQ((*parts)[1].bytes, "PNGDATA");
    EXPECT_TRUE((*parts)[1].file_name && (*parts)[1].file_name->ends_with("-1.png"));
    // Each file part has the image type of its extension (curl alone would
    // call a WebP file application/octet-stream).
    EXPECT_EQ((*parts)[1].content_type, "image/png");
    EXPECT_EQ((*parts)[2].bytes, "WEBPDATA");
    EXPECT_EQ((*parts)[2].content_type, "image/webp");
    EXPECT_EQ(server.requests()[0].header("X-API-Key"), kKey);
    EXPECT_TRUE(curl_dir_empty());
}

TEST_F(RealCurlTest, CancelKillsAHangingRunQuickly) {
    // The server accepts the request but gives no answer, so the run can end only through the
    // cancel or a time limit.
    server.on("POST", "/v1/chat", test::Reply::stall());
    std::stop_source stop;
    std::chrono::steady_clock::time_point cancelled_at;
    // The run below blocks this thread, so the stop has to come from another one. It waits for the
    // request first, so that a live transfer is cancelled and not a run that has yet to start.
    std::thread canceller([&] {
        // Stops the run even when no request came, so a failure ends the test.
        const bool arrived = server.wait_for_requests(1, 10s);
        // Taken before the stop is requested, so the measured time includes everything the cancel
        // needs.
        cancelled_at = std::chrono::steady_clock::now();
        stop.request_stop();
        EXPECT_TRUE(arrived) << "curl sent no request";
    });
    auto response =
        run_newapi_curl_json_request({"{}", "chat", "https://gw.example.test/v1/chat", kKey, 300}, stop.get_token());
    auto returned_at = std::chrono::steady_clock::now();
    // Joining comes before the first fatal assertion: leaving the test with a joinable thread
    // would terminate the program. It also makes reading cancelled_at here free of a race.
    canceller.join();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, "curl transport failed for NewAPI chat request: cancelled");
    // The server never answers and curl's own limit is 300 s, so only a killed
    // child closes the connection; the bound only says the cancel did not wait
    // for that limit.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Checks the connection from the server's side, because the run could return while its child
    // lives on and keeps the connection open.
    EXPECT_TRUE(server.wait_for_client_close(requests[0].connection_id, 10s))
        << "the curl child still holds its connection";
    EXPECT_LT(returned_at - cancelled_at, 10s);
    EXPECT_TRUE(curl_dir_empty());
}

}  // namespace
}  // namespace quorvane::ai::kit
