// One video task from the model list to the registered result, driven through
// the real executable against an HTTPS fake of the video service, and what a
// submission killed in flight leaves for the next start.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "process.hpp"
#include "support/fake_http_server.hpp"
#include "support/mvdance_samples.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::mvdance_road_test {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using test::Reply;
using testing::Child;

// The address the core is given. The overrides file ties it to the local fake, so no request
// leaves the machine.
constexpr std::string_view kSite = "https://mvdance.test";
// The capability version the faked model list reports. prepare_mvdance_media and the snapshot send
// the same value back, so the three agree unless a test changes one on purpose.
const std::string kVersion(64, 'b');

// The task object the fake returns for a create or a query; tests vary the status alone, so the id
// stays t-1 and matches the query paths they register.
std::string task_answer(std::string_view status) {
    return R"({"id":"t-1","object":"video","model":"m-1","status":")" + std::string(status) +
           R"(","created_at":1700000000})";
}

// Each test gets its own home folder, a TLS fake of the service and as many core processes as it
// starts. State that must outlast a killed process lies below `root`, so a second start() sees
// what the first one left. The usual order is start(), set_up(), then submit_args() built from
// what set_up() returned; discovery_id carries the model list's id from one to the other.
class MvdanceRoad : public ::testing::Test {
protected:
    // The single model list registered here answers each set_up() of a test, also when several
    // processes ask for it in turn. The overrides need the fake running, since they point the site
    // at it.
    MvdanceRoad() {
        testing::make_child_home(root.path());
        fs::create_directories(root / "files");
        overrides = test::write_service_overrides(root.path(), {{std::string(kSite), &fake}});
        test::write_file(root / "files/shot.png", testing::kOnePixelPng);
        fake.on("GET", "/v1/models", Reply::json(test::mvdance_models_answer(kVersion)));
    }
    // Built anew at each start, so a test that edits child_env beforehand, such as its PATH,
    // changes what the next process sees.
    std::vector<std::string> env() const {
        std::vector<std::string> entries = child_env;
        for (const auto& entry : overrides.env_entries()) entries.push_back(entry);
        return entries;
    }
    // `args` chooses the mode: "--stdio" keeps a session open for call(), while "call" with a
    // command and its arguments answers once and exits.
    std::unique_ptr<Child> start(std::vector<std::string> args) {
        args.insert(args.begin(), QUORVANE_BINARY);
        return std::make_unique<Child>(std::move(args), env(), (root / "stderr.txt").string());
    }

