/*
 * Drives the commands that create, query, download and cancel a third-party video task, with a
 * local HTTP server standing in for the service and a shell script for curl. A JSON payload goes
 * through the command registry; small create bodies travel over the HTTP client, large ones
 * through curl, or through the client again when no curl is found. Cases set up the replies first,
 * then compare the answer or error text and often what the server or script received. The cancel
 * cases run a command on a second thread and must see it under way before they stop it by its
 * request id.
 */
#include <signal.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "net/curl_transport.hpp"
#include "net/network_policy.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_executable.hpp"
#include "support/fake_http_server.hpp"
#include "video/gpt_best/commands.hpp"
#include "video/gpt_best/gpt_best_video.hpp"

namespace quorvane::video::gpt_best {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using test::Reply;
using namespace std::chrono_literals;

constexpr const char* kKey = "video-secret-key";

// What a create that may have been taken answers, for what the answer said.
std::string unclear(std::string_view why) {
    return video_create_may_have_been_taken(why);
}
// Goes into a payload as request_id and into the cancel command as requestId, which is how a
// cancel finds the run it has to stop.
const std::string kRequestId = "0b7c9d2e-5f1a-4c3b-8d6e-1a2b3c4d5e6f";

// Answers as the files STATUS, BODY, EXIT, STDERR and SLEEP next to it say;
// keeps its standard input and its pid. SLEEP is a number of seconds, cut
// short once a RELEASE file appears, so a test that ends early frees it.
constexpr std::string_view kFakeCurl = R"sh(
here=$(dirname "$0")
echo $$ > "$here/pid"
cat > "$here/stdin.seen"
if [ -f "$here/SLEEP" ]; then
  ticks=$(( $(cat "$here/SLEEP") * 20 ))
  while [ "$ticks" -gt 0 ] && [ ! -f "$here/RELEASE" ]; do sleep 0.05; ticks=$((ticks - 1)); done
fi
[ -f "$here/STDERR" ] && cat "$here/STDERR" >&2
[ -f "$here/EXIT" ] && exit "$(cat "$here/EXIT")"
[ -f "$here/BODY" ] && cat "$here/BODY"
printf '%s' "$(cat "$here/STATUS")"
)sh";

class GptBestVideoCommandTest : public test::RegisteredCommandTest<&register_gpt_best_commands> {
protected:
    // The default reply is a 404 with its own message, so a request to an address the case did not
    // set up shows up as "no route" rather than passing unnoticed.
    GptBestVideoCommandTest() {
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        server.set_default(Reply::json(R"({"error":{"message":"no route"}})", 404));
    }
    // Provider, key and model are padded with spaces and the provider is in capitals, so a create
    // that succeeds also shows that they are trimmed and that the provider is matched in either
    // case. The base address ends in a bare slash, yet the request must land under /v1.
    Json create_payload(std::string prompt = "a cat") const {
        return Json{{"provider_id", " MIREVO "}, {"api_key", std::string(" ") + kKey}, {"base_url", server.url("/")},
                    {"model", " m1 "},           {"prompt", std::move(prompt)},        {"seconds", 5},
                    {"size", "720x1280"}};
    }
    // Here the base address already ends in /v1, unlike in create_payload; the request path must
    // still hold it only once.
    Json query_payload(std::string task_id = " t-1 ") const {
        return Json{{"provider_id", "mirevo"},
                    {"api_key", kKey},
                    {"base_url", server.url("/v1")},
                    {"task_id", std::move(task_id)}};
    }
    // The script looks for its files in the folder it was started from, so they are written beside
    // it. It prints BODY and then STATUS with no line break after it; with an EXIT file it leaves
    // before printing either. SLEEP is counted in ticks of 0.05 seconds, 20 to the second, so "30"
    // means 600 ticks.
    void use_fake_curl(std::map<std::string, std::string> files) {
        fake_curl.emplace(env.root() / "bin", "curl", kFakeCurl);
        for (const auto& [name, text] : files) test::write_file(env.root() / "bin" / name, text);
        programs.use(fake_curl->path());
    }
    std::string curl_seen(const std::string& file) const { return test::read_file(env.root() / "bin" / file); }

