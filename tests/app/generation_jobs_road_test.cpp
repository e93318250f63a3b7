// Paid image generation jobs through the real executable, against HTTPS fakes
// of the task services (fal, comfly, zhenzhen, bltcy): what a kill, a stop or
// a failed write around the paid request leaves, what a restart makes of it,
// that jobs waiting on their tasks hold nothing between polls, and that the
// core's scheduler polls them to their verdict without the page asking.
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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
#include "support/wait.hpp"

namespace quorvane::app::generation_jobs_road_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using codec::Json;
using test::Reply;
using testing::Child;

constexpr std::string_view kFal = "https://queue.fal.run";
constexpr std::string_view kComfly = "https://api.comfly.example";
constexpr std::string_view kZhenzhen = "https://api.zhenzhen.example";
constexpr std::string_view kBltcy = "https://api.bltcy.example";
constexpr std::string_view kTaskSuccess =
    R"({"status":"SUCCESS","data":{"data":[{"url":"https://cdn.example/done.png"}]}})";
constexpr std::string_view kFalSubmitPath = "/fal-ai/nano-banana-pro";
constexpr std::string_view kAccepted = R"({"request_id":"req-paid-1"})";

// A task service that holds each POST until it may answer: the first
// `allowed` to arrive answer, the others wait. Counts how many are out at once.
class HeldPosts {
public:
    Reply answer() {
        const int arrival = arrived_++;
        const int now = ++out_;
        for (int most = most_.load(); now > most && !most_.compare_exchange_weak(most, now);) {
        }
        (void)test::within(120s, [&] { return arrival < allowed_.load(); });
        --out_;
        return Reply::json(fmt::format(R"({{"task_id":"t-{}"}})", arrival));
    }
    void allow(int count) { allowed_ = count; }
    int most_at_once() const { return most_; }

private:
    std::atomic<int> arrived_{0};
    std::atomic<int> out_{0};
    std::atomic<int> most_{0};
    std::atomic<int> allowed_{0};
};

// Status polls held at the service until released (20 s at most, within the
// core's 30 s limit on one poll), their tasks in progress. Counts how many
// are out at once.
class HeldPolls {
public:
    Reply answer() {
        ++arrived_;
        const int now = ++out_;
        for (int most = most_.load(); now > most && !most_.compare_exchange_weak(most, now);) {
        }
        (void)test::within(20s, [&] { return released_.load(); });
        --out_;
        return Reply::json(R"({"status":"IN_PROGRESS"})");
    }
    void release() { released_ = true; }
    int arrived() const { return arrived_; }
    int most_at_once() const { return most_; }

private:
    std::atomic<int> arrived_{0};
    std::atomic<int> out_{0};
    std::atomic<int> most_{0};
    std::atomic<bool> released_{false};
};