    // One call over the session; the answer's value, or its error as the value.
    struct Answer {
        bool ok = false;
        Json value;
    };
    // Sends one request line and takes the next output line as its answer, so calls on a child
    // must not overlap; the id check shows a line that belongs to another request. Silence for 60
    // s comes back as a failed answer with a text, which lets the caller's own assertion print it.
    Answer call(Child& child, std::string_view cmd, Json args) {
        const int id = ++next_id;
        child.write(codec::to_text(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}, {"window", "main"}}) +
                    "\n");
        const auto line = child.read_line(std::chrono::seconds(60));
        if (!line) return {false, Json("no answer to " + std::string(cmd))};
        const Json answer = codec::parse_json(*line).value();
        EXPECT_EQ(answer["id"], id) << *line;
        if (answer["ok"] == true) return {true, answer["value"]};
        return {false, answer["error"]};
    }

    // The project, the model list and the frozen PNG, as the page sets them up.
    Json set_up(Child& child) {
        const Json project{{"id", "p1"},
                           {"name", "Film"},
                           {"createdAt", 1000},
                           {"updatedAt", 1000},
                           {"nodeCount", 0},
                           {"nodesJson", "[]"},
                           {"edgesJson", "[]"},
                           {"viewportJson", "{}"},
                           {"historyJson", R"({"past":[],"future":[]})"},
                           {"colorLabelsJson", "{}"}};
        const Answer upserted = call(child, "upsert_project_record", Json{{"record", project}});
        EXPECT_TRUE(upserted.ok) << upserted.value;
        const Answer models = call(child, "list_mvdance_models", Json{{"payload", credentials()}});
        EXPECT_TRUE(models.ok) << models.value;
        // Kept for prepare_mvdance_media just below and for the snapshot in submit_args(), which
        // both name the list the model was chosen from.
        discovery_id = models.value.value("discovery_id", "");
        // Has to follow the model list, whose discovery_id it passes, and the project record,
        // whose id it names. The returned value describes the frozen file, and submit_args() turns
        // it into the snapshot's file reference.
        const Answer prepared = call(child, "prepare_mvdance_media",
                                     Json{{"payload",
                                           {{"project_id", "p1"},
                                            {"kind", "image"},
                                            {"source_url", (root / "files/shot.png").string()},
                                            {"file_name", "shot.png"},
                                            {"mime_type", "image/png"},
                                            {"model_id", "m-1"},
                                            {"discovery_id", discovery_id},
                                            {"capability_version", kVersion}}}});
        EXPECT_TRUE(prepared.ok) << prepared.value;
        return prepared.value;
    }
    // The spaces around the key are deliberate: the POST is later checked against "k-1", so the
    // core must trim what the user typed.
    static Json credentials() { return Json{{"api_key", " k-1 "}, {"base_url", std::string(kSite)}}; }
    // Names the attempt by "a1", the same id submit_args() gives it, so query and download act on
    // that submission.
    static Json task_credentials() {
        Json payload = credentials();
        payload["attempt_id"] = "a1";
        return Json{{"payload", std::move(payload)}};
    }
    // Builds the submission for attempt a1 with one reference to the prepared file. With `legacy`
    // the snapshot carries an empty capability version, as for a model list that reports none.
    // Tests that submit more than once overwrite the ids in the returned payload.
    Json submit_args(const Json& prepared, bool legacy = false) const {
        Json snapshot = test::mvdance_snapshot(discovery_id, Json::array({test::mvdance_file_reference(prepared)}),
                                               legacy ? "" : kVersion);
        Json payload = credentials();
        payload.update(Json{{"attempt_id", "a1"},
                            {"project_id", "p1"},
                            {"source_node_id", "n1"},
                            {"result_node_id", "r1"},
                            {"snapshot", std::move(snapshot)}});
        return Json{{"payload", std::move(payload)}};
    }
    // Looks through the whole data folder, so the place of an upload's staging folder need not be
    // known. That folder must exist, as this iterator throws on a missing one; the tests call it
    // after a core has run there.
    std::vector<std::string> staging_folders() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(root / "data"))
            if (entry.path().filename().string().starts_with(".mvdance-upload-"))
                names.push_back(entry.path().string());
        return names;
    }
    // Counts POSTs since the fake started, over all processes of the test. A test with several
    // submissions has to compare with an earlier count.
    std::size_t posts() const {
        std::size_t count = 0;
        for (const auto& request : fake.requests()) count += request.method == "POST";
        return count;
    }
    // A short real MP4, made by Debian's ffmpeg, for the fake to serve.
    std::string result_video() {
        // One second at ten frames a second: small, yet a file that ffprobe can really read, which
        // made-up bytes would not be.
        const fs::path out = root / "files/result.mp4";
        Child ffmpeg({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t", "1",
                      "-pix_fmt", "yuv420p", "-y", out.string()},
                     {"PATH=/usr/bin:/bin"});
        EXPECT_EQ(ffmpeg.wait(std::chrono::seconds(60)), 0);
        return test::read_file(out);
    }

    // Order matters here: child_env is initialised from root.path(), so `root` must be declared
    // before it.
    test::TempDir root;
    std::vector<std::string> child_env = testing::child_home_env(root.path());
    test::FakeHttpServer fake{test::ServerOptions{.tls = true}};
    test::ServiceOverridesFile overrides;
    std::string discovery_id;
    int next_id = 0;
};