    test::FakeHttpServer server;
    std::optional<test::RecordingExecutable> fake_curl;
    test::ScopedPath programs;
};

// Traces one create from end to end. The size 720x1280 is sent as two fields: 720:1280 reduces to
// 9:16, and the shorter side gives 720p. The task id is read from inside "data" and trimmed from "
// t-1 " to "t-1". Keys the service did not name are still answered, as null; that includes the
// model, which is not filled in from the request.
TEST_F(GptBestVideoCommandTest, CreateSendsTheSortedBodyAndAnswersEveryKey) {
    server.on("POST", "/v1/videos/generations", Reply::json(R"({"data":{"task_id":"  t-1 ","status":"queued"}})"));
    const Json answer = commands.ok("create_gpt_best_video_task", {{"payload", create_payload()}});
    EXPECT_EQ(codec::write_json(answer),
              R"({"cover_url":null,"created_at":null,"error_message":null,"model":null,"output_url":null,)"
              R"("response_id":null,"seconds":null,"size":null,"status":"queued","task_id":"t-1","updated_at":null})");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body,
              R"({"aspect_ratio":"9:16","duration":5,"model":"m1","prompt":"a cat","resolution":"720p"})");
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(requests[0].header("User-Agent"), gpt_best_video_user_agent());
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
}

