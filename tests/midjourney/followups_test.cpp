/*
 * Drives the commands that follow a first submission, namely action, modal and task query, from
 * JSON payload to JSON answer or error text. Most tests script replies on the fake provider, make
 * a call and then inspect the requests it recorded; the second fake shows what reaches a foreign
 * image host. The last two tests send the provider's traffic to a closed port, so that the curl
 * fallback takes over.
 */
#include <sys/resource.h>

#include "command_fixture.hpp"
#include "net/paid_create.hpp"

namespace quorvane::midjourney::testing {
namespace {

using codec::Json;
using test::Reply;

using FollowupTest = MidjourneyCommandTest;

TEST_F(FollowupTest, ActionChecksAndBody) {
    // Each row leaves the later fields bad as well, so the error that appears shows the order of
    // the checks: provider, key, task id, custom id.
    const struct {
        Json extra;
        const char* error;
    } checks[] = {
        {{{"provider_id", "midjourney"}, {"api_key", ""}, {"task_id", ""}, {"custom_id", ""}},
         "unsupported Midjourney provider: midjourney"},
        {{{"api_key", " "}, {"task_id", ""}, {"custom_id", ""}}, "MJ API key is required"},
        {{{"task_id", " "}, {"custom_id", " "}}, "Midjourney task id is required"},
        {{{"task_id", "t"}, {"custom_id", "\t"}}, "Midjourney action custom id is required"},
    };
    for (const auto& c : checks) EXPECT_EQ(commands.error("submit_midjourney_action", payload(c.extra)), c.error);
    EXPECT_EQ(server.request_count(), 0u);

    server.on("POST", "/mj/submit/action", Reply::json(R"({"code":22,"result":"t-9","description":"queued"})"));
    // The service's result field comes back as taskId, and fields it did not send come back as
    // null instead of being left out.
    EXPECT_EQ(commands.ok("submit_midjourney_action", payload({{"task_id", " t-1 "}, {"custom_id", " MJ::U1 "}})),
              Json::parse(R"({"code":22,"taskId":"t-9","description":"queued","state":null,"properties":null})"));
    EXPECT_EQ(server.requests().at(0).body, R"({"customId":"MJ::U1","taskId":"t-1"})");
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer k-1");
}

TEST_F(FollowupTest, SubmissionStatusTable) {
    // A 4xx refuses; after a 5xx the service may hold the task.
    const struct {
        // A message in the reply is shown in place of the general text, as in the first row;
        // without one, the status and body are quoted. 599 has no standard reason phrase, hence
        // the placeholder. Both commands get the same payload, so the modal one also receives a
        // custom_id and still goes through.
        const char* command;
        const char* path;
        Reply reply;
        std::string error;
    } cases[] = {
        {"submit_midjourney_action", "/mj/submit/action", Reply::json(R"({"message":"no such button"})", 500),
         net::create_may_have_been_taken("Midjourney action", "no such button")},
        {"submit_midjourney_action", "/mj/submit/action", Reply::json(R"({"code":3})", 400),
         R"(Midjourney action request via comfly failed with status 400 Bad Request: {"code":3})"},
        {"submit_midjourney_modal", "/mj/submit/modal", Reply::json("[]", 599),
         net::create_may_have_been_taken(
             "Midjourney modal",
             "Midjourney modal request via comfly failed with status 599 <unknown status code>: []")},
    };
    for (const auto& c : cases) {
        // The action path is scripted twice over the loop, and the later reply takes the place of
        // the earlier one.
        server.on("POST", c.path, c.reply);
        EXPECT_EQ(commands.error(c.command, payload({{"task_id", "t"}, {"custom_id", "c"}})), c.error);
    }
}

// Services quote the request back; the key never reaches an error text,
// whether the body holds it plainly, escaped, or as a message to show.
TEST_F(FollowupTest, ErrorTextsNeverHoldTheKey) {
    const std::string key = "mj-secret-key-1234";
    // The second reply spells the m as a JSON escape inside a raw string, so the key appears there
    // only once the body is decoded. The last one has status 200 and fails as JSON, which covers
    // the parser's error text as well.
    const Reply replies[] = {
        Reply::json(R"({"code":3,"echo":"Bearer mj-secret-key-1234"})", 400),
        Reply::json(R"({"code":3,"echo":"Bearer \u006Dj-secret-key-1234"})", 400),
        Reply::json(R"({"message":"bad key mj-secret-key-1234"})", 401),
        Reply::text("not json mj-secret-key-1234", 200),
    };
    for (const Reply& reply : replies) {
        server.on("POST", "/mj/submit/action", reply);
        const std::string error = commands.error("submit_midjourney_action",
                                                 payload({{"api_key", key}, {"task_id", "t"}, {"custom_id", "c"}}));
        // Searching for the middle of the key also catches a copy whose first letter is still
        // escaped. The check for the marker then proves that the reply was really quoted, not
        // merely left out.
        EXPECT_EQ(error.find("secret-key"), std::string::npos) << error;
        EXPECT_NE(error.find("[redacted]"), std::string::npos) << error;
    }
}

TEST_F(FollowupTest, ModalSendsOnlyWhatIsGiven) {
    server.on("POST", "/mj/submit/modal", Reply::json(R"({"result":"t-2"})"));
    // A prompt of blanks counts as not given and its key is left out of the body, as is the absent
    // mask.
    commands.ok("submit_midjourney_modal", payload({{"task_id", "t"}, {"prompt", "  "}}));
    commands.ok("submit_midjourney_modal",
                payload({{"task_id", " t "}, {"prompt", " new words "}, {"mask_base64", " AAAA "}}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"taskId":"t"})");
    EXPECT_EQ(requests[1].body, R"({"maskBase64":"AAAA","prompt":"new words","taskId":"t"})");
}

TEST_F(FollowupTest, QueryWithoutIdsSendsNothing) {
    // The key is checked before the ids, so a blank key is an error even when there is nothing to
    // query.
    EXPECT_EQ(commands.error("query_midjourney_tasks", payload({{"api_key", " "}, {"task_ids", {" "}}})),
              "MJ API key is required");
    EXPECT_EQ(commands.ok("query_midjourney_tasks", payload({{"task_ids", {" ", ""}}})), Json::array());
    EXPECT_EQ(commands.ok("query_midjourney_tasks", payload()), Json::array());
    // The positional form may leave the trailing list off.
    EXPECT_EQ(commands.ok("query_midjourney_tasks", {{"payload", {"comfly", "k"}}}), Json::array());
    // The action record has no field that may be left off, so a positional list of three is
    // refused while the parameters are read.
    EXPECT_EQ(commands.error("submit_midjourney_action", {{"payload", {"comfly", "k", "t"}}}),
              "invalid args `payload` for command `submit_midjourney_action`: invalid length 3, expected struct "
              "SubmitMidjourneyActionPayload with 4 elements");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(FollowupTest, QueryInlinesProviderImagesWithTheKeyOnlyAtHome) {
    // The list holds one image at the provider, one on another host under /mj/image/, one that is
    // no provider image and one empty entry. The first two are inlined, the third keeps its
    // address and the last is dropped.
    server.on("GET", "/mj/task/t-1/fetch",
              Reply::json(R"({"id":"t-1","status":"SUCCESS","imageUrls":[" https://api.comfly.example/a.png ",
                  "https://cdn.outside.example/mj/image/b.webp","https://elsewhere.example/c.png",""]})"));
    server.on("GET", "/a.png", Reply::bytes("AAA", "image/png"));
    outside.on("GET", "/mj/image/b.webp", Reply::bytes("BBB", "image/webp"));
    const Json tasks = commands.ok("query_midjourney_tasks", payload({{"task_ids", {" t-1 "}}}));
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["imageUrls"], Json::parse(R"(["data:image/png;base64,QUFB","data:image/webp;base64,QkJC",
                                                     "https://elsewhere.example/c.png"])"));
    // The reply has no imageUrl of its own, so the first entry of the finished list is used,
    // already inlined.
    EXPECT_EQ(tasks[0]["imageUrl"], "data:image/png;base64,QUFB");
    const auto home = server.requests();
    ASSERT_EQ(home.size(), 2u);
    EXPECT_EQ(home[0].header("Authorization"), "Bearer k-1");
    EXPECT_EQ(home[1].path, "/a.png");
    EXPECT_EQ(home[1].header("Authorization"), "Bearer k-1");
    ASSERT_EQ(outside.request_count(), 1u);
    // The outside image is fetched without the key, which goes to the provider's own origin only.
    EXPECT_FALSE(outside.requests().at(0).header("Authorization"));
}

TEST_F(FollowupTest, FailedImageFetchDropsTheListEntryButKeepsTheSingleUrl) {
    // This reply has no id, so the task takes the one that was asked for. Asking twice for the
    // same id gives two entries, one for each request in the list.
    server.on("GET", "/mj/task/*",
              Reply::json(R"({"status":"SUCCESS","imageUrl":" https://api.comfly.example/gone.png ",
                  "imageUrls":["https://api.comfly.example/gone.png"]})"));
    server.on("GET", "/gone.png", Reply::json("{}", 404));
    const Json tasks = commands.ok("query_midjourney_tasks", payload({{"task_ids", {"a/b c", "a/b c"}}}));
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0], tasks[1]);
    EXPECT_EQ(tasks[0]["id"], "a/b c");
    EXPECT_EQ(tasks[0]["imageUrls"], Json::array());
    EXPECT_EQ(tasks[0]["imageUrl"], "https://api.comfly.example/gone.png");
    // target keeps the encoded form as sent, which shows that the slash in the id did not split
    // the path.
    EXPECT_EQ(server.requests().at(0).target, "/mj/task/a%2Fb%20c/fetch");
}

