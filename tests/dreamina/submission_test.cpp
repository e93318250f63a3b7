/*
 * Checks the path from an image request to paid tasks: the payload becomes tool arguments, the
 * tool's JSON answer becomes an id or an error, and each id gets a download folder. The argument
 * builder and the id reader are tested with tables, without running the tool. The fixture tests
 * script the fake tool's answers and run whole submissions, covering the task count, staged
 * references and what the error says when money may already have been spent.
 */
#include "dreamina/generation/submission.hpp"

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "generation_fixture.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using testing::GenerationFixture;

// Leaves every other field at its default, so each test sets only the options it is about.
GenerateJimengDreaminaImagesPayload payload(std::string prompt) {
    GenerateJimengDreaminaImagesPayload p;
    p.prompt = std::move(prompt);
    return p;
}

TEST(DreaminaImageArgs, OptionsTable) {
    struct Case {
        const char* name;
        std::optional<std::string> ratio, resolution, model;
        bool with_images;
        std::vector<std::string> expected_middle;  // between the prompt and "--poll"
    };
    // Values are trimmed and lower-cased where needed, and an unsupported one drops its flag
    // instead of failing the request. Reference images change the rules: " 1k " is raised to 2k,
    // and model 3.0 is left out although it is passed for plain text.
    const std::vector<Case> cases = {
        {"nothing", std::nullopt, std::nullopt, std::nullopt, false, {}},
        {"ratio trimmed", " 16:9 ", std::nullopt, std::nullopt, false, {"--ratio", "16:9"}},
        {"unlisted ratio", "5:4", std::nullopt, std::nullopt, false, {}},
        {"1K text", std::nullopt, "1K", std::nullopt, false, {"--resolution_type", "1k"}},
        {"1K raised with images", std::nullopt, " 1k ", std::nullopt, true, {"--resolution_type", "2k"}},
        {"8k", std::nullopt, "8k", std::nullopt, false, {}},
        {"three letters", std::nullopt, "2kk", std::nullopt, false, {}},
        {"3.0 text", std::nullopt, std::nullopt, "3.0", false, {"--model_version", "3.0"}},
        {"3.0 with images", std::nullopt, std::nullopt, "3.0", true, {}},
        {"LAB", std::nullopt, std::nullopt, " LAB ", true, {"--model_version", "lab"}},
        {"blank", "  ", "", " ", false, {}},
    };
    for (const Case& c : cases) {
        GenerateJimengDreaminaImagesPayload p = payload("  a cat ");
        p.aspect_ratio = c.ratio;
        p.resolution_type = c.resolution;
        p.model_version = c.model;
        // The staged paths matter only as text in the arguments here, so no files are created for
        // them.
        const std::vector<fs::path> staged =
            c.with_images ? std::vector<fs::path>{"/r/a.png", "/r/b.png"} : std::vector<fs::path>{};
        // The whole vector is compared, so the order is fixed as well: subcommand, one --images
        // flag per file, the trimmed prompt, the optional flags and finally --poll 0.
        std::vector<std::string> expected;
        if (c.with_images) {
            expected = {"image2image", "--images", "/r/a.png", "--images", "/r/b.png"};
        } else {
            expected = {"text2image"};
        }
        expected.insert(expected.end(), {"--prompt", "a cat"});
        expected.insert(expected.end(), c.expected_middle.begin(), c.expected_middle.end());
        expected.insert(expected.end(), {"--poll", "0"});
        EXPECT_EQ(build_dreamina_image_args(p, staged), expected) << c.name;
    }
}

TEST(DreaminaSubmitId, ReadingOrder) {
    struct Case {
        const char* answer;
        std::string expected;  // "=id" for an id, else the failure text
    };
    // A non-blank fail_reason wins over an id and is returned trimmed, and the status FAIL fails
    // the task even with an id, while "failed" does not match. An id that is unsafe or not a
    // string is treated as missing. Quoted answers come out with sorted keys, so gen_status
    // precedes submit_id whatever the input order.
    const Case cases[] = {
        {R"({"submit_id":"  s1 "})", "=s1"},
        {R"({"submit_id":"s1","gen_status":"FAIL"})",
         R"(Dreamina generation task failed: {"gen_status":"FAIL","submit_id":"s1"})"},
        {R"({"submit_id":"s1","gen_status":"failed"})", "=s1"},
        {R"({"submit_id":"s1","fail_reason":" no credit "})", "no credit"},
        {R"({"submit_id":"s1","fail_reason":"  "})", "=s1"},
        {R"({"gen_status":"querying"})",
         R"(Dreamina generation response did not include submit_id: {"gen_status":"querying"})"},
        {R"({"submit_id":"../x"})", R"(Dreamina generation response did not include submit_id: {"submit_id":"../x"})"},
        {R"({"submit_id":"a/b"})", R"(Dreamina generation response did not include submit_id: {"submit_id":"a/b"})"},
        {R"({"submit_id":7})", R"(Dreamina generation response did not include submit_id: {"submit_id":7})"},
    };
    for (const Case& c : cases) {
        auto id = read_dreamina_submit_id(codec::parse_json(c.answer).value());
        // The equals sign keeps ids and errors apart in one column, so an error text that happened
        // to look like an id could not pass for one.
        EXPECT_EQ(id ? "=" + *id : id.error(), c.expected) << c.answer;
    }
}