class GenerationJobsRoad : public ::testing::Test {
protected:
    GenerationJobsRoad() {
        testing::make_child_home(root.path());
        overrides = test::write_service_overrides(root.path(), {{std::string(kFal), &fake},
                                                                {std::string(kComfly), &fake},
                                                                {std::string(kZhenzhen), &fake},
                                                                {std::string(kBltcy), &fake}});
    }
    ~GenerationJobsRoad() override {
        // Nothing the fake holds outlives the test.
        if (held) held->allow(1 << 30);
        if (held_polls) held_polls->release();
    }
    std::unique_ptr<Child> start(std::vector<std::string> args, std::vector<std::string> env_lines = {}) {
        args.insert(args.begin(), QUORVANE_BINARY);
        std::vector<std::string> env = testing::child_home_env(root.path());
        for (std::string& line : env_lines) env.push_back(std::move(line));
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
    // One call over the session: whether it answered ok, the error logged.
    bool call_ok(Child& child, std::string_view cmd, Json args) {
        const int id = ++next_id;
        send(child, id, cmd, std::move(args));
        const auto answer = next_answer(child, 60s);
        if (!answer) return false;
        EXPECT_EQ((*answer)["ok"], true) << *answer;
        return (*answer)["ok"] == true;
    }
    Json read_answer(Child& child, int id) {
        const auto answer = next_answer(child, 30s);
        if (!answer) return Json("no answer");
        EXPECT_EQ((*answer)["id"], id) << *answer;
        return (*answer)["ok"] == true ? (*answer)["value"] : (*answer)["error"];
    }
    // The next answer line; events the core sends meanwhile (a long storage
    // command's progress) are passed over.
    std::optional<Json> next_answer(Child& child, std::chrono::seconds wait) {
        for (;;) {
            const auto line = child.read_line(wait);
            if (!line) return std::nullopt;
            Json parsed = codec::parse_json(*line).value();
            if (!parsed.contains("event")) return parsed;
        }
    }
    void set_key(Child& child, std::string_view provider) {
        EXPECT_EQ(call(child, "set_api_key", Json{{"provider", provider}, {"apiKey", "k-1"}}), nullptr);
    }
    static Json fal_request() {
        return Json{{"request",
                     {{"prompt", "a cat"}, {"model", "fal/nano-banana-pro"}, {"size", "1K"}, {"aspect_ratio", "1:1"}}}};
    }
    // A job of a road that waits for its image on the core's lane: a
    // compatible endpoint or a NewAPI gateway answering at once.
    Json sync_request(std::string_view road, std::string prompt) const {
        Json request{{"prompt", std::move(prompt)}, {"size", "1K"}, {"aspect_ratio", "1:1"}};
        if (road == "compatible") {
            request["model"] = "compatible/x";
            request["extra_params"] = Json{{"compatible_config",
                                            {{"api_format", "openai-chat"},
                                             {"endpoint_url", fake.url("/v1")},
                                             {"request_model", "vendor/img-3.0"},
                                             {"display_name", "Mine"}}}};
        } else {
            request["model"] = "newapi/img";
            request["extra_params"] = Json{{"newapi_config",
                                            {{"api_format", "openai-images"},
                                             {"endpoint_url", fake.url("/v1")},
                                             {"request_model", "gpt-image-2"}}}};
        }
        return Json{{"request", std::move(request)}};
    }
    static Json comfly_request(std::string prompt, std::string model = "comfly/nano-banana-pro") {
        return Json{
            {"request",
             {{"prompt", std::move(prompt)}, {"model", std::move(model)}, {"size", "1K"}, {"aspect_ratio", "1:1"}}}};
    }
    // Reads answers until every id in `ids` has one.
    std::map<int, Json> read_answers(Child& child, const std::vector<int>& ids) {
        std::map<int, Json> answers;
        while (answers.size() < ids.size()) {
            const auto line = child.read_line(30s);
            if (!line) break;
            const Json answer = codec::parse_json(*line).value();
            answers[answer["id"].get<int>()] = answer["ok"] == true ? answer["value"] : answer["error"];
        }
        return answers;
    }
    // The job's row made as old as `age`, as if submitted that long ago.
    void age_job(const std::string& job_id, std::chrono::seconds age) {
        auto db = sqlite::open_named_database(jobs_db_path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute_batch(
            fmt::format("UPDATE ai_generation_jobs SET created_at = created_at - {} WHERE job_id = '{}'",
                        std::chrono::duration_cast<std::chrono::milliseconds>(age).count(), job_id)));
    }
    static int thread_count(pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
        return -1;
    }

    fs::path jobs_db_path() const { return root / "data/com.quorvane.app/generation_jobs.db"; }
    // "job_id|status|external_task_id|error" of each job row, "NULL" for null.
    std::vector<std::string> job_rows() const {
        auto db = sqlite::open_named_database(jobs_db_path());
        EXPECT_TRUE(db);
        std::vector<std::string> rows;
        if (!db) return rows;
        // The core's scheduler may be writing: wait for it rather than read
        // a busy database as an empty one.
        EXPECT_TRUE(db->set_busy_timeout(10'000));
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

    // Every task service's POSTs held by `held` from now on, its tasks in
    // progress.
    void hold_posts() {
        held = std::make_shared<HeldPosts>();
        if (holding) return;
        holding = true;
        for (std::string_view path : {"/v1/images/generations", "/v1/chat/completions"}) {
            fake.on("POST", std::string(path), [this](const test::RecordedRequest&) {
                const std::shared_ptr<HeldPosts> now = std::atomic_load(&held);
                return now->answer();
            });
        }
        fake.on("GET", "/v1/images/tasks/*", Reply::json(R"({"status":"IN_PROGRESS"})"));
    }
    // A fresh jobs file for the next case.
    void forget_jobs() const {
        for (std::string_view suffix : {"", "-wal", "-shm", "-journal"})
            fs::remove(jobs_db_path().string() + std::string(suffix));
    }
    // The POSTs whose body holds `text`.
    std::size_t posts_with(std::string_view text) const {
        std::size_t count = 0;
        for (const auto& request : fake.requests())
            count += request.method == "POST" && request.body.find(text) != std::string::npos;
        return count;
    }
    // Sends `count` submissions; answers their call ids.
    std::vector<int> submit_many(Child& child, std::string_view model, int count) {
        std::vector<int> ids;
        for (int job = 0; job < count; ++job) {
            ids.push_back(++next_id);
            send(child, ids.back(), "submit_generate_image_job",
                 comfly_request(fmt::format("{} job-{}-end", model, job), std::string(model)));
        }
        return ids;
    }
    // Reads `count` answers, whichever calls they answer.
    std::map<int, Json> read_some(Child& child, std::size_t count) {
        std::map<int, Json> answers;
        while (answers.size() < count) {
            const auto line = child.read_line(30s);
            if (!line) break;
            const Json answer = codec::parse_json(*line).value();
            answers[answer["id"].get<int>()] = answer["ok"] == true ? answer["value"] : answer["error"];
        }
        return answers;
    }
    // Each POST answered at once with a task "t-N"; every status poll held
    // by `held_polls` until released, then answered "in progress".
    void accept_and_hold_polls() {
        held_polls = std::make_shared<HeldPolls>();
        fake.on("POST", "/v1/images/generations", [this](const test::RecordedRequest&) {
            return Reply::json(fmt::format(R"({{"task_id":"t-{}"}})", tasks_accepted++));
        });
        fake.on("GET", "/v1/images/tasks/*",
                [polls = held_polls](const test::RecordedRequest&) { return polls->answer(); });
    }
    std::size_t gets() const {
        std::size_t count = 0;
        for (const auto& request : fake.requests()) count += request.method == "GET";
        return count;
    }
    std::vector<std::string> rows_not_running() const {
        std::vector<std::string> rows = job_rows();
        std::erase_if(rows, [](const std::string& row) { return row.find("|running|t-") != std::string::npos; });
        return rows;
    }
    std::size_t rows_with(std::string_view part) const {
        const auto rows = job_rows();
        return static_cast<std::size_t>(
            std::ranges::count_if(rows, [&](const std::string& row) { return row.find(part) != std::string::npos; }));
    }

    test::TempDir root;
    test::FakeHttpServer fake{test::ServerOptions{.tls = true}};
    std::shared_ptr<HeldPosts> held;
    std::shared_ptr<HeldPolls> held_polls;
    bool holding = false;
    test::ServiceOverridesFile overrides;
    int next_id = 0;
    std::atomic<int> tasks_accepted{0};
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
    EXPECT_EQ(answer["error"],
              "may have been submitted: no answer was received; it may have been taken and paid for: do not send it "
              "again, look at the service");
    EXPECT_EQ(posts(), 1u);
}

// The roads that wait for their image on the core's lane are "submitting"
// while their create is out, as the task roads are: killed then, they read
// "may have been taken" after the restart, never a failure to retry.
TEST_F(GenerationJobsRoad, ASyncJobKilledWithItsCreateOutIsUnknownAfterARestart) {
    // The service reads each create and never answers.
    fake.on("POST", "/v1/*", Reply::stall());
    auto child = start({"--stdio"});
    set_key(*child, "compatible");
    set_key(*child, "newapi");
    std::map<std::string, std::string> jobs;
    for (std::string_view road : {"compatible", "newapi"}) {
        const Json job_id =
            call(*child, "submit_generate_image_job", sync_request(road, std::string(road) + "-prompt"));
        ASSERT_TRUE(job_id.is_string()) << job_id;
        jobs[std::string(road)] = job_id.get<std::string>();
    }
    ASSERT_TRUE(fake.wait_for_requests(2, 30s));
    for (const auto& [road, job_id] : jobs) EXPECT_EQ(rows_with(job_id + "|submitting|NULL|NULL"), 1u) << road;
    ::kill(child->pid(), SIGKILL);
    child->wait();

    auto next = start({"--stdio"});
    for (const auto& [road, job_id] : jobs) {
        SCOPED_TRACE(road);
        const Json answer = call(*next, "get_generate_image_job", Json{{"jobId", job_id}});
        EXPECT_EQ(answer["status"], "unknown") << answer;
        EXPECT_EQ(answer["error"],
                  "may have been submitted: no answer was received; it may have been taken and paid for: do not send "
                  "it again, look at the service");
        EXPECT_EQ(posts_with(road + "-prompt"), 1u);
    }
    EXPECT_EQ(posts(), 2u);
    next->close_input();
    EXPECT_EQ(next->wait(40s), 0);
}

// The app-data disk fills while the create is out: the image answered inline
// cannot be stored, nor can the job's row be written. The process that saw it
// says so, and once there is room again writes it; it never says the app
// restarted.
TEST_F(GenerationJobsRoad, AnImageTheDiskCouldNotTakeSaysSoNotThatTheAppRestarted) {
    const fs::path media = root / "data/com.quorvane.app/shared";
    fake.on("POST", "/v1/images/generations", [&](const test::RecordedRequest&) {
        auto db = sqlite::open_named_database(jobs_db_path());
        EXPECT_TRUE(db && db->execute_batch("CREATE TRIGGER full BEFORE UPDATE ON ai_generation_jobs BEGIN "
                                            "SELECT RAISE(ABORT, 'database or disk is full'); END;"));
        fs::remove_all(media);
        test::write_file(media, "in the way");
        // A PNG of one pixel.
        return Reply::json(
            R"({"data":[{"b64_json":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="}]})");
    });
    auto child = start({"--stdio"});
    set_key(*child, "newapi");
    const Json job_id = call(*child, "submit_generate_image_job", sync_request("newapi", "a cat"));
    ASSERT_TRUE(job_id.is_string()) << job_id;
    const std::string id = job_id.get<std::string>();
    const Json told = final_status(*child, id);
    EXPECT_EQ(told["status"], "failed") << told;
    const std::string error = told.value("error", "");
    EXPECT_TRUE(error.starts_with("Failed to create media output dir: ")) << told;
    EXPECT_EQ(rows_with(id + "|submitting|NULL|NULL"), 1u);

    // Room again.
    {
        auto db = sqlite::open_named_database(jobs_db_path());
        ASSERT_TRUE(db && db->execute_batch("DROP TRIGGER full"));
        fs::remove(media);
    }
    EXPECT_EQ(call(*child, "get_generate_image_job", Json{{"jobId", id}}), told);
    EXPECT_EQ(rows_with(id + "|failed|NULL|" + error), 1u);
    EXPECT_EQ(log_text().find("interrupted by app restart"), std::string::npos);
    EXPECT_EQ(posts(), 1u);
    child->close_input();
    EXPECT_EQ(child->wait(40s), 0);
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

// The task id is stored in the step that reads the answer: a job killed
// after it, before or after its first poll, finishes after a restart.
TEST_F(GenerationJobsRoad, AJobOfARemoteTaskKilledAfterItsAnswerFinishesAfterARestart) {
    std::atomic<bool> done{false};
    fake.on("POST", "/v1/images/generations", Reply::json(R"({"task_id":"c-1"})"));
    fake.on("GET", "/v1/images/tasks/c-1", [&](const test::RecordedRequest&) {
        return Reply::json(done ? std::string(kTaskSuccess) : R"({"status":"IN_PROGRESS"})");
    });
    const struct {
        std::string_view provider;
        std::string model;
        bool polled_first;
    } cases[] = {{"comfly", "comfly/nano-banana-pro", true}, {"bltcy", "bltcy/gpt-image-2", false}};
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        done = false;
        auto child = start({"--stdio"});
        set_key(*child, c.provider);
        const Json job_id = call(*child, "submit_generate_image_job", comfly_request("a cat", c.model));
        ASSERT_TRUE(job_id.is_string()) << job_id;
        if (c.polled_first) {
            EXPECT_EQ(call(*child, "get_generate_image_job", Json{{"jobId", job_id}})["status"], "running");
        }
        ::kill(child->pid(), SIGKILL);
        child->wait();
        EXPECT_EQ(job_rows().back(), job_id.get<std::string>() + "|running|c-1|NULL");

        done = true;
        auto next = start({"--stdio"});
        set_key(*next, c.provider);
        const Json answer = final_status(*next, job_id.get<std::string>());
        EXPECT_EQ(answer["status"], "succeeded") << answer;
        EXPECT_EQ(answer["result"], "https://cdn.example/done.png");
        EXPECT_EQ(posts(), ++sent);
    }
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

// A job waits on its task from the page's status queries: forty jobs per task
// service whose tasks stay in progress take no thread, are all sent, and
// leave the core answering other calls at once.
TEST_F(GenerationJobsRoad, ManyJobsWaitingOnTheirTasksHoldNoThread) {
    std::atomic<int> next_task{0};
    const auto accept = [&](const test::RecordedRequest&) {
        return Reply::json(fmt::format(R"({{"task_id":"t-{}"}})", next_task++));
    };
    fake.on("POST", "/v1/images/generations", accept);
    fake.on("POST", "/v1/chat/completions", accept);
    for (int task = 0; task < 120; ++task)
        fake.on("GET", fmt::format("/v1/images/tasks/t-{}", task), Reply::json(R"({"status":"IN_PROGRESS"})"));
    // Idle threads end after 2 s instead of 10, to see them gone sooner.
    auto child = start({"--stdio"}, {"QUORVANE_IDLE_THREAD_SECONDS=2"});
    for (std::string_view provider : {"comfly", "zhenzhen", "bltcy"}) set_key(*child, provider);
    const int threads_before = thread_count(child->pid());

    std::vector<int> submissions;
    for (std::string_view model : {"comfly/nano-banana-pro", "zhenzhen/nano-banana-pro", "bltcy/gpt-image-2"}) {
        for (int job = 0; job < 40; ++job) {
            submissions.push_back(++next_id);
            send(*child, submissions.back(), "submit_generate_image_job",
                 comfly_request(fmt::format("job {}", job), std::string(model)));
        }
    }
    std::map<int, Json> job_ids = read_answers(*child, submissions);
    ASSERT_EQ(job_ids.size(), 120u);
    // The jobs past the bound on requests out at once go as slots free.
    std::size_t running = 0;
    ASSERT_TRUE(test::while_moving(
        60s, [&] { return (running = rows_with("|running|t-")) == 120; }, [&] { return running; }));
    std::vector<int> queries;
    for (const auto& [id, job_id] : job_ids) {
        ASSERT_TRUE(job_id.is_string()) << job_id;
        queries.push_back(++next_id);
        send(*child, queries.back(), "get_generate_image_job", Json{{"jobId", job_id}});
    }
    for (const auto& [id, answer] : read_answers(*child, queries)) EXPECT_EQ(answer["status"], "running") << answer;

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(call(*child, "list_asset_libraries", Json::object()).is_array());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);  // 1 s, three times over for a loaded machine
    // The submissions ran side by side on threads of the waits lane, which
    // end once idle; the jobs waiting on their tasks keep none of them.
    EXPECT_TRUE(test::within(60s, [&] { return thread_count(child->pid()) < threads_before + 40; }))
        << thread_count(child->pid()) << " threads, " << threads_before << " before";
    const auto rows = job_rows();
    EXPECT_EQ(rows.size(), 120u);
    for (const std::string& row : rows) EXPECT_NE(row.find("|running|t-"), std::string::npos) << row;
    EXPECT_EQ(posts(), 120u);
}

// Status requests for jobs whose scheduled polls hang wait for those polls
// without holding a carrier: a fetch of a local server that answers at once
// answers beside eighty of them.
TEST_F(GenerationJobsRoad, StatusRequestsWaitingOnHungPollsLeaveFetchesAnswering) {
    constexpr std::size_t kJobs = 8;
    accept_and_hold_polls();
    test::FakeHttpServer quick;
    quick.set_default(Reply::text("quick"));
    auto child = start({"--stdio"});
    set_key(*child, "comfly");
    const std::map<int, Json> jobs =
        read_answers(*child, submit_many(*child, "comfly/nano-banana-pro", static_cast<int>(kJobs)));
    ASSERT_EQ(jobs.size(), kJobs);
    ASSERT_TRUE(test::within(30s, [&] { return held_polls->arrived() >= static_cast<int>(kJobs); }));
    std::vector<int> queries;
    for (int round = 0; round < 10; ++round) {
        for (const auto& [id, job_id] : jobs) {
            ASSERT_TRUE(job_id.is_string()) << job_id;
            queries.push_back(++next_id);
            send(*child, queries.back(), "get_generate_image_job", Json{{"jobId", job_id}});
        }
    }
    const int fetch = ++next_id;
    send(*child, fetch, "fetch_remote_text", Json{{"url", quick.url("/t")}});
    // 1 s, three times over for a loaded machine; the status requests wait
    // for their polls meanwhile.
    const auto line = child->read_line(3s);
    ASSERT_TRUE(line) << "the fetch waited behind the status requests";
    const Json first = codec::parse_json(*line).value();
    EXPECT_EQ(first["id"], fetch) << *line;
    EXPECT_EQ(first["ok"], true) << *line;

    held_polls->release();
    std::map<int, Json> answers = read_some(*child, queries.size() + (first["id"] == fetch ? 0 : 1));
    answers[first["id"].get<int>()] = first["value"];
    for (int id : queries) EXPECT_EQ(answers[id].value("status", ""), "running") << answers[id];
    child->close_input();
    EXPECT_EQ(child->wait(40s), 0);
}

// Past eight requests out at once, jobs wait as "queued" rows holding no
// thread, and are sent, once each, as the answers come: the core answers
// other calls meanwhile.
TEST_F(GenerationJobsRoad, AtMostEightSubmissionsAreOutAtOnce) {
    constexpr int kJobs = 40;
    constexpr int kSlots = 8;
    std::size_t sent_before = 0;
    for (std::string_view model : {"comfly/nano-banana-pro", "zhenzhen/nano-banana-pro", "bltcy/gpt-image-2"}) {
        SCOPED_TRACE(model);
        hold_posts();
        // Idle threads end after 2 s instead of 10, to see them gone sooner.
        auto child = start({"--stdio"}, {"QUORVANE_IDLE_THREAD_SECONDS=2"});
        set_key(*child, model.substr(0, model.find('/')));
        const int threads_before = thread_count(child->pid());

        const std::vector<int> calls = submit_many(*child, model, kJobs);
        ASSERT_TRUE(test::within(30s, [&] { return posts() == sent_before + kSlots; }));
        // The jobs past the bound are answered at once, as "queued" rows.
        std::map<int, Json> answers = read_some(*child, kJobs - kSlots);
        ASSERT_EQ(answers.size(), static_cast<std::size_t>(kJobs - kSlots));
        for (const auto& [id, job_id] : answers) {
            ASSERT_TRUE(job_id.is_string()) << job_id;
            EXPECT_EQ(call(*child, "get_generate_image_job", Json{{"jobId", job_id}})["status"], "queued");
        }
        EXPECT_EQ(rows_with("|submitting|NULL|NULL"), static_cast<std::size_t>(kSlots));
        EXPECT_EQ(rows_with("|queued|NULL|NULL"), static_cast<std::size_t>(kJobs - kSlots));
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(call(*child, "list_asset_libraries", Json::object()).is_array());
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);  // 1 s, three times over for a loaded machine
        // The waiting jobs hold no thread: beyond the requests out, the lane's
        // threads end once idle.
        EXPECT_TRUE(test::within(60s, [&] { return thread_count(child->pid()) <= threads_before + kSlots + 4; }))
            << thread_count(child->pid()) << " threads, " << threads_before << " before";
        EXPECT_EQ(posts(), sent_before + kSlots);

        held->allow(kJobs);
        const std::map<int, Json> first = read_some(*child, kSlots);
        for (const auto& [id, job_id] : first) EXPECT_TRUE(job_id.is_string()) << job_id;
        EXPECT_EQ(answers.size() + first.size(), calls.size());
        EXPECT_TRUE(test::within(60s, [&] { return rows_with("|running|t-") == kJobs; }))
            << ::testing::PrintToString(job_rows());
        EXPECT_EQ(posts(), sent_before + kJobs);
        EXPECT_LE(held->most_at_once(), kSlots);
        for (int job = 0; job < kJobs; ++job)
            EXPECT_EQ(posts_with(fmt::format("{} job-{}-end", model, job)), 1u) << job;

        child->close_input();
        EXPECT_EQ(child->wait(40s), 0);
        sent_before = posts();
        forget_jobs();
    }
}

