// The paid creates that keep nothing (Seedance and gpt_best videos,
// Midjourney's imagine, action and modal) against every kind of answer a
// create can get, through the executable; one core serves the whole table.
// Their answer is the only place the user learns what became of the task: a
// task the service named is answered; a clear refusal is a plain error; an
// answer that may hide a task the service took (and charges for) says so with
// the code the page reads. Never more POSTs than the create's road allows.
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "codec/codec.hpp"
#include "process.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::video_midjourney_creates_table_test {
namespace {

using namespace std::chrono_literals;
using codec::Json;
using test::Reply;
using testing::Child;

// Sent as api_key by each create in the table. The loop searches every answer line for it, so it
// must stay a string that no answer would hold by chance.
constexpr std::string_view kKey = "sk-table-key-77";
// Served with status 200: a success by status that names no task, so its row expects
// MayHaveBeenTaken, not a refusal.
constexpr std::string_view kHtml = "<html><head><title>Welcome</title></head><body>sign in</body></html>";

// Taken means an answer with ok true and the task id. The other two both come back with ok false
// and differ only in the error's text.
enum class Verdict { Taken, MayHaveBeenTaken, Refused };

std::string_view word(Verdict verdict) {
    switch (verdict) {
        case Verdict::Taken: return "taken";
        case Verdict::MayHaveBeenTaken: return "may have been taken";
        case Verdict::Refused: return "refused";
    }
    // No enumerator gets here; it gives the function a value to return after the switch.
    return "?";
}

// One create command and how its service names a task.
struct Create {
    std::string name;
    std::string command;
    // Compared exactly with the recorded path, so a POST sent elsewhere does not count as this
    // create's.
    std::string path;  // the create's path at the service
    // The command's arguments, given the fake's base URL.
    std::function<Json(const std::string& base_url)> args;
    // A key in the core's answer, not in the service's reply: Seedance's service says "id" and the
    // core answers "task_id".
    std::string id_key;  // where the answer holds the task id
    // A 200 naming "task-1", with the message member `extra` added.
    std::function<std::string(std::string_view extra)> named;
    // Counts the first POST too, so 2 means one retry. It applies to the "429" row alone; every
    // other row expects exactly one.
    std::size_t posts_after_429 = 1;
};

std::vector<Create> creates() {
    // The three Midjourney creates differ in command, path and payload only. `extra` lands
    // straight after the last member, so it must be empty or start with a comma: `,"a":"b"` gives
    // {"code":1,"result":"task-1","a":"b"}.
    const auto mj = [](std::string command, std::string path, Json payload) {
        // Added before the inner lambda copies the payload, so each call of args yields the
        // complete one.
        payload["provider_id"] = "comfly";
        payload["api_key"] = kKey;
        return Create{command,
                      command,
                      std::move(path),
                      [payload](const std::string&) { return Json{{"payload", payload}}; },
                      "taskId",
                      [](std::string_view extra) { return fmt::format(R"({{"code":1,"result":"task-1"{}}})", extra); }};
    };
    return {
        {"seedance", "create_seedance_video_task", "/api/v3/contents/generations/tasks",
         [](const std::string&) {
             return Json{{"payload",
                          {{"api_key", kKey},
                           {"model", "seedance-1"},
                           {"content", Json::array({{{"type", "text"}, {"text", "a cat"}}})}}}};
         },
         "task_id", [](std::string_view extra) { return fmt::format(R"({{"id":"task-1"{}}})", extra); },
         // A 429 says Ark did not take it: asked once more.
         2},
        {"gpt_best", "create_gpt_best_video_task", "/v1/videos/generations",
         [](const std::string& base_url) {
             // This create takes its service's address in the payload, so it needs no entry in the
             // test's service overrides. The "/v1" here is the start of the expected path above.
             return Json{{"payload",
                          {{"provider_id", "mirevo"},
                           {"api_key", kKey},
                           {"base_url", base_url + "/v1"},
                           {"model", "m1"},
                           {"prompt", "a cat"},
                           {"seconds", 5},
                           {"size", "720x1280"}}}};
         },
         "task_id", [](std::string_view extra) { return fmt::format(R"({{"task_id":"task-1"{}}})", extra); }},
        mj("submit_midjourney_imagine", "/mj/submit/imagine", Json{{"prompt", "a cat"}}),
        mj("submit_midjourney_action", "/mj/submit/action", Json{{"task_id", "t-0"}, {"custom_id", "MJ::U1"}}),
        mj("submit_midjourney_modal", "/mj/submit/modal", Json{{"task_id", "t-0"}, {"prompt", "a dog"}}),
    };
}

struct Row {
    // More than a label: the test compares it with "429" and "ok with a success message", so
    // renaming either row drops its special check.
    std::string kind;
    // Served to every request while the row is current, so a retry after a 429 meets a second 429
    // and still ends as refused.
    Reply reply;
    Verdict verdict;
};

// Built anew for each create, because the replies that name a task must do so in that service's
// own form.
std::vector<Row> rows(const Create& create) {
    // Each family gets the word under a different member: error_message for gpt_best, description
    // for Midjourney, msg for Seedance. The leading comma is what `named` needs.
    const std::string success_member = create.command == "create_gpt_best_video_task" ? R"(,"error_message":"success")"
                                       : create.command.starts_with("submit_midjourney") ? R"(,"description":"success")"
                                                                                         : R"(,"msg":"success")";
    return {
        {"ok", Reply::json(create.named("")), Verdict::Taken},
        {"ok with a success message", Reply::json(create.named(success_member)), Verdict::Taken},
        {"a 200 naming its task with a message", Reply::json(create.named(R"(,"message":"queued for review")")),
         Verdict::Taken},
        {"a 200 naming none", Reply::json(R"({"status":"ok"})"), Verdict::MayHaveBeenTaken},
        {"a 200 naming none with success", Reply::json(R"({"code":0,"msg":"success","data":{}})"),
         Verdict::MayHaveBeenTaken},
        {"500", Reply::json(R"({"error":{"message":"internal error"}})", 500), Verdict::MayHaveBeenTaken},
        {"502", Reply::text("bad gateway", 502), Verdict::MayHaveBeenTaken},
        {"504", Reply::text("gateway timeout", 504), Verdict::MayHaveBeenTaken},
        {"a cut 200", Reply::json(create.named("")).drop_after(6), Verdict::MayHaveBeenTaken},
        {"a reset after sending", Reply::drop(), Verdict::MayHaveBeenTaken},
        {"an HTML 200", Reply::bytes(std::string(kHtml), "text/html", 200), Verdict::MayHaveBeenTaken},
        {"400", Reply::json(R"({"error":{"message":"prompt refused"},"message":"prompt refused"})", 400),
         Verdict::Refused},
        {"429", Reply::json(R"({"error":{"message":"slow down"},"message":"slow down"})", 429), Verdict::Refused},
    };
}

// Runs 5 creates against 13 answers, 65 commands in turn. Each answer is read before the next
// command is written, so the requests logged in between belong to that row alone.
TEST(VideoAndMidjourneyCreates, EachAnswerGetsItsVerdictAndNoCreateIsSentTwice) {
    test::TempDir root;
    testing::make_child_home(root.path());
    test::FakeHttpServer fake;
    std::mutex mutex;
    Reply current = Reply::text("no row yet", 500);
    // Matches any path, so a POST to a wrong one is answered and logged too, and the counts at the
    // end of the row expose it.
    fake.on("POST", "/*", [&](const test::RecordedRequest&) {
        std::lock_guard lock(mutex);
        return current;
    });
    auto overrides = test::write_service_overrides(
        root.path(), {{"https://ark.cn-beijing.volces.com", &fake}, {"https://api.comfly.example", &fake}});
    std::vector<std::string> env = testing::child_home_env(root.path());
    for (const auto& entry : overrides.env_entries()) env.push_back(entry);
    Child child({QUORVANE_BINARY, "--stdio"}, std::move(env), (root / "stderr.txt").string());

    int next_id = 0;
    for (const Create& create : creates()) {
        for (const Row& row : rows(create)) {
            SCOPED_TRACE(fmt::format("{} × {}", create.name, row.kind));
            {
                // The reply is swapped before the command is written; otherwise the create could
                // meet the previous row's answer.
                std::lock_guard lock(mutex);
                current = row.reply;
            }
            // The fake's log grows over the whole table, so this marks where the row's own
            // requests begin.
            const std::size_t before = fake.request_count();
            const int id = ++next_id;
            child.write(
                codec::to_text(Json{
                    {"id", id}, {"cmd", create.command}, {"args", create.args(fake.base_url())}, {"window", "main"}}) +
                "\n");
            const auto line = child.read_line(60s);
            ASSERT_TRUE(line) << "no answer";
            const Json answer = codec::parse_json(*line).value();
            // A late or extra line from an earlier row would carry a lower id and stop the test
            // here, before it is judged against the wrong row.
            ASSERT_EQ(answer["id"], id) << *line;
            const bool ok = answer["ok"] == true;
            if (row.verdict == Verdict::Taken) {
                ASSERT_TRUE(ok) << *line;
                EXPECT_EQ(answer["value"][create.id_key], "task-1") << *line;
                // A "success" beside the task is no error of it.
                if (row.kind == "ok with a success message" && answer["value"].contains("error_message")) {
                    EXPECT_TRUE(answer["value"]["error_message"].is_null()) << *line;
                }
            } else {
                ASSERT_FALSE(ok) << *line;
                const std::string error = answer["error"].get<std::string>();
                // All three parts must be there: the code in front, the warning about payment and
                // the closing advice. The comparison below works both ways, so a plain refusal
                // worded like this fails as well.
                const bool may_have_been_taken =
                    error.starts_with("submission_unknown: ") &&
                    error.find("may have been taken and paid for") != std::string::npos &&
                    error.ends_with("Do not resubmit; verify the original task on the site.");
                EXPECT_EQ(may_have_been_taken, row.verdict == Verdict::MayHaveBeenTaken)
                    << word(row.verdict) << ": " << error;
                // Never the bare "success" of a 200 as the reason.
                EXPECT_NE(base::trim_unicode_white_space(error), "success");
            }
            // Searches the raw line, so the key is caught in any member, in successes and errors
            // alike.
            EXPECT_EQ(line->find(kKey), std::string::npos) << *line;
            std::size_t posts = 0;
            const auto requests = fake.requests();
            for (std::size_t i = before; i < requests.size(); ++i)
                posts += requests[i].method == "POST" && requests[i].path == create.path;
            // After a 500, a 502 or a reset the service may already hold the task, so a second
            // POST could buy another one.
            EXPECT_EQ(posts, row.kind == "429" ? create.posts_after_429 : 1u);
            // Every request since `before` must be one of the POSTs counted above; a GET would
            // also break the equality.
            EXPECT_EQ(requests.size() - before, posts) << "a request to another path";
        }
    }
    // No signal is sent: the end of its input is what should make the core finish with status 0.
    child.close_input();
    EXPECT_EQ(child.wait(40s), 0);
}

}  // namespace
}  // namespace quorvane::app::video_midjourney_creates_table_test