// One answer inlines at most its budget of data URL text: 24 images of
// 16 MiB give 11 data URLs, the rest keep their addresses, and the first
// image past the budget is the last one fetched.
TEST_F(FollowupTest, QueryInlinesImagesWithinABudgetPerAnswer) {
    const std::string image(16u << 20, 'i');
    std::string list;
    for (int i = 0; i < 24; ++i)
        list += (i ? "," : "") + std::string("\"https://api.comfly.example/img/") + std::to_string(i) + ".png\"";
    server.on("GET", "/mj/task/t-1/fetch",
              Reply::json(R"({"status":"SUCCESS","imageUrl":"https://api.comfly.example/img/0.png","imageUrls":[)" +
                          list + "]}"));
    server.on("GET", "/img/*", Reply::bytes(image, "image/png"));
    // ru_maxrss is a high-water mark, in KiB on Linux, so the difference shows how far the query
    // pushed the peak: it must stay under 1 GiB.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const Json tasks = commands.ok("query_midjourney_tasks", payload({{"task_ids", {"t-1"}}}));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 1L << 20) << "peak rise in KiB";

    ASSERT_EQ(tasks.size(), 1u);
    const Json& urls = tasks[0]["imageUrls"];
    ASSERT_EQ(urls.size(), 24u);
    // 22 is the length of "data:image/png;base64,", and base64 turns each started group of three
    // bytes into four characters. For 16777216 bytes that gives 5592406 * 4 + 22 = 22369646
    // characters, so eleven images need 246066106 and a twelfth would take the total to 268435752.
    const std::size_t data_url = 22 + (image.size() + 2) / 3 * 4;
    const std::size_t fitting = kMaxInlinedImageText / data_url;
    ASSERT_EQ(fitting, 11u);
    for (std::size_t i = 0; i < urls.size(); ++i) {
        const std::string url = urls[i].get<std::string>();
        if (i < fitting) {
            EXPECT_EQ(url.size(), data_url) << i;
            // Three bytes of i encode to aWlp, so this checks the content's start without
            // comparing the whole text.
            EXPECT_TRUE(url.starts_with("data:image/png;base64,aWlp")) << i;
        } else {
            EXPECT_EQ(url, "https://api.comfly.example/img/" + std::to_string(i) + ".png");
        }
    }
    // The single URL keeps its address although the same image was inlined as the first list
    // entry.
    EXPECT_EQ(tasks[0]["imageUrl"], "https://api.comfly.example/img/0.png");
    EXPECT_EQ(requests_to("/mj/task/t-1/fetch").size(), 1u);
    // That is 13 requests: the task query, eleven images that fit and the one that did not. The
    // remaining twelve list entries cause no fetch.
    EXPECT_EQ(server.request_count(), 1 + fitting + 1);
}

