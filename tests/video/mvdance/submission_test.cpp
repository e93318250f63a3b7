/*
 * Runs video submissions through the shell commands or the request function, with a task database
 * and a fake TLS server in place of the service. The fixture first lists the models, which yields
 * a discovery id, and freezes one picture, because a snapshot refers to both. The tests then
 * follow a submission through its checks, the insert of the record, the POST and the final write,
 * and pin what a failure at each stage leaves behind. A table test at the end covers how the
 * service's answer becomes the stored outcome.
 */
#include "video/mvdance/tasks/submission.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "media_files.hpp"
#include "net/network_policy.hpp"
#include "net/service_overrides.hpp"
#include "project/edit_sessions.hpp"
#include "shell/shell.hpp"
#include "sqlite/sqlite.hpp"
#include "support/captured_records.hpp"
#include "support/fake_http_server.hpp"
#include "support/mvdance_samples.hpp"
#include "support/service_overrides.hpp"
#include "task_store_fixture.hpp"

namespace quorvane::video::mvdance::submission_test {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using test::Reply;
using test_util::media_sample;
using test_util::MediaSample;
using namespace std::chrono_literals;

constexpr std::string_view kSite = "https://mvdance.test";
// The model list answer and the discovered snapshots both carry this catalog version, so a
// snapshot agrees with what the fixture discovered.
const std::string kVersion(64, 'a');
constexpr std::string_view kSubmissionUnknown =
    "The submission outcome is uncertain. Do not resubmit; verify the original task on the site.";

// The model here is the "m-1" that the request sends and that the outcome tests pass as the
// expected model.
std::string task_answer(std::string_view id, std::string_view status = "queued") {
    return R"({"id":")" + std::string(id) + R"(","object":"video","model":"m-1","status":")" + std::string(status) +
           R"(","created_at":1700000000})";
}

// Each test gets a fresh server, project, discovery and frozen picture. The model list is
// requested during construction, so the server has seen one GET before the test body starts.
class SubmissionTest : public ::testing::Test, public test_util::TaskStoreFixture {
protected:
    SubmissionTest() {
        EXPECT_TRUE(net::store_runtime_network_policy({}));
        // The order matters: the override that leads the test site to the fake server has to be
        // installed before the model list is called, and the project has to exist before media is
        // prepared for it.
        auto file = test::write_service_overrides(env.root(), {{std::string(kSite), &server}});
        file.apply(env.env());
        EXPECT_TRUE(net::install_service_environment_from_process_environment());
        add_project("p1");
        server.on("GET", "/v1/models",
                  Reply::json(test::mvdance_models_answer(kVersion, R"({"id":"mvdance-sd25-ref"})")));
        // The discovery belongs to the key and site given here: a submission with "k-2" is
        // refused. The spaces around the key do not count, since tests that submit with plain
        // "k-1" still match it.
        const Json list =
            value_of(call("list_mvdance_models",
                          codec::to_text(Json{{"payload", {{"api_key", " k-1 "}, {"base_url", std::string(kSite)}}}})));
        discovery_id = list.value("discovery_id", "");
        EXPECT_FALSE(discovery_id.empty()) << list;
        frozen = prepare(MediaSample::Png, "shot.png", "image/png");
    }
    // The installed overrides outlast the fixture, so they are cleared here; otherwise a later
    // test could be led to a server that is gone.
    ~SubmissionTest() override { net::install_service_environment({}); }

    static Json value_of(const shell::Answer& answer) { return codec::parse_json(answer.json).value(); }
    fs::path project_dir() const { return env.app_data() / "projects/p1"; }

