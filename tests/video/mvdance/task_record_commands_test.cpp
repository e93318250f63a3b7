/*
 * Exercises the commands that read, list, pause, close and mark saved video tasks, along with the
 * payload readers, the storage recheck, the project ID rule and the credential check around them.
 * A command test puts a row in the database through the fixture, issues a command as JSON text, in
 * some tests from a named window, and compares the answer and sometimes the row, since the two may
 * differ on purpose. No server takes part, so states that would follow from a service's answer are
 * written straight into the rows.
 */
#include "video/mvdance/tasks/task_record_commands.hpp"

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "project/edit_sessions.hpp"
#include "storage/config.hpp"
#include "task_db_util.hpp"
#include "task_store_fixture.hpp"
#include "video/mvdance/client/credential_fingerprint.hpp"
#include "video/mvdance/media/media_project_id.hpp"
#include "video/mvdance/tasks/task_context.hpp"
#include "video/mvdance/tasks/task_rows.hpp"

namespace quorvane::video::mvdance::task_record_commands_test {
namespace {

using test_util::query_rows;
using test_util::Rows;

// The tail shared by several error answers. It begins after the code and closes the object, so the
// opening brace and the code field must be put in front of it.
constexpr std::string_view kGeneralFailure =
    R"("message":"The requested task operation could not be completed. The original task is retained."})";

// Two projects exist from the start, so that listing can be checked both across projects and for a
// single one.
class TaskRecordCommandsTest : public ::testing::Test, public test_util::TaskStoreFixture {
protected:
    void SetUp() override {
        add_project("p1");
        add_project("p2");
    }
    // Argument errors are bare JSON strings and lists are arrays. Calling value on either would
    // throw, so such answers give an empty code instead.
    std::string code_of(const shell::Answer& answer) {
        const auto value = codec::Json::parse(answer.json);
        return value.is_object() ? value.value("code", "") : "";
    }
};

TEST_F(TaskRecordCommandsTest, PayloadReadersAnswerTheShellText) {
    // An unknown field is reported before a missing one: attemptId is named in the message, not
    // the absent attempt_id. A payload may also be an array holding the fields by position, which
    // is why [] and ["a","b"] fail on their length and not on their type.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"payload":{"attempt_id":"a","x":1}})",
         "invalid args `payload` for command `get_mvdance_task`: unknown field `x`, expected `attempt_id`"},
        {R"({})",
         "invalid args `payload` for command `get_mvdance_task`: command get_mvdance_task missing required "
         "key payload"},
        {R"({"payload":[]})",
         "invalid args `payload` for command `get_mvdance_task`: invalid length 0, expected "
         "struct TaskIdPayload with 1 element"},
        {R"({"payload":["a","b"]})",
         "invalid args `payload` for command `get_mvdance_task`: invalid length 2, "
         "expected fewer elements in array"},
        {R"({"payload":{"attemptId":"a"}})",
         "invalid args `payload` for command `get_mvdance_task`: unknown field `attemptId`, expected `attempt_id`"},
    };
    for (const auto& [args, text] : cases) {
        const auto answer = call("get_mvdance_task", args);
        EXPECT_FALSE(answer.ok);
        // Argument errors reach the caller as a quoted JSON string and not as an object with a
        // code, so the expected text is encoded the same way.
        EXPECT_EQ(answer.json, codec::to_text(text)) << args;
    }
    // The confirmation must be a real boolean; the text "true" is not converted. With two known
    // fields the message joins them with "or", while the credentials reader below, with three,
    // says "one of".
    const std::tuple<std::string, std::string, std::string> others[] = {
        {"close_mvdance_unknown", R"({"payload":{"attempt_id":"a","confirmed_not_accepted":"true"}})",
         "invalid type: string \"true\", expected a boolean"},
        {"close_mvdance_unknown", R"({"payload":{"z":1}})",
         "unknown field `z`, expected `attempt_id` or `confirmed_not_accepted`"},
        {"list_mvdance_tasks", R"({"payload":"p1"})",
         "invalid type: string \"p1\", expected struct ListMvdanceTasksPayload"},
        {"bind_mvdance_result_node", R"({"payload":{"attempt_id":"a"}})", "missing field `result_node_id`"},
    };
    for (const auto& [command, args, reason] : others) {
        const auto answer = call(command, args);
        EXPECT_EQ(answer.json, codec::to_text("invalid args `payload` for command `" + command + "`: " + reason));
    }
    // The readers of the later commands' payloads.
    auto credentials = codec::from_value<TaskCredentialsPayload>(codec::Json::parse(R"({"attempt_id":"a","q":1})"));
    EXPECT_EQ(credentials.error().text(), "unknown field `q`, expected one of `attempt_id`, `api_key`, `base_url`");
    // base_url is missing as well, but only the first absent field is reported.
    credentials = codec::from_value<TaskCredentialsPayload>(codec::Json::parse(R"({"attempt_id":"a"})"));
    EXPECT_EQ(credentials.error().text(), "missing field `api_key`");
    // Kinds must match in exact lower case. A negative size is refused while reading, so it cannot
    // wrap round to a huge unsigned number.
    auto begin = codec::from_value<BeginMvdanceMediaImportPayload>(
        codec::Json::parse(R"({"project_id":"p","kind":"Image","expected_size":1})"));
    EXPECT_EQ(begin.error().text(), "unknown variant `Image`, expected one of `image`, `audio`, `video`");
    begin = codec::from_value<BeginMvdanceMediaImportPayload>(
        codec::Json::parse(R"({"project_id":"p","kind":"image","expected_size":-1})"));
    EXPECT_EQ(begin.error().text(), "invalid value: integer `-1`, expected u64");
    auto submit = codec::from_value<SubmitMvdanceVideoPayload>(codec::Json::parse(
        R"({"api_key":"k","base_url":"b","attempt_id":"a","project_id":"p","source_node_id":"s","result_node_id":"r","snapshot":null})"));
    // An explicit null counts as a present snapshot, so the reader accepts it and passes the null
    // on.
    ASSERT_TRUE(submit);
    EXPECT_TRUE(submit->snapshot.is_null());
}

