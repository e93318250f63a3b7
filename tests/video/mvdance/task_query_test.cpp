/*
 * Drives the query and link commands for saved video tasks, with a local fake TLS server playing
 * the video service. The fixture routes the test site to that server; a test then seeds a row,
 * scripts the replies, issues a command and checks the answer, the stored row and the requests the
 * server recorded. Errors in the exchange with the service come back as successful answers whose
 * record carries the error, while refusals come back as failed answers. Replies must be scripted
 * before the command runs, because it sends its requests during the call.
 */
#include "video/mvdance/tasks/task_query.hpp"

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "net/network_policy.hpp"
#include "net/service_overrides.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "task_db_util.hpp"
#include "task_store_fixture.hpp"
#include "video/mvdance/client/credential_fingerprint.hpp"
#include "video/mvdance/tasks/task_rows.hpp"

namespace quorvane::video::mvdance::task_query_test {
namespace {

using codec::Json;
using test::Reply;
using test_util::query_rows;
using test_util::Rows;
using namespace std::chrono_literals;

// Written without a trailing slash, while seed stores it with one, so the tests also rely on both
// spellings naming the same site.
constexpr std::string_view kSite = "https://mvdance.test";

// Uses the model of the default snapshot, m-1, so the answer fits a seeded task. The extra text
// goes in just before the closing brace, so it must be empty or start with a comma, as in
// ,"progress":40.
std::string task_answer(std::string_view id, std::string_view status, std::string extra = "") {
    return R"({"id":")" + std::string(id) + R"(","object":"video","model":"m-1","status":")" + std::string(status) +
           "\"" + extra + "}";
}

// GoogleTest builds a new fixture object for each test, so scripted replies and recorded requests
// start afresh. The service environment is installed outside the object, which is why the
// destructor has to reset it.
class TaskQueryTest : public ::testing::Test, public test_util::TaskStoreFixture {
protected:
    // The order matters. The server is a member and so already exists when the override file is
    // written, and the file must be applied to the environment before the install call reads that
    // environment.
    TaskQueryTest() {
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        auto file = test::write_service_overrides(env.root(), {{std::string(kSite), &server}});
        file.apply(env.env());
        EXPECT_TRUE(net::install_service_environment_from_process_environment());
        add_project("p1");
    }
    // The server is destroyed right after this body, so the installed environment is replaced with
    // an empty one first. Otherwise a later test could still be routed to a server that is gone.
    ~TaskQueryTest() override { net::install_service_environment({}); }

    // A saved task of project p1 submitted with kSite and "k-1".
    TaskRecord seed(std::string_view attempt_id, std::optional<std::string> task_id, std::string state,
                    Json snapshot = Json{{"modelId", "m-1"}}) {
        // The row must exist before put can edit it. The record returned is the one after the
        // edit, so its revision is the baseline from which tests count later saves.
        insert(attempt_id);
        return put(attempt_id, [&](TaskRecord& record) {
            record.base_url = std::string(kSite) + "/";
            // The fingerprint covers the site with its slash and the key without blanks. The
            // commands get the site without a slash and, by default, the key as " k-1 ", so a
            // match needs both to be normalised first.
            record.credential_fingerprint = credential_fingerprint(std::string(kSite) + "/", "k-1");
            record.request_snapshot = snapshot;
            record.task_id = task_id;
            record.local_state = state;
            if (state == "completed") record.video_url = "sb://storage/projects/p1/mvdance/results/mvdance-x.mp4";
        });
    }
    static std::string credentials(std::string_view attempt_id, std::string key = " k-1 ") {
        return codec::to_text(
            Json{{"payload", {{"attempt_id", attempt_id}, {"api_key", key}, {"base_url", std::string(kSite)}}}});
    }
    static std::string link_args(std::string_view attempt_id, std::string_view task_id) {
        return codec::to_text(Json{{"payload",
                                    {{"attempt_id", attempt_id},
                                     {"api_key", "k-1"},
                                     {"base_url", std::string(kSite)},
                                     {"task_id", task_id}}}});
    }
    // Returns a mutable temporary, so indexing it by a missing key yields null. Once the result is
    // held in a const record, a key that may be absent has to be asked for with contains or value.
    static Json value_of(const shell::Answer& answer) { return codec::parse_json(answer.json).value(); }
    // Each column tells whether a lease field is NULL: 1 and 1 mean the lease was released, 0 and
    // 0 mean that both the token and the expiry are still set.
    Rows lease_of(std::string_view attempt_id) {
        auto db = open();
        return query_rows(db,
                          "SELECT lease_token IS NULL, lease_expires_at IS NULL FROM mvdance_video_tasks "
                          "WHERE attempt_id='" +
                              std::string(attempt_id) + "'");
    }

