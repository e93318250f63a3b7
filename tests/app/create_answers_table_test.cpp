// Every image provider of the job engine against every kind of answer a
// paid create can get, through the executable; one core serves the whole
// table. A clear refusal ends the job "failed"; an answer that may mean the
// service took the work leaves it "unknown", so the page never invites the
// user to pay twice; an answer that names its task keeps the task's id and
// one that carries its result keeps the result, whatever else it lacks and
// whatever message ("success" for many gateways) stands beside it.
#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "process.hpp"
#include "sqlite/named_database.hpp"
#include "sqlite/statements.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::create_answers_table_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codec::Json;
using test::Reply;
using testing::Child;

constexpr std::string_view kPngDataUrl =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5E"
    "rkJggg==";
constexpr std::string_view kHtml502 =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n"
    "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";

constexpr std::string_view kHtml200 =
    "<!DOCTYPE html><html><head><title>Just a moment...</title></head><body></body></html>";

enum class Verdict { Failed, Unknown, Running, Succeeded };

std::string_view word(Verdict verdict) {
    switch (verdict) {
        case Verdict::Failed: return "failed";
        case Verdict::Unknown: return "unknown";
        case Verdict::Running: return "running";
        case Verdict::Succeeded: return "succeeded";
    }
    return "?";
}

// The answer with one more member beside what it holds.
Reply beside(Json answer, std::string_view member, std::string_view text) {
    answer[std::string(member)] = text;
    return Reply::json(codec::to_text(answer));
}

// How one provider is asked, and the answers only it speaks.
struct Provider {
    std::string name;
    std::string key_id;
    Json request;
    // Runs as a task (answered once the service named it) or waits on the
    // core's lane and ends later.
    bool resumable = true;
    // A 200 naming the task "<name>-task" while lacking a field it usually has.
    std::optional<Json> with_id;
    // A 200 that carries the result at once.
    std::optional<Json> result;
    // A 200 in which the service refuses the request in its own words.
    std::optional<Reply> refusal_in_200;
    // A 200 naming the task "<name>-task" where the gateway nests it, beside
    // its "success" message.
    std::optional<Reply> named_in_data = std::nullopt;
};

Json image_request(std::string model, Json extra = Json::object()) {
    return Json{{"prompt", "a cat"},
                {"model", std::move(model)},
                {"size", "1K"},
                {"aspect_ratio", "1:1"},
                {"extra_params", std::move(extra)}};
}

struct Row {
    std::string answer_kind;
    Reply reply;
    Verdict verdict;
};

class CreateAnswersTable : public ::testing::Test {
protected:
    CreateAnswersTable() {
        testing::make_child_home(root.path());
        std::vector<std::pair<std::string, const test::FakeHttpServer*>> origins;
        for (std::string_view origin :
             {"https://queue.fal.run", "https://api.kie.ai", "https://kieai.redpandaai.co", "https://www.runninghub.cn",
              "https://api.grsai.example", "https://api.comfly.example", "https://api.zhenzhen.example",
              "https://api.bltcy.example", "https://ark.cn-beijing.volces.com", "https://api.ppinfra.com"})
            origins.emplace_back(std::string(origin), &fake);
        overrides = test::write_service_overrides(root.path(), origins);
        // Every create answers the row's reply; polls hang until the core
        // stops, so nothing but the create decides what a row says.
        fake.on("POST", "/*", [this](const test::RecordedRequest& request) {
            if (is_poll(request.path)) return Reply::stall();
            std::lock_guard lock(mutex);
            return current;
        });
        fake.on("GET", "/*", Reply::stall());
    }

    static bool is_poll(std::string_view path) {
        return path == "/v1/draw/result" || path == "/v1/api/result" || path == "/openapi/v2/query";
    }

    std::unique_ptr<Child> start() {
        std::vector<std::string> env = testing::child_home_env(root.path());
        for (const auto& entry : overrides.env_entries()) env.push_back(entry);
        return std::make_unique<Child>(std::vector<std::string>{QUORVANE_BINARY, "--stdio"}, std::move(env),
                                       (root / "stderr.txt").string());
    }