TEST(DreaminaSubmitId, SafeForFolders) {
    // The id names a folder, so separators, a colon, control characters and dot names are refused.
    // Two dots in a row are refused even inside a name, as in "a..b", while the single dot of
    // "a.b" is allowed.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:", "a..b", "a\nb", "a\x7f"}) {
        EXPECT_FALSE(is_safe_dreamina_submit_id(bad)) << bad;
    }
    for (const char* good : {"abc123", "a.b", "7f3e-11"}) EXPECT_TRUE(is_safe_dreamina_submit_id(good)) << good;
}

// GoogleTest builds a new object for each test, so every test starts with its own fixture state.
class DreaminaImageSubmit : public ::testing::Test, protected GenerationFixture {};

TEST_F(DreaminaImageSubmit, BlankPromptTouchesNoFolder) {
    auto submission = submit_dreamina_image_tasks(context(), payload("   "));
    EXPECT_EQ(submission.error(), "Prompt is required for Dreamina image generation.");
    // The prompt has to be checked before any staging or download folder is made, or a refused
    // request would leave an image folder behind.
    EXPECT_FALSE(fs::exists(fixture.runtime() / "image"));
}

TEST_F(DreaminaImageSubmit, TaskCountAndOrder) {
    struct Case {
        std::optional<std::uint64_t> count;
        std::size_t tasks;
    };
    // A missing count and 0 both give one task, 3 gives three, and 9 is capped at four.
    for (const Case c : {Case{std::nullopt, 1}, Case{0, 1}, Case{3, 3}, Case{9, 4}}) {
        // Scripted anew for each count, so the ids start again at "a". All four answers are
        // offered even when fewer are expected, so a surplus run would show up as an extra id.
        answer("text2image", {json({{"submit_id", "a"}}), json({{"submit_id", "b"}}), json({{"submit_id", "c"}}),
                              json({{"submit_id", "d"}})});
        GenerateJimengDreaminaImagesPayload p = payload("cat");
        if (c.count) p.image_count = codec::UnsignedSize{*c.count};
        auto submission = submit_dreamina_image_tasks(context(), p);
        ASSERT_TRUE(submission) << submission.error();
        const std::vector<std::string> all{"a", "b", "c", "d"};
        EXPECT_EQ(submission->submit_ids, std::vector<std::string>(all.begin(), all.begin() + c.tasks));
        for (const DreaminaSubmittedTask& task : submission->tasks) {
            EXPECT_TRUE(fs::is_directory(task.download_dir));
            // The folder carries the id itself as its name while the id is short enough.
            EXPECT_EQ(task.download_dir.filename(), task.submit_id);
            EXPECT_EQ(task.download_dir.parent_path().filename(), "downloads");
        }
    }
}

// The tool's ids have no length limit: a long one still names a folder
// (its head and a digest), so a paid task is never lost to its name.
TEST_F(DreaminaImageSubmit, ALongSubmitIdStillGetsItsDownloadFolder) {
    // At 1002 characters this is well past the 255 bytes that common Linux file systems allow for
    // one name.
    const std::string long_id = "s-" + std::string(1000, 'x');
    answer("text2image", {json({{"submit_id", long_id}})});
    auto submission = submit_dreamina_image_tasks(context(), payload("cat"));
    ASSERT_TRUE(submission) << submission.error();
    ASSERT_EQ(submission->tasks.size(), 1u);
    const DreaminaSubmittedTask& task = submission->tasks.front();
    // Only the folder name is shortened; the task keeps the full id, which is what identifies it
    // to the tool.
    EXPECT_EQ(task.submit_id, long_id);
    EXPECT_TRUE(fs::is_directory(task.download_dir));
    EXPECT_LE(task.download_dir.filename().string().size(), 255u);
    EXPECT_TRUE(task.download_dir.filename().string().starts_with("s-xxx"));
}

