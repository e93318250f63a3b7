// Submitting jobs and following them with the status query, through the
// commands, against fake providers.
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "generation/job_owner.hpp"
#include "generation/job_query.hpp"
#include "generation/job_submission.hpp"
#include "jobs_fixture.hpp"
#include "sqlite/statements.hpp"
#include "storage/config.hpp"
#include "storage/process_owner.hpp"
#include "support/fake_http_server.hpp"

namespace quorvane::generation::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using State = ai::ResumableTaskPoll::State;

// Gives an empty string when the result is null. The file check that follows then fails with a
// readable message, and no JSON type error is thrown.
std::string stored_result_path(const codec::Json& answer) {
    return answer["result"].is_string() ? answer["result"].get<std::string>() : std::string();
}

// Checks `done` until it holds; false once `limit` has passed without it.
template <class Done>
bool poll_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A poll that only ends when its cancel token is raised.
ai::Result<ai::ResumableTaskPoll> hang_until_cancelled(const std::string&, const std::optional<codec::Json>&,
                                                       const net::CancelToken& cancel) {
    // There is no time limit here, so a status query that never raised the token would hang the
    // test instead of letting it pass.
    cancel.wait();
    // Both kinds of time-out end the poll with this same error. The tests therefore expect the
    // query's own "query_timeout" wording and never the word "cancelled" from here.
    return std::unexpected(ai::AiError::network({net::HttpErrorKind::Cancelled, "cancelled"}));
}

// The whole path of a job whose provider answers within the create call. The submission returns an
// id, the answer arrives as a data URL, the bytes are put in a file, and the row keeps the path of
// that file.
TEST_F(JobsTest, NonResumableJobStoresAnInlineResult) {
    fake->on_generate = [](const ai::GenerateRequestDto&) { return std::string(kPngDataUrl); };
    const std::string id = submit();
    // The shape of a random UUID: the third group starts with the version digit 4, and the fourth
    // with the variant digit 8, 9, a or b.
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    const codec::Json answer = final_status(id);
    EXPECT_EQ(answer["status"], "succeeded");
    EXPECT_EQ(answer["provider_id"], "fake");
    EXPECT_TRUE(answer["error"].is_null());
    // The inline data URL must not reach the row or the page. The result has to name a file that
    // exists, and the row must hold exactly the same path.
    const std::string path = stored_result_path(answer);
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
    EXPECT_EQ(row(id), "succeeded|" + path + "|NULL");
}