    // Copies a sample to a temporary folder under the given name and has the command freeze it.
    // The returned JSON is what a file reference is built from.
    Json prepare(MediaSample sample, std::string name, std::string mime) {
        const fs::path source = files.path() / name;
        fs::copy_file(media_sample(sample), source, fs::copy_options::overwrite_existing);
        const Json payload{{"project_id", "p1"},
                           {"kind", "image"},
                           {"source_url", source.string()},
                           {"file_name", name},
                           {"mime_type", mime}};
        const shell::Answer answer = call("prepare_mvdance_media", codec::to_text(Json{{"payload", payload}}));
        EXPECT_TRUE(answer.ok) << answer.json;
        return value_of(answer);
    }
    static Json file_reference(const Json& prepared) { return test::mvdance_file_reference(prepared); }
    Json legacy_snapshot(Json references) const { return test::mvdance_snapshot(discovery_id, std::move(references)); }
    // Differs from the legacy form by the catalog version handed to the sample builder.
    Json discovered_snapshot(Json references) const {
        return test::mvdance_snapshot(discovery_id, std::move(references), kVersion);
    }
    // The result node and project are fixed; the attempt and source node vary, because those two
    // decide whether submissions conflict with each other.
    Json payload(std::string_view attempt, Json snapshot, std::string_view source_node = "n1") const {
        return Json{{"api_key", " k-1 "},
                    {"base_url", std::string(kSite)},
                    {"attempt_id", attempt},
                    {"project_id", "p1"},
                    {"source_node_id", source_node},
                    {"result_node_id", "r1"},
                    {"snapshot", std::move(snapshot)}};
    }
    // Goes through the command as the given window, so a refusal comes back as JSON with a code
    // and does not end the test by itself.
    shell::Answer submit(const Json& payload, std::string window = "main") {
        return call("submit_mvdance_video", codec::to_text(Json{{"payload", payload}}), std::move(window));
    }
    // Finds the temporary upload folders by their prefix in the project folder. An empty list
    // after a submission shows that it has cleaned up, on success as well as on failure.
    std::vector<std::string> staging_folders() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(project_dir()))
            if (entry.path().filename().string().starts_with(".mvdance-upload-"))
                names.push_back(entry.path().filename().string());
        return names;
    }
    // Adds 1 for a POST and 0 for other methods, so the model list GET of the fixture does not
    // count.
    std::size_t posts() const {
        std::size_t count = 0;
        for (const auto& request : server.requests()) count += request.method == "POST";
        return count;
    }
    // This read is not neutral: the command turns a record left in "submitting" with nobody
    // working on it into an uncertain one, as the test of the failed final write shows.
    bool has_record(std::string_view attempt) {
        return call("get_mvdance_task", codec::to_text(Json{{"payload", {{"attempt_id", attempt}}}})).ok;
    }
    // The real builder's settings with a shorter overall time-out.
    static MvdanceClientBuilder short_timeout(std::chrono::milliseconds total) {
        // The time the caller asks for is ignored on purpose in favour of the fixed one.
        return [total](std::chrono::milliseconds) { return build_mvdance_policy_http_client(total); };
    }

    test::FakeHttpServer server{test::ServerOptions{.tls = true}};
    test::TempDir files;
    std::string discovery_id;
    // The answer of the prepare command; its source_url is the path of the frozen file, which
    // tests read or alter directly.
    Json frozen;
};