// At a stop, a job never sent is never sent later: it ends "not sent", and
// the requests on their way have their answers stored by the stop's drain.
// A kill leaves its waiting jobs "queued"; the next process ends them so.
TEST_F(GenerationJobsRoad, AJobNotSentAtAStopIsNeverSent) {
    constexpr int kJobs = 12;
    constexpr std::string_view kNotSent = "|failed|NULL|not sent: the app stopped before it was sent";
    std::size_t sent_before = 0;
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        hold_posts();
        auto child = start({"--stdio"});
        set_key(*child, "comfly");
        // Two answered: two waiting jobs go out from the core's own threads.
        held->allow(2);
        (void)submit_many(*child, "comfly/nano-banana-pro", kJobs);
        ASSERT_TRUE(test::within(30s, [&] { return posts() == sent_before + 10; }));
        ASSERT_TRUE(test::within(30s, [&] { return rows_with("|queued|") == 2; }));

        ::kill(child->pid(), signal);
        if (signal == SIGTERM) {
            // Answers arrive only once the waiting jobs are ended.
            ASSERT_TRUE(test::within(30s, [&] { return rows_with(kNotSent) == 2; }));
            held->allow(kJobs);
            EXPECT_EQ(child->wait(60s), 0);
            EXPECT_EQ(rows_with("|running|t-"), 10u) << ::testing::PrintToString(job_rows());
        } else {
            child->wait();
            held->allow(kJobs);
            EXPECT_EQ(rows_with("|queued|"), 2u);
        }

        auto next = start({"--stdio"});
        set_key(*next, "comfly");
        for (const std::string& row : job_rows()) {
            const std::string job_id = row.substr(0, row.find('|'));
            const Json answer = call(*next, "get_generate_image_job", Json{{"jobId", job_id}});
            if (row.find("|queued|") != std::string::npos || row.find("|failed|") != std::string::npos) {
                EXPECT_EQ(answer["status"], "failed") << answer;
                EXPECT_EQ(answer["error"], "not sent: the app stopped before it was sent");
            } else {
                EXPECT_NE(answer["status"], "failed") << answer;
            }
        }
        EXPECT_EQ(rows_with(kNotSent), 2u);
        next->close_input();
        EXPECT_EQ(next->wait(40s), 0);
        EXPECT_EQ(posts(), sent_before + 10);
        sent_before = posts();
        forget_jobs();
    }
}