TEST_F(MvdanceRoad, FromTheModelListToTheRegisteredResult) {
    fake.on("POST", "/v1/videos", Reply::json(task_answer("queued")).with_header("x-oneapi-request-id", "req-create"));
    // Two answers for one path are served in the order registered: the first query sees
    // in_progress, the second completed.
    fake.on("GET", "/v1/videos/t-1", Reply::json(task_answer("in_progress")));
    fake.on("GET", "/v1/videos/t-1", Reply::json(task_answer("completed")));
    fake.on("GET", "/v1/tasks/t-1/artifacts",
            Reply::json(R"({"task_id":"t-1","artifacts":[{"type":"video","content_url":")" + fake.url("/play.mp4") +
                        "\"}]}"));
    fake.on("GET", "/v1/videos/t-1/content", Reply::bytes(result_video(), "video/mp4"));

    auto child = start({"--stdio"});
    const Json prepared = set_up(*child);
    ASSERT_FALSE(discovery_id.empty());

    const Answer submitted = call(*child, "submit_mvdance_video", submit_args(prepared));
    ASSERT_TRUE(submitted.ok) << submitted.value;
    EXPECT_EQ(submitted.value["localState"], "queued");
    EXPECT_EQ(submitted.value["taskId"], "t-1");
    EXPECT_EQ(submitted.value["submissionRequestId"], "req-create");
    EXPECT_EQ(submitted.value["revision"], 2);

    // The submission reached the service exactly once; a second POST could create a second task.
    ASSERT_EQ(posts(), 1u);
    test::RecordedRequest post;
    for (const auto& request : fake.requests())
        if (request.method == "POST") post = request;
    const auto parts = test::expect_mvdance_videos_post(post, "k-1");
    ASSERT_FALSE(parts.empty());
    // The last part of the upload holds the PNG byte for byte as it was before freezing.
    EXPECT_EQ(parts.back().bytes, testing::kOnePixelPng);
    EXPECT_TRUE(staging_folders().empty());

    const Answer running = call(*child, "query_mvdance_task", task_credentials());
    ASSERT_TRUE(running.ok) << running.value;
    EXPECT_EQ(running.value["localState"], "in_progress");
    // Completed upstream is not completed here: the row waits in acquiring_result until the
    // download has stored the video. The playback address comes from the artifacts answer, not
    // from the task itself.
    const Answer done = call(*child, "query_mvdance_task", task_credentials());
    ASSERT_TRUE(done.ok) << done.value;
    EXPECT_EQ(done.value["localState"], "acquiring_result");
    EXPECT_EQ(done.value["playbackUrl"], fake.url("/play.mp4"));

    const Answer downloaded = call(*child, "download_mvdance_result", task_credentials());
    ASSERT_TRUE(downloaded.ok) << downloaded.value;
    EXPECT_EQ(downloaded.value["localState"], "completed");
    const std::string video = downloaded.value["videoUrl"];
    EXPECT_TRUE(fs::exists(video)) << video;

    // The node carries the ids the bind call then uses, r1 for itself and a1 for its attempt, and
    // is in the saved graph before that call is made.
    const Json node{{"id", "r1"}, {"type", "mvdanceVideoResultNode"}, {"data", {{"attemptId", "a1"}}}};
    const Answer patched =
        call(*child, "apply_project_graph_patch",
             Json{{"patch",
                   {{"projectId", "p1"},
                    {"updatedAt", 2000},
                    {"upsertNodes", Json::array({Json{{"nodeId", "r1"}, {"nodeJson", codec::to_text(node)}}})}}}});
    ASSERT_TRUE(patched.ok) << patched.value;
    const Answer bound =
        call(*child, "bind_mvdance_result_node", Json{{"payload", {{"attempt_id", "a1"}, {"result_node_id", "r1"}}}});
    ASSERT_TRUE(bound.ok) << bound.value;
    const Answer registered = call(*child, "record_generation_output",
                                   Json{{"payload",
                                         {{"projectId", "p1"},
                                          {"projectName", "Film"},
                                          {"mediaType", "video"},
                                          {"sourcePath", video},
                                          {"fileName", fs::path(video).filename().string()}}}});
    ASSERT_TRUE(registered.ok) << registered.value;
    const Answer marked = call(*child, "mark_mvdance_history_registered", Json{{"payload", {{"attempt_id", "a1"}}}});
    ASSERT_TRUE(marked.ok) << marked.value;
    EXPECT_EQ(marked.value["historyRegistered"], true);
    // Pins the number of revisions over the whole road: 2 after the submission, 10 here. A step
    // that writes the row once more or once less shows up in this number.
    EXPECT_EQ(marked.value["revision"], 10);

    const Answer listed = call(*child, "list_mvdance_tasks", Json{{"payload", Json::object()}});
    ASSERT_TRUE(listed.ok) << listed.value;
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["localState"], "completed");
    EXPECT_TRUE(staging_folders().empty());
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