    // One call: ok and its value, or not and its error.
    std::pair<bool, Json> call(Child& child, std::string_view cmd, Json args) {
        const int id = ++next_id;
        child.write(codec::to_text(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}, {"window", "main"}}) +
                    "\n");
        const auto line = child.read_line(60s);
        if (!line) return {false, Json("no answer")};
        const Json answer = codec::parse_json(*line).value();
        EXPECT_EQ(answer["id"], id) << *line;
        const bool ok = answer["ok"] == true;
        return {ok, ok ? answer["value"] : answer["error"]};
    }

    // The creates the fake read after its first `before` requests (polls of
    // earlier rows may come beside them).
    std::size_t creates_since(std::size_t before) const {
        std::size_t creates = 0;
        const auto requests = fake.requests();
        for (std::size_t i = before; i < requests.size(); ++i)
            creates += requests[i].method == "POST" && !is_poll(requests[i].path);
        return creates;
    }

    // "status|task id|error" of the newest job row.
    std::string newest_row() const {
        auto db = sqlite::open_named_database(root / "data/com.quorvane.app/generation_jobs.db");
        EXPECT_TRUE(db);
        if (!db) return "";
        EXPECT_TRUE(db->set_busy_timeout(10'000));
        auto statement = db->prepare(
            "SELECT status || '|' || IFNULL(external_task_id, 'NULL') || '|' || IFNULL(error, 'NULL') FROM "
            "ai_generation_jobs ORDER BY rowid DESC LIMIT 1");
        if (!statement || !statement->step().value_or(false)) return "";
        return statement->text(0).value_or("?");
    }

    // The row of a job on the core's lane once it is neither queued nor running.
    std::string settled_row(Child& child, const std::string& job_id) {
        for (int attempt = 0; attempt < 300; ++attempt) {
            const auto [ok, answer] = call(child, "get_generate_image_job", Json{{"jobId", job_id}});
            const std::string state = ok && answer.is_object() ? answer.value("status", "") : "";
            if (state != "queued" && state != "running" && state != "submitting") break;
            std::this_thread::sleep_for(20ms);
        }
        return newest_row();
    }

    // Every provider the job engine sends image creates to, by the name of
    // its row in the table.
    std::vector<Provider> providers() const {
        const Json newapi_async{{"newapi_config",
                                 {{"api_format", "openai-images"},
                                  {"endpoint_url", fake.url("/v1")},
                                  {"request_model", "gpt-image-2"},
                                  {"async_image_task", true}}}};
        const Json newapi_sync{
            {"newapi_config",
             {{"api_format", "openai-images"}, {"endpoint_url", fake.url("/v1")}, {"request_model", "gpt-image-2"}}}};
        Json runninghub = image_request("runninghub/rhart-image-n-pro");
        runninghub["reference_images"] = Json::array({std::string(kPngDataUrl)});
        const Reply openai_refusal =
            Reply::json(R"({"error":{"message":"quota exhausted","type":"insufficient_quota"}})");
        const auto named_in_data = [](std::string_view name) {
            return Reply::json(fmt::format(R"({{"code":0,"msg":"success","data":{{"task_id":"{}-task"}}}})", name));
        };
        const Json image = Json::parse(R"({"data":[{"url":"https://cdn.example/made.png"}]})");
        return {
            {"fal", "fal", image_request("fal/nano-banana-pro"), true, Json::parse(R"({"request_id":"fal-task"})"),
             std::nullopt, std::nullopt},
            {"kie", "kie", image_request("kie/nano-banana-pro"), true,
             Json::parse(R"({"code":200,"data":{"taskId":"kie-task"}})"), std::nullopt,
             Reply::json(R"({"code":402,"msg":"credits insufficient"})")},
            {"runninghub", "runninghub", runninghub, true, Json::parse(R"({"taskId":"runninghub-task"})"), std::nullopt,
             Reply::json(R"({"errorCode":"1001","errorMessage":"bad input"})")},
            {"grsai", "grsai", image_request("grsai/nano-banana-pro"), true,
             Json::parse(R"({"code":0,"data":{"id":"grsai-task"}})"), std::nullopt,
             Reply::json(R"({"code":3,"msg":"busy"})"),
             // A task named beside a nonzero code is still the task.
             Reply::json(R"({"code":-22,"msg":"insufficient credits","data":{"id":"grsai-task"}})")},
            {"ppio", "ppio", image_request("ppio/gemini-3.1-flash"), false, std::nullopt,
             Json::parse(R"({"image_urls":["https://cdn.example/made.png"]})"), std::nullopt},
            {"newapi", "newapi", image_request("newapi/img", newapi_async), true,
             Json::parse(R"({"task_id":"newapi-task"})"), std::nullopt, openai_refusal},
            {"newapi, answered at once", "newapi", image_request("newapi/img", newapi_sync), false, std::nullopt, image,
             openai_refusal},
            {"comfly", "comfly", image_request("comfly/nano-banana-pro"), true,
             Json::parse(R"({"task_id":"comfly-task"})"), std::nullopt, openai_refusal, named_in_data("comfly")},
            {"zhenzhen", "zhenzhen", image_request("zhenzhen/nano-banana-pro"), true,
             Json::parse(R"({"task_id":"zhenzhen-task"})"), std::nullopt, openai_refusal, named_in_data("zhenzhen")},
            {"bltcy", "bltcy", image_request("bltcy/gpt-image-2"), true, Json::parse(R"({"task_id":"bltcy-task"})"),
             image, openai_refusal, named_in_data("bltcy")},
        };
    }

    // Each named road a paid create takes against the answers after which it
    // could be sent again, in one core.
    void run_roads(std::initializer_list<std::string_view> names);

    // Each named provider against each kind of answer, in one core.
    void run_table(std::initializer_list<std::string_view> names) {
        const Row common[] = {
            {"clear refusal", Reply::json(R"({"error":{"message":"prompt refused","code":"bad_request"}})", 400),
             Verdict::Failed},
            {"4xx body", Reply::text("slow down", 429), Verdict::Failed},
            {"500", Reply::json(R"({"error":{"message":"internal error"}})", 500), Verdict::Unknown},
            {"502", Reply::text("bad gateway", 502), Verdict::Unknown},
            {"504", Reply::text("gateway timeout", 504), Verdict::Unknown},
            {"HTML 502", Reply::bytes(std::string(kHtml502), "text/html", 502), Verdict::Unknown},
            {"unreadable 200", Reply::bytes("\xff\xfe not json \x01", "application/json"), Verdict::Unknown},
            {"HTML 200", Reply::bytes(std::string(kHtml200), "text/html"), Verdict::Unknown},
            {"cut 200", Reply::json(R"({"task_id":"cut","request_id":"cut","taskId":"cut"})").drop_after(6),
             Verdict::Unknown},
            {"reset", Reply::drop(), Verdict::Unknown},
            {"200 naming no task", Reply::json(R"({"status":"ok"})"), Verdict::Unknown},
        };
        std::vector<Provider> chosen;
        for (Provider& provider : providers())
            if (std::ranges::find(names, provider.name) != names.end()) chosen.push_back(std::move(provider));
        ASSERT_EQ(chosen.size(), names.size());
        auto child = start();
        for (const std::string_view key_id :
             {"fal", "kie", "runninghub", "grsai", "ppio", "newapi", "comfly", "zhenzhen", "bltcy"})
            ASSERT_TRUE(call(*child, "set_api_key", Json{{"provider", key_id}, {"apiKey", "k-table-1"}}).first)
                << key_id;

        for (const Provider& provider : chosen) {
            std::vector<Row> rows(std::begin(common), std::end(common));
            if (provider.refusal_in_200)
                rows.push_back({"refusal in a 200", *provider.refusal_in_200, Verdict::Failed});
            if (provider.with_id) {
                rows.push_back({"200 with the id and a missing field", Reply::json(codec::to_text(*provider.with_id)),
                                Verdict::Running});
                rows.push_back({"200 with the id beside msg \"success\"", beside(*provider.with_id, "msg", "success"),
                                Verdict::Running});
                rows.push_back({"200 with the id beside message \"success\"",
                                beside(*provider.with_id, "message", "success"), Verdict::Running});
            }
            if (provider.named_in_data)
                rows.push_back(
                    {"200 naming its task in its data beside a message", *provider.named_in_data, Verdict::Running});
            if (provider.result) {
                const Verdict kept = Verdict::Succeeded;
                rows.push_back({"200 with the image", Reply::json(codec::to_text(*provider.result)), kept});
                rows.push_back(
                    {"200 with the image beside msg \"success\"", beside(*provider.result, "msg", "success"), kept});
                rows.push_back({"200 with the image beside message \"success\"",
                                beside(*provider.result, "message", "success"), kept});
            }
            for (const Row& row : rows) {
                SCOPED_TRACE(fmt::format("{} × {}", provider.name, row.answer_kind));
                {
                    std::lock_guard lock(mutex);
                    current = row.reply;
                }
                const std::size_t before = fake.request_count();
                const auto [ok, answer] =
                    call(*child, "submit_generate_image_job", Json{{"request", provider.request}});
                std::string stored;
                if (provider.resumable) {
                    // Answered once the create was: the job's id, or why it ended,
                    // under a code of its own when the service may hold the work.
                    const bool kept = row.verdict == Verdict::Running || row.verdict == Verdict::Succeeded;
                    EXPECT_EQ(ok, kept) << answer;
                    if (row.verdict == Verdict::Unknown) {
                        EXPECT_TRUE(answer.is_string() && answer.get<std::string>().starts_with("submission_unknown: "))
                            << answer;
                    }
                    if (row.verdict == Verdict::Failed) {
                        EXPECT_FALSE(answer.dump().contains("submission_unknown")) << answer;
                    }
                    stored = newest_row();
                } else {
                    ASSERT_TRUE(ok && answer.is_string()) << answer;
                    stored = settled_row(*child, answer.get<std::string>());
                }
                EXPECT_TRUE(stored.starts_with(fmt::format("{}|", word(row.verdict)))) << stored;
                if (row.verdict == Verdict::Running) {
                    EXPECT_EQ(stored, fmt::format("running|{}-task|NULL", provider.key_id)) << answer;
                }
                if (row.verdict == Verdict::Succeeded) {
                    EXPECT_EQ(stored, "succeeded|NULL|NULL") << answer;
                }
                if (row.verdict == Verdict::Unknown) {
                    EXPECT_NE(stored.find("|may have been submitted: "), std::string::npos) << stored;
                    EXPECT_NE(stored.find("do not send it again, look at the service"), std::string::npos) << stored;
                }
                // The key never lands in a row.
                EXPECT_EQ(stored.find("k-table-1"), std::string::npos) << stored;
                // One create, never sent again (polls of earlier rows may come beside it).
                EXPECT_EQ(creates_since(before), 1u);
            }
        }
        child->close_input();
        EXPECT_EQ(child->wait(40s), 0);
    }

    test::TempDir root;
    test::FakeHttpServer fake{test::ServerOptions{.tls = true}};
    test::ServiceOverridesFile overrides;
    std::mutex mutex;
    Reply current = Reply::text("no row yet", 500);
    int next_id = 0;
};

// Two cores, each serving half the table, so each half stays short.
TEST_F(CreateAnswersTable, FalKieRunningHubGrsaiAndPpioGiveEachCreateAnswerItsVerdict) {
    run_table({"fal", "kie", "runninghub", "grsai", "ppio"});
}

TEST_F(CreateAnswersTable, NewApiComflyZhenzhenAndBltcyGiveEachCreateAnswerItsVerdict) {
    run_table({"newapi", "newapi, answered at once", "comfly", "zhenzhen", "bltcy"});
}

// Each named road a paid create takes, within one endpoint or by a fallback from
// one endpoint to another, against the answers after which it could be sent
// again: only an answer that says the work was not taken (400, 429, 409) may lead
// to a second POST, never a 5xx, a cut answer or a reset after the request
// left, since the service may be making (and charging for) the work, and
// never any 2xx, whatever message it holds beside the image it may carry.
void CreateAnswersTable::run_roads(std::initializer_list<std::string_view> names) {
    // A body that matches the fallback rules of every road, so a road that
    // wrongly falls back after a 5xx shows it.
    const std::string upstream = R"({"error":{"message":"upstream_error: invalid json"}})";
    // Which answers say the work was not taken (those alone may be asked
    // again), and the verdict each gets. An image where each format puts it,
    // so every road finds one.
    const Json image = Json::parse(
        R"j({"data":[{"url":"https://cdn.example/a.png"}],
            "choices":[{"message":{"content":"![image](https://cdn.example/a.png)"}}],
            "candidates":[{"content":{"parts":[{"text":"![image](https://cdn.example/a.png)"}]}}]})j");
    const struct {
        std::string_view name;
        Reply reply;
        bool not_taken;
        Verdict verdict;
        bool image_only = false;  // an answer only the image roads are asked
    } answers[] = {
        {"500", Reply::json(upstream, 500), false, Verdict::Unknown},
        {"502", Reply::json(upstream, 502), false, Verdict::Unknown},
        {"503", Reply::json(upstream, 503), false, Verdict::Unknown},
        {"504", Reply::text("gateway timeout", 504), false, Verdict::Unknown},
        {"cut 200", Reply::json(R"({"data":[{"url":"https://cdn.example/a.png"}]})").drop_after(6), false,
         Verdict::Unknown},
        {"reset after sending", Reply::drop(), false, Verdict::Unknown},
        {"400", Reply::json(R"({"error":{"message":"prompt refused"}})", 400), true, Verdict::Failed},
        {"429", Reply::json(R"({"error":{"message":"slow down"}})", 429), true, Verdict::Failed},
        {"409", Reply::json(R"({"error":{"message":"conflict"}})", 409), true, Verdict::Failed},
        {"200 with the image", Reply::json(codec::to_text(image)), false, Verdict::Succeeded, true},
        {"200 with the image beside message \"success\"", beside(image, "message", "success"), false,
         Verdict::Succeeded, true},
        {"200 with the image beside msg \"success\"", beside(image, "msg", "success"), false, Verdict::Succeeded, true},
        // A refusal in a 2xx that matches every fallback rule: still one POST.
        {"200 refusing in its words", Reply::json(upstream), false, Verdict::Failed, true},
        {"200 naming nothing", Reply::json(R"({"status":"ok"})"), false, Verdict::Unknown, true},
        {"HTML 200", Reply::bytes(std::string(kHtml200), "text/html"), false, Verdict::Unknown, true},
    };
    const auto newapi = [this](std::string_view format, std::string_view model) {
        return Json{{"request", image_request("newapi/img", Json{{"newapi_config",
                                                                  {{"api_format", format},
                                                                   {"endpoint_url", fake.url("/v1")},
                                                                   {"request_model", model}}}})}};
    };
    const auto compatible = [this](std::string_view format) {
        Json request = image_request("compatible/x");
        request["extra_params"] = Json{{"compatible_config",
                                        {{"api_format", format},
                                         {"endpoint_url", fake.url("/v1")},
                                         {"request_model", "vendor/img-3.0"},
                                         {"display_name", "Mine"}}}};
        request["reference_images"] = Json::array({std::string(kPngDataUrl)});
        return Json{{"request", std::move(request)}};
    };
    const struct {
        std::string_view road;
        std::string command;
        Json args;
        bool keeps_row;  // a job row, or a command answered with an error
        std::size_t posts_after_429;
        std::size_t posts_after_409;
        std::size_t posts_after_400 = 1;
    } roads[] = {
        // A refusal of the images endpoint falls back to the chat endpoint,
        // which asks once more after a 429 or 409.
        {"newapi images, then chat", "submit_generate_image_job", newapi("openai-images", "my-image-model"), true, 3, 3,
         2},
        {"newapi chat", "submit_generate_image_job", newapi("openai-chat", "my-image-model"), true, 2, 2},
        {"newapi generateContent, then its other forms", "submit_generate_image_job",
         newapi("gemini", "gemini-2.5-flash-image"), true, 2, 2},
        {"compatible chat", "submit_generate_image_job", compatible("openai-chat"), true, 2, 1},
        {"compatible edits", "submit_generate_image_job", compatible("openai-edits"), true, 1, 1},
        {"seedance", "create_seedance_video_task",
         Json{{"payload",
               {{"api_key", "k-table-1"},
                {"model", "seedance-1"},
                {"content", Json::array({{{"type", "text"}, {"text", "a cat"}}})}}}},
         false, 2, 1},
    };
    auto child = start();
    for (const std::string_view key_id : {"newapi", "compatible"})
        ASSERT_TRUE(call(*child, "set_api_key", Json{{"provider", key_id}, {"apiKey", "k-table-1"}}).first) << key_id;
    std::size_t chosen = 0;
    for (const auto& road : roads) {
        if (std::ranges::find(names, road.road) == names.end()) continue;
        ++chosen;
        for (const auto& row : answers) {
            if (row.image_only && !road.keeps_row) continue;
            SCOPED_TRACE(fmt::format("{} × {}", road.road, row.name));
            {
                std::lock_guard lock(mutex);
                current = row.reply;
            }
            std::size_t expected_posts = 1;
            if (row.name == "429") expected_posts = road.posts_after_429;
            if (row.name == "409") expected_posts = road.posts_after_409;
            if (row.name == "400") expected_posts = road.posts_after_400;
            const std::size_t before = fake.request_count();
            const auto [ok, answer] = call(*child, road.command, road.args);
            if (road.keeps_row) {
                ASSERT_TRUE(ok && answer.is_string()) << answer;
                const std::string stored = settled_row(*child, answer.get<std::string>());
                EXPECT_TRUE(stored.starts_with(fmt::format("{}|", word(row.verdict)))) << stored;
                EXPECT_EQ(stored.find("k-table-1"), std::string::npos) << stored;
            } else {
                EXPECT_FALSE(ok) << answer;
                EXPECT_EQ(answer.dump().find("k-table-1"), std::string::npos) << answer;
            }
            std::size_t posts = 0;
            const auto requests = fake.requests();
            for (std::size_t i = before; i < requests.size(); ++i) posts += requests[i].method == "POST";
            EXPECT_EQ(posts, expected_posts);
        }
    }
    EXPECT_EQ(chosen, names.size());
    child->close_input();
    EXPECT_EQ(child->wait(40s), 0);
}

// The page's one-shot image call against each kind of create answer: a
// refusal answers in its own words, anything that may mean the service took
// the work under the code the page reads, never as a refusal; one POST each.
TEST_F(CreateAnswersTable, OneShotImageCallsTellARefusalFromACreateThatMayHaveBeenTaken) {
    const struct {
        std::string_view name;
        Reply reply;
        bool may_have_been_taken;
    } answers[] = {
        {"502", Reply::text("bad gateway", 502), true},
        {"cut 200", Reply::json(R"({"task_id":"cut","request_id":"cut","taskId":"cut"})").drop_after(6), true},
        {"reset after sending", Reply::drop(), true},
        {"HTML 200", Reply::bytes(std::string(kHtml200), "text/html"), true},
        {"empty 202", Reply::empty(202), true},
        {"400", Reply::json(R"({"error":{"message":"prompt refused","code":"bad_request"}})", 400), false},
    };
    auto child = start();
    for (const std::string_view key_id : {"comfly", "fal", "grsai", "kie", "zhenzhen"})
        ASSERT_TRUE(call(*child, "set_api_key", Json{{"provider", key_id}, {"apiKey", "k-table-1"}}).first) << key_id;
    for (const Provider& provider : providers()) {
        if (provider.name != "comfly" && provider.name != "fal" && provider.name != "grsai" && provider.name != "kie" &&
            provider.name != "zhenzhen")
            continue;
        for (const auto& row : answers) {
            SCOPED_TRACE(fmt::format("{} × {}", provider.name, row.name));
            {
                std::lock_guard lock(mutex);
                current = row.reply;
            }
            const std::size_t before = fake.request_count();
            const auto [ok, answer] = call(*child, "generate_image", Json{{"request", provider.request}});
            ASSERT_FALSE(ok) << answer;
            ASSERT_TRUE(answer.is_string()) << answer;
            const std::string error = answer.get<std::string>();
            if (row.may_have_been_taken) {
                EXPECT_TRUE(error.starts_with("submission_unknown: image task may have been taken and paid for ("))
                    << error;
                EXPECT_TRUE(error.ends_with("Do not resubmit; verify the original task on the site.")) << error;
            } else {
                EXPECT_EQ(error.find("submission_unknown"), std::string::npos) << error;
                EXPECT_NE(error.find("prompt refused"), std::string::npos) << error;
            }
            EXPECT_EQ(error.find("k-table-1"), std::string::npos) << error;
            EXPECT_EQ(creates_since(before), 1u);
        }
    }
    child->close_input();
    EXPECT_EQ(child->wait(40s), 0);
}

// Two cores, each asking half the roads, so each half stays short.
TEST_F(CreateAnswersTable, NewApiRoadsSendAPaidCreateAgainOnlyAfterAnAnswerThatSaysItWasNotTaken) {
    run_roads({"newapi images, then chat", "newapi chat", "newapi generateContent, then its other forms"});
}

TEST_F(CreateAnswersTable, CompatibleAndSeedanceRoadsSendAPaidCreateAgainOnlyAfterAnAnswerThatSaysItWasNotTaken) {
    run_roads({"compatible chat", "compatible edits", "seedance"});
}

}  // namespace
}  // namespace quorvane::app::create_answers_table_test