TEST_F(TaskRecordCommandsTest, GetRecoversAnotherProcessesSubmission) {
    // The row belongs to an owner other than this run, so get marks the submission unknown before
    // it answers. That write takes the revision from 1 to 2, and the SQL query below shows that it
    // reached the table and not just the answer.
    insert("gone-1", "p1", "", "owner-of-an-earlier-run");
    const auto answer = call("get_mvdance_task", R"({"payload":{"attempt_id":"gone-1"}})");
    ASSERT_TRUE(answer.ok) << answer.json;
    const auto value = codec::Json::parse(answer.json);
    EXPECT_EQ(value["localState"], "submission_unknown");
    EXPECT_EQ(value["lastError"]["code"], "submission_interrupted");
    EXPECT_EQ(value["revision"], 2);
    auto db = open();
    EXPECT_EQ(query_rows(db, "SELECT local_state, revision FROM mvdance_video_tasks WHERE attempt_id='gone-1'"),
              (Rows{{"submission_unknown", "2"}}));
    // The recovery stays committed when the read after it fails.
    insert("gone-2", "p1", "", "owner-of-an-earlier-run");
    // Asking for an ID that does not exist is enough to recover gone-2, so recovery is not limited
    // to the requested row.
    EXPECT_EQ(code_of(call("get_mvdance_task", R"({"payload":{"attempt_id":"missing"}})")), "task_not_found");
    EXPECT_EQ(load("gone-2").local_state, "submission_unknown");
}

TEST_F(TaskRecordCommandsTest, PauseCloseAndConfirmation) {
    insert("q");
    put("q", [](TaskRecord& r) {
        r.local_state = "queued";
        r.task_id = "t-q";
    });
    // The insert gives revision 1 and put gives 2, so the pause has to answer with 3.
    auto paused = call("pause_mvdance_task", R"({"payload":{"attempt_id":"q"}})");
    ASSERT_TRUE(paused.ok) << paused.json;
    EXPECT_NE(paused.json.find(R"("localState":"waiting_paused")"), std::string::npos);
    EXPECT_NE(paused.json.find(R"("revision":3)"), std::string::npos);

    // A row as insert leaves it, not yet queued and without a task ID, cannot be paused.
    insert("s");
    EXPECT_EQ(call("pause_mvdance_task", R"({"payload":{"attempt_id":"s"}})").json,
              R"({"code":"invalid_task_operation","message":"This operation is not valid for the current task."})");

    // No task is called nobody, yet the answer asks for confirmation, so the flag is checked
    // before the row is looked up.
    const auto unconfirmed =
        call("close_mvdance_unknown", R"({"payload":{"attempt_id":"nobody","confirmed_not_accepted":false}})");
    EXPECT_FALSE(unconfirmed.ok);
    EXPECT_EQ(unconfirmed.json, std::string(R"({"code":"confirmation_required",)") + std::string(kGeneralFailure));

    // Closing is meant for submissions with an unknown outcome, so that state is set first. The
    // paused task q, which has a task ID, is refused below even though confirmation is given.
    put("s", [](TaskRecord& r) { r.local_state = "submission_unknown"; });
    const auto closed =
        call("close_mvdance_unknown", R"({"payload":{"attempt_id":"s","confirmed_not_accepted":true}})");
    ASSERT_TRUE(closed.ok) << closed.json;
    EXPECT_NE(closed.json.find(R"("closedAt":)"), std::string::npos);
    EXPECT_EQ(code_of(call("close_mvdance_unknown", R"({"payload":{"attempt_id":"q","confirmed_not_accepted":true}})")),
              "invalid_task_operation");
    EXPECT_EQ(code_of(call("pause_mvdance_task", R"({"payload":{"attempt_id":"nobody"}})")), "task_not_found");
}