// The file is prepared under a list with a capability version, altered on disk, then submitted
// under a list without one. The change must be found before anything is sent.
TEST_F(MvdanceRoad, ALegacyFileChangedAfterFreezingIsNeverSent) {
    auto child = start({"--stdio"});
    const Json prepared = set_up(*child);
    const fs::path frozen = prepared["source_url"].get<std::string>();
    std::string bytes = test::read_file(frozen);
    // Flips the lowest bit of the last byte. The length stays the same, so a comparison of sizes
    // would not notice; the content itself has to be checked.
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    // Adds the owner's write permission first, so that the overwrite works even if the frozen copy
    // is read-only.
    fs::permissions(frozen, fs::perms::owner_write, fs::perm_options::add);
    test::write_file(frozen, bytes);

    // Replaces the list from set_up() with one whose model reports no capability version, which is
    // what the legacy snapshot below claims.
    fake.on("GET", "/v1/models", Reply::json(R"({"data":[{"id":"mvdance-sd25-ref"}]})"));
    const Answer models = call(*child, "list_mvdance_models", Json{{"payload", credentials()}});
    ASSERT_TRUE(models.ok) << models.value;
    // The submission must name this second list, so the id set_up() stored is replaced before
    // submit_args() reads it.
    discovery_id = models.value.value("discovery_id", "");

    const Answer submitted = call(*child, "submit_mvdance_video", submit_args(prepared, true));
    ASSERT_FALSE(submitted.ok);
    EXPECT_EQ(submitted.value["code"], "media_snapshot_conflict") << submitted.value;
    // The answer states that nothing was started, and the fake's count of zero POSTs confirms it.
    // No task row is left behind either.
    EXPECT_EQ(submitted.value["submission_started"], false);
    EXPECT_EQ(posts(), 0u);
    const Answer listed = call(*child, "list_mvdance_tasks", Json{{"payload", Json::object()}});
    EXPECT_EQ(listed.value, Json::array());
    EXPECT_TRUE(staging_folders().empty());
}

TEST_F(MvdanceRoad, ASubmissionKilledInFlightIsInterruptedForTheNextStart) {
    // The fake takes the request and does not answer, which keeps the submission in flight for as
    // long as the test needs.
    fake.on("POST", "/v1/videos", Reply::stall());
    auto child = start({"--stdio"});
    const Json prepared = set_up(*child);
    // Written by hand, because call() would wait for an answer that does not come.
    child->write(
        codec::to_text(
            Json{{"id", 99}, {"cmd", "submit_mvdance_video"}, {"args", submit_args(prepared)}, {"window", "main"}}) +
        "\n");
    // Killing earlier could catch the core before it sent anything, which is a different case:
    // here the service has the request.
    ASSERT_TRUE(fake.wait_for_requests(2, std::chrono::seconds(30)));  // the model list, then the POST
    ::kill(child->pid(), SIGKILL);
    child->wait();

    // A new process on the same home, in the one-shot mode: it prints the stored record as one
    // line and ends.
    auto next = start({"call", "get_mvdance_task", R"({"payload":{"attempt_id":"a1"}})"});
    const auto line = next->read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line);
    EXPECT_EQ(next->wait(), 0) << *line;
    const Json record = codec::parse_json(*line).value();
    // Neither failed nor queued: the service may have taken the task, and the core cannot tell.
    // The POST count stays at one, so the new start does not send it again.
    EXPECT_EQ(record["localState"], "submission_unknown") << *line;
    EXPECT_EQ(record["lastError"]["code"], "submission_interrupted");
    EXPECT_EQ(posts(), 1u);
}