// Whatever ends the submission once the request may have arrived, the job
// says so: "unknown", never a failure the user would pay to retry.
TEST_F(GenerationJobsRoad, ASubmissionThatMayHaveArrivedIsUnknown) {
    fake.on("POST", "/v1/images/generations", [](const test::RecordedRequest& request) {
        if (request.body.find("closed") != std::string::npos) return Reply::drop();
        if (request.body.find("gateway") != std::string::npos) return Reply::text("bad gateway", 502);
        return Reply::json(R"({"task_id":"late"})").with_delay(3s);
    });
    auto child = start({"--stdio"});
    set_key(*child, "comfly");
    for (std::string_view prompt : {"closed", "gateway"}) {
        const Json error = call(*child, "submit_generate_image_job", comfly_request(std::string(prompt)));
        EXPECT_TRUE(error.is_string()) << error;
    }
    for (const std::string& row : job_rows())
        EXPECT_NE(row.find("|unknown|NULL|may have been submitted"), std::string::npos) << row;

    send(*child, 99, "submit_generate_image_job", comfly_request("killed"));
    ASSERT_TRUE(fake.wait_for_requests(3, 30s));
    ::kill(child->pid(), SIGKILL);
    child->wait();
    const auto rows = job_rows();
    ASSERT_EQ(rows.size(), 3u);
    const std::string job_id = rows[2].substr(0, rows[2].find('|'));
    auto next = start({"--stdio"});
    const Json answer = call(*next, "get_generate_image_job", Json{{"jobId", job_id}});
    EXPECT_EQ(answer["status"], "unknown") << answer;
    EXPECT_EQ(posts(), 3u);
}

// Past its deadline a job without a verdict is "unknown" with its task id,
// and asked again: the service's later success still reaches the user.
TEST_F(GenerationJobsRoad, AJobPastItsDeadlineIsUnknownUntilTheServiceDecides) {
    std::atomic<bool> done{false};
    fake.on("POST", "/v1/images/generations", [](const test::RecordedRequest& request) {
        return Reply::json(request.body.find("silent") != std::string::npos ? R"({"task_id":"s-1"})"
                                                                            : R"({"task_id":"d-1"})");
    });
    fake.on("GET", "/v1/images/tasks/d-1", [&](const test::RecordedRequest&) {
        return Reply::json(done ? std::string(kTaskSuccess) : R"({"status":"IN_PROGRESS"})");
    });
    fake.on("GET", "/v1/images/tasks/s-1", Reply::json(R"({"status":"IN_PROGRESS"})").with_delay(15s));
    auto child = start({"--stdio"});
    set_key(*child, "comfly");
    const Json job_id = call(*child, "submit_generate_image_job", comfly_request("a cat"));
    ASSERT_TRUE(job_id.is_string()) << job_id;
    age_job(job_id.get<std::string>(), 301s);
    Json answer = call(*child, "get_generate_image_job", Json{{"jobId", job_id}});
    EXPECT_EQ(answer["status"], "unknown") << answer;
    EXPECT_EQ(answer["external_task_id"], "d-1") << answer;
    EXPECT_EQ(call(*child, "get_generate_image_job", Json{{"jobId", job_id}})["status"], "unknown");

    done = true;
    answer = call(*child, "get_generate_image_job", Json{{"jobId", job_id}});
    EXPECT_EQ(answer["status"], "succeeded") << answer;
    EXPECT_EQ(answer["result"], "https://cdn.example/done.png");

    // A poll that never answers: the query's budget ends it, and the job
    // past its deadline is "unknown".
    const Json silent = call(*child, "submit_generate_image_job", comfly_request("silent"));
    ASSERT_TRUE(silent.is_string()) << silent;
    age_job(silent.get<std::string>(), 301s);
    answer = call(*child, "get_generate_image_job", Json{{"jobId", silent}, {"timeoutMs", 2000}});
    EXPECT_EQ(answer["status"], "unknown") << answer;
    EXPECT_EQ(answer["external_task_id"], "s-1") << answer;
    EXPECT_EQ(posts(), 2u);
}