TEST_F(TaskRecordCommandsTest, EditSessionsGateTheChangesButNotTheReads) {
    insert("w");
    put("w", [](TaskRecord& r) {
        r.local_state = "completed";
        r.task_id = "t";
        r.video_url = "v.mp4";
    });
    // The window is created before the claim names it. Once workspace-1 holds the session for p1,
    // main may still read the task, but its changes are refused.
    shell::WindowConfig window;
    window.label = "workspace-1";
    ASSERT_TRUE(host.shell.create_window(window));
    ASSERT_TRUE(project::claim_project_edit_session(app("workspace-1"), "p1", "workspace-1"));

    const std::string payload = R"({"payload":{"attempt_id":"w"}})";
    EXPECT_EQ(call("pause_mvdance_task", payload, "main").json,
              std::string(R"({"code":"project_write_blocked",)") + std::string(kGeneralFailure));
    EXPECT_EQ(code_of(call("mark_mvdance_history_registered", payload, "main")), "project_write_blocked");
    EXPECT_TRUE(call("get_mvdance_task", payload, "main").ok);
    const auto marked = call("mark_mvdance_history_registered", payload, "workspace-1");
    ASSERT_TRUE(marked.ok) << marked.json;
    // Marking a second time gives an identical answer, so the repeat does not raise the revision.
    EXPECT_EQ(call("mark_mvdance_history_registered", payload, "workspace-1").json, marked.json);
}