// Holds every probe while a HOLD file lies beside it (saying so with a
// "probing" file), then runs Debian's ffprobe.
constexpr std::string_view kHeldProbe = R"sh(#!/bin/sh
here=$(dirname "$0")
if [ -f "$here/HOLD" ]; then
  echo $$ > "$here/probing"
  while [ -f "$here/HOLD" ]; do sleep 0.1; done
fi
exec /usr/bin/ffprobe "$@"
)sh";

// Downloads killed mid-transfer and while their video is probed leave
// nothing past the next start but what a cut transfer keeps for its task;
// the task of a killed download downloads at once in the next process, and
// then the results folder holds only finished videos and posters.
TEST_F(MvdanceRoad, DownloadsKilledMidwayLeaveOnlyTheFinishedResult) {
    const std::string video = result_video();
    // The three creates share one path and are answered in order, so the first attempt submitted
    // becomes t-1, the second t-2 and the third t-3. The order of a1, a2 and a3 below relies on
    // that.
    for (const std::string task : {"t-1", "t-2", "t-3"}) {
        // Ends inside the open status string; the lines below close it with queued or completed.
        const std::string answer = R"({"id":")" + task + R"(","object":"video","model":"m-1","status":")";
        fake.on("POST", "/v1/videos", Reply::json(answer + R"(queued","created_at":1700000000})"));
        fake.on("GET", "/v1/videos/" + task, Reply::json(answer + R"(completed","created_at":1700000000})"));
        fake.on("GET", "/v1/tasks/" + task + "/artifacts",
                Reply::json(R"({"task_id":")" + task + R"(","artifacts":[{"type":"video","content_url":")" +
                            fake.url("/play.mp4") + "\"}]}"));
    }
    // The first transfer of t-1 stops half-way and stays open, so the core can be killed in the
    // middle of it. The second answer, the whole video, serves the later download of the same
    // task.
    fake.on("GET", "/v1/videos/t-1/content", Reply::bytes(video, "video/mp4").stall_after(video.size() / 2));
    fake.on("GET", "/v1/videos/t-1/content", Reply::bytes(video, "video/mp4"));
    fake.on("GET", "/v1/videos/t-2/content", Reply::bytes(video, "video/mp4"));
    fake.on("GET", "/v1/videos/t-3/content", Reply::bytes(video, "video/mp4"));
    fs::create_directories(root / "bin");
    test::write_file(root / "bin/ffprobe", std::string(kHeldProbe));
    fs::permissions(root / "bin/ffprobe", fs::perms::owner_all);
    // Puts the holding ffprobe ahead of the system's. It has to happen before the first start(),
    // which copies child_env.
    for (auto& entry : child_env)
        if (entry.starts_with("PATH=")) entry = "PATH=" + (root / "bin").string() + ":/usr/bin:/bin";

    const auto task_args = [](const std::string& attempt) {
        Json payload = credentials();
        payload["attempt_id"] = attempt;
        return Json{{"payload", std::move(payload)}};
    };
    // Submitted and completed upstream, ready for its download.
    const auto ready = [&](Child& child, const Json& prepared, const std::string& attempt) {
        // Gives the attempt its own id and result node, then brings its row to acquiring_result,
        // the state from which the download is asked for.
        Json args = submit_args(prepared);
        args["payload"]["attempt_id"] = attempt;
        args["payload"]["result_node_id"] = "r-" + attempt;
        const Answer submitted = call(child, "submit_mvdance_video", args);
        ASSERT_TRUE(submitted.ok) << submitted.value;
        const Answer done = call(child, "query_mvdance_task", task_args(attempt));
        ASSERT_TRUE(done.ok) << done.value;
        ASSERT_EQ(done.value["localState"], "acquiring_result") << done.value;
    };
    const fs::path results = root / "data/com.quorvane.app/projects/p1/mvdance/results";
    // Polled while the core is still writing, so a results folder that does not exist yet counts
    // as "no entry" instead of throwing.
    const auto has_entry = [&](std::string_view part) {
        std::error_code error;
        for (fs::directory_iterator it(results, error), end; !error && it != end; it.increment(error))
            if (it->path().filename().string().find(part) != std::string::npos) return true;
        return false;
    };
    // Starts the download and kills the core once `in_progress` holds.
    const auto kill_during_download = [&](const std::string& attempt, const std::function<bool()>& in_progress) {
        auto child = start({"--stdio"});
        const Json prepared = set_up(*child);
        ready(*child, prepared, attempt);
        // Sent without waiting for the answer, since the process is to die before giving one.
        child->write(
            codec::to_text(Json{
                {"id", 99}, {"cmd", "download_mvdance_result"}, {"args", task_args(attempt)}, {"window", "main"}}) +
            "\n");
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Checks every 5 ms for up to two minutes; the assertion after it tells a state that was
        // reached from a wait that ran out.
        while (!in_progress() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(in_progress()) << attempt;
        ::kill(child->pid(), SIGKILL);
        child->wait();
    };

    // The stalled transfer keeps its partial file in place, so this state holds until the kill.
    kill_during_download("a1", [&] { return has_entry(".result.part"); });
    // From here on the probe waits. The second download runs to its end and is caught at the next
    // step, with the whole video still under its temporary name.
    test::write_file(root / "bin/HOLD", "");
    kill_during_download("a2", [&] { return fs::exists(root / "bin/probing"); });
    ASSERT_TRUE(has_entry(".video.tmp")) << "the probed video was left";
    // Holds the process id of the probe's shell, which outlives the killed core.
    const std::string held_probe = test::read_file(root / "bin/probing");
    fs::remove(root / "bin/HOLD");  // the orphaned probe ends too
    // An empty or unreadable file gives 0 from atoi, and kill(0, ...) would signal the test's own
    // process group, hence the check for a positive id.
    if (const int pid = std::atoi(held_probe.c_str()); pid > 0) ::kill(pid, SIGKILL);

    auto child = start({"--stdio"});
    const Json prepared = set_up(*child);
    // The third submission, so it gets t-3, whose download is neither stalled nor held.
    ready(*child, prepared, "a3");
    const Answer downloaded = call(*child, "download_mvdance_result", task_args("a3"));
    ASSERT_TRUE(downloaded.ok) << downloaded.value;
    EXPECT_EQ(downloaded.value["localState"], "completed");
    // The killed process's lease on a1 does not hold it: its owner is gone.
    const Answer resumed = call(*child, "download_mvdance_result", task_args("a1"));
    ASSERT_TRUE(resumed.ok) << resumed.value;
    EXPECT_EQ(resumed.value["localState"], "completed") << resumed.value;
    std::set<std::string> expected;
    for (const Json& done : {downloaded.value, resumed.value}) {
        // "mvdance-" is 8 characters long and the id after it 36, so substr(8, 36) cuts out the id
        // shared by the video and its poster.
        const std::string id = done["videoFileName"].get<std::string>().substr(8, 36);
        expected.insert({"mvdance-" + id + ".mp4", "mvdance-" + id + ".png"});
    }
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(results)) names.insert(entry.path().filename().string());
    // Compared as whole sets: two finished downloads give four names. Anything left of a2, or of
    // a1's first transfer, would be a fifth.
    EXPECT_EQ(names, expected);
    child->close_input();
    EXPECT_EQ(child->wait(), 0);
}