// A proxy's page on every status endpoint of one poll is no verdict.
TEST_F(GenerationJobsRoad, AProxyPageOnEveryFalEndpointOfOnePollDoesNotEndTheJob) {
    fake.on("POST", std::string(kFalSubmitPath), Reply::json(std::string(kAccepted)));
    const Reply page = Reply::text("<html><body><h1>404 Not Found</h1></body></html>", 404);
    for (const std::string path :
         {"/fal-ai/nano-banana-pro/requests/req-paid-1/status", "/requests/req-paid-1/status"}) {
        fake.on("GET", path, page);
        fake.on("GET", path, Reply::json(R"({"status":"COMPLETED"})"));
    }
    fake.on("GET", "/fal-ai/nano-banana-pro/requests/req-paid-1",
            Reply::json(R"({"images":[{"url":"https://cdn.example/fal.png"}]})"));
    auto child = start({"--stdio"});
    set_key(*child, "fal");
    const Json job_id = call(*child, "submit_generate_image_job", fal_request());
    ASSERT_TRUE(job_id.is_string()) << job_id;
    const Json answer = final_status(*child, job_id.get<std::string>());
    EXPECT_EQ(answer["status"], "succeeded") << answer;
    EXPECT_EQ(answer["result"], "https://cdn.example/fal.png");
}

// Job rows live in a file no storage operation replaces: a move and then a
// reset to the default folder keep every job, before and after the move.
TEST_F(GenerationJobsRoad, AResetAfterAMoveKeepsEveryJobRow) {
    std::atomic<int> next_task{0};
    fake.on("POST", std::string(kFalSubmitPath), [&](const test::RecordedRequest&) {
        return Reply::json(fmt::format(R"({{"request_id":"r-{}"}})", next_task++));
    });
    auto child = start({"--stdio"});
    set_key(*child, "fal");
    const Json before = call(*child, "submit_generate_image_job", fal_request());
    const fs::path custom = root / "custom-root";
    fs::create_directories(custom);
    EXPECT_TRUE(call_ok(*child, "migrate_storage", Json{{"newPath", custom.string()}, {"deleteOld", false}}));
    const Json after = call(*child, "submit_generate_image_job", fal_request());
    EXPECT_TRUE(call_ok(*child, "reset_storage_to_default", Json{{"deleteCustom", false}}));
    for (const Json& job_id : {before, after}) {
        ASSERT_TRUE(job_id.is_string()) << job_id;
        const Json answer = call(*child, "get_generate_image_job", Json{{"jobId", job_id}});
        EXPECT_EQ(answer["external_task_id"], before == job_id ? "r-0" : "r-1") << answer;
    }
    EXPECT_EQ(job_rows().size(), 2u);
}

// The core polls every running job itself: a job the page never asks about
// reaches its verdict in the row.
TEST_F(GenerationJobsRoad, AJobNobodyAsksAboutReachesItsVerdict) {
    std::atomic<bool> done{false};
    fake.on("POST", "/v1/images/generations", Reply::json(R"({"task_id":"c-1"})"));
    fake.on("GET", "/v1/images/tasks/c-1", [&](const test::RecordedRequest&) {
        return Reply::json(done ? std::string(kTaskSuccess) : R"({"status":"IN_PROGRESS"})");
    });
    fake.on("POST", std::string(kFalSubmitPath), Reply::json(std::string(kAccepted)));
    fake.on("GET", "/fal-ai/nano-banana-pro/requests/req-paid-1/status", [&](const test::RecordedRequest&) {
        return Reply::json(done ? R"({"status":"COMPLETED"})" : R"({"status":"IN_PROGRESS"})");
    });
    fake.on("GET", "/fal-ai/nano-banana-pro/requests/req-paid-1",
            Reply::json(R"({"images":[{"url":"https://cdn.example/done.png"}]})"));
    const struct {
        std::string_view provider;
        Json request;
        std::string_view status_path;
    } cases[] = {{"comfly", comfly_request("a cat"), "/v1/images/tasks/c-1"},
                 {"fal", fal_request(), "/fal-ai/nano-banana-pro/requests/req-paid-1/status"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        done = false;
        auto child = start({"--stdio"});
        set_key(*child, c.provider);
        const Json job_id = call(*child, "submit_generate_image_job", c.request);
        ASSERT_TRUE(job_id.is_string()) << job_id;
        const auto polled = [&] {
            return std::ranges::count_if(fake.requests(), [&](const test::RecordedRequest& request) {
                return request.method == "GET" && request.path == c.status_path;
            });
        };
        ASSERT_TRUE(test::within(30s, [&] { return polled() >= 2; }));
        EXPECT_EQ(rows_with("|running|"), 1u);
        done = true;
        EXPECT_TRUE(test::within(30s, [&] { return rows_with("|succeeded|") == 1; }))
            << ::testing::PrintToString(job_rows());
        child->close_input();
        EXPECT_EQ(child->wait(40s), 0);
        forget_jobs();
    }
}

// Forty running jobs polled by the core: never more than eight polls out at
// once, no thread per job, and other calls answered meanwhile.
TEST_F(GenerationJobsRoad, FortyRunningJobsArePolledWithBoundedThreadsAndPolls) {
    constexpr int kJobs = 40;
    accept_and_hold_polls();
    auto child = start({"--stdio"});
    set_key(*child, "comfly");
    const int threads_before = thread_count(child->pid());
    const std::vector<int> calls = submit_many(*child, "comfly/nano-banana-pro", kJobs);
    const std::map<int, Json> answers = read_answers(*child, calls);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kJobs));
    std::size_t running = 0;
    ASSERT_TRUE(test::while_moving(
        60s, [&] { return (running = rows_with("|running|t-")) == kJobs; }, [&] { return running; }));
    // The first eight polls are held: the rest wait their turn.
    ASSERT_TRUE(test::within(30s, [&] { return held_polls->arrived() >= 8; }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(held_polls->arrived(), 8);

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(call(*child, "list_asset_libraries", Json::object()).is_array());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);  // 1 s, three times over for a loaded machine
    EXPECT_TRUE(test::within(60s, [&] { return thread_count(child->pid()) <= threads_before + 12; }))
        << thread_count(child->pid()) << " threads, " << threads_before << " before";

    // Released, every job is polled again and again, still eight at most.
    held_polls->release();
    const std::size_t first = gets();
    EXPECT_TRUE(test::within(60s, [&] { return gets() >= first + 2 * kJobs; }));
    EXPECT_LE(held_polls->most_at_once(), 8);
    for (int task = 0; task < kJobs; ++task) {
        EXPECT_TRUE(std::ranges::any_of(fake.requests(), [&](const test::RecordedRequest& request) {
            return request.path == fmt::format("/v1/images/tasks/t-{}", task);
        })) << task;
    }
    EXPECT_TRUE(test::within(60s, [&] { return thread_count(child->pid()) <= threads_before + 12; }))
        << thread_count(child->pid()) << " threads, " << threads_before << " before";
    EXPECT_EQ(rows_with("|running|t-"), static_cast<std::size_t>(kJobs));
    EXPECT_EQ(posts(), static_cast<std::size_t>(kJobs));
    child->close_input();
    EXPECT_EQ(child->wait(40s), 0);
}

// A job killed after its task id was stored finishes in the next process
// without a status request.
TEST_F(GenerationJobsRoad, AJobKilledAfterItsAnswerFinishesAfterARestartUnasked) {
    std::atomic<bool> done{false};
    fake.on("POST", "/v1/images/generations", Reply::json(R"({"task_id":"c-1"})"));
    fake.on("GET", "/v1/images/tasks/c-1", [&](const test::RecordedRequest&) {
        return Reply::json(done ? std::string(kTaskSuccess) : R"({"status":"IN_PROGRESS"})");
    });
    for (const auto& [provider, model] : {std::pair<std::string_view, std::string>{"comfly", "comfly/nano-banana-pro"},
                                          {"bltcy", "bltcy/gpt-image-2"}}) {
        SCOPED_TRACE(provider);
        done = false;
        auto child = start({"--stdio"});
        set_key(*child, provider);
        const Json job_id = call(*child, "submit_generate_image_job", comfly_request("a cat", model));
        ASSERT_TRUE(job_id.is_string()) << job_id;
        ::kill(child->pid(), SIGKILL);
        child->wait();
        EXPECT_EQ(job_rows().back(), job_id.get<std::string>() + "|running|c-1|NULL");

        done = true;
        auto next = start({"--stdio"});
        set_key(*next, provider);
        EXPECT_TRUE(test::within(60s, [&] { return rows_with("|succeeded|") == 1; }))
            << ::testing::PrintToString(job_rows());
        next->close_input();
        EXPECT_EQ(next->wait(40s), 0);
        forget_jobs();
    }
    EXPECT_EQ(posts(), 2u);
}

// A stop with forty jobs being polled ends at once: the polls under way are
// cancelled and every row keeps its task id.
TEST_F(GenerationJobsRoad, AStopWhileJobsArePolledEndsPromptlyAndKeepsEveryId) {
    constexpr int kJobs = 40;
    accept_and_hold_polls();
    auto child = start({"--stdio"});
    set_key(*child, "comfly");
    const std::map<int, Json> answers = read_answers(*child, submit_many(*child, "comfly/nano-banana-pro", kJobs));
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kJobs));
    std::size_t running = 0;
    ASSERT_TRUE(test::while_moving(
        60s, [&] { return (running = rows_with("|running|t-")) == kJobs; }, [&] { return running; }));
    ASSERT_TRUE(test::within(30s, [&] { return held_polls->arrived() >= 8; }));

    const auto stopped = std::chrono::steady_clock::now();
    ::kill(child->pid(), SIGTERM);
    EXPECT_EQ(child->wait(60s), 0);
    // Well before the held polls would answer: nothing waits for them.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
    const auto rows = job_rows();
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kJobs));
    for (const std::string& row : rows) EXPECT_NE(row.find("|running|t-"), std::string::npos) << row;
}