TEST_F(TaskRecordCommandsTest, ListsNewestFirstAcrossProjects) {
    // a and b share the time 2000. b is inserted first but listed second, so insertion order does
    // not settle the tie; the pair comes out by ascending attempt ID. The full order is d at 3000,
    // a, b, then c at 1000.
    insert("b", "p1", "", "", 2000);
    insert("a", "p2", "", "", 2000);
    insert("c", "p1", "", "", 1000);
    insert("d", "p2", "", "", 3000);
    auto ids = [&](std::string_view args) {
        const auto answer = call("list_mvdance_tasks", args);
        EXPECT_TRUE(answer.ok) << answer.json;
        std::vector<std::string> out;
        for (const auto& record : codec::Json::parse(answer.json)) out.push_back(record["attemptId"]);
        return out;
    };
    // A missing project_id and a null one both mean no filter, while an unknown project gives an
    // empty list and not an error.
    EXPECT_EQ(ids(R"({"payload":{}})"), (std::vector<std::string>{"d", "a", "b", "c"}));
    EXPECT_EQ(ids(R"({"payload":{"project_id":null}})"), (std::vector<std::string>{"d", "a", "b", "c"}));
    EXPECT_EQ(ids(R"({"payload":{"project_id":"p1"}})"), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(ids(R"({"payload":{"project_id":"none"}})"), std::vector<std::string>{});
}

TEST_F(TaskRecordCommandsTest, StorageReferencesBecomePathsInTheAnswerOnly) {
    insert("m");
    // The reference with .. would climb out of the storage root, so it is answered as stored and
    // not turned into a path. References nested inside the request snapshot are translated like
    // the top-level ones.
    put("m", [](TaskRecord& r) {
        r.video_url = "sb://storage/projects/p1/mvdance/results/v.mp4";
        r.preview_image_url = "sb://storage/../escape.png";
        r.playback_url = "sb://storage/p.mp4";  // not a storage media key: answered as stored
        r.request_snapshot = codec::Json::parse(R"({"references":[{"sourceUrl":"sb://storage/r/a.png"}]})");
    });
    const auto root = storage::resolve_storage_root(app());
    ASSERT_TRUE(root);
    const auto answer = call("get_mvdance_task", R"({"payload":{"attempt_id":"m"}})");
    ASSERT_TRUE(answer.ok) << answer.json;
    const auto value = codec::Json::parse(answer.json);
    EXPECT_EQ(value["videoUrl"], (*root / "projects/p1/mvdance/results/v.mp4").string());
    EXPECT_EQ(value["previewImageUrl"], "sb://storage/../escape.png");
    EXPECT_EQ(value["playbackUrl"], "sb://storage/p.mp4");
    EXPECT_EQ(value["requestSnapshot"]["references"][0]["sourceUrl"], (*root / "r/a.png").string());
    // Reading the row back shows that the translation was not saved. A stored absolute path would
    // go stale if the storage root moved.
    EXPECT_EQ(load("m").video_url, "sb://storage/projects/p1/mvdance/results/v.mp4");
    const auto listed = codec::Json::parse(call("list_mvdance_tasks", R"({"payload":{}})").json);
    EXPECT_EQ(listed[0]["videoUrl"], value["videoUrl"]);
}

TEST_F(TaskRecordCommandsTest, ADamagedRecordFailsTheReaders) {
    insert("ok");
    insert("bad");
    {
        auto db = open();
        ASSERT_TRUE(db.execute("UPDATE mvdance_video_tasks SET record_json='{' WHERE attempt_id='bad'"));
    }
    // The intact row is requested and the call still fails, so a damaged record elsewhere in the
    // table stops the reader instead of being skipped.
    EXPECT_EQ(code_of(call("get_mvdance_task", R"({"payload":{"attempt_id":"ok"}})")), "task_storage_error");
    EXPECT_EQ(code_of(call("list_mvdance_tasks", R"({"payload":{}})")), "task_storage_error");
}

TEST_F(TaskRecordCommandsTest, StorageContextIsCheckedAgain) {
    insert("ctx");
    auto context = open_mvdance_task_context(app(), "ctx", std::string("main"));
    ASSERT_TRUE(context) << context.error().code;
    EXPECT_TRUE(verify_mvdance_storage_context(*context, app()));
    // The changes go into copies, so that context itself stays good for the last check. Extra
    // slashes still name the same directory and pass, so the paths are not compared as raw text; a
    // different database path fails.
    auto doubled = *context;
    doubled.project_dir = doubled.project_dir.string() + "//";
    EXPECT_TRUE(verify_mvdance_storage_context(doubled, app()));
    auto moved = *context;
    moved.database_path = env.root() / "elsewhere/projects.db";
    EXPECT_EQ(verify_mvdance_storage_context(moved, app()).error().code, "storage_context_changed");
    {
        auto db = open();
        ASSERT_TRUE(db.execute("DELETE FROM projects WHERE id='p1'"));
    }
    // The context that passed above fails once its project row is gone. The task ctx was not
    // deleted, so the pause command reports changed storage and not a missing task.
    EXPECT_EQ(verify_mvdance_storage_context(*context, app()).error().code, "storage_context_changed");
    EXPECT_EQ(code_of(call("pause_mvdance_task", R"({"payload":{"attempt_id":"ctx"}})")), "storage_context_changed");
}

TEST(MvdanceMediaProject, IdRule) {
    // The length limit is 128, and an ID may contain hyphens and underscores but not begin or end
    // with one, as -a and a_ show. Windows device names are refused in either case, so Lpt9 fails,
    // while com10 passes because the reserved names end in a single digit.
    const std::pair<std::string, bool> cases[] = {
        {"p1", true},
        {"a-b_c", true},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {"-a", false},
        {"a_", false},
        {"a b", false},
        {"com1", false},
        {"Lpt9", false},
        {"com10", true},
        {"nul", false},
        {"é", false},
    };
    for (const auto& [id, ok] : cases) {
        auto checked = validate_mvdance_media_project(id);
        EXPECT_EQ(checked.has_value(), ok) << id;
        if (!checked) {
            // The whole error is compared, so each refused ID must give the same code and the same
            // wording.
            EXPECT_EQ(checked.error(), mvdance_error_new("invalid_project_id", "Provide a valid project ID."));
        }
    }
}

TEST(MvdanceTaskCredentials, SiteAndKeyMustMatch) {
    TaskRecord record;
    // The stored URL lacks the slash that went into the fingerprint, so the first case can pass
    // only if the two spellings count as one site. Blanks around the key are trimmed too.
    record.base_url = "https://video.example";
    record.credential_fingerprint = credential_fingerprint("https://video.example/", "key-1");
    // An empty code marks the accepted case. Unusable input, such as plain http or a blank key,
    // has its own codes; credential_mismatch is for well-formed input that belongs to another site
    // or key.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"https://video.example/", " key-1 ", ""},
        {"https://other.example/", "key-1", "credential_mismatch"},
        {"https://video.example/", "key-2", "credential_mismatch"},
        {"http://video.example/", "key-1", "invalid_base_url"},
        {"https://video.example/", " ", "invalid_api_key"},
    };
    for (const auto& [url, key, code] : cases) {
        auto verified = verify_mvdance_task_credentials(record, url, key);
        EXPECT_EQ(verified ? "" : verified.error().code, code) << url << key;
        if (verified) {
            EXPECT_EQ(*verified, "https://video.example/");
        }
    }
    // The fingerprint is compared exactly. Changing only its letter case is enough for a mismatch,
    // even with the right site and key.
    std::string upper = record.credential_fingerprint;
    std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
    record.credential_fingerprint = upper;
    EXPECT_EQ(verify_mvdance_task_credentials(record, "https://video.example/", "key-1").error().code,
              "credential_mismatch");
}

}  // namespace
}  // namespace quorvane::video::mvdance::task_record_commands_test