// Each case submits one job and compares both the answered status and the stored row, written as
// status, result and error joined by bars, with NULL for an empty column.
TEST_F(JobsTest, NonResumableOutcomes) {
    struct Case {
        const char* name;
        codec::Json references;  // null: none sent
        std::string prompt;
        std::string expected_row;
        int generate_calls;
    };
    const std::string url = "https://cdn.example/cat.png";
    // The prompt picks the outcome, so one handler serves all cases. The web address comes back by
    // reference from the test and must be stored unchanged, without a download into a file.
    fake->on_generate = [&](const ai::GenerateRequestDto& request) -> ai::Result<std::string> {
        if (request.prompt == "fail") return std::unexpected(ai::AiError::provider("boom").refused(400));
        return url;
    };
    // The blank reference is refused while the job is being prepared, which is why it expects zero
    // provider calls. The provider's own refusal happens inside the call and so counts one.
    const Case cases[] = {
        {"web address kept", nullptr, "ok", "succeeded|" + url + "|NULL", 1},
        {"empty reference list", codec::Json::array(), "ok", "succeeded|" + url + "|NULL", 1},
        {"blank reference", codec::Json::array({"  "}), "ok", "failed|NULL|Invalid request: Image source is empty", 0},
        {"provider error", nullptr, "fail", "failed|NULL|Provider error: boom", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake counts calls over the whole test, so each case compares the difference from
        // this starting value.
        const int before = fake->generate_calls;
        codec::Json body = request(c.prompt);
        // A null leaves the key out of the request altogether, which keeps "no references sent"
        // apart from "an empty list sent".
        if (!c.references.is_null()) body["reference_images"] = c.references;
        const std::string id = submit(body);
        // The expected status is the part of the row before its first bar: "failed|NULL|Provider
        // error: boom" gives "failed".
        EXPECT_EQ(final_status(id)["status"], c.expected_row.substr(0, c.expected_row.find('|')));
        EXPECT_EQ(row(id), c.expected_row);
        EXPECT_EQ(fake->generate_calls - before, c.generate_calls);
        if (c.references.is_array() && c.references.empty()) {  // passed on as an empty list
            // The field is optional, so this comparison also fails if the empty list was turned
            // into an absent one on its way to the provider.
            EXPECT_EQ(fake->last_request().reference_images, std::vector<std::string>{});
        }
    }
}

TEST_F(JobsTest, AHugeProviderErrorIsStoredAsItsHead) {
    // A provider that quotes a whole answer must not grow the row by it.
    const std::string huge(4 << 20, 'e');
    // The error text is 4 MiB long (4194304 bytes), far more than the 16 KiB the row is allowed
    // below.
    fake->on_generate = [&](const ai::GenerateRequestDto&) -> ai::Result<std::string> {
        return std::unexpected(ai::AiError::provider(huge).refused(400));
    };
    const std::string id = submit();
    const codec::Json answer = final_status(id);
    EXPECT_EQ(answer["status"], "failed");
    const std::string stored = row(id);
    // Only the first 100 characters go into the failure message, so a broken limit does not print
    // megabytes.
    EXPECT_LT(stored.size(), 16u * 1024) << stored.substr(0, 100);
    EXPECT_THAT(stored, StartsWith("failed|NULL|Provider error: eee"));
    // The size in the suffix is that of the full text including its "Provider error: " prefix of
    // 16 characters, so it reads 4194304 + 16 = 4194320 bytes. It tells the reader how much was
    // cut.
    EXPECT_THAT(stored, ::testing::EndsWith(fmt::format("… ({} bytes)", huge.size() + 16)));
    // The page is given the shortened text as well. The answer's error must equal the stored one
    // from its prefix to the end.
    EXPECT_EQ(answer["error"].get<std::string>(), stored.substr(stored.find("Provider error")));
}

TEST_F(JobsTest, ReferenceImagesAreStoredBeforeTheProviderSeesThem) {
    // The body is built by a lambda called on the spot, which keeps the changed copy of the
    // default request local to this argument.
    const std::string id = submit([] {
        codec::Json body = request();
        body["reference_images"] = codec::Json::array({std::string(kPngDataUrl)});
        return body;
    }());
    EXPECT_EQ(final_status(id)["status"], "succeeded");
    // Throws, and so fails the test, if the provider was given no reference list at all.
    const auto references = fake->last_request().reference_images.value();
    ASSERT_EQ(references.size(), 1u);
    // What the provider receives is the path of a file that already exists, not the data URL that
    // was submitted.
    EXPECT_TRUE(std::filesystem::is_regular_file(references[0])) << references[0];
}

TEST_F(JobsTest, ReferencePreparationHasOneLimitForAllImages) {
    test::FakeHttpServer server;
    // Far slower than the limit, so a loaded machine cannot make it look in time.
    server.on("GET", "/slow.png", test::Reply::bytes("x", "image/png").with_delay(std::chrono::seconds(10)));
    // The message below prints this limit in whole seconds, so 1000 milliseconds reads "1
    // seconds". It must stay well under the server's delay of ten seconds.
    settings.reference_preparation_timeout = std::chrono::milliseconds(1000);
    codec::Json body = request();
    body["reference_images"] = codec::Json::array({server.url("/slow.png")});
    const std::string id = submit(body);
    EXPECT_EQ(final_status(id)["error"], "Invalid request: Timed out while preparing reference images after 1 seconds");
    // A job that runs out of time while its references are fetched must fail before anything is
    // sent to the provider.
    EXPECT_EQ(fake->generate_calls, 0);
}

// From before the create leaves until its answer is stored the job is
// "submitting": a process ending meanwhile leaves a row that reads "may have
// been taken", never a failure.
TEST_F(JobsTest, ANonResumableJobIsSubmittingWhileItsCreateIsOut) {
    // Two signals hold the job in the middle of its create: the latch tells the test that the
    // provider was entered, and the future keeps the provider there until the test has looked.
    std::latch sent(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    fake->on_generate = [&](const ai::GenerateRequestDto&) -> ai::Result<std::string> {
        sent.count_down();
        released.wait();
        return std::string("https://cdn.example/cat.png");
    };
    const std::string id = submit();
    // Without this wait the status could be read before the create has left, while the job is
    // still in an earlier state.
    sent.wait();
    EXPECT_EQ(status(id)["status"], "submitting");
    // The row is checked besides the answer, because the row is all that remains if the process
    // ends at this moment.
    EXPECT_EQ(row(id), "submitting|NULL|NULL");
    // Must come before the wait for the final status; the provider is blocked on this promise and
    // the job cannot end until it is set.
    release.set_value();
    EXPECT_EQ(final_status(id)["status"], "succeeded");
    EXPECT_EQ(row(id), "succeeded|https://cdn.example/cat.png|NULL");
}

// The disk fills while the create is out: neither the image nor the job's
// row can be written. The process that saw it tells what happened, never
// that the app restarted, and writes it once there is room again.
TEST_F(JobsTest, AnOutcomeTheDiskCannotTakeIsToldByTheProcessThatSawIt) {
    const auto storage_root = storage::resolve_storage_root(app());
    ASSERT_TRUE(storage_root) << storage_root.error();
    // The folder that stored images go into. The disk is made to look full by putting a plain file
    // in its place.
    const std::filesystem::path media = *storage_root / "shared";
    // Called from the provider, on the core's lane: the files are touched on
    // a thread of the test's own.
    const auto fill_disk = [&] {
        // The thread is joined at once, so the disk is already "full" when this returns and the
        // provider gives its answer.
        std::thread([&] {
            auto db = jobs_db();
            // The trigger makes each UPDATE of the jobs table fail with this text. Inserts still
            // work, so the job's first row exists and keeps its earlier state. The trigger has a
            // fixed name, so each round must drop it before the next one creates it.
            EXPECT_TRUE(
                db.execute_batch("CREATE TRIGGER full BEFORE UPDATE ON ai_generation_jobs BEGIN "
                                 "SELECT RAISE(ABORT, 'database or disk is full'); END;"));
            std::filesystem::remove_all(media);
            // A file under the folder's name makes creating the folder fail, even for a user whose
            // rights would override read-only permissions.
            test::write_file(media, "in the way");
        }).join();
    };
    // Undoes both halves: updates are accepted again, and the name is free for the media folder to
    // be created. Called on the test's own thread, so it needs no extra one.
    const auto free_disk = [&] {
        auto db = jobs_db();
        EXPECT_TRUE(db.execute_batch("DROP TRIGGER full"));
        std::filesystem::remove(media);
    };
    // A submission that fails returns an error and no id, so the id has to be read from the table.
    // The highest rowid is the row inserted last.
    const auto newest_job = [&] {
        auto db = jobs_db();
        auto found = sqlite::first_row(db, "SELECT job_id FROM ai_generation_jobs ORDER BY rowid DESC LIMIT 1");
        return found ? found->text(0).value_or("") : std::string();
    };
    const std::string kNoMediaFolder = "Failed to create media output dir: ";
    // The image could not be stored: told so while the row cannot be
    // written, and written as told once there is room.
    const auto told_then_written = [&](const std::string& id) {
        const codec::Json told = final_status(id);
        EXPECT_EQ(told["status"], "failed");
        EXPECT_THAT(told["error"].get<std::string>(), StartsWith(kNoMediaFolder));
        // Proves that the answer above did not come from the row, which the trigger still holds in
        // its old state.
        EXPECT_EQ(row(id), "submitting|NULL|NULL");
        free_disk();
        EXPECT_EQ(status(id), told);
        EXPECT_EQ(row(id), "failed|NULL|" + told["error"].get<std::string>());
    };
    // Builds the result from the task id, so the last block can tell that the poll was made for
    // "t-5". It answers with a web address, which needs no media folder.
    fake->on_poll = [](const std::string& task_id, const std::optional<codec::Json>&, const net::CancelToken&) {
        return ai::Result<ai::ResumableTaskPoll>(
            ai::ResumableTaskPoll{State::Succeeded, "https://cdn.example/" + task_id + ".png", {}});
    };

    {
        SCOPED_TRACE("an image answered inline to a job waiting on the lane");
        // No submit handler is set yet in this block, so the job is generated on the lane and its
        // failure is seen only through the status query.
        fake->on_generate = [&](const ai::GenerateRequestDto&) -> ai::Result<std::string> {
            fill_disk();
            return std::string(kPngDataUrl);
        };
        told_then_written(submit());
    }
    {
        SCOPED_TRACE("an image answered inline to a create the page waits for");
        fake->on_submit = [&](const ai::GenerateRequestDto&) {
            fill_disk();
            return ai::ResumableTaskSubmission::completed(std::string(kPngDataUrl));
        };
        // Here the page waits for the create, so the storing failure is the command's own error.
        // The job must still be followed afterwards like the one before.
        EXPECT_THAT(calls().error("submit_generate_image_job", {{"request", request()}}), StartsWith(kNoMediaFolder));
        told_then_written(newest_job());
    }
    {
        SCOPED_TRACE("a task the service named");
        fake->on_submit = [&](const ai::GenerateRequestDto&) {
            fill_disk();
            return ai::ResumableTaskSubmission::submitted("t-5");
        };
        // The error carries the task id, because at this moment neither the row nor the page has
        // any other trace of a task the service has accepted.
        EXPECT_EQ(calls().error("submit_generate_image_job", {{"request", request()}}),
                  "The service accepted the task (task id t-5), but the job could not be stored: Failed to store "
                  "generation job task: database or disk is full");
        const std::string id = newest_job();
        const codec::Json told = status(id);
        // The process knows the task id, so it reports the job as running under that id, although
        // the row checked below has neither the id nor the new state.
        EXPECT_EQ(told["status"], "running");
        EXPECT_EQ(told["external_task_id"], "t-5");
        EXPECT_THAT(told["error"].get<std::string>(), HasSubstr("task id t-5"));
        EXPECT_EQ(task_row(id), "submitting|NULL|NULL");
        free_disk();
        // One query does both pieces of work once there is room: it stores the kept task id and
        // polls the task, so the row goes from "submitting" to "succeeded" with "t-5".
        const codec::Json followed = status(id);
        EXPECT_EQ(followed["status"], "succeeded");
        EXPECT_EQ(followed["result"], "https://cdn.example/t-5.png");
        EXPECT_EQ(task_row(id), "succeeded|t-5|NULL");
    }
}

// Sorts submission errors into two groups. An error that proves nothing was taken gives "failed";
// one that leaves it open, such as a time-out or a gateway's 502, gives "unknown" and a warning
// against sending again.
TEST_F(JobsTest, ARefusedSubmissionLeavesItsRowSayingWhatIsKnown) {
    struct Case {
        const char* name;
        ai::AiError error;
        std::string stored;
    };
    // The two network cases without an answer differ only in what is known: a refused connection
    // or an error marked unsent cannot have reached the service, while a time-out may have come
    // after the request was taken.
    const Case cases[] = {
        {"refused", ai::AiError::invalid_request("API key not set"), "failed|NULL|Invalid request: API key not set"},
        {"never connected", ai::AiError::network({net::HttpErrorKind::Connect, "refused"}),
         "failed|NULL|Network error: refused"},
        {"no answer", ai::AiError::network({net::HttpErrorKind::Timeout, "timed out"}),
         "unknown|NULL|may have been submitted: no answer was received; it may have been taken and paid for: do not "
         "send it again, look at the service (Network error: timed out)"},
        {"never left by curl", ai::AiError::network({net::HttpErrorKind::Transport, "no curl"}).unsent(),
         "failed|NULL|Network error: no curl"},
        {"a gateway's answer", ai::AiError::provider("request failed 502 Bad Gateway: x").answered(502),
         "unknown|NULL|may have been submitted: the answer does not tell; it may have been taken and paid for: do not "
         "send it again, look at the service (Provider error: request failed 502 Bad "
         "Gateway: x)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen_row;
        fake->on_submit = [&](const ai::GenerateRequestDto&) -> ai::Result<ai::ResumableTaskSubmission> {
            // Read from inside the provider call, this shows that the row, with what was asked, is
            // on disk before the request leaves.
            seen_row = newest_row_with_meta();
            return std::unexpected(c.error);
        };
        // The command says what the row says; a create that may have been
        // taken under the code the page tells it from a refusal by.
        const std::string_view unknown = "unknown|NULL|";
        // For an unknown outcome the command's error is the stored text with "unknown|NULL|" cut
        // off and the code "submission_unknown: " put before it. For a refusal it is the plain
        // text of the error, with no code.
        const std::string said =
            c.stored.starts_with(unknown) ? "submission_unknown: " + c.stored.substr(unknown.size()) : c.error.text();
        EXPECT_EQ(calls().error("submit_generate_image_job", {{"request", request()}}), said);
        // Compared as text, so the order of the keys matters as well as their values.
        EXPECT_EQ(seen_row, R"(submitting|{"asked":{"aspect_ratio":"1:1","model":"fake-model","prompt":"a cat",)"
                            R"("reference_images":0,"size":"1K"}})");
        auto db = jobs_db();
        // Jobs made in quick succession can share a creation time, so the rowid breaks the tie.
        // The error column has no IFNULL: a missing error would turn the whole value into NULL and
        // show as "?".
        EXPECT_EQ(sqlite::first_row(db,
                                    "SELECT status || '|' || IFNULL(result, 'NULL') || '|' || error FROM "
                                    "ai_generation_jobs ORDER BY created_at DESC, rowid DESC LIMIT 1")
                      ->text(0)
                      .value_or("?"),
                  c.stored);
    }
}

TEST_F(JobsTest, ATaskTheServiceAcceptedButThatCannotBeStoredIsAnsweredWithItsId) {
    fake->on_submit = [&](const ai::GenerateRequestDto&) {
        auto db = jobs_db();
        // Created while the provider is being called, after the job's row was inserted. Only the
        // update that should store the task id is refused.
        EXPECT_TRUE(
            db.execute_batch("CREATE TRIGGER refuse BEFORE UPDATE ON ai_generation_jobs BEGIN "
                             "SELECT RAISE(ABORT, 'disk said no'); END;"));
        return ai::ResumableTaskSubmission::submitted("t-paid");
    };
    const std::string error = calls().error("submit_generate_image_job", {{"request", request()}});
    // The trigger's own words come last in the message, so the cause given by the database reaches
    // the page together with the task id.
    EXPECT_EQ(error,
              "The service accepted the task (task id t-paid), but the job could not be stored: Failed to "
              "store generation job task: disk said no");
    // This process kept the task's id: once the store takes it, the job is
    // followed under it, never judged as one whose answer never came.
    fake->on_poll = [](const std::string&, const std::optional<codec::Json>&, const net::CancelToken&) {
        // A poll without any fields set means the task is still running.
        return ai::Result<ai::ResumableTaskPoll>(ai::ResumableTaskPoll{});
    };
    auto db = jobs_db();
    EXPECT_TRUE(db.execute_batch("DROP TRIGGER refuse"));
    // The test has submitted one job, so the table holds a single row and needs no ordering.
    const std::string id = sqlite::first_row(db, "SELECT job_id FROM ai_generation_jobs")->text(0).value_or("");
    const codec::Json answer = status(id);
    EXPECT_EQ(answer["status"], "running");
    EXPECT_EQ(answer["external_task_id"], "t-paid");
    // Once the task id is stored, nothing remains of the earlier storing failure; the job looks
    // like one whose submission went well.
    EXPECT_EQ(answer["error"], nullptr);
    EXPECT_EQ(task_row(id), "running|t-paid|NULL");
}

// A status query that arrives while the create is still out must answer "submitting". Judging the
// row as left behind would mark a live job as unknown.
TEST_F(JobsTest, ASubmissionInProgressIsNotTakenForALostOne) {
    std::promise<void> sent;
    std::promise<void> answer;
    auto answered = answer.get_future().share();
    fake->on_submit = [&](const ai::GenerateRequestDto&) {
        sent.set_value();
        answered.wait();
        return ai::ResumableTaskSubmission::submitted("t-1");
    };
    // The submission blocks until the service answers, so it runs on a thread of its own while the
    // test queries the job.
    auto pending = std::async(std::launch::async, [&] { return submit(); });
    sent.get_future().wait();
    auto db = jobs_db();
    // The command has not returned yet, so the row is the only place to learn the id from. It is
    // compared with the returned one below.
    const std::string id = sqlite::first_row(db, "SELECT job_id FROM ai_generation_jobs")->text(0).value_or("");
    EXPECT_EQ(status(id)["status"], "submitting");
    // Releases the provider; waiting for the pending submission before this would never end.
    answer.set_value();
    EXPECT_EQ(pending.get(), id);
    EXPECT_EQ(task_row(id), "running|t-1|NULL");
}

TEST_F(JobsTest, NoProviderAtAll) {
    auto empty = std::make_unique<ai::AiProviderRegistry>(std::vector<std::shared_ptr<ai::AiProvider>>{});
    // The setting hands out a reference, so the empty registry has to live until the last command
    // call of the test.
    settings.providers = [&]() -> ai::AiProviderRegistry& { return *empty; };
    // Registers the commands again with the changed settings, and the calls below go to these
    // through their own helper.
    register_generation_job_commands(host.registry, settings);
    test::CommandCalls direct(host.registry, host.shell);
    EXPECT_EQ(direct.error("submit_generate_image_job", {{"request", request()}}), "Provider not found");
}

// A resumable provider may finish within the submission. The job is then final when the command
// returns, so a single status query is enough and no poll is made.
TEST_F(JobsTest, ResumableCompletedAtOnce) {
    fake->on_submit = [](const ai::GenerateRequestDto&) {
        return ai::ResumableTaskSubmission::completed(std::string(kPngDataUrl));
    };
    const std::string id = submit();
    const codec::Json answer = status(id);
    EXPECT_EQ(answer["status"], "succeeded");
    EXPECT_TRUE(answer["external_task_id"].is_null());
    EXPECT_TRUE(std::filesystem::is_regular_file(stored_result_path(answer)));
    auto db = jobs_db();
    // The row still says that the job came from a resumable provider, though it never had a task
    // id.
    EXPECT_EQ(sqlite::first_integer(db, "SELECT resumable FROM ai_generation_jobs").value(), 1);
    EXPECT_EQ(fake->poll_calls, 0);
}

TEST_F(JobsTest, ResumableTaskIsPolledUntilItSucceeds) {
    // Atomic because the poll handler may run on another thread than the test.
    std::atomic<int> polls{0};
    fake->on_submit = [](const ai::GenerateRequestDto&) {
        // The blanks around the id are kept in the row and in the answer, but the provider is
        // polled with "t-1". The expiry is in seconds and comes back as the observation deadline
        // in milliseconds: 1700000000 becomes 1700000000000.
        return ai::ResumableTaskSubmission::submitted(" t-1 ", codec::Json{{"expires_at", 1700000000}});
    };
    fake->on_poll = [&](const std::string& task_id, const std::optional<codec::Json>& meta,
                        const net::CancelToken&) -> ai::Result<ai::ResumableTaskPoll> {
        EXPECT_EQ(task_id, "t-1");
        EXPECT_EQ(meta, (codec::Json{{"expires_at", 1700000000}}));
        // The first query finds the task still running and the second gets the image, so each
        // status query makes one poll.
        if (++polls == 1) return ai::ResumableTaskPoll{};
        return ai::ResumableTaskPoll{State::Succeeded, std::string(kPngDataUrl), {}};
    };
    const std::string id = submit();
    EXPECT_EQ(row(id), "running|NULL|NULL");
    // The whole answer is compared as text, which fixes the names and order of its fields for the
    // page that reads them.
    EXPECT_EQ(raw_status(id), R"({"job_id":")" + id +
                                  R"(","status":"running","provider_id":"fake","external_task_id":" t-1 ",)"
                                  R"("observation_deadline_at":1700000000000,"result":null,"error":null})");
    const codec::Json done = status(id);
    EXPECT_EQ(done["status"], "succeeded");
    EXPECT_TRUE(std::filesystem::is_regular_file(stored_result_path(done)));
    EXPECT_EQ(row(id), "succeeded|" + stored_result_path(done) + "|NULL");
    // Final now: answered as stored, no further poll.
    EXPECT_EQ(status(id)["status"], "succeeded");
    // Three status queries were made but only two polls, since the third found a final row.
    EXPECT_EQ(polls, 2);
}

// Tells verdicts from passing trouble. A verdict ends the job and is stored. Trouble is shown in
// this one answer, while the row stays "running" without an error, so a later query can ask again.
TEST_F(JobsTest, PollOutcomesAndErrors) {
    struct Case {
        const char* name;
        ai::Result<ai::ResumableTaskPoll> polled;
        std::string answer_status;
        std::string answer_error;
        std::string stored;
    };
    // The stored text of a verdict has no "Provider error: " prefix, while a passing error is
    // shown with it. The same 404 ends a job when it comes with plain text, but not when its body
    // is a web page.
    const Case cases[] = {
        {"task failed", ai::ResumableTaskPoll{State::Failed, {}, "nsfw"}, "failed", "nsfw", "failed|NULL|nsfw"},
        {"terminal provider error",
         std::unexpected(
             ai::AiError::provider("NewAPI async image task status request failed 404 Not Found: x").answered(404)),
         "failed", "NewAPI async image task status request failed 404 Not Found: x",
         "failed|NULL|NewAPI async image task status request failed 404 Not Found: x"},
        {"task-failed kind", std::unexpected(ai::AiError::task_failed("gone")), "failed", "gone", "failed|NULL|gone"},
        {"passing provider error", std::unexpected(ai::AiError::provider("status 500").answered(500)), "running",
         "Provider error: status 500", "running|NULL|NULL"},
        {"task not found", std::unexpected(ai::AiError::task_not_found("t")), "running", "Task not found: t",
         "running|NULL|NULL"},
        {"a proxy's page",
         std::unexpected(ai::AiError::provider("FAL status check failed 404 Not Found: <html>").answered(404)),
         "running", "Provider error: FAL status check failed 404 Not Found: <html>", "running|NULL|NULL"},
        // The network layer's flag wins over a text that reads like a verdict.
        {"marked transient",
         std::unexpected(ai::AiError::provider("FAL status check failed on all endpoints: https://q/requests/t/status "
                                               "404 Not Found -> <html>")
                             .answered(404)
                             .for_now()),
         "running",
         "Provider error: FAL status check failed on all endpoints: https://q/requests/t/status 404 Not Found -> "
         "<html>",
         "running|NULL|NULL"},
    };
    fake->on_submit = [](const ai::GenerateRequestDto&) { return ai::ResumableTaskSubmission::submitted("t"); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->on_poll = [&](const std::string&, const std::optional<codec::Json>&, const net::CancelToken&) {
            return c.polled;
        };
        // A new job for each case, because a job that has ended is answered from its row without a
        // poll.
        const std::string id = submit();
        const codec::Json answer = status(id);
        EXPECT_EQ(answer["status"], c.answer_status);
        EXPECT_EQ(answer["error"], c.answer_error);
        EXPECT_EQ(row(id), c.stored);
    }
}

TEST_F(JobsTest, ForcedRefreshKeepsAResultThePollDoesNotConfirm) {
    // The values are the job's id, provider, state, whether it is resumable, task id, task
    // metadata, result and error.
    insert_row({"done", "fake", job_state::kSucceeded, true, "t", std::nullopt, "https://old.png", std::nullopt});
    fake->on_poll = [](const std::string&, const std::optional<codec::Json>&, const net::CancelToken&) {
        return ai::Result<ai::ResumableTaskPoll>(ai::ResumableTaskPoll{State::Failed, {}, "x"});
    };
    EXPECT_EQ(status("done")["error"], nullptr);  // not forced: no poll
    EXPECT_EQ(fake->poll_calls, 0);
    // Forcing polls even a finished job. The service now says "failed", but an image that was
    // already delivered must not be lost to that.
    const codec::Json kept = status("done", {{"forceRefresh", true}});
    EXPECT_EQ(kept["status"], "succeeded");
    EXPECT_EQ(kept["result"], "https://old.png");
    EXPECT_EQ(kept["error"], "query_failed: keeping previously completed result");
    // The remark about the failed query belongs to the one answer and is not written to the row.
    EXPECT_EQ(row("done"), "succeeded|https://old.png|NULL");

    fake->on_poll = [](const std::string&, const std::optional<codec::Json>&, const net::CancelToken&) {
        return ai::Result<ai::ResumableTaskPoll>(ai::ResumableTaskPoll{State::Succeeded, "https://new.png", {}});
    };
    // A poll that succeeds does replace the result, so forcing can renew an address.
    EXPECT_EQ(status("done", {{"forceRefresh", true}})["result"], "https://new.png");
    EXPECT_EQ(row("done"), "succeeded|https://new.png|NULL");
}

TEST_F(JobsTest, ARunningRowLeftByAnEndedProcessIsFollowedByItsTaskId) {
    // A row left by an ended process: followed by its task id when the
    // provider can, shown as unknown when it cannot.
    insert_row({"left", "fake", job_state::kRunning, false, "c-8", std::nullopt, std::nullopt, std::nullopt});
    // Asked before a poll handler is set, while the second row is asked after it. Setting the
    // handler earlier would leave the case of a provider that cannot follow the task untested.
    EXPECT_EQ(status("left")["status"], "unknown");
    // The task id is kept in the text, so the user can still look the task up at the service.
    EXPECT_EQ(row("left"),
              "unknown|NULL|job interrupted by app restart; the service's task c-8 cannot be followed here, its "
              "outcome is unknown");

    insert_row({"followed", "fake", job_state::kRunning, false, "c-9", std::nullopt, std::nullopt, std::nullopt});
    fake->on_poll = [](const std::string& task_id, const std::optional<codec::Json>&, const net::CancelToken&) {
        return ai::Result<ai::ResumableTaskPoll>(
            ai::ResumableTaskPoll{State::Succeeded, "https://cdn.example/" + task_id + ".png", {}});
    };
    EXPECT_EQ(status("followed")["status"], "succeeded");
    EXPECT_EQ(row("followed"), "succeeded|https://cdn.example/c-9.png|NULL");
}

// Only the service's verdict ends a job: past its deadline a job without
// one is "unknown" with its task id, and every status query asks again.
TEST_F(JobsTest, AJobPastItsDeadlineIsUnknownWithItsIdAndAskedAgain) {
    // A deadline of one millisecond has passed by the time the first query is made. The message
    // gives it in whole seconds, so it reads "0 seconds".
    fake->deadline = std::chrono::milliseconds(1);
    fake->on_submit = [](const ai::GenerateRequestDto&) { return ai::ResumableTaskSubmission::submitted("t"); };
    std::atomic<int> step{0};
    fake->on_poll = [&](const std::string&, const std::optional<codec::Json>&,
                        const net::CancelToken&) -> ai::Result<ai::ResumableTaskPoll> {
        // The test moves the step by hand: still running, then a passing gateway error, then the
        // image.
        switch (step.load()) {
            case 0: return ai::ResumableTaskPoll{};
            case 1: return std::unexpected(ai::AiError::provider("bad gateway").answered(502).for_now());
            default: return ai::ResumableTaskPoll{State::Succeeded, "https://cdn/late.png", {}};
        }
    };
    const std::string id = submit();
    // Much longer than the deadline, so the first query is sure to come after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    codec::Json answer = status(id);
    EXPECT_EQ(answer["status"], "unknown");
    EXPECT_EQ(answer["external_task_id"], "t");
    EXPECT_EQ(row(id),
              "unknown|NULL|no verdict from the service within 0 seconds; the task is asked again at each status "
              "request");
    step = 1;
    EXPECT_EQ(status(id)["status"], "unknown");
    // Both queries really asked the service. The state "unknown" is not final and does not stop
    // the polling.
    EXPECT_EQ(fake->poll_calls, 2);
    step = 2;
    answer = status(id);
    // A late verdict still counts: the job leaves "unknown", and the old remark is cleared from
    // the row.
    EXPECT_EQ(answer["status"], "succeeded");
    EXPECT_EQ(row(id), "succeeded|https://cdn/late.png|NULL");
}

TEST_F(JobsTest, RowsThatNeedNoProvider) {
    // Three rows that can be answered without asking a service: one never sent, one whose task id
    // is only blanks, and one whose provider is not registered.
    insert_row(NewGenerationJob::queued("lost", "fake"));
    insert_row(NewGenerationJob::running_task("blank", "fake", "  ", std::nullopt));
    insert_row(NewGenerationJob::running_task("orphan", "gone", "t", std::nullopt));

    // Here "unknown" is just the id of a job that does not exist. The answer is "not_found" with
    // all other fields present and null, not a command error.
    EXPECT_EQ(raw_status("unknown"),
              R"({"job_id":"unknown","status":"not_found","provider_id":null,"external_task_id":null,)"
              R"("observation_deadline_at":null,"result":null,"error":"job not found"})");
    // Left waiting by an ended process: never sent, and never sent later.
    EXPECT_EQ(status("lost")["error"], "not sent: the app stopped before it was sent");
    EXPECT_EQ(row("lost"), "failed|NULL|not sent: the app stopped before it was sent");
    EXPECT_EQ(status("blank")["error"], "missing external task id");
    EXPECT_EQ(row("blank"), "failed|NULL|missing external task id");
    // A missing provider is an error of the query and says nothing about the task, so the row
    // stays "running", as checked below.
    EXPECT_EQ(calls().error("get_generate_image_job", {{"jobId", "orphan"}}), "Provider not found for job: gone");
    EXPECT_EQ(row("orphan"), "running|NULL|NULL");

    // Unlike the queued row, this one may have reached the service, so it becomes "unknown" with a
    // warning instead of "failed".
    insert_row(NewGenerationJob::submitting("left-submitting", "fake", "{}"));
    EXPECT_EQ(status("left-submitting")["error"],
              "may have been submitted: no answer was received; it may have been taken and paid for: do not send it "
              "again, look at the service");
    EXPECT_EQ(row("left-submitting"),
              "unknown|NULL|may have been submitted: no answer was received; it may have been taken and paid for: do "
              "not send it again, look at the service");
}

// Rows another live process owns are read as they are; once its lease is
// free (the process died), they are judged as lost. Rows of earlier
// versions name no owner and are judged as before.
TEST_F(JobsTest, OnlyRowsWhoseOwnerIsGoneAreJudged) {
    const auto dir = storage::ensure_app_data_dir(app());
    ASSERT_TRUE(dir) << dir.error();
    // Held in an optional so that the test can give the lease up halfway, which stands for the
    // death of the other process.
    auto other = std::make_optional(storage::OwnerLease::take(*dir / storage::kOwnerLeaseFolder).value());
    // Copied now, because the name is still needed after the lease is gone, for the rows and for
    // the lease file's path.
    const std::string owner = other->name();
    struct Case {
        std::string job_id;
        std::string_view status;
        std::optional<std::string> owner;
        std::string while_alive;  // the row once asked while the owner lives
        std::string once_gone;    // the row once asked after the owner died
    };
    const std::string kNotSent = "failed|NULL|not sent: the app stopped before it was sent";
    const std::string kNoAnswer =
        "unknown|NULL|may have been submitted: no answer was received; it may have been taken and paid for: do not "
        "send it again, look at the service";
    const std::string kLost = "failed|NULL|job interrupted by app restart";
    // Each live state is tried with a living owner, then rows with no owner. The last case names
    // an owner that looks like a path; it must be taken for no living owner and judged at once.
    const std::vector<Case> cases = {
        {"q-live", job_state::kQueued, owner, "queued|NULL|NULL", kNotSent},
        {"s-live", job_state::kSubmitting, owner, "submitting|NULL|NULL", kNoAnswer},
        {"r-live", job_state::kRunning, owner, "running|NULL|NULL", kLost},
        {"q-earlier", job_state::kQueued, std::nullopt, kNotSent, kNotSent},
        {"s-earlier", job_state::kSubmitting, std::nullopt, kNoAnswer, kNoAnswer},
        {"q-bad-name", job_state::kQueued, "../../x", kNotSent, kNotSent},
    };
    {
        auto db = jobs_db();
        for (const Case& c : cases) {
            // The running rows are marked as not resumable and have no task id, so there is
            // nothing to follow and they end as "job interrupted by app restart".
            const bool resumable = c.status != job_state::kRunning;
            // Inserted with plain SQL, because the owner has to be another process's name or NULL.
            ASSERT_TRUE(sqlite::run_statement(sqlite::unshared_writer(db),
                                              "INSERT INTO ai_generation_jobs (job_id, provider_id, status, resumable, "
                                              "created_at, updated_at, owner) VALUES (?1, 'fake', ?2, ?3, 1, 1, ?4)",
                                              "", c.job_id, std::string(c.status), std::int64_t{resumable ? 1 : 0},
                                              c.owner));
        }
    }
    for (const Case& c : cases) {
        (void)status(c.job_id);
        // Rows without a living owner already change in this first round. Their second expectation
        // is the same text, which also shows that asking again does not alter the judgement.
        EXPECT_EQ(row(c.job_id), c.while_alive) << c.job_id;
    }
    // From here on nobody holds the lease, so the same queries may now judge the rows they left
    // alone before.
    other.reset();
    for (const Case& c : cases) {
        (void)status(c.job_id);
        EXPECT_EQ(row(c.job_id), c.once_gone) << c.job_id;
    }
    // A later lease clears the dead one's file.
    (void)storage::OwnerLease::take(*dir / storage::kOwnerLeaseFolder).value();
    EXPECT_FALSE(std::filesystem::exists(*dir / storage::kOwnerLeaseFolder / (owner + ".lease")));
}

// A jobs file of an earlier version gains the owner column when opened, its
// rows kept; rows this process writes name it.
TEST_F(JobsTest, AnEarlierJobsFileGainsTheOwnerColumn) {
    const auto dir = storage::ensure_app_data_dir(app());
    ASSERT_TRUE(dir) << dir.error();
    {
        // Creates the file with the old table before any command opens it. The block closes this
        // connection again, so the commands below are the ones that find the old layout.
        auto db = sqlite::Database::open(*dir / kJobsDatabaseFileName);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute_batch(
            "CREATE TABLE ai_generation_jobs (job_id TEXT PRIMARY KEY, provider_id TEXT NOT NULL, status TEXT NOT "
            "NULL, resumable INTEGER NOT NULL DEFAULT 0, external_task_id TEXT, external_task_meta_json TEXT, result "
            "TEXT, error TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
            "INSERT INTO ai_generation_jobs VALUES ('old', 'fake', 'succeeded', 1, 't', NULL, 'r.png', NULL, 1, 1);"));
    }
    // This first query opens the old file, so it only succeeds if the missing column was added and
    // the row survived.
    EXPECT_EQ(status("old")["result"], "r.png");
    const std::string id = submit();
    ASSERT_FALSE(id.empty());
    auto db = jobs_db();
    // Reads both owners in one row: NULL for the old job, which nobody may claim afterwards, and
    // this process's name for the new one.
    auto owners = sqlite::first_row(
        db,
        "SELECT IFNULL((SELECT owner FROM ai_generation_jobs WHERE job_id = 'old'), 'NULL') || '|' || owner FROM "
        "ai_generation_jobs WHERE job_id = ?1",
        id);
    ASSERT_TRUE(owners);
    EXPECT_EQ(owners->text(0).value_or("?"), "NULL|" + own_generation_owner(app()).value());
}

