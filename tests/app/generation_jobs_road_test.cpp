// Paid image generation jobs through the real executable, against HTTPS fakes
// of a resumable service (fal) and of one that runs its tasks itself
// (comfly): what a kill, a stop or a failed write around the paid request
// leaves, and what a restart makes of it.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "process.hpp"
#include "sqlite/named_database.hpp"
#include "sqlite/statements.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::generation_jobs_road_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codec::Json;
using test::Reply;
using testing::Child;

constexpr std::string_view kFal = "https://queue.fal.run";
constexpr std::string_view kComfly = "https://api.comfly.example";
constexpr std::string_view kFalSubmitPath = "/fal-ai/nano-banana-pro";
constexpr std::string_view kAccepted = R"({"request_id":"req-paid-1"})";

class GenerationJobsRoad : public ::testing::Test {
protected:
    GenerationJobsRoad() {
        testing::make_child_home(root.path());
        overrides =
            test::write_service_overrides(root.path(), {{std::string(kFal), &fake}, {std::string(kComfly), &fake}});
    }
    std::unique_ptr<Child> start(std::vector<std::string> args) {
        args.insert(args.begin(), QUORVANE_BINARY);
        std::vector<std::string> env = testing::child_home_env(root.path());
        for (const auto& entry : overrides.env_entries()) env.push_back(entry);
        return std::make_unique<Child>(std::move(args), std::move(env), (root / "stderr.txt").string());
    }

    void send(Child& child, int id, std::string_view cmd, Json args) {
        child.write(codec::to_text(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}, {"window", "main"}}) +
                    "\n");
    }
    // One call over the session: the answer's value, or its error text.
    Json call(Child& child, std::string_view cmd, Json args) {
        const int id = ++next_id;
        send(child, id, cmd, std::move(args));
        return read_answer(child, id);
    }
    Json read_answer(Child& child, int id) {
        const auto line = child.read_line(30s);
        if (!line) return Json("no answer");
        const Json answer = codec::parse_json(*line).value();
        EXPECT_EQ(answer["id"], id) << *line;
        return answer["ok"] == true ? answer["value"] : answer["error"];
    }
    void set_key(Child& child, std::string_view provider) {
        EXPECT_EQ(call(child, "set_api_key", Json{{"provider", provider}, {"apiKey", "k-1"}}), nullptr);
    }
    static Json fal_request() {
        return Json{{"request",
                     {{"prompt", "a cat"}, {"model", "fal/nano-banana-pro"}, {"size", "1K"}, {"aspect_ratio", "1:1"}}}};
    }
    static Json comfly_request(std::string prompt) {
        return Json{{"request",
                     {{"prompt", std::move(prompt)},
                      {"model", "comfly/nano-banana-pro"},
                      {"size", "1K"},
                      {"aspect_ratio", "1:1"}}}};
    }

    fs::path jobs_db_path() const { return root / "data/com.quorvane.app/projects.db"; }
    // "job_id|status|external_task_id|error" of each job row, "NULL" for null.
    std::vector<std::string> job_rows() const {
        auto db = sqlite::open_named_database(jobs_db_path());
        EXPECT_TRUE(db);
        std::vector<std::string> rows;
        if (!db) return rows;
        auto statement = db->prepare(
            "SELECT job_id || '|' || status || '|' || IFNULL(external_task_id, 'NULL') || '|' || IFNULL(error, "
            "'NULL') FROM ai_generation_jobs ORDER BY created_at");
        if (!statement) return rows;
        while (statement->step().value_or(false)) rows.push_back(statement->text(0).value_or("?"));
        return rows;
    }
    std::string log_text() const {
        std::string text;
        for (const auto& entry : fs::directory_iterator(root / "tmp/quorvane/logs"))
            text += test::read_file(entry.path());
        return text;
    }
    std::size_t posts() const {
        std::size_t count = 0;
        for (const auto& request : fake.requests()) count += request.method == "POST";
        return count;
    }
    // Asks for the job until it is neither queued nor running.
    Json final_status(Child& child, const std::string& job_id) {
        Json answer;
        for (int attempt = 0; attempt < 300; ++attempt) {
            answer = call(child, "get_generate_image_job", Json{{"jobId", job_id}});
            const std::string state = answer.is_object() ? answer.value("status", "") : "";
            if (state != "queued" && state != "running" && state != "submitting") return answer;
            std::this_thread::sleep_for(100ms);
        }
        return answer;
    }

    test::TempDir root;
    test::FakeHttpServer fake{test::ServerOptions{.tls = true}};
    test::ServiceOverridesFile overrides;
    int next_id = 0;
};

TEST_F(GenerationJobsRoad, AKillBeforeTheAnswerLeavesASubmittingRowThatARestartReports) {
    fake.on("POST", std::string(kFalSubmitPath), Reply::json(std::string(kAccepted)).with_delay(3s));
    auto child = start({"--stdio"});
    set_key(*child, "fal");
    send(*child, 99, "submit_generate_image_job", fal_request());
    ASSERT_TRUE(fake.wait_for_requests(1, 30s));
    ::kill(child->pid(), SIGKILL);
    child->wait();

    const auto rows = job_rows();
    ASSERT_EQ(rows.size(), 1u);
    const std::string job_id = rows[0].substr(0, rows[0].find('|'));
    EXPECT_EQ(rows[0], job_id + "|submitting|NULL|NULL");

    auto next = start({"call", "get_generate_image_job", codec::to_text(Json{{"jobId", job_id}})});
    const auto line = next->read_line(30s);
    ASSERT_TRUE(line);
    EXPECT_EQ(next->wait(), 0) << *line;
    const Json answer = codec::parse_json(*line).value();
    EXPECT_EQ(answer["status"], "unknown") << *line;
    EXPECT_EQ(answer["error"], "may have been submitted: no answer was received");
    EXPECT_EQ(posts(), 1u);
}