// The budget spans the whole answer, not each task.
TEST_F(FollowupTest, TheInlineBudgetSpansEveryTaskOfTheAnswer) {
    server.on("GET", "/mj/task/*",
              Reply::json(R"({"status":"SUCCESS","imageUrls":["https://api.comfly.example/a.png"]})"));
    server.on("GET", "/a.png", Reply::bytes("AAA", "image/png"));
    // Calls the function directly because its second argument sets the budget, which the command
    // payload has no field for.
    QueryMidjourneyTasksPayload query;
    query.provider_id = "comfly";
    query.api_key = "k";
    query.task_ids = {"t-1", "t-2", "t-3"};
    const std::string inlined = "data:image/png;base64,QUFB";
    // One data URL is 22 + 4 = 26 characters, so the budget is 55. Two tasks use 52, and the 3
    // left cannot hold the third image, which keeps its address.
    auto tasks = query_midjourney_tasks(query, 2 * inlined.size() + 3);
    ASSERT_TRUE(tasks) << tasks.error();
    ASSERT_EQ(tasks->size(), 3u);
    EXPECT_EQ(tasks->at(0).image_urls, std::vector<std::string>{inlined});
    EXPECT_EQ(tasks->at(1).image_urls, std::vector<std::string>{inlined});
    EXPECT_EQ(tasks->at(2).image_urls, std::vector<std::string>{"https://api.comfly.example/a.png"});
    EXPECT_EQ(tasks->at(2).image_url, "https://api.comfly.example/a.png");
}

TEST_F(FollowupTest, OneFailingTaskFailsTheQuery) {
    // The first task succeeds, yet its result is not returned: the query yields either every task
    // or one error, which names the task that failed.
    server.on("GET", "/mj/task/t-1/fetch", Reply::json(R"({"id":"t-1"})"));
    server.on("GET", "/mj/task/t-2/fetch", Reply::json(R"({"code":404})", 404));
    EXPECT_EQ(commands.error("query_midjourney_tasks", payload({{"task_ids", {"t-1", "t-2"}}})),
              R"(Midjourney task t-2 query via comfly failed with status 404 Not Found: {"code":404})");
    server.on("GET", "/mj/task/t-3/fetch", Reply::drop());
    const std::string error = commands.error("query_midjourney_tasks", payload({{"task_ids", {"t-3"}}}));
    EXPECT_TRUE(error.starts_with("failed to query Midjourney task t-3 via comfly: ")) << error;
}

TEST_F(FollowupTest, ClosedPortFallsBackToCurlOnce) {
    // Starting a server and stopping it yields a port that was just in use and now has no
    // listener, so connecting is refused.
    test::FakeHttpServer closed;
    closed.stop();
    route(closed);
    const std::string error =
        commands.error("submit_midjourney_action", payload({{"task_id", "t"}, {"custom_id", "c"}}));
    EXPECT_TRUE(
        error.starts_with("failed to submit Midjourney action via https://api.comfly.example/mj/submit/action: "))
        << error;
    // Exit code 7 is curl's failure to connect. The text carries both failures, the direct attempt
    // first and the fallback after it.
    EXPECT_NE(error.find(" | curl fallback: curl request failed with exit code 7: "), std::string::npos) << error;
    EXPECT_EQ(error.find("k-1"), std::string::npos) << error;
}

TEST_F(FollowupTest, CurlStatusOutsideTheRangeCountsAs500) {
    test::FakeHttpServer closed;
    closed.stop();
    route(closed);
    // The marker's 000 parses as status 0, which is no HTTP status. Treated as 500, it makes the
    // action report that the task may have been taken, with the body's message.
    test::RecordingExecutable curl(env.root() / "bin", "curl",
                                   "printf '{\"message\":\"down\"}\\n__CURL_HTTP_STATUS__:000'\n");
    programs.use(curl.path());
    EXPECT_EQ(commands.error("submit_midjourney_action", payload({{"task_id", "t"}, {"custom_id", "c"}})),
              net::create_may_have_been_taken("Midjourney action", "down"));
    EXPECT_EQ(
        commands.error("submit_midjourney_imagine",
                       payload({{"prompt", "p"}, {"style_reference_images", {"data:image/png;base64,iVBORw0KGgo="}}})),
        "down");
    // The action, then the style reference: Discord upload and both file-upload URLs.
    const auto calls = curl.calls();
    // One call for the action and three for the uploads account for all four, so the imagine
    // request itself was not sent once its reference image had failed.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(std::ranges::count(calls[2], "--form"), 1);
    EXPECT_EQ(std::ranges::count(calls[3], "--form"), 1);
}

}  // namespace
}  // namespace quorvane::midjourney::testing