    // TLS is on because kSite is an https address.
    test::FakeHttpServer server{test::ServerOptions{.tls = true}};
};

// A status short of completion takes one request and no artifact lookup. The service gives
// created_at in seconds and the record keeps milliseconds, so 1700000000 becomes 1700000000000.
// One query raises the revision by two, so a row seeded at 2 would end at 4, and the lease is
// released afterwards.
TEST_F(TaskQueryTest, AnOpenTaskTakesTheServiceStatus) {
    const TaskRecord before = seed("a1", "t-1", "queued");
    server.on("GET", "/v1/videos/t-1",
              Reply::json(task_answer("t-1", "in_progress", R"(,"progress":40,"created_at":1700000000)"))
                  .with_header("x-oneapi-request-id", "req-1"));
    const auto answer = call("query_mvdance_task", credentials("a1"));
    ASSERT_TRUE(answer.ok) << answer.json;
    const Json record = value_of(answer);
    EXPECT_EQ(record["localState"], "in_progress");
    EXPECT_EQ(record["upstreamStatus"], "in_progress");
    EXPECT_EQ(record["progress"], 40.0);
    EXPECT_EQ(record["upstreamCreatedAt"], 1'700'000'000'000);
    EXPECT_EQ(record["queryRequestId"], "req-1");
    EXPECT_EQ(record["revision"], before.revision + 2);
    EXPECT_FALSE(record.contains("lastError"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer k-1");
    EXPECT_EQ(load("a1").revision, before.revision + 2);
    EXPECT_EQ(lease_of("a1"), (Rows{{"1", "1"}}));
}

// A pause with a saved 401 does not block a later query: a good answer moves the task to the
// service's status and drops the old error. This reply has no request ID header, so the record
// must not show one.
TEST_F(TaskQueryTest, APausedTaskIsAskedAgain) {
    seed("a1", "t-1", "waiting_paused");
    put("a1", [](TaskRecord& record) { record.last_error = TaskError{"http_error", "bad key", 401, std::nullopt}; });
    server.on("GET", "/v1/videos/t-1", Reply::json(task_answer("t-1", "queued")));
    const Json record = value_of(call("query_mvdance_task", credentials("a1")));
    EXPECT_EQ(record["localState"], "queued");
    EXPECT_FALSE(record.contains("lastError"));
    EXPECT_FALSE(record.contains("queryRequestId"));
}

// A completed status from the service moves the task only to acquiring_result, and a second
// request asks for the artifact list. Both replies carry a request ID; the record keeps the one
// from the task request.
TEST_F(TaskQueryTest, ACompletedTaskAsksForItsArtifacts) {
    seed("a1", "t-1", "in_progress");
    server.on("GET", "/v1/videos/t-1",
              Reply::json(task_answer("t-1", "completed")).with_header("x-oneapi-request-id", "req-task"));
    server.on(
        "GET", "/v1/tasks/t-1/artifacts",
        Reply::json(R"({"task_id":"t-1","artifacts":[{"type":"video","content_url":")" + server.url("/v.mp4") + "\"}]}")
            .with_header("x-oneapi-request-id", "req-artifacts"));
    const auto answer = call("query_mvdance_task", credentials("a1"));
    ASSERT_TRUE(answer.ok) << answer.json;
    const Json record = value_of(answer);
    EXPECT_EQ(record["localState"], "acquiring_result");
    // Kept for the page to play; the core never fetches it with the key.
    EXPECT_EQ(record["playbackUrl"], server.url("/v.mp4"));
    EXPECT_EQ(record["queryRequestId"], "req-task");
    const auto requests = server.requests();
    // The content URL points at this same server, so a fetch of the video would show up as a third
    // request.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/v1/tasks/t-1/artifacts");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer k-1");
}

// A failed exchange is saved much like a good one: the answer is ok, the revision rises by two and
// the lease is released. What differs per case is the state the task lands in and what lastError
// records.
TEST_F(TaskQueryTest, AFailedExchangeIsSavedIntoTheTask) {
    using Script = std::function<void(test::FakeHttpServer&, const std::string& id)>;
    // No status means that lastError must lack the status key altogether. No request_id means that
    // neither the record nor its error may name one.
    struct Case {
        std::string state;
        Script script;
        std::string expected_state;
        std::string code;
        std::optional<int> status;
        std::optional<std::string> request_id;
    };
    // The 401 pauses the task, while the 402 leaves it queued. An answer that lacks model and
    // status turns a running task unknown, but one for a different ID leaves a task in
    // acquiring_result where it was.
    const Case cases[] = {
        {"queued",
         [](auto& fake, const std::string& id) {
             fake.on(
                 "GET", "/v1/videos/" + id,
                 Reply::json(R"({"error":{"message":"bad key"}})", 401).with_header("x-oneapi-request-id", "r-401"));
         },
         "waiting_paused", "http_error", 401, "r-401"},
        {"queued",
         [](auto& fake, const std::string& id) { fake.on("GET", "/v1/videos/" + id, Reply::json("{}", 402)); },
         "queued", "http_error", 402, std::nullopt},
        {"in_progress",
         [](auto& fake, const std::string& id) {
             fake.on(
                 "GET", "/v1/videos/" + id,
                 Reply::json(R"({"id":")" + id + R"(","object":"video"})").with_header("x-oneapi-request-id", "r-bad"));
         },
         "unknown", "invalid_response", std::nullopt, "r-bad"},
        {"in_progress",
         [](auto& fake, const std::string& id) {
             // The first exchange succeeds and the second fails, so the task must stay in_progress
             // instead of advancing halfway. The 500 has no request ID, and r-task is not reported
             // in its place, since it belongs to the exchange that worked.
             fake.on("GET", "/v1/videos/" + id,
                     Reply::json(task_answer(id, "completed")).with_header("x-oneapi-request-id", "r-task"));
             fake.on("GET", "/v1/tasks/" + id + "/artifacts", Reply::json("{}", 500));
         },
         "in_progress", "http_error", 500, std::nullopt},
        {"acquiring_result",
         [](auto& fake, const std::string& id) {
             fake.on("GET", "/v1/videos/" + id, Reply::json(task_answer("another", "completed")));
         },
         "acquiring_result", "invalid_response", std::nullopt, std::nullopt},
        {"queued", [](auto& fake, const std::string& id) { fake.on("GET", "/v1/videos/" + id, Reply::drop()); },
         "queued", "transport_error", std::nullopt, std::nullopt},
        // The key never follows a redirect, not even to the same host.
        {"queued",
         [](auto& fake, const std::string& id) {
             fake.on("GET", "/v1/videos/" + id, Reply::empty(302).with_header("Location", fake.url("/moved")));
         },
         "queued", "http_error", 302, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The server and the store are shared by all cases, so each one gets its own row and its
        // own path, such as case-1 with t-1. A reply or error from one case then cannot show up in
        // the next.
        const std::string attempt = "case-" + std::to_string(++n);
        const std::string task_id = "t-" + std::to_string(n);
        const TaskRecord before = seed(attempt, task_id, c.state);
        c.script(server, task_id);
        const auto answer = call("query_mvdance_task", credentials(attempt));
        ASSERT_TRUE(answer.ok) << c.code << ": " << answer.json;
        const Json record = value_of(answer);
        EXPECT_EQ(record["localState"], c.expected_state) << c.code;
        EXPECT_EQ(record["lastError"]["code"], c.code);
        EXPECT_EQ(record["lastError"].contains("status"), c.status.has_value()) << answer.json;
        if (c.status) {
            EXPECT_EQ(record["lastError"]["status"], *c.status);
        }
        EXPECT_EQ(record.value("queryRequestId", std::string()), c.request_id.value_or("")) << answer.json;
        EXPECT_EQ(record["lastError"].value("requestId", std::string()), c.request_id.value_or(""));
        EXPECT_EQ(record["revision"], before.revision + 2) << c.code;
        EXPECT_EQ(lease_of(attempt), (Rows{{"1", "1"}}));
    }
    // A followed redirect would have requested /moved, which lies outside /v1/ and would fail this
    // check.
    for (const auto& request : server.requests()) EXPECT_TRUE(request.path.starts_with("/v1/")) << request.path;
}

// The snapshot holds a prompt but no modelId to compare with the answer. The problem is recorded
// only after the reply, so the error can name req-1. The completed status is not adopted, and no
// artifact request follows.
TEST_F(TaskQueryTest, ASnapshotWithoutModelIsRecordedAfterTheFirstRequest) {
    seed("a1", "t-1", "queued", Json{{"prompt", "x"}});
    server.on("GET", "/v1/videos/t-1",
              Reply::json(task_answer("t-1", "completed")).with_header("x-oneapi-request-id", "req-1"));
    const Json record = value_of(call("query_mvdance_task", credentials("a1")));
    EXPECT_EQ(record["localState"], "queued");
    EXPECT_EQ(record["lastError"], Json::parse(R"({"code":"invalid_snapshot","message":"The requested task operation )"
                                               R"(could not be completed. The original task is retained.",)"
                                               R"("requestId":"req-1"})"));
    EXPECT_EQ(server.request_count(), 1u);
}

// A bare slash would split job/7 into two path segments and address something else, so it has to
// travel as %2F. The answer carries the ID unescaped and is still accepted as the same task.
TEST_F(TaskQueryTest, TaskIdsReachThePathAsOneEncodedSegment) {
    seed("a1", "job/7", "queued");
    server.on("GET", "/v1/videos/job%2F7", Reply::json(task_answer("job/7", "queued")));
    const auto answer = call("query_mvdance_task", credentials("a1"));
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(value_of(answer)["lastError"], nullptr) << answer.json;
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/v1/videos/job%2F7");
}

// Completed, failed and closed tasks are answered from the stored row: no request is sent, and for
// the first two the unchanged revision shows that nothing was saved.
TEST_F(TaskQueryTest, SettledTasksAndRefusalsSendNothing) {
    const TaskRecord completed = seed("done", "t-1", "completed");
    const TaskRecord failed = seed("failed", "t-2", "failed");
    seed("closed", "t-3", "queued");
    put("closed", [](TaskRecord& record) { record.closed_at = 5; });
    seed("unlinked", std::nullopt, "submission_unknown");

    EXPECT_EQ(value_of(call("query_mvdance_task", credentials("done")))["revision"], completed.revision);
    EXPECT_EQ(value_of(call("query_mvdance_task", credentials("failed")))["revision"], failed.revision);
    EXPECT_EQ(value_of(call("query_mvdance_task", credentials("closed")))["closedAt"], 5);

    // The task named done has completed and the one named failed has ended, yet a wrong key or a
    // bare line break is still refused, so the credential checks come before the answer for
    // settled tasks. No row a1 is seeded here, hence task_not_found.
    const std::pair<std::string, std::string> refusals[] = {
        {credentials("done", "k-2"),
         R"({"code":"credential_mismatch","message":"Restore the credentials and site used by this saved task."})"},
        {credentials("a1", "k-1"), R"({"code":"task_not_found","message":"The saved video task no longer exists."})"},
        {credentials("unlinked"), R"({"code":"task_requires_id","message":"Verify the original submission on the )"
                                  R"(site and link its task ID first."})"},
        {credentials("failed", "\n"), R"({"code":"invalid_api_key","message":"Provide a non-empty API key without )"
                                      R"(line breaks or invalid header characters."})"},
    };
    for (const auto& [args, error] : refusals) {
        const auto answer = call("query_mvdance_task", args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, error);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

// One of the overlapping queries saves the status; the other is turned away before it sends
// anything, hence the single request. The revision rises by two in total, so the refused call does
// not change it.
TEST_F(TaskQueryTest, TwoQueriesSideBySideSaveOnce) {
    const TaskRecord before = seed("a1", "t-1", "queued");
    const auto outcomes =
        test_util::overlapping(server, "GET", "/v1/videos/t-1", Reply::json(task_answer("t-1", "in_progress")), 2,
                               [&](int) { return call("query_mvdance_task", credentials("a1")).json; });
    // Outcomes are counted by content and not by position, since either call may win.
    int saved = 0, conflicts = 0;
    for (const auto& json : outcomes) {
        const Json value = Json::parse(json);
        if (value.value("localState", "") == "in_progress") ++saved;
        if (value.value("code", "") == "task_conflict") ++conflicts;
    }
    EXPECT_EQ(saved, 1) << outcomes[0] << outcomes[1];
    EXPECT_EQ(conflicts, 1);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(load("a1").revision, before.revision + 2);
}

// The project disappears between the start of the command and its save. The command then fails
// without storing the new status, though its error still names the request that was made, and the
// lease stays on the row.
TEST_F(TaskQueryTest, AFailedStorageRecheckKeepsTheLease) {
    seed("a1", "t-1", "queued");
    server.on("GET", "/v1/videos/t-1", [this](const test::RecordedRequest&) {
        // The project leaves the database while the service is asked.
        auto db = open();
        EXPECT_TRUE(db.execute("DELETE FROM projects WHERE id='p1'"));
        return Reply::json(task_answer("t-1", "in_progress")).with_header("x-oneapi-request-id", "req-1");
    });
    auto answer = call("query_mvdance_task", credentials("a1"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"({"code":"storage_context_changed","message":"Project storage changed or became )"
                           R"(unavailable. The task remains saved in its original project.","requestId":"req-1"})");
    EXPECT_EQ(lease_of("a1"), (Rows{{"0", "0"}}));

    // Bringing the project back does not free the task. The lease left behind makes the next query
    // fail with task_conflict before any request, and the state is still queued.
    add_project("p1");
    answer = call("query_mvdance_task", credentials("a1"));
    EXPECT_EQ(value_of(answer)["code"], "task_conflict");
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(load("a1").local_state, "queued");
}