TEST_F(JobsTest, ArgumentRules) {
    // A negative or fractional number and a text in place of a flag are refused by name before the
    // job is looked up; "x" does not exist, yet the error is about the argument.
    EXPECT_THAT(calls().error("get_generate_image_job", {{"jobId", "x"}, {"timeoutMs", -1}}),
                StartsWith("invalid args `timeoutMs` for command `get_generate_image_job`"));
    EXPECT_THAT(calls().error("get_generate_image_job", {{"jobId", "x"}, {"timeoutMs", 2.5}}),
                StartsWith("invalid args `timeoutMs` for command `get_generate_image_job`"));
    EXPECT_THAT(calls().error("get_generate_image_job", {{"jobId", "x"}, {"forceRefresh", "yes"}}),
                StartsWith("invalid args `forceRefresh`"));
    // An explicit null counts as an argument left out, so the query goes on and reports the
    // missing job.
    EXPECT_EQ(status("x", {{"timeoutMs", nullptr}, {"forceRefresh", nullptr}})["status"], "not_found");
    // The budget is kept between 1 and 30000 milliseconds, and a missing value takes the upper
    // end: 0 becomes 1, 45000 becomes 30000, and 1234 stays as it is.
    EXPECT_EQ(status_request_budget(std::nullopt).count(), 30000);
    EXPECT_EQ(status_request_budget(0).count(), 1);
    EXPECT_EQ(status_request_budget(45000).count(), 30000);
    EXPECT_EQ(status_request_budget(1234).count(), 1234);
}