TEST_F(GenerationJobsRoad, AnAnswerThatCannotBeStoredIsAnsweredAndLoggedWithItsTaskId) {
    // The row exists before the request arrives; the write after the answer
    // is refused by a trigger the fake adds while it holds the request.
    fake.on("POST", std::string(kFalSubmitPath), [this](const test::RecordedRequest&) {
        auto db = sqlite::open_named_database(jobs_db_path());
        EXPECT_TRUE(db && db->execute_batch("CREATE TRIGGER refuse BEFORE UPDATE ON ai_generation_jobs BEGIN "
                                            "SELECT RAISE(ABORT, 'disk said no'); END;"));
        return Reply::json(std::string(kAccepted));
    });
    auto child = start({"--stdio"});
    set_key(*child, "fal");
    EXPECT_EQ(call(*child, "submit_generate_image_job", fal_request()),
              "The service accepted the task (task id req-paid-1), but the job could not be stored: Failed to store "
              "generation job task: disk said no");
    child->close_input();
    EXPECT_EQ(child->wait(40s), 0);
    EXPECT_NE(log_text().find("the service accepted task req-paid-1, but it could not be stored"), std::string::npos)
        << log_text();
    EXPECT_EQ(posts(), 1u);
}

TEST_F(GenerationJobsRoad, AnAnswerArrivingWhileTheInputEndIsDrainedIsStored) {
    fake.on("POST", std::string(kFalSubmitPath), Reply::json(std::string(kAccepted)).with_delay(3s));
    auto child = start({"--stdio"});
    set_key(*child, "fal");
    send(*child, 7, "submit_generate_image_job", fal_request());
    ASSERT_TRUE(fake.wait_for_requests(1, 30s));
    child->close_input();
    const Json job_id = read_answer(*child, 7);
    ASSERT_TRUE(job_id.is_string()) << job_id;
    EXPECT_EQ(child->wait(40s), 0);
    EXPECT_EQ(job_rows(), std::vector<std::string>{job_id.get<std::string>() + "|running|req-paid-1|NULL"});
}

TEST_F(GenerationJobsRoad, AJobOfARemoteTaskKilledWhileItPollsFinishesAfterARestart) {
    std::atomic<bool> done{false};
    fake.on("POST", "/v1/images/generations", Reply::json(R"({"task_id":"c-1"})"));
    fake.on("GET", "/v1/images/tasks/c-1", [&](const test::RecordedRequest&) {
        if (!done) return Reply::json(R"({"status":"IN_PROGRESS"})");
        return Reply::json(R"({"status":"SUCCESS","data":{"data":[{"url":"https://cdn.example/c-1.png"}]}})");
    });
    auto child = start({"--stdio"});
    set_key(*child, "comfly");
    const Json job_id = call(*child, "submit_generate_image_job", comfly_request("a cat"));
    ASSERT_TRUE(job_id.is_string()) << job_id;
    ASSERT_TRUE(fake.wait_for_requests(2, 30s));  // the task, then its first poll
    ::kill(child->pid(), SIGKILL);
    child->wait();
    EXPECT_EQ(job_rows(), std::vector<std::string>{job_id.get<std::string>() + "|running|c-1|NULL"});

    done = true;
    auto next = start({"--stdio"});
    set_key(*next, "comfly");
    const Json answer = final_status(*next, job_id.get<std::string>());
    EXPECT_EQ(answer["status"], "succeeded") << answer;
    EXPECT_EQ(answer["result"], "https://cdn.example/c-1.png");
    EXPECT_EQ(posts(), 1u);
}

TEST_F(GenerationJobsRoad, OneGatewayErrorOrProxyPageOnAPollDoesNotEndTheJob) {
    const std::string success = R"({"status":"SUCCESS","data":{"data":[{"url":"https://cdn.example/x.png"}]}})";
    fake.on("POST", "/v1/images/generations", [](const test::RecordedRequest& request) {
        const bool gateway = request.body.find("through a gateway") != std::string::npos;
        return Reply::json(gateway ? R"({"task_id":"g-1"})" : R"({"task_id":"p-1"})");
    });
    fake.on("GET", "/v1/images/tasks/g-1", Reply::text("bad gateway", 502));
    fake.on("GET", "/v1/images/tasks/g-1", Reply::json(success));
    fake.on("GET", "/v1/images/tasks/p-1", Reply::text("<html><body><h1>404 Not Found</h1></body></html>", 404));
    fake.on("GET", "/v1/images/tasks/p-1", Reply::json(success));
    auto child = start({"--stdio"});
    set_key(*child, "comfly");
    const Json gateway = call(*child, "submit_generate_image_job", comfly_request("through a gateway"));
    const Json proxy = call(*child, "submit_generate_image_job", comfly_request("behind a proxy"));
    ASSERT_TRUE(gateway.is_string() && proxy.is_string()) << gateway << proxy;
    for (const Json& job_id : {gateway, proxy}) {
        const Json answer = final_status(*child, job_id.get<std::string>());
        EXPECT_EQ(answer["status"], "succeeded") << answer;
        EXPECT_EQ(answer["result"], "https://cdn.example/x.png");
    }
    EXPECT_EQ(posts(), 2u);
}

}  // namespace
}  // namespace quorvane::app::generation_jobs_road_test