// A second process on the same folder (a `quorvane call` beside the page's
// session) that asks about a job whose request is on its way takes it for
// one left by an ended process and answers "unknown"; the answer that then
// arrives still stores its task id, and the job goes on to its verdict.
TEST_F(GenerationJobsRoad, AnotherProcessAskingDuringTheSubmissionLosesNoTaskId) {
    fake.on("POST", "/v1/images/generations", Reply::json(R"({"task_id":"c-1"})").with_delay(4s));
    fake.on("GET", "/v1/images/tasks/c-1", Reply::json(std::string(kTaskSuccess)));
    auto child = start({"--stdio"});
    set_key(*child, "comfly");
    send(*child, 5, "submit_generate_image_job", comfly_request("a cat"));
    ASSERT_TRUE(fake.wait_for_requests(1, 30s));
    const auto rows = job_rows();
    ASSERT_EQ(rows.size(), 1u);
    const std::string job_id = rows[0].substr(0, rows[0].find('|'));

    // The live app owns the row: the other process reads it as it is.
    auto other = start({"call", "get_generate_image_job", codec::to_text(Json{{"jobId", job_id}})});
    const auto line = other->read_line(30s);
    ASSERT_TRUE(line);
    EXPECT_EQ(other->wait(), 0) << *line;
    EXPECT_EQ(codec::parse_json(*line).value()["status"], "submitting") << *line;

    EXPECT_EQ(read_answer(*child, 5), job_id);
    EXPECT_TRUE(test::within(30s, [&] { return rows_with("|succeeded|c-1|NULL") == 1; }))
        << ::testing::PrintToString(job_rows());
    child->close_input();
    EXPECT_EQ(child->wait(40s), 0);
    EXPECT_EQ(posts(), 1u);
}

// Hundreds of jobs waiting on one service, with the page asking about them
// too, are a steady trickle of polls: the service sees at most twenty in any
// one second, however unevenly each poll takes its way to it.
TEST_F(GenerationJobsRoad, ManyWaitingJobsPollTheirServiceAtABoundedRate) {
    constexpr int kJobs = 200;
    constexpr std::size_t kMostPerSecond = 20;
    fake.on("POST", "/v1/images/generations", [this](const test::RecordedRequest&) {
        return Reply::json(fmt::format(R"({{"task_id":"t-{}"}})", tasks_accepted++));
    });
    fake.on("GET", "/v1/images/tasks/*", Reply::json(R"({"status":"IN_PROGRESS"})"));
    auto child = start({"--stdio"});
    set_key(*child, "comfly");
    const std::vector<int> calls = submit_many(*child, "comfly/nano-banana-pro", kJobs);
    const std::map<int, Json> answers = read_answers(*child, calls);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kJobs));
    std::size_t running = 0;
    ASSERT_TRUE(test::while_moving(
        60s, [&] { return (running = rows_with("|running|t-")) == kJobs; }, [&] { return running; }));
    // The page asks about a hundred of them meanwhile.
    std::vector<int> queries;
    for (int job = 0; job < 100; ++job) {
        queries.push_back(++next_id);
        send(*child, queries.back(), "get_generate_image_job",
             Json{{"jobId", std::next(answers.begin(), job)->second}});
    }
    for (const auto& [id, answer] : read_answers(*child, queries)) EXPECT_EQ(answer["status"], "running") << answer;
    std::this_thread::sleep_for(4s);

    std::vector<std::chrono::steady_clock::time_point> polls;
    for (const auto& request : fake.requests())
        if (request.method == "GET") polls.push_back(request.received_at);
    std::ranges::sort(polls);
    // The most polls that arrived within any `window`.
    const auto most_within = [&](std::chrono::milliseconds window) {
        std::size_t most = 0;
        for (std::size_t first = 0, last = 0; first < polls.size(); ++first) {
            while (last < polls.size() && polls[last] - polls[first] < window) ++last;
            most = std::max(most, last - first);
        }
        return most;
    };
    const std::size_t most = most_within(1s);
    const std::size_t most_in_five = most_within(5s);
    const double seconds = polls.size() < 2 ? 0.0 : std::chrono::duration<double>(polls.back() - polls.front()).count();
    std::printf("%zu polls in %.1f s, at most %zu in one second, %zu in five\n", polls.size(), seconds, most,
                most_in_five);
    EXPECT_LE(most, kMostPerSecond);
    EXPECT_LE(most_in_five, 5 * kMostPerSecond);
    EXPECT_GE(polls.size(), kMostPerSecond * 2) << "the service was not polled steadily";
    EXPECT_EQ(posts(), static_cast<std::size_t>(kJobs));
    child->close_input();
    EXPECT_EQ(child->wait(40s), 0);
}