TEST_F(JobsTest, BudgetCancelsTheHangingPollAndWritesNothing) {
    fake->on_submit = [](const ai::GenerateRequestDto&) { return ai::ResumableTaskSubmission::submitted("t"); };
    fake->on_poll = hang_until_cancelled;
    const std::string id = submit();
    // When the caller's own budget runs out the command ends in an error, not in an answer with
    // the stored state.
    EXPECT_EQ(calls().error("get_generate_image_job", {{"jobId", id}, {"timeoutMs", 50}}),
              "query_timeout: status request budget exhausted");
    EXPECT_EQ(row(id), "running|NULL|NULL");
    // The entry was given back: the next request is accepted.
    EXPECT_EQ(calls().error("get_generate_image_job", {{"jobId", id}, {"timeoutMs", 20}}),
              "query_timeout: status request budget exhausted");
}

TEST_F(JobsTest, PollLimitAnswersTheStoredStateWithARemark) {
    // Far below the request's default budget of 30 seconds, so the limit on the single poll is
    // what ends it. The query then still has time to answer from the row.
    settings.provider_poll_limit = std::chrono::milliseconds(50);
    fake->on_submit = [](const ai::GenerateRequestDto&) { return ai::ResumableTaskSubmission::submitted("t"); };
    fake->on_poll = hang_until_cancelled;
    const std::string id = submit();
    const codec::Json answer = status(id);
    EXPECT_EQ(answer["status"], "running");
    // The remark is part of an ordinary answer, and the row checked next keeps no trace of it.
    EXPECT_EQ(answer["error"], "query_timeout: status request exceeded 30 seconds");
    EXPECT_EQ(row(id), "running|NULL|NULL");
}