// The ID is confirmed by asking the service for it. Unlike the key, it is not trimmed: the leading
// space is sent as %20 and kept in the record.
TEST_F(TaskQueryTest, ALinkAttachesTheConfirmedId) {
    const TaskRecord before = seed("a1", std::nullopt, "submission_unknown");
    // The service counts in seconds, hence the division. The creation time has to be current here,
    // because the next test expects a similar answer with an old time to be refused.
    const std::string now_seconds = std::to_string(current_unix_millis() / 1000);
    server.on("GET", "/v1/videos/%20t-9",
              Reply::json(task_answer(" t-9", "queued", ",\"created_at\":" + now_seconds))
                  .with_header("x-oneapi-request-id", "req-link"));
    const auto answer = call("link_mvdance_task", link_args("a1", " t-9"));
    ASSERT_TRUE(answer.ok) << answer.json;
    const Json record = value_of(answer);
    EXPECT_EQ(record["taskId"], " t-9");
    EXPECT_EQ(record["requestTrust"], "manual");
    EXPECT_EQ(record["localState"], "queued");
    EXPECT_EQ(record["queryRequestId"], "req-link");
    EXPECT_EQ(record["revision"], before.revision + 2);
}

// A failed confirmation still gives a successful answer: the error is saved in the record, while
// the task gets no ID and keeps its state and its earlier trust value.
TEST_F(TaskQueryTest, AnUnconfirmedLinkLeavesTheSubmissionUnknown) {
    const std::string now_seconds = std::to_string(current_unix_millis() / 1000);
    // An empty body selects the 404 reply. The others each break one condition: model m-2 against
    // the snapshot's m-1, no model at all, and a created_at of 1.7e9 seconds, which falls in 2023.
    const std::pair<std::string, std::string> cases[] = {
        {"t-404", ""},
        {"t-model",
         R"({"id":"t-model","object":"video","model":"m-2","status":"queued","created_at":)" + now_seconds + "}"},
        {"t-nomodel", R"({"id":"t-nomodel","object":"video","status":"queued","created_at":)" + now_seconds + "}"},
        {"t-old", task_answer("t-old", "queued", R"(,"created_at":1.7e9)")},
    };
    int n = 0;
    for (const auto& [task_id, body] : cases) {
        const std::string attempt = "a" + std::to_string(++n);
        const TaskRecord before = seed(attempt, std::nullopt, "submission_unknown");
        server.on("GET", "/v1/videos/" + task_id,
                  body.empty() ? Reply::json(R"({"error":{"message":"no such task"}})", 404) : Reply::json(body));
        const auto answer = call("link_mvdance_task", link_args(attempt, task_id));
        ASSERT_TRUE(answer.ok) << answer.json;
        const Json record = value_of(answer);
        EXPECT_FALSE(record.contains("taskId")) << task_id;
        EXPECT_EQ(record["localState"], "submission_unknown");
        EXPECT_EQ(record["lastError"]["code"], body.empty() ? "http_error" : "invalid_response") << task_id;
        EXPECT_EQ(record["requestTrust"], before.request_trust);
        EXPECT_EQ(record["revision"], before.revision + 2);
    }
}

TEST_F(TaskQueryTest, LinkRefusalsComeBeforeAnyRequest) {
    seed("unknown", std::nullopt, "submission_unknown");
    seed("linked", "t-1", "queued");
    // Two dots would act as a parent step in the request path, 513 characters are too long, and a
    // line break is a control character. The last ID is well formed, but its task already has one.
    const std::pair<std::string, std::string> cases[] = {
        {link_args("unknown", ".."), "invalid_task_id"},
        {link_args("unknown", std::string(513, 'x')), "invalid_task_id"},
        {link_args("unknown", "t\n1"), "invalid_task_id"},
        {link_args("linked", "t-2"), "invalid_task_operation"},
    };
    for (const auto& [args, code] : cases) {
        const auto answer = call("link_mvdance_task", args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(value_of(answer)["code"], code);
    }
    EXPECT_EQ(call("link_mvdance_task", link_args("unknown", "..")).json,
              R"({"code":"invalid_task_id","message":"The requested task operation could not be completed. The )"
              R"(original task is retained."})");
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace quorvane::video::mvdance::task_query_test