// Two live apps on one data folder, each with hundreds of jobs waiting on
// one service and the page asking about some: together they poll it at the
// one rate, never more than twenty in a second (a few more allowed for the
// way from a poll's hand-out to the service), and both get their turns.
TEST_F(GenerationJobsRoad, TwoProcessesWithManyWaitingJobsPollTheServiceAtOneRate) {
    constexpr int kJobs = 400;
    constexpr std::size_t kMostPerSecond = 25;
    // Plain HTTP: 800 TLS handshakes would take most of the time on a
    // loaded machine, and the rate does not depend on them.
    test::FakeHttpServer service;
    overrides = test::write_service_overrides(root.path(), {{std::string(kComfly), &service}});
    service.on("POST", "/v1/images/generations", [this](const test::RecordedRequest&) {
        return Reply::json(fmt::format(R"({{"task_id":"t-{}"}})", tasks_accepted++));
    });
    service.on("GET", "/v1/images/tasks/*", Reply::json(R"({"status":"IN_PROGRESS"})"));
    const std::array<std::string, 2> keys{"k-first-app", "k-second-app"};
    std::array<std::unique_ptr<Child>, 2> apps;
    std::array<std::vector<int>, 2> calls;
    for (std::size_t app = 0; app < apps.size(); ++app) {
        apps[app] = start({"--stdio"});
        EXPECT_EQ(call(*apps[app], "set_api_key", Json{{"provider", "comfly"}, {"apiKey", keys[app]}}), nullptr);
    }
    for (std::size_t app = 0; app < apps.size(); ++app)
        calls[app] = submit_many(*apps[app], "comfly/nano-banana-pro", kJobs);
    std::array<std::map<int, Json>, 2> answers;
    for (std::size_t app = 0; app < apps.size(); ++app) {
        answers[app] = read_answers(*apps[app], calls[app]);
        ASSERT_EQ(answers[app].size(), static_cast<std::size_t>(kJobs));
    }
    // Counted as the fake answers, not in the jobs file nor its record: a
    // reader there every few milliseconds would hold the apps' writes back.
    ASSERT_TRUE(test::while_moving(
        60s, [&] { return tasks_accepted == 2 * kJobs; }, [&] { return tasks_accepted.load(); }))
        << tasks_accepted << " taken; rows not running: " << ::testing::PrintToString(rows_not_running())
        << "; posts seen: " << service.request_count();
    // Read every half second only, for the same reason.
    std::size_t seen = rows_with("|running|t-");
    for (auto until = std::chrono::steady_clock::now() + 60s;
         seen < 2 * kJobs && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(500ms);
        if (const auto now_seen = rows_with("|running|t-"); now_seen != seen) {
            seen = now_seen;
            until = std::chrono::steady_clock::now() + 60s;
        }
    }
    ASSERT_EQ(rows_with("|running|t-"), 2 * kJobs);
    // The page of each asks about fifty of its jobs meanwhile.
    for (std::size_t app = 0; app < apps.size(); ++app) {
        std::vector<int> queries;
        for (const auto& [id, job_id] : answers[app]) {
            if (queries.size() == 50) break;
            queries.push_back(++next_id);
            send(*apps[app], queries.back(), "get_generate_image_job", Json{{"jobId", job_id}});
        }
        for (const auto& [id, answer] : read_answers(*apps[app], queries))
            EXPECT_EQ(answer["status"], "running") << answer;
    }
    std::this_thread::sleep_for(4s);

    std::vector<std::chrono::steady_clock::time_point> polls;
    std::array<std::size_t, 2> polls_by{};
    for (const auto& request : service.requests()) {
        if (request.method != "GET") continue;
        polls.push_back(request.received_at);
        for (std::size_t app = 0; app < keys.size(); ++app)
            polls_by[app] += std::ranges::any_of(request.headers, [&](const auto& header) {
                return header.second.find(keys[app]) != std::string::npos;
            });
    }
    std::ranges::sort(polls);
    std::size_t most = 0;
    for (std::size_t first = 0, last = 0; first < polls.size(); ++first) {
        while (last < polls.size() && polls[last] - polls[first] < 1s) ++last;
        most = std::max(most, last - first);
    }
    std::printf("%zu polls (%zu and %zu), at most %zu in one second\n", polls.size(), polls_by[0], polls_by[1], most);
    EXPECT_LE(most, kMostPerSecond);
    EXPECT_GE(polls.size(), 40u) << "the service was not polled steadily";
    EXPECT_GT(polls_by[0], 0u);
    EXPECT_GT(polls_by[1], 0u);
    EXPECT_EQ(tasks_accepted, 2 * kJobs);
    for (auto& app : apps) {
        app->close_input();
        EXPECT_EQ(app->wait(40s), 0);
    }
}

// A second process on the same data folder asking about the live app's jobs
// (waiting for a slot, or on their way) reads each as it stands and ends
// none: every job is sent, once.
TEST_F(GenerationJobsRoad, StatusCallsOfASecondProcessEndNoJobOfTheLiveApp) {
    constexpr int kJobs = 12;
    constexpr int kSlots = 8;
    hold_posts();
    auto child = start({"--stdio"});
    set_key(*child, "comfly");
    const std::vector<int> calls = submit_many(*child, "comfly/nano-banana-pro", kJobs);
    ASSERT_TRUE(test::within(30s, [&] { return posts() == kSlots; }));
    const std::map<int, Json> queued = read_some(*child, kJobs - kSlots);
    ASSERT_EQ(queued.size(), static_cast<std::size_t>(kJobs - kSlots));

    for (const std::string& row : job_rows()) {
        const std::string job_id = row.substr(0, row.find('|'));
        const std::string stored = row.substr(row.find('|') + 1, row.find('|', row.find('|') + 1) - row.find('|') - 1);
        auto other = start({"call", "get_generate_image_job", codec::to_text(Json{{"jobId", job_id}})});
        const auto line = other->read_line(30s);
        ASSERT_TRUE(line);
        EXPECT_EQ(other->wait(), 0) << *line;
        EXPECT_EQ(codec::parse_json(*line).value()["status"], stored) << *line;
    }
    EXPECT_EQ(rows_with("|queued|NULL|NULL"), static_cast<std::size_t>(kJobs - kSlots))
        << ::testing::PrintToString(job_rows());

    held->allow(kJobs);
    const std::map<int, Json> sent = read_some(*child, kSlots);
    EXPECT_EQ(queued.size() + sent.size(), calls.size());
    EXPECT_TRUE(test::within(60s, [&] { return rows_with("|running|t-") == kJobs; }))
        << ::testing::PrintToString(job_rows());
    EXPECT_EQ(posts(), static_cast<std::size_t>(kJobs));
    for (int job = 0; job < kJobs; ++job)
        EXPECT_EQ(posts_with(fmt::format("comfly/nano-banana-pro job-{}-end", job)), 1u) << job;
    child->close_input();
    EXPECT_EQ(child->wait(40s), 0);
}