TEST_F(DreaminaImageSubmit, ALaterFailureNamesTheTasksAlreadyPaidFor) {
    answer("text2image", {json({{"submit_id", "a"}}), json({{"submit_id", "b"}}),
                          json({{"fail_reason", "quota"}, {"gen_status", "fail"}})});
    // Runs one and two return a and b and the third fails, so the error is the reason, a blank
    // line and the two ids that were already accepted.
    GenerateJimengDreaminaImagesPayload p = payload("cat");
    p.image_count = codec::UnsignedSize{3};
    EXPECT_EQ(submit_dreamina_image_tasks(context(), p).error(), "quota\n\nAlready submitted Dreamina tasks: a, b");
    // Now the first run fails, so there is nothing to list and the reason stands alone.
    answer("text2image", {json({{"fail_reason", "quota"}, {"gen_status", "fail"}})});
    EXPECT_EQ(submit_dreamina_image_tasks(context(), p).error(), "quota");
}

TEST_F(DreaminaImageSubmit, ReferencesAreStagedAndPassed) {
    answer("image2image", {json({{"submit_id", "a"}})});
    GenerateJimengDreaminaImagesPayload p = payload("cat");
    // The payloads decode to the bytes 00 01 and 02. The second image has no name, so it is named
    // after its position in the list, and its extension follows the JPEG media type.
    p.reference_images = {{"one", "data:image/png;base64,AAE="}, {"", "data:image/jpeg;base64,Ag=="}};
    auto submission = submit_dreamina_image_tasks(context(), p);
    ASSERT_TRUE(submission) << submission.error();
    const auto args = cli.call_args().at(0);
    // The arguments run subcommand, --images, path, --images, path, so the second path is at index
    // 4 and at least five entries are needed.
    ASSERT_GE(args.size(), 5u);
    EXPECT_EQ(args[0], "image2image");
    const fs::path first = args[2];
    EXPECT_EQ(first.filename(), "one.png");
    EXPECT_EQ(first.parent_path().filename(), "images");
    EXPECT_EQ(first.parent_path().parent_path().filename(), "inputs");
    EXPECT_EQ(fs::path(args[4]).filename(), "jimeng-image-2.jpg");
    // The length is given because the first byte is zero; a plain C string would end there and
    // compare as empty.
    EXPECT_EQ(test::read_file(first), std::string("\x00\x01", 2));
}

// Once the tool ran, a run it did not end with its own answer may follow a
// sent (and paid) task: that is said the way every paid road says it, never
// as a refusal. A failure the tool reports itself stays a plain error.
TEST_F(DreaminaImageSubmit, ARunCutAfterItStartedSaysTheTaskMayHaveBeenTaken) {
    const std::string kAdvice = "Do not resubmit; verify the original task on the site.";
    // The first two cases are the same event seen in two ways: signal 9 reported directly, and
    // exit code 143, which is 128 plus signal 15. The cut answer exits with 0 but its JSON does
    // not parse, so the task may exist although its id cannot be read. Only the last case ends
    // with the tool's own message, and that is passed on trimmed and without the warning.
    const struct {
        const char* name;
        Json response;
        std::string error;
    } cases[] = {
        {"killed after it said it was submitting",
         {{"stdout", "submitting...\n"}, {"signal", 9}},
         "submission_unknown: the Dreamina submission may have been taken and paid for (the tool was ended by signal 9 "
         "after it wrote \"submitting...\"; its task id is unknown). " +
             kAdvice},
        // bash's report of a child a signal ended
        {"an exit code that stands for a signal",
         {{"stdout", "submitting...\n"}, {"exit", 143}},
         "submission_unknown: the Dreamina submission may have been taken and paid for (the tool was ended by signal "
         "15 after it wrote \"submitting...\"; its task id is unknown). " +
             kAdvice},
        {"a cut answer",
         {{"stdout", "{\"submit_id\":\"ab"}, {"exit", 0}},
         "submission_unknown: the Dreamina submission may have been taken and paid for (Dreamina CLI did not return "
         "parseable JSON. stdout={\"submit_id\":\"ab stderr=; its task id is unknown). " +
             kAdvice},
        {"a refusal of its own", {{"stderr", "quota used up\n"}, {"exit", 1}}, "quota used up"},
    };
    // The call record runs on across the cases, so the total after the loop equals the number of
    // cases only if no submission was retried.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer("text2image", {c.response});
        auto submission = submit_dreamina_image_tasks(context(), payload("cat"));
        ASSERT_FALSE(submission);
        EXPECT_EQ(submission.error(), c.error);
    }
    // One run per submission: nothing is sent again behind the user's back.
    EXPECT_EQ(cli.call_args().size(), std::size(cases));
}

}  // namespace
}  // namespace quorvane::dreamina