// The rows separate a refusal from an unknown outcome. An error object with status 200 or 401 is a
// plain refusal and its message is passed on alone. A 502, a reply that is not JSON, or one that
// names neither task nor video may come after the task was taken, so the text is wrapped by
// unclear(). The parse error names column 2 because "not json" starts like null and goes wrong at
// its second character.
TEST_F(GptBestVideoCommandTest, CreateAnswerTable) {
    // Numbers may arrive as strings: "12" and "17" are answered as 12 and 17. The value 3000000000
    // is beyond a signed 32-bit integer (2147483647) and becomes null without failing the create.
    // A video address with no status counts as "succeeded".
    const struct {
        Reply reply;
        std::string expected;  // compact answer, or the error text
    } cases[] = {
        {Reply::json(R"({"data":{"output":[{"url":"http://v/1.mp4"}]},"seconds":"12","created_at":"17"})"),
         R"({"cover_url":null,"created_at":17,"error_message":null,"model":null,"output_url":"http://v/1.mp4",)"
         R"("response_id":null,"seconds":12,"size":null,"status":"succeeded","task_id":null,"updated_at":null})"},
        {Reply::json(R"({"task_id":"t","id":"r","seconds":3000000000})"),
         R"({"cover_url":null,"created_at":null,"error_message":null,"model":null,"output_url":null,)"
         R"("response_id":"r","seconds":null,"size":null,"status":null,"task_id":"t","updated_at":null})"},
        // A task named only by `id` was accepted: that id is the task's.
        {Reply::json(R"({"id":"g-23","status":"queued"})"),
         R"({"cover_url":null,"created_at":null,"error_message":null,"model":null,"output_url":null,)"
         R"("response_id":"g-23","seconds":null,"size":null,"status":"queued","task_id":"g-23","updated_at":null})"},
        // A task named beside a "success" message is taken, and that message is no error.
        {Reply::json(R"({"task_id":"t-5","error_message":"success"})"),
         R"({"cover_url":null,"created_at":null,"error_message":null,"model":null,"output_url":null,)"
         R"("response_id":null,"seconds":null,"size":null,"status":null,"task_id":"t-5","updated_at":null})"},
        // Nothing named: the service may hold the task all the same.
        {Reply::json(R"({"status":"queued"})"),
         unclear(
             R"(Third-party video create task response did not include task_id or output_url: {"status":"queued"})")},
        {Reply::json(R"({"code":0,"msg":"success","data":{}})"),
         unclear("Third-party video create task response did not include task_id or output_url: "
                 R"({"code":0,"data":{},"msg":"success"})")},
        {Reply::json(R"({"error":{"message":"bad prompt"}})"), "bad prompt"},
        {Reply::json(R"({"error":{"message":"denied"}})", 401), "denied"},
        {Reply::json(R"({"error":{"message":"upstream down"}})", 502), unclear("upstream down")},
        {Reply::text("not json"),
         unclear("Failed to parse third-party video create video task response JSON: expected ident at line 1 column "
                 "2. Response was: not json")},
    };
    for (const auto& c : cases) {
        // A server for each row lets every row give its own reply to the same route.
        test::FakeHttpServer one;
        one.on("POST", "/v1/videos/generations", c.reply);
        Json payload = create_payload();
        payload["base_url"] = one.base_url();
        const shell::Answer answer = commands.call("create_gpt_best_video_task", {{"payload", payload}});
        const Json value = codec::parse_json(answer.json).value();
        // Both outcomes arrive as JSON: an error is a bare string, a success is an object, which
        // is written out again in compact form for the comparison.
        EXPECT_EQ(value.is_string() ? value.get<std::string>() : codec::write_json(value), c.expected);
    }
}

// A service that echoes the key back in a huge answer: every error text quotes
// at most a short prefix, with the key redacted.
TEST_F(GptBestVideoCommandTest, ErrorTextsQuoteTheAnswerShortAndWithoutTheKey) {
    // 5 + 16 + 1 + 40000 makes 40022 characters. The key stands right at the front, so shortening
    // alone would leave it in the quoted prefix and redaction has to happen as well.
    const std::string echoed = std::string("seen ") + kKey + " " + std::string(40000, 'x');
    const std::string in_json = R"({"detail":")" + echoed + R"("})";
    server.on("GET", "/v1/videos/echo", Reply::json(in_json, 400));
    server.on("GET", "/v1/videos/html", Reply::text("<p>" + echoed, 502));
    server.on("GET", "/v1/videos/msg", Reply::json(std::string(R"({"message":"bad key )") + kKey + R"("})", 401));
    server.on("GET", "/v1/videos/echo/content", Reply::text(echoed, 410));
    server.on("GET", "/v1/videos/jsonerr/content", Reply::json(in_json, 410));
    // The limit of 3000 leaves room for the fixed wording around the quote but not for the 40000
    // characters. Failure messages print only the first 200, to keep the log readable.
    const auto check = [](const std::string& text, const std::string& what) {
        EXPECT_EQ(text.find(kKey), std::string::npos) << what << ": " << text.substr(0, 200);
        EXPECT_LT(text.size(), 3000u) << what;
    };

    // "bytes)" occurs in none of the replies, so finding it shows that the command added a size
    // note to the shortened quote. The last reply is short and is quoted whole, with only the key
    // replaced.
    const struct {
        Reply reply;
        std::string_view needle;  // what the text must still show
    } creates[] = {
        {Reply::text(echoed), "bytes)"},
        {Reply::json(in_json, 400), "bytes)"},
        {Reply::json(std::string(R"({"job":"r","echo":")") + echoed + R"("})"), "bytes)"},
        {Reply::json(std::string(R"({"error":{"message":"bad key )") + kKey + R"("}})"), "bad key [redacted]"},
    };
    for (const auto& c : creates) {
        test::FakeHttpServer one;
        one.on("POST", "/v1/videos/generations", c.reply);
        Json payload = create_payload();
        payload["base_url"] = one.base_url();
        const std::string text = commands.error("create_gpt_best_video_task", {{"payload", payload}});
        check(text, "create");
        EXPECT_NE(text.find(c.needle), std::string::npos) << text.substr(0, 200);
    }
    // A failed query is still a successful command whose record carries the error text, while a
    // failed download is a command error; hence ok() here and error() in the next loop.
    for (const char* task : {"echo", "html", "msg"}) {
        const Json answer = commands.ok("get_gpt_best_video_task", {{"payload", query_payload(task)}});
        check(answer.at("error_message").get<std::string>(), task);
    }
    for (const char* task : {"echo", "jsonerr"})
        check(commands.error("download_gpt_best_video_content", {{"payload", query_payload(task)}}), task);
}

TEST_F(GptBestVideoCommandTest, ChecksRunInOrderBeforeAnythingIsSent) {
    const struct {
        const char* key;
        Json value;
        std::string expected;
    } cases[] = {
        {"provider_id", "mirevo-x", "This video provider is no longer available"},
        {"api_key", "  ", "Third-party video API key is required"},
        {"base_url", "HTTP://h", "Third-party video Base URL must start with http:// or https://"},
        {"model", " ", "Third-party video model is required"},
        {"prompt", "", "Third-party video prompt is required"},
        {"seconds", 0, "Third-party video seconds must be greater than 0"},
        {"size", " ", "Third-party video size is required"},
        {"api_key", "k\r\nX-Evil: 1",
         "Failed to call third-party video create task API: the API key holds a line break or NUL and cannot be sent "
         "as a header value"},
    };
    for (const auto& c : cases) {
        Json payload = create_payload();
        payload[c.key] = c.value;
        // For the blank key the model is blanked too, so two fields are wrong and the key's
        // message must win, which shows the order of the checks. The key with the line break is 12
        // characters long and gets a valid model, so that nothing else stops the create before the
        // header is checked.
        if (std::string(c.key) == "api_key") payload["model"] = c.value.get<std::string>().size() > 3 ? "m" : " ";
        EXPECT_EQ(commands.error("create_gpt_best_video_task", {{"payload", payload}}), c.expected) << c.key;
    }
    // This covers the last row too: its message speaks of a failed call, but nothing went out.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(GptBestVideoCommandTest, LargeBodiesGoThroughCurlOnStandardInput) {
    // The body has a line break inside it as well as at its end, so the script prints {"task_id":,
    // a line break, "t-9"}, a line break, 201. The status has to be taken from after the last
    // break, not the first.
    use_fake_curl({{"STATUS", "201"}, {"BODY", "{\"task_id\":\n\"t-9\"}\n"}});
    const std::string prompt(65536, 'x');
    const Json answer = commands.ok("create_gpt_best_video_task", {{"payload", create_payload(prompt)}});
    EXPECT_EQ(answer.at("task_id"), "t-9");
    EXPECT_EQ(server.request_count(), 0u);
    const auto calls = fake_curl->calls();
    ASSERT_EQ(calls.size(), 1u);
    // Other processes on the machine can read a command line, so the key must not be among the
    // arguments.
    for (const std::string& arg : calls[0]) EXPECT_EQ(arg.find(kKey), std::string::npos) << arg;
    // "@-" makes curl read the data from standard input, which keeps a body this large out of the
    // argument list.
    EXPECT_NE(std::ranges::find(calls[0], "@-"), calls[0].end());
    // The comparison is exact, so the key did not travel in front of or behind the body either.
    EXPECT_EQ(curl_seen("stdin.seen"),
              R"({"aspect_ratio":"9:16","duration":5,"model":"m1","prompt":")" + prompt + R"(","resolution":"720p"})");
}

TEST_F(GptBestVideoCommandTest, CurlOutcomesTable) {
    // Without a BODY file the output is just "200" with no line break, so body and status cannot
    // be told apart and the response as a whole is invalid. With BODY set to a line break the
    // status can be split off but is refused for its value: 000 is what curl prints when it got no
    // response, "+" has no digits, and 70000 is above 65535.
    const struct {
        std::map<std::string, std::string> files;
        std::string expected;
    } cases[] = {
        // After curl may have sent the body, the service may hold the task;
        // a run that never connected left nothing.
        {{{"EXIT", "28"}, {"STDERR", " curl: (28) Operation timed out \n"}},
         unclear("Video transport interrupted: curl: (28) Operation timed out")},
        {{{"EXIT", "7"}, {"STDERR", "curl: (7) Failed to connect\n"}},
         "Video transport interrupted: curl: (7) Failed to connect"},
        {{{"STATUS", "200"}}, "Invalid video HTTP response"},
        {{{"STATUS", "000"}, {"BODY", "\n"}}, "Invalid video HTTP status"},
        {{{"STATUS", "+"}, {"BODY", "\n"}}, "Invalid video HTTP status"},
        {{{"STATUS", "70000"}, {"BODY", "\n"}}, "Invalid video HTTP status"},
    };
    for (const auto& c : cases) {
        // Clears the files of the row before. Otherwise the EXIT of 7 from the second row would
        // still be there in the third, which sets only STATUS, and the script would leave early.
        fs::remove_all(env.root() / "bin");
        use_fake_curl(c.files);
        EXPECT_EQ(commands.error("create_gpt_best_video_task", {{"payload", create_payload(std::string(70000, 'y'))}}),
                  c.expected);
    }
}

TEST_F(GptBestVideoCommandTest, WithoutCurlTheLargeBodyGoesThroughTheHttpClient) {
    // The body is large enough for curl, but the lookup comes up empty, so the create has to reach
    // the server through the client instead of failing.
    programs.find_nothing();
    server.on("POST", "/v1/videos/generations", Reply::json(R"({"task_id":"t-2"})"));
    const Json answer =
        commands.ok("create_gpt_best_video_task", {{"payload", create_payload(std::string(65536, 'x'))}});
    EXPECT_EQ(answer.at("task_id"), "t-2");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(GptBestVideoCommandTest, CancelKillsTheCurlChild) {
    // The script would sleep for 30 seconds, far longer than the 5 allowed after the cancel, so a
    // timely end cannot come from the script finishing by itself.
    use_fake_curl({{"SLEEP", "30"}, {"STATUS", "200"}});
    Json payload = create_payload(std::string(70000, 'z'));
    payload["request_id"] = kRequestId;
    auto running = std::async(std::launch::async, [&] {
        return commands.error("create_gpt_best_video_task", {{"payload", payload}});
    });
    // Declared after `running`, so it frees the fake before that future's
    // destructor waits for the command, however the test ends.
    struct ReleaseOnExit {
        fs::path file;
        ~ReleaseOnExit() { test::write_file(file, ""); }
    } release_on_exit{env.root() / "bin" / "RELEASE"};
    const fs::path pid_file = env.root() / "bin" / "pid";
    std::string pid_text;
    // The file can exist before its text is complete. echo ends the pid with a line break, so
    // waiting for that break avoids reading half a number. The 10 second deadline turns a curl
    // that never starts into a failure instead of a hang.
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         !pid_text.ends_with('\n') && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
        pid_text = fs::exists(pid_file) ? test::read_file(pid_file) : "";
    ASSERT_TRUE(pid_text.ends_with('\n')) << "the fake curl never started";
    const pid_t pid = std::stoi(pid_text);
    // Sent only once the pid is known, so the case covers stopping a live process and not a
    // request that had yet to start one.
    EXPECT_EQ(commands.call("cancel_gpt_best_video_request", {{"requestId", kRequestId}}).json, "null");
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(running.get(), kVideoRequestStopped);
    // Signal 0 delivers nothing and only asks whether the process exists. A child that has ended
    // but was not waited for still counts as existing, so this also shows that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the curl child is gone";
}

// HTTP failures come back as records, so whoever polls can decide what to do: the 503 gives
// "retryable_error" with retryable true, the 404 gives "failed" with retryable false.
TEST_F(GptBestVideoCommandTest, QueryRecords) {
    server.on("GET", "/v1/videos/t-1", Reply::json(R"({"data":{"status":"SUCCESS","progress":100}})"));
    server.on("GET", "/v1/videos/busy", Reply::text("<html>busy</html>", 503));
    server.on("GET", "/v1/videos/gone", Reply::json(R"({"message":"no such task"})", 404));
    // The progress inside "data" wins even though it does not fit a signed 32-bit integer: the
    // answer is null and does not fall back to the outer 3.
    server.on("GET", "/v1/videos/big", Reply::json(R"({"data":{"progress":5000000000},"progress":3})"));
    // The reply names no task, so the "t-1" in the answer is the id from the request, trimmed of
    // its spaces.
    EXPECT_EQ(codec::write_json(commands.ok("get_gpt_best_video_task", {{"payload", query_payload()}})),
              R"({"cover_url":null,"created_at":null,"error_message":null,"http_status":200,"model":null,)"
              R"("output_url":null,"progress":100,"retryable":null,"seconds":null,"size":null,"status":"SUCCESS",)"
              R"("task_id":"t-1","updated_at":null})");
    const Json busy = commands.ok("get_gpt_best_video_task", {{"payload", query_payload("busy")}});
    EXPECT_EQ(busy.at("status"), "retryable_error");
    EXPECT_EQ(busy.at("retryable"), true);
    EXPECT_EQ(busy.at("http_status"), 503);
    EXPECT_EQ(busy.at("error_message"),
              "Third-party video query video task API returned non-JSON HTTP 503 Service "
              "Unavailable from " +
                  server.url("/v1/videos/busy") +
                  ". Please check the Base URL and endpoint path. Response preview: "
                  "<html>busy</html>");
    const Json gone = commands.ok("get_gpt_best_video_task", {{"payload", query_payload("gone")}});
    EXPECT_EQ(gone.at("status"), "failed");
    EXPECT_EQ(gone.at("retryable"), false);
    EXPECT_EQ(gone.at("error_message"), "no such task");
    EXPECT_TRUE(commands.ok("get_gpt_best_video_task", {{"payload", query_payload("big")}}).at("progress").is_null());
    EXPECT_EQ(commands.error("get_gpt_best_video_task", {{"payload", query_payload("  ")}}),
              "Third-party video task_id is required");
}

TEST_F(GptBestVideoCommandTest, QueryIsStoppedByCancelAndByItsLimit) {
    server.on("GET", "/v1/videos/stall", Reply::stall());
    Json payload = query_payload("stall");
    payload["request_id"] = kRequestId;
    auto running = std::async(std::launch::async, [&] {
        return commands.error("get_gpt_best_video_task", {{"payload", payload}});
    });
    // The first query must have reached the server before the next lines run; only then is its
    // request id surely in use, so that a second query with the same id is turned away.
    ASSERT_TRUE(server.wait_for_requests(1));
    EXPECT_EQ(commands.error("get_gpt_best_video_task", {{"payload", payload}}), kVideoRequestAlreadyRunning);
    EXPECT_EQ(commands.call("cancel_gpt_best_video_request", {{"requestId", kRequestId}}).json, "null");
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(running.get(), kVideoRequestStopped);
    // The command returning is not enough, since the transfer could go on in the background; the
    // server has to see its connection closed.
    EXPECT_TRUE(server.wait_for_client_close(1)) << "the transfer was abandoned";

    // Limits are fixed when the commands are registered, so a 200 ms query limit needs a registry
    // of its own. The stalled route never answers, and the limit alone ends the call.
    GptBestVideoLimits limits;
    limits.query = 200ms;
    ipc::CommandRegistry short_registry;
    register_gpt_best_commands(short_registry, limits);
    const test::CommandCalls short_commands{short_registry, shell};
    EXPECT_EQ(short_commands.error("get_gpt_best_video_task", {{"payload", payload}}), kVideoRequestTimeout);
    // Request ids are not trimmed, unlike task ids: one leading space makes this one invalid.
    EXPECT_EQ(commands.error("cancel_gpt_best_video_request", {{"requestId", " " + kRequestId}}),
              kInvalidVideoRequestId);
}

TEST_F(GptBestVideoCommandTest, DownloadStoresTheVideo) {
    // The id " t 1 " is trimmed to "t 1", and the space left inside is sent as %20. The media type
    // is matched without regard to case and without its parameter, which gives the .mov ending.
    server.on("GET", "/v1/videos/t%201/content", Reply::bytes("MOV", "Video/QuickTime; a=b"));
    Json payload = query_payload(" t 1 ");
    payload["provider_id"] = " MIREVO ";
    const Json answer = commands.ok("download_gpt_best_video_content", {{"payload", payload}});
    EXPECT_EQ(answer.at("file_name"), "third-party-video-t 1.mov");
    // The stored file has a name of its own; file_name is only the one offered for saving and
    // keeps the task id readable.
    const fs::path stored = answer.at("video_url").get<std::string>();
    EXPECT_EQ(stored.filename(), "17b32100aef1fc19670be7fd58bc85df.mov");
    EXPECT_EQ(test::read_file(stored), "MOV");
    EXPECT_TRUE(stored.string().starts_with(env.app_data().string())) << stored;
    EXPECT_EQ(server.requests()[0].header("Accept"), "video/mp4,application/octet-stream,*/*");
}

// The name offered for the saved file carries the service's task id; a long
// id is cut to its head and a digest so the name fits a folder.
TEST_F(GptBestVideoCommandTest, ALongTaskIdGivesANameThatFits) {
    const std::string task_id(1000, 'a');
    server.on("GET", "/v1/videos/" + task_id + "/content", Reply::bytes("MP4", "video/mp4"));
    const Json answer = commands.ok("download_gpt_best_video_content", {{"payload", query_payload(task_id)}});
    const std::string name = answer.at("file_name");
    // 255 bytes is the usual limit for a single file name on Linux file systems; the id alone has
    // 1000.
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.starts_with("third-party-video-aaa") && name.ends_with(".mp4")) << name;
}

TEST_F(GptBestVideoCommandTest, DownloadFallsBackToTheDirectAddress) {
    server.on("GET", "/v1/videos/t/content", Reply::json(R"({"error":{"message":"not ready"}})", 404));
    server.on("GET", "/files/v.mp4", Reply::bytes("MP4", "video/mp4"));
    server.on("GET", "/files/empty.mp4", Reply::bytes("", "video/mp4"));
    Json payload = query_payload("t");
    // With no output_url there is nothing to fall back to, so the service's own message is the
    // error. Once the address is set below, the same 404 no longer matters.
    EXPECT_EQ(commands.error("download_gpt_best_video_content", {{"payload", payload}}), "not ready");
    payload["output_url"] = server.url("/files/v.mp4");
    const Json answer = commands.ok("download_gpt_best_video_content", {{"payload", payload}});
    EXPECT_EQ(answer.at("file_name"), "third-party-video-t.mp4");
    // The content route is asked first and the direct address after it, so the last request
    // recorded is the one that must not carry the key.
    EXPECT_FALSE(server.requests().back().header("Authorization")) << "no header of ours to another address";

    // An empty task id is no error here, as it is for a query: the content route is passed over
    // and output_url becomes the only source. A reply of zero bytes is then refused, not stored as
    // an empty video.
    payload["task_id"] = "";
    payload["output_url"] = server.url("/files/empty.mp4");
    EXPECT_EQ(commands.error("download_gpt_best_video_content", {{"payload", payload}}),
              "Failed to persist media: bytes are empty");
    // The address is taken exactly as given, so a capital scheme or a leading space is refused
    // just like ftp, and with no task id no source is left.
    for (const char* url : {"ftp://h/v.mp4", "HTTP://h/v.mp4", " http://h/v.mp4"}) {
        payload["output_url"] = url;
        EXPECT_EQ(commands.error("download_gpt_best_video_content", {{"payload", payload}}),
                  "Video source is required");
    }
}

}  // namespace
}  // namespace quorvane::video::gpt_best