// Every kind of answer a create can get, through the executable: a task the
// answer names is kept and followed whatever message stands beside it, an
// answer that may stand beside a task is stored as one that may have been
// taken, and a 4xx is a refusal; one POST each.
TEST_F(MvdanceRoad, EachCreateAnswerGetsItsVerdictWithOnePost) {
    const std::string kHtml = "<html><body>gateway</body></html>";
    struct Case {
        const char* name;
        Reply reply;
        const char* state;  // the row's localState after the submission
    };
    // The rows fall into three groups: answers naming t-1 give queued, answers that leave open
    // whether a task exists give submission_unknown, and the two 4xx answers give failed. The cut
    // 200 belongs to the second group because its body ends before it can be read.
    const Case cases[] = {
        {"ok", Reply::json(task_answer("queued")), "queued"},
        {"ok with msg success",
         Reply::json(R"({"id":"t-1","object":"video","model":"m-1","status":"queued",)"
                     R"("created_at":1700000000,"msg":"success"})"),
         "queued"},
        {"a 200 naming its task with a message",
         Reply::json(R"({"id":"t-1","object":"video","model":"m-1","status":"queued","created_at":1700000000,)"
                     R"("message":"queued for review"})"),
         "queued"},
        {"a 200 naming none", Reply::json(R"({"status":"ok"})"), "submission_unknown"},
        {"500", Reply::json(R"({"error":{"message":"internal error"}})", 500), "submission_unknown"},
        {"502", Reply::text("bad gateway", 502), "submission_unknown"},
        {"504", Reply::text("gateway timeout", 504), "submission_unknown"},
        {"a cut 200", Reply::json(task_answer("queued")).drop_after(6), "submission_unknown"},
        {"a reset after sending", Reply::drop(), "submission_unknown"},
        {"an HTML 200", Reply::bytes(kHtml, "text/html", 200), "submission_unknown"},
        {"400", Reply::json(R"({"error":{"message":"prompt refused"}})", 400), "failed"},
        {"429", Reply::json(R"({"error":{"message":"slow down"}})", 429), "failed"},
    };
    // Used in order, one a row.
    for (const Case& c : cases) fake.on("POST", "/v1/videos", c.reply);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake lives through all rows, so one row's POSTs are the difference from this count.
        const std::size_t before = posts();
        auto child = start({"--stdio"});
        const Json prepared = set_up(*child);
        Json args = submit_args(prepared);
        // A row left pending holds its source node: each row has its own.
        const std::string index = std::to_string(&c - cases);
        // The index comes from the element's place in the array, so the loop must go by reference.
        // The first row uses a-0, n-0 and r-0; the rows share one home, and equal ids would
        // collide with earlier ones.
        args["payload"]["attempt_id"] = "a-" + index;
        args["payload"]["source_node_id"] = "n-" + index;
        args["payload"]["result_node_id"] = "r-" + index;
        // Success is not asserted here, as some rows are meant to be refused. The verdict is read
        // from the stored row instead.
        const Answer submitted = call(*child, "submit_mvdance_video", args);
        const Answer listed = call(*child, "list_mvdance_tasks", Json{{"payload", Json::object()}});
        ASSERT_TRUE(listed.ok) << listed.value;
        // Stays empty when no row carries this attempt, which then fails the comparison: a refused
        // submission must leave its row too.
        std::string state;
        for (const Json& row : listed.value)
            if (row.value("attemptId", "") == args["payload"]["attempt_id"]) state = row.value("localState", "");
        EXPECT_EQ(state, c.state) << submitted.value;
        // Also holds for the 5xx, reset and 429 rows: the core does not repeat a create by itself.
        EXPECT_EQ(posts() - before, 1u);
        child->close_input();
        EXPECT_EQ(child->wait(), 0);
    }
}

}  // namespace
}  // namespace quorvane::app::mvdance_road_test