TEST_F(SubmissionTest, ADiscoveredRequestGoesOutAsOneStreamedPostAndIsQueued) {
    server.on("POST", "/v1/videos", Reply::json(task_answer("t-1")).with_header("x-oneapi-request-id", "req-1"));
    const shell::Answer answer = submit(payload("a1", discovered_snapshot(Json::array({file_reference(frozen)}))));
    ASSERT_TRUE(answer.ok) << answer.json;
    const Json record = value_of(answer);
    EXPECT_EQ(record["localState"], "queued");
    EXPECT_EQ(record["taskId"], "t-1");
    EXPECT_EQ(record["submissionRequestId"], "req-1");
    // Two writes lead to revision 2: the insert before the POST and the outcome after it.
    EXPECT_EQ(record["revision"], 2);
    EXPECT_EQ(record["baseUrl"], std::string(kSite));
    EXPECT_FALSE(record.contains("lastError"));

    ASSERT_EQ(posts(), 1u);
    const auto parts = test::expect_mvdance_videos_post(server.requests().back(), "k-1");
    // The order of the parts is pinned: seven plain fields at 0 to 6, then the file at 7, whose
    // bytes must equal those of the frozen file.
    ASSERT_EQ(parts.size(), 8u);
    EXPECT_EQ(parts[0].bytes, "m-1");
    EXPECT_EQ(parts[2].bytes, "5");
    EXPECT_EQ(parts[5].bytes, "true");
    EXPECT_EQ(parts[6].bytes, "false");
    EXPECT_EQ(parts[7].file_name, "shot.png");
    EXPECT_EQ(parts[7].content_type, "image/png");
    EXPECT_EQ(parts[7].bytes, test::read_file(frozen["source_url"].get<std::string>()));
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(SubmissionTest, AFrozenFileChangedSinceFreezingStopsTheSubmissionBeforeThePost) {
    const fs::path file = frozen["source_url"].get<std::string>();
    std::string bytes = test::read_file(file);
    // Flipping the lowest bit of the last byte keeps the length, so a size comparison would not
    // notice it and the content itself has to be checked.
    bytes.back() = static_cast<char>(bytes.back() ^ 1);  // same size, other content
    // The owner's write permission comes first, because the write below would fail on a read-only
    // file.
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    test::write_file(file, bytes);

    const shell::Answer answer = submit(payload("a1", legacy_snapshot(Json::array({file_reference(frozen)}))));
    ASSERT_FALSE(answer.ok);
    const Json error = value_of(answer);
    EXPECT_EQ(error["code"], "media_snapshot_conflict");
    EXPECT_EQ(error["submission_started"], false);
    EXPECT_EQ(posts(), 0u);
    EXPECT_FALSE(has_record("a1"));
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(SubmissionTest, FailuresBeforeTheInsertLeaveNothingAndSendNothing) {
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        std::string code;
    };
    // Each case spoils one otherwise valid request, so the expected code can be traced to that
    // change.
    const std::vector<Case> cases = {
        {"plain http site", [](Json& p) { p["base_url"] = "http://mvdance.test"; }, "invalid_base_url"},
        {"blank key", [](Json& p) { p["api_key"] = " "; }, "invalid_api_key"},
        {"unknown discovery", [](Json& p) { p["snapshot"]["discoveryId"] = "nope"; }, "capabilities_unavailable"},
        {"other key than the discovery's", [](Json& p) { p["api_key"] = "k-2"; }, "capabilities_unavailable"},
        {"legacy without discovery",
         [](Json& p) {
             p["snapshot"].erase("discoveryId");
             // These fields go together with the discovery id, which leaves a request of the older
             // shape; naming a model from the list does not make up for the missing discovery.
             for (const char* key :
                  {"schemaVersion", "protocolProfile", "catalogVersion", "resolution", "generateAudio", "face"})
                 p["snapshot"].erase(key);
             p["snapshot"]["modelId"] = "mvdance-sd25-ref";
             p["snapshot"]["durationSeconds"] = 30;
         },
         "capabilities_unavailable"},
        {"unknown project",
         [](Json& p) {
             // The id changes in both places, so the request agrees with itself and is not refused
             // for a mismatch between payload and snapshot.
             p["project_id"] = "p2";
             p["snapshot"]["projectId"] = "p2";
         },
         // The storage check finds no such project before the insert would.
         "storage_context_changed"},
        {"empty frozen file",
         [](Json& p) {
             // The file exists in the frozen folder, and its name, hash, length and the snapshot's
             // total agree, so the refusal comes from the size: zero bytes gets the same code as
             // too many.
             Json& reference = p["snapshot"]["references"][0];
             const fs::path empty = fs::path(reference["sourceUrl"].get<std::string>()).parent_path() /
                                    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.png";
             test::write_file(empty, "");
             reference["sourceUrl"] = empty.string();
             reference["sha256"] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
             reference["byteLength"] = 0;
             p["snapshot"]["totalFileBytes"] = 0;
         },
         "media_too_large"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so no change carries over. The attempt id can stay "a1"
        // because a refused case stores no record.
        Json request = payload("a1", discovered_snapshot(Json::array({file_reference(frozen)})));
        c.change(request);
        const shell::Answer answer = submit(request);
        ASSERT_FALSE(answer.ok) << c.name;
        const Json error = value_of(answer);
        EXPECT_EQ(error["code"], c.code) << c.name << ": " << error;
        EXPECT_EQ(error["submission_started"], false) << c.name;
        EXPECT_FALSE(has_record("a1")) << c.name;
    }
    // Counted once after the loop: had one of the cases sent a request, the total would not be
    // zero.
    EXPECT_EQ(posts(), 0u);
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(SubmissionTest, AnotherWindowEditingTheProjectBlocksTheSubmission) {
    shell::WindowConfig window;
    window.label = "workspace-1";
    ASSERT_TRUE(host.shell.create_window(window));
    // The other window has to exist before it claims the project. The request sent from "main" is
    // valid in itself, so the refusal comes from that claim.
    ASSERT_TRUE(project::claim_project_edit_session(app("workspace-1"), "p1", "workspace-1"));
    const Json error =
        value_of(submit(payload("a1", discovered_snapshot(Json::array({file_reference(frozen)}))), "main"));
    EXPECT_EQ(error["code"], "project_write_blocked");
    EXPECT_EQ(error["submission_started"], false);
    EXPECT_FALSE(has_record("a1"));
    EXPECT_EQ(posts(), 0u);
}

TEST_F(SubmissionTest, AStalledPostEndsUncertainAndASecondRunOfTheAttemptIsRefusedMeanwhile) {
    // The server takes the POST and gives no answer, so the first run stays busy until its own
    // time-out of 1500 ms ends it.
    server.on("POST", "/v1/videos", Reply::stall());
    SubmitMvdanceVideoPayload request{
        "k-1", std::string(kSite), "a1", "p1", "n1", "r1", discovered_snapshot(Json::array({file_reference(frozen)}))};
    // Needs its own thread, since the call blocks until the time-out and the second run has to
    // happen meanwhile.
    auto first = std::async(std::launch::async,
                            [&] { return submit_mvdance_video_request(app(), request, short_timeout(1500ms)); });
    // Seeing the POST proves that the first run has stored its record; without this wait the
    // second run could get there first.
    ASSERT_TRUE(server.wait_for_requests(2));  // the model list, then the POST

    // Uses the default client builder without risk of a long wait, because the refusal comes
    // before a request is sent.
    auto second = submit_mvdance_video_request(app(), request);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, "task_conflict");
    EXPECT_EQ(second.error().submission_started, false);

    auto record = first.get();
    // A time-out after sending is not an error of the call. The service may have taken the task,
    // so the caller gets a stored record marked uncertain, with no task id.
    ASSERT_TRUE(record) << record.error().code;
    EXPECT_EQ(record->local_state, "submission_unknown");
    EXPECT_FALSE(record->task_id);
    ASSERT_TRUE(record->last_error);
    EXPECT_EQ(record->last_error->code, "submission_unknown");
    EXPECT_EQ(record->last_error->message, kSubmissionUnknown);
    EXPECT_EQ(record->revision, 2);
    EXPECT_EQ(posts(), 1u);
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(SubmissionTest, AFailedFinalWriteIsAnErrorWithTheSubmissionStartedAndRecoveryTakesTheRecord) {
    // The delay leaves time for the write below to reach the record before the answer does.
    server.on("POST", "/v1/videos",
              Reply::json(task_answer("t-1")).with_header("x-oneapi-request-id", "req-late").with_delay(1500ms));
    SubmitMvdanceVideoPayload request{
        "k-1", std::string(kSite), "a1", "p1", "n1", "r1", discovered_snapshot(Json::array({file_reference(frozen)}))};
    auto submitted = std::async(std::launch::async, [&] { return submit_mvdance_video_request(app(), request); });
    ASSERT_TRUE(server.wait_for_requests(2));  // the model list, then the POST
    // Someone else saves the record while the POST is out.
    EXPECT_EQ(put("a1", [](TaskRecord&) {}).local_state, "submitting");

    auto outcome = submitted.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "task_conflict");
    // The POST was answered, so the error has to say that the submission started; a caller that
    // read it as not started might send the task again.
    EXPECT_EQ(outcome.error().submission_started, true);
    EXPECT_EQ(outcome.error().request_id, "req-late");
    // Nobody works on it any more: the next read turns it uncertain, never resent.
    const Json record = value_of(call("get_mvdance_task", R"({"payload":{"attempt_id":"a1"}})"));
    EXPECT_EQ(record["localState"], "submission_unknown");
    // This code sets an abandoned submission apart from one whose POST went unanswered, which has
    // "submission_unknown" as its code too.
    EXPECT_EQ(record["lastError"]["code"], "submission_interrupted");
    EXPECT_EQ(posts(), 1u);
    EXPECT_TRUE(staging_folders().empty());
}

// Another program (a backup tool, a database browser) holds projects.db
// locked past the busy time-out just as the service names the task: the
// answer is stored once the lock goes, never lost, never sent again.
TEST_F(SubmissionTest, ATaskNamedWhileTheDatabaseIsLockedIsStoredOnceTheLockGoes) {
    // The two promises set the order: the lock is held before the service answers, and the record
    // is read after the lock has gone.
    std::promise<void> locked;
    std::promise<void> lock_ended;
    std::thread holder;
    server.on("POST", "/v1/videos", [&](const test::RecordedRequest&) {
        holder = std::thread([&] {
            // The lock needs a connection of its own, as another program would have; a lock held
            // by the store's own connection would not block it.
            sqlite::Database other = open();
            EXPECT_TRUE(other.execute_batch("BEGIN EXCLUSIVE"));
            locked.set_value();
            // Longer than the busy time-out a store call waits by itself.
            std::this_thread::sleep_for(4500ms);
            EXPECT_TRUE(other.execute_batch("COMMIT"));
            lock_ended.set_value();
        });
        // Without this wait the answer could be stored before the lock is taken, and the test
        // would pass without testing the retry.
        locked.get_future().wait();
        return Reply::json(task_answer("t-1")).with_header("x-oneapi-request-id", "req-1");
    });
    const shell::Answer answer = submit(payload("a1", discovered_snapshot(Json::array({file_reference(frozen)}))));
    lock_ended.get_future().wait();
    // Joined ahead of the first ASSERT, because returning early with a joinable thread would end
    // the whole process.
    holder.join();
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(value_of(answer)["taskId"], "t-1");
    const Json record = value_of(call("get_mvdance_task", R"({"payload":{"attempt_id":"a1"}})"));
    EXPECT_EQ(record["localState"], "queued");
    EXPECT_EQ(record["taskId"], "t-1");
    EXPECT_EQ(posts(), 1u);
}

// A lock that outlasts the wait: the call fails as a submission that may
// have been taken, and both its answer and the log name the task the
// service gave, so the task can still be found.
TEST_F(SubmissionTest, ATaskNamedBehindALockThatOutlastsTheWaitIsNamedInTheAnswerAndTheLog) {
    log::CapturedRecords logged;
    // Lives outside the handler so that the connection, and with it the lock, is still there after
    // the reply has been sent.
    std::optional<sqlite::Database> other;
    server.on("POST", "/v1/videos", [&](const test::RecordedRequest&) {
        other.emplace(open());
        EXPECT_TRUE(other->execute_batch("BEGIN EXCLUSIVE"));
        return Reply::json(task_answer("t-1")).with_header("x-oneapi-request-id", "req-1");
    });
    SubmitMvdanceVideoPayload request{
        "k-1", std::string(kSite), "a1", "p1", "n1", "r1", discovered_snapshot(Json::array({file_reference(frozen)}))};
    // The last argument shortens the wait for the database to 500 ms, so the call gives up while
    // the lock is still held.
    auto outcome = submit_mvdance_video_request(app(), request, {}, 500ms);
    ASSERT_TRUE(other);
    // Released before the outcome is checked, so a failed assertion does not leave the database
    // locked.
    EXPECT_TRUE(other->execute_batch("COMMIT"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().task_id, "t-1");
    EXPECT_EQ(outcome.error().submission_started, true);
    EXPECT_EQ(outcome.error().request_id, "req-1");
    // In JSON the task id is spelled "taskId", although submission_started keeps its underscore.
    EXPECT_NE(codec::to_text(outcome.error()).find(R"("taskId":"t-1")"), std::string::npos);
    bool named = false;
    // One single message has to name both the task and the attempt; two messages with one id each
    // would not connect them.
    for (const log::Record& record : logged.records())
        named = named ||
                (record.message.find("t-1") != std::string::npos && record.message.find("a1") != std::string::npos);
    EXPECT_TRUE(named);
    EXPECT_EQ(posts(), 1u);
}

TEST_F(SubmissionTest, ARefusedUnknownSubmissionBlocksTheNodeUntilClosedAsNotAccepted) {
    // Replies for the same route are used in turn: the first POST gets the 500 and the next one
    // gets "t-2".
    server.on("POST", "/v1/videos", Reply::json(R"({"error":{"message":"upstream broke"}})", 500));
    server.on("POST", "/v1/videos", Reply::json(task_answer("t-2")));
    const Json first = value_of(submit(payload("a1", discovered_snapshot(Json::array({file_reference(frozen)})))));
    // A 500 does not prove that no task was created, so the record becomes uncertain instead of
    // failed and goes on blocking its node.
    EXPECT_EQ(first["localState"], "submission_unknown") << first;
    EXPECT_EQ(first["lastError"]["code"], "http_error");
    EXPECT_EQ(first["lastError"]["status"], 500);
    EXPECT_EQ(first["lastError"]["message"], "upstream broke");

    // Neither the same node under a new attempt nor the same attempt again is sent.
    for (const char* attempt : {"a2", "a1"}) {
        const Json conflict =
            value_of(submit(payload(attempt, discovered_snapshot(Json::array({file_reference(frozen)})))));
        EXPECT_EQ(conflict["code"], "task_conflict") << attempt;
        EXPECT_EQ(conflict["submission_started"], false) << attempt;
    }
    EXPECT_EQ(posts(), 1u);
    EXPECT_TRUE(staging_folders().empty());

    // Closing takes the explicit confirmation that the service did not accept the task. After that
    // the node is free, and "a2" can be used since its earlier refusal left nothing in its way.
    const shell::Answer closed =
        call("close_mvdance_unknown",
             codec::to_text(Json{{"payload", {{"attempt_id", "a1"}, {"confirmed_not_accepted", true}}}}));
    ASSERT_TRUE(closed.ok) << closed.json;
    const Json accepted = value_of(submit(payload("a2", discovered_snapshot(Json::array({file_reference(frozen)})))));
    EXPECT_EQ(accepted["localState"], "queued") << accepted;
    EXPECT_EQ(accepted["taskId"], "t-2");
    EXPECT_EQ(posts(), 2u);
}

TEST_F(SubmissionTest, SubmissionsSideBySideEachGetTheirOwnRecordAndOneNodeOnlyOne) {
    // Atomic because the handler can run for several requests at once. It numbers the POSTs: 1 to
    // 4 come from the separate nodes, 5 from the shared one.
    std::atomic<int> next{0};
    // From the fifth on, the accepted submission stays open without a task id
    // while its POST waits, so the others for its node meet it at their insert.
    server.on("POST", "/v1/videos", [&](const test::RecordedRequest&) {
        const int n = ++next;
        Reply reply = Reply::json(task_answer("t-" + std::to_string(n)));
        if (n > 4) reply.with_delay(2000ms);
        return reply;
    });
    const Json snapshot = discovered_snapshot(Json::array({file_reference(frozen)}));
    // Four nodes, and then four attempts for one node.
    const auto own_nodes = test_util::side_by_side(4, [&](int i) {
        const Json p = payload("a" + std::to_string(i), snapshot, "n" + std::to_string(i));
        // An error answer has no localState, so it shows up as "error" in the comparison.
        return value_of(submit(p)).value("localState", "error");
    });
    EXPECT_EQ(own_nodes, (std::vector<std::string>(4, "queued")));
    const auto one_node = test_util::side_by_side(4, [&](int i) {
        const Json answer = value_of(submit(payload("b" + std::to_string(i), snapshot, "shared")));
        return answer.contains("localState") ? answer["localState"].get<std::string>()
                                             : answer["code"].get<std::string>();
    });
    // Results are counted and not compared by position, since which of the four attempts wins is
    // not fixed.
    EXPECT_EQ(std::ranges::count(one_node, "queued"), 1);
    EXPECT_EQ(std::ranges::count(one_node, "task_conflict"), 3);
    // Four separate nodes and one winner on the shared node make 4 + 1 = 5; the three refused
    // attempts send nothing.
    EXPECT_EQ(posts(), 5u);
    EXPECT_TRUE(staging_folders().empty());
}

// The outcome table of the create request's answer.
TEST(SubmissionOutcome, EveryAnswerBecomesAStoredOutcome) {
    struct Case {
        std::string name;
        std::optional<MvdanceCreateAnswer> answer;
        std::string state;
        std::optional<std::string> task_id;
        std::optional<std::string> code;
        std::optional<std::uint16_t> status;
    };
    // Builds an answer with a fixed request id. With a read error set, the body stands for the
    // part that arrived before reading stopped.
    const auto answer = [](std::uint16_t status, std::string body, std::optional<std::string> read_error = {}) {
        MvdanceCreateAnswer a;
        a.status = status;
        a.body = std::move(body);
        a.request_id = "req-9";
        if (read_error) a.read_error = mvdance_error_new(*read_error, "cut");
        return std::optional<MvdanceCreateAnswer>(std::move(a));
    };
    const std::string error_body = R"({"error":{"message":"no"}})";
    // Two questions decide the state of an answer that is not a readable task. If an id can be
    // found, even in JSON cut off as after "t-3", the record keeps it and becomes "unknown".
    // Without one, 401, 413, 422 and 429 count as a refusal and give "failed", while 404, 500 and
    // unreadable 2xx bodies stay "submission_unknown". The status goes into the error for HTTP
    // errors but not for the 2xx cases.
    const std::vector<Case> cases = {
        {"no answer", std::nullopt, "submission_unknown", std::nullopt, "submission_unknown", std::nullopt},
        {"task read", answer(200, task_answer("t-1", "in_progress")), "in_progress", "t-1", std::nullopt, std::nullopt},
        {"cut body with an id", answer(200, R"({"id":"t-3","object":"vi)", "transport_error"), "unknown", "t-3",
         "transport_error", std::nullopt},
        {"too large without id", answer(200, R"({"object":"video")", "response_too_large"), "submission_unknown",
         std::nullopt, "response_too_large", std::nullopt},
        {"201 not a task, with id", answer(201, R"({"id":"t-4","object":"thing"})"), "unknown", "t-4",
         "invalid_response", std::nullopt},
        {"201 not JSON", answer(201, "accepted"), "submission_unknown", std::nullopt, "invalid_response", std::nullopt},
        {"400 with an id", answer(400, R"({"id":"t-5","error":{"message":"bad"}})"), "unknown", "t-5", "http_error",
         400},
        {"429 without id", answer(429, error_body), "failed", std::nullopt, "http_error", 429},
        {"401 without id", answer(401, error_body), "failed", std::nullopt, "http_error", 401},
        {"413 without id", answer(413, error_body), "failed", std::nullopt, "http_error", 413},
        {"422 without id", answer(422, error_body), "failed", std::nullopt, "http_error", 422},
        {"404 without id", answer(404, error_body), "submission_unknown", std::nullopt, "http_error", 404},
        {"500 without id", answer(500, error_body), "submission_unknown", std::nullopt, "http_error", 500},
        {"503 with id", answer(503, R"({"id":"t-6"})"), "unknown", "t-6", "http_error", 503},
    };
    for (const auto& c : cases) {
        const TaskRecordPatch patch = mvdance_submission_outcome(c.answer, "m-1", "k-1");
        EXPECT_EQ(patch.local_state, c.state) << c.name;
        EXPECT_EQ(patch.task_id, c.task_id) << c.name;
        // Has to be an ASSERT, because the lines below dereference last_error once the case
        // expects a code.
        ASSERT_EQ(patch.last_error.has_value(), c.code.has_value()) << c.name;
        if (!c.code) continue;
        EXPECT_EQ(patch.last_error->code, *c.code) << c.name;
        EXPECT_EQ(patch.last_error->status, c.status) << c.name;
        // The answer's request id travels with the error; no answer has none.
        EXPECT_EQ(patch.last_error->request_id, c.answer ? std::optional<std::string>("req-9") : std::nullopt)
            << c.name;
    }
    // A successful answer has no error to carry the request id, so it is checked on the patch
    // itself.
    const TaskRecordPatch read = mvdance_submission_outcome(answer(200, task_answer("t-1")), "m-1", "k-1");
    EXPECT_EQ(read.submission_request_id, "req-9");
    auto without_id = answer(429, error_body);
    // With no id in the answer both places stay empty; no substitute is made up.
    without_id->request_id.reset();
    const TaskRecordPatch refused = mvdance_submission_outcome(without_id, "m-1", "k-1");
    EXPECT_FALSE(refused.submission_request_id);
    EXPECT_FALSE(refused.last_error->request_id);
}

}  // namespace
}  // namespace quorvane::video::mvdance::submission_test