// Two live apps on one data folder: each polls only its own running jobs,
// and a status call of the other reads them as stored, so the service is
// asked once, by one of them, and neither ends the other's job. Once the
// first is killed, the second takes its jobs over and polls them.
TEST_F(GenerationJobsRoad, ASecondLiveProcessLeavesTheFirstsRunningJobsUntilItDies) {
    constexpr int kJobs = 6;
    fake.on("POST", "/v1/images/generations", [this](const test::RecordedRequest&) {
        return Reply::json(fmt::format(R"({{"task_id":"t-{}"}})", tasks_accepted++));
    });
    fake.on("GET", "/v1/images/tasks/*", Reply::json(R"({"status":"IN_PROGRESS"})"));
    // Each app polls with a key of its own, so the fake tells who asked.
    const auto polls_by = [this](std::string_view key, std::string_view path_part = "/v1/images/tasks/") {
        std::size_t count = 0;
        for (const auto& request : fake.requests()) {
            if (request.method != "GET" || request.path.find(path_part) == std::string::npos) continue;
            count += std::ranges::any_of(
                request.headers, [&](const auto& header) { return header.second.find(key) != std::string::npos; });
        }
        return count;
    };
    auto first = start({"--stdio"});
    EXPECT_EQ(call(*first, "set_api_key", Json{{"provider", "comfly"}, {"apiKey", "k-first-app"}}), nullptr);
    const std::map<int, Json> answers = read_answers(*first, submit_many(*first, "comfly/nano-banana-pro", kJobs));
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kJobs));
    std::size_t running = 0;
    ASSERT_TRUE(test::while_moving(
        60s, [&] { return (running = rows_with("|running|t-")) == kJobs; }, [&] { return running; }));

    auto second = start({"--stdio"});
    EXPECT_EQ(call(*second, "set_api_key", Json{{"provider", "comfly"}, {"apiKey", "k-second-app"}}), nullptr);
    for (const auto& [id, job_id] : answers) {
        const Json status = call(*second, "get_generate_image_job", Json{{"jobId", job_id}});
        EXPECT_EQ(status["status"], "running") << status;
        EXPECT_EQ(status["error"], nullptr) << status;
    }
    // Long enough for the second's scheduler to look for orphaned jobs twice.
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(polls_by("k-second-app"), 0u);
    EXPECT_GT(polls_by("k-first-app"), 0u);
    EXPECT_EQ(rows_with("|running|t-"), static_cast<std::size_t>(kJobs)) << ::testing::PrintToString(job_rows());

    ::kill(first->pid(), SIGKILL);
    first->wait();
    for (int task = 0; task < kJobs; ++task) {
        EXPECT_TRUE(test::within(30s, [&] { return polls_by("k-second-app", fmt::format("/t-{}", task)) > 0; }))
            << task;
    }
    EXPECT_EQ(rows_with("|running|t-"), static_cast<std::size_t>(kJobs)) << ::testing::PrintToString(job_rows());
    second->close_input();
    EXPECT_EQ(second->wait(40s), 0);
    EXPECT_EQ(posts(), static_cast<std::size_t>(kJobs));
}

// Jobs whose deadline passed while the core was down reach their verdict in
// the next process without a status request, once it can ask: the finished
// one succeeds, the one still in progress is "unknown" with its task id.
TEST_F(GenerationJobsRoad, JobsPastTheirDeadlineWhileTheCoreWasDownSettleUnasked) {
    fake.on("POST", "/v1/images/generations", [](const test::RecordedRequest& request) {
        return Reply::json(request.body.find("finished") != std::string::npos ? R"({"task_id":"f-1"})"
                                                                              : R"({"task_id":"p-1"})");
    });
    fake.on("GET", "/v1/images/tasks/p-1", Reply::json(R"({"status":"IN_PROGRESS"})"));
    std::atomic<bool> done{false};
    fake.on("GET", "/v1/images/tasks/f-1", [&](const test::RecordedRequest&) {
        return Reply::json(done ? std::string(kTaskSuccess) : R"({"status":"IN_PROGRESS"})");
    });
    auto child = start({"--stdio"});
    set_key(*child, "comfly");
    const Json finished = call(*child, "submit_generate_image_job", comfly_request("finished"));
    const Json pending = call(*child, "submit_generate_image_job", comfly_request("pending"));
    ASSERT_TRUE(finished.is_string() && pending.is_string()) << finished << pending;
    ::kill(child->pid(), SIGKILL);
    child->wait();
    for (const Json& job_id : {finished, pending}) age_job(job_id.get<std::string>(), 301s);

    done = true;
    auto next = start({"--stdio"});
    // Its first polls go before the page hands the key over: asking nothing,
    // they settle nothing.
    ASSERT_TRUE(
        test::within(30s, [&] { return log_text().find("Polling 2 running generation jobs") != std::string::npos; }));
    EXPECT_FALSE(test::within(3s, [&] { return rows_with("|running|") < 2; })) << ::testing::PrintToString(job_rows());
    set_key(*next, "comfly");
    EXPECT_TRUE(test::within(60s, [&] {
        return rows_with(finished.get<std::string>() + "|succeeded|f-1|NULL") == 1 &&
               rows_with(pending.get<std::string>() + "|unknown|p-1|no verdict from the service") == 1;
    })) << ::testing::PrintToString(job_rows());
    next->close_input();
    EXPECT_EQ(next->wait(40s), 0);
    EXPECT_EQ(posts(), 2u);
}

// Jobs an earlier version kept in the app-data projects.db are copied by the
// first start that can read them: a start that finds projects.db unreadable
// (a link whose target is gone, or locked) leaves the copy to the next, and
// processes starting together all find them.
TEST_F(GenerationJobsRoad, EarlierJobsAreCopiedByTheFirstStartThatCanReadThem) {
    const fs::path projects = root / "data/com.quorvane.app/projects.db";
    const fs::path stored = root / "earlier.db";
    fs::create_directories(projects.parent_path());
    {
        auto made = sqlite::open_named_database(stored);
        ASSERT_TRUE(made);
        ASSERT_TRUE(made->execute_batch(
            "CREATE TABLE ai_generation_jobs (job_id TEXT PRIMARY KEY, provider_id TEXT NOT NULL, status TEXT NOT "
            "NULL, resumable INTEGER NOT NULL DEFAULT 0, external_task_id TEXT, external_task_meta_json TEXT, result "
            "TEXT, error TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL); INSERT INTO "
            "ai_generation_jobs VALUES ('old', 'fal', 'succeeded', 0, 'req-old', NULL, 'https://cdn.example/old.png', "
            "NULL, 5, 6)"));
    }
    auto status_of_old = [this] {
        auto core = start({"call", "get_generate_image_job", R"({"jobId":"old"})"});
        const auto line = core->read_line(30s);
        EXPECT_EQ(core->wait(), 0);
        return line ? codec::parse_json(*line).value_or(Json(*line)) : Json("no answer");
    };

    fs::create_symlink(root / "gone.db", projects);
    EXPECT_EQ(status_of_old()["status"], "not_found");
    fs::remove(projects);
    fs::rename(stored, projects);

    auto earlier = sqlite::open_named_database(projects);
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(earlier->execute_batch("BEGIN EXCLUSIVE; UPDATE ai_generation_jobs SET updated_at = 7"));
    EXPECT_EQ(status_of_old()["status"], "not_found");
    ASSERT_TRUE(earlier->execute_batch("ROLLBACK"));

    std::vector<std::thread> starts;
    std::array<Json, 3> answers;
    for (Json& answer : answers) starts.emplace_back([&] { answer = status_of_old(); });
    for (std::thread& started : starts) started.join();
    for (const Json& answer : answers) {
        EXPECT_EQ(answer["status"], "succeeded") << answer;
        EXPECT_EQ(answer["result"], "https://cdn.example/old.png") << answer;
    }
}

}  // namespace
}  // namespace quorvane::app::generation_jobs_road_test