TEST_F(JobsTest, OneStatusRequestPerJobAtATime) {
    std::latch polling(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Numbers the tasks in the order of submission, so the first job gets "t1" and the second
    // "t2".
    std::atomic<int> submitted{0};
    fake->on_submit = [&](const ai::GenerateRequestDto&) {
        return ai::ResumableTaskSubmission::submitted("t" + std::to_string(++submitted));
    };
    fake->on_poll = [&](const std::string& task_id, const std::optional<codec::Json>&, const net::CancelToken&) {
        // Only the first job's poll is held back. The second job's poll returns at once, so it can
        // be answered while the first is waiting.
        if (task_id == "t1") {
            polling.count_down();
            released.wait();
        }
        return ai::Result<ai::ResumableTaskPoll>(ai::ResumableTaskPoll{});
    };
    const std::string first = submit();
    const std::string second = submit();
    auto pending = std::async(std::launch::async, [&] { return status(first); });
    // Makes sure the first query is inside its poll; otherwise the next call could win the race
    // and not be refused.
    polling.wait();
    EXPECT_EQ(calls().error("get_generate_image_job", {{"jobId", first}}),
              "query_busy: status request already in progress");
    EXPECT_EQ(status(second)["status"], "running");  // another job runs beside it
    // Needed before the pending query can finish, since its poll waits for this.
    release.set_value();
    EXPECT_EQ(pending.get()["status"], "running");
    EXPECT_EQ(status(first)["status"], "running");
}

// Another writer (the job's own task finishing, or another process) changes
// the row between the query's read of it and the query's own write: the
// query must not overwrite what was written. The test holds the file's write
// lock, so the query reads the row as it was, finds no task running for it,
// and waits to write until the test has stored the success.
TEST_F(JobsTest, ARowChangedDuringTheQueryKeepsTheNewState) {
    // Left alone, a queued row with no task running for it would be judged as "not sent" and
    // stored as failed. That is the write which must not happen here.
    insert_row(NewGenerationJob::queued("finishing", "fake"));
    sqlite::Database db = jobs_db();
    // Takes the write lock at once, not at the first change, so the query cannot write in between.
    ASSERT_TRUE(db.execute_batch("BEGIN IMMEDIATE"));
    auto pending = std::async(std::launch::async, [&] { return status("finishing"); });
    // Well within the busy time-out the query waits for.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Stores the success and commits in one batch, so the query gets the lock only when the new
    // state is in place.
    ASSERT_TRUE(
        db.execute_batch("UPDATE ai_generation_jobs SET status = 'succeeded', "
                         "result = 'https://cdn.example/done.png' WHERE job_id = 'finishing'; COMMIT"));
    const codec::Json answer = pending.get();
    // The query answers with the state it found when it could write, not with the one it had read
    // first.
    EXPECT_EQ(answer["status"], "succeeded");
    EXPECT_EQ(answer["result"], "https://cdn.example/done.png");
    EXPECT_EQ(row("finishing"), "succeeded|https://cdn.example/done.png|NULL");
}

// Checks which error texts count as a final verdict on the task when there is only the text to go
// by.
TEST(TerminalTaskQueryError, PhrasesAfterTrimmingAndLowerCasing) {
    struct Case {
        std::string message;
        bool terminal;
    };
    // The "request failed" phrase needs something before it: "gateway request failed 404" counts,
    // but the phrase at the start of the trimmed text does not. Matching is by substring, so
    // "status 4040" counts through "status 404". A web page takes the weight from a 404, yet "task
    // failed" inside the same text still decides.
    const Case cases[] = {
        {"gateway request failed 404: gone", true},
        {"request failed 404", false},
        {"  request failed 404", false},
        {"X REQUEST FAILED 401", true},
        {"upstream STATUS 410", true},
        {"status 500", false},
        {"Task Failed upstream", true},
        {"the task expired", true},
        {"result missing status: {}", true},
        {"NewAPI async image task returned unexpected task status: done", true},
        {"status 4040", true},
        {"connection reset", false},
        {"kie request failed 404 Not Found: <!DOCTYPE html><title>404</title>", false},
        {"kie request failed 404 Not Found: <html> task failed", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_terminal_task_query_error(c.message), c.terminal) << c.message;
}

}  // namespace
}  // namespace quorvane::generation::testing
