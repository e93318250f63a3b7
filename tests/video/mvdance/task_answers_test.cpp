/*
 * Feeds fixed texts to the functions that check task ids, build service URLs and read the
 * service's replies, with no network or database. The id rule matters beyond its own table: the
 * URL builder refuses an id that breaks it and the hint scanner passes over one, so changing the
 * rule moves several expectations. The parsers return a value or an error, and errors are compared
 * with an exact code and sentence. The current time is passed in as a number, which keeps the date
 * rows independent of the clock.
 */
#include "video/mvdance/tasks/task_answers.hpp"

#include <gtest/gtest.h>

#include "codec/codec.hpp"

namespace quorvane::video::mvdance {
namespace {

// Shared by errors whose code has no sentence of its own, which is why bad ids, bad roots and bad
// artifacts below differ only in their code.
constexpr std::string_view kGeneralFailure =
    "The requested task operation could not be completed. The original task is retained.";
constexpr std::string_view kInvalidAnswer =
    "The video service returned an invalid task response. The original attempt is retained.";
// Milliseconds since the epoch. The service's own times are in seconds, so the tests divide by
// 1000 to get 1700000000 when they build a reply.
constexpr std::int64_t kNow = 1'700'000'000'000;

// The length limit is 512 and counts bytes, not characters: 509 letters plus one three-byte
// character make 512 and pass, while 510 plus the same character make 513 and fail. Exactly "."
// and ".." are refused because they would act as path segments in a URL, but "..." is an ordinary
// name. An id may have blanks around it, yet it may not consist of blanks alone, and that includes
// the ideographic blank.
TEST(TaskIdRule, AcceptsWhatTheServiceMayNameAndRefusesTheRest) {
    const std::pair<std::string, bool> cases[] = {
        {std::string(512, 'a'), true},
        {std::string(513, 'a'), false},
        {std::string(509, 'a') + "\xE4\xB8\xAD", true},  // 512 bytes, 510 characters
        {std::string(510, 'a') + "\xE4\xB8\xAD", false},
        {".", false},
        {"..", false},
        {"...", true},
        {"a.b", true},
        {" task-1 ", true},
        {"job/7", true},
        {"a\tb", false},
        {"a\nb", false},
        {"a\x7f", false},
        {"a\xC2\x85", false},  // U+0085
        {"a\xC2\xA0", true},   // U+00A0 is a blank, not a control
        {"   ", false},
        {"\xE3\x80\x80", false},  // U+3000 only
        {"", false},
    };
    // The id is streamed so that a failing row can be told from its neighbours.
    for (const auto& [id, valid] : cases) EXPECT_EQ(validate_mvdance_task_id(id), valid) << id;
}

TEST(TaskUrls, EachPartIsOneEncodedSegment) {
    // The id is escaped as a whole, so a slash, question mark or hash inside it cannot start a new
    // path segment, a query or a fragment. A percent sign is escaped too: "%2e%2e" goes out as
    // "%252e%252e", which the service decodes back to the literal id instead of to "..". The
    // optional suffix is added after the id as a segment of its own.
    const std::tuple<std::string, std::string, std::optional<std::string_view>, std::string> cases[] = {
        {"videos", "task-1", std::nullopt, "https://mvdance.test/v1/videos/task-1"},
        {"videos", "job/7", std::nullopt, "https://mvdance.test/v1/videos/job%2F7"},
        {"videos", "a?b#c", "content", "https://mvdance.test/v1/videos/a%3Fb%23c/content"},
        {"videos", "%2e%2e", std::nullopt, "https://mvdance.test/v1/videos/%252e%252e"},
        {"videos", "...", std::nullopt, "https://mvdance.test/v1/videos/..."},
        {"tasks", " x ", "artifacts", "https://mvdance.test/v1/tasks/%20x%20/artifacts"},
    };
    for (const auto& [resource, id, suffix, expected] : cases) {
        auto url = build_mvdance_task_url("https://mvdance.test/", resource, id, suffix);
        ASSERT_TRUE(url) << id;
        EXPECT_EQ(url->text(), expected);
    }
}

// The second row has both a bad root and a bad id and must report the id, which fixes the order of
// the two checks. A root that parses but uses the file scheme gets the same code as one that does
// not parse at all.
TEST(TaskUrls, RefusesABadIdBeforeTheRoot) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"https://mvdance.test/", "..", "invalid_task_id"},
        {"not a url", "..", "invalid_task_id"},
        {"not a url", "t-1", "invalid_base_url"},
        {"file:///srv/", "t-1", "invalid_base_url"},
    };
    for (const auto& [root, id, code] : cases) {
        auto url = build_mvdance_task_url(root, "videos", id);
        ASSERT_FALSE(url) << root << " " << id;
        // Both codes carry the general sentence, so the code is the only thing that tells a caller
        // which argument was wrong.
        EXPECT_EQ(url.error(), mvdance_error_new(code, kGeneralFailure));
    }
}

struct AnswerCase {
    std::string body;
    // Asks for the stricter reading: the reply must then name its model and carry a believable
    // creation time. Without it a missing model or creation time is accepted.
    bool link_checks = false;
    // Expected: nothing for "invalid_response", else the local state.
    std::optional<std::string> state;
};

TEST(TaskAnswer, ReadsTheStatusAndRefusesBrokenAnswers) {
    // Ends in a comma, so each row only has to append its remaining members and the closing brace.
    const std::string base = R"({"id":"t-1","object":"video","model":"m-1",)";
    const std::string created = std::to_string(kNow / 1000);
    // A status that is well formed but not recognised, such as "cancelled", gives "unknown",
    // whereas one that is empty, has an inner blank, is 129 characters long or is not a string
    // spoils the whole reply. "completed" maps to "acquiring_result" because the video still has
    // to be fetched. With the link checks on, a creation time 240 seconds ahead of now is
    // tolerated and one 600 seconds ahead is not, so the allowed clock difference lies between the
    // two.
    const AnswerCase cases[] = {
        {base + R"("status":"queued"})", false, "queued"},
        {base + R"("status":"in_progress"})", false, "in_progress"},
        {base + R"("status":"completed"})", false, "acquiring_result"},
        {base + R"("status":"failed"})", false, "failed"},
        {base + R"("status":"cancelled"})", false, "unknown"},
        {base + R"("status":"in progress"})", false, std::nullopt},
        {base + R"("status":""})", false, std::nullopt},
        {base + R"("status":")" + std::string(129, 'a') + "\"}", false, std::nullopt},
        {base + R"("status":1})", false, std::nullopt},
        {R"({"id":"t-1","object":"video","status":"queued"})", false, "queued"},
        {R"({"id":"t-1","object":"video","status":"queued","created_at":)" + created + "}", true, std::nullopt},
        {R"({"id":"t-1","object":"video","model":"m-2","status":"queued"})", false, std::nullopt},
        {R"({"id":"t-1","object":"video","model":null,"status":"queued"})", false, std::nullopt},
        {R"({"id":"t-2","object":"video","status":"queued"})", false, std::nullopt},
        {R"({"id":"t-1","object":"task","status":"queued"})", false, std::nullopt},
        {R"({"id":"..","object":"video","status":"queued"})", false, std::nullopt},
        {R"({"object":"video","status":"queued"})", false, std::nullopt},
        {R"(["t-1"])", false, std::nullopt},
        {R"({"id":"t-1","object":"video","status":"queued")", false, std::nullopt},
        {base + R"("status":"queued","created_at":)" + created + "}", true, "queued"},
        {base + R"("status":"queued","created_at":1.7e9})", true, std::nullopt},
        {base + R"("status":"queued","created_at":0})", true, std::nullopt},
        {base + R"("status":"queued","created_at":)" + std::to_string(kNow / 1000 + 240) + "}", true, "queued"},
        {base + R"("status":"queued","created_at":)" + std::to_string(kNow / 1000 + 600) + "}", true, std::nullopt},
    };
    for (const auto& c : cases) {
        // The reply must agree with the id "t-1" and, where it names a model at all, with "m-1". A
        // null model counts as a wrong one, not as a missing one.
        auto patch = parse_mvdance_task_response(c.body, "t-1", "m-1", c.link_checks, "k-1", kNow);
        if (!c.state) {
            ASSERT_FALSE(patch) << c.body;
            EXPECT_EQ(patch.error(), mvdance_error_new("invalid_response", kInvalidAnswer));
            // There is no patch to look at after a refusal, and reading one from the error result
            // would be undefined.
            continue;
        }
        ASSERT_TRUE(patch) << c.body;
        EXPECT_EQ(patch->local_state, *c.state) << c.body;
        EXPECT_EQ(patch->task_id, "t-1");
    }
}

// With the link checks off, an unusable progress or creation time is dropped and the rest of the
// reply still counts. The same 1.7e9 that refuses a reply under the link checks merely leaves the
// field empty here.
TEST(TaskAnswer, KeepsIntegersAndFloatsApart) {
    struct Case {
        std::string members;
        std::optional<double> progress;
        std::optional<std::int64_t> created;
    };
    // Progress may be an integer or a float but has to lie within 0 to 100, both ends included.
    // The creation time must be an integer that is still in range once multiplied by 1000:
    // 9223372036854775 becomes 9223372036854775000 and just fits in 64 signed bits, while
    // 9223372036854776 would overflow and is dropped. The last row holds the largest unsigned
    // 64-bit number, which has no signed form to begin with.
    const Case cases[] = {
        {R"("progress":100,"created_at":1700000000)", 100.0, 1'700'000'000'000},
        {R"("progress":42.5,"created_at":1.7e9)", 42.5, std::nullopt},
        {R"("progress":100.5,"created_at":-5)", std::nullopt, std::nullopt},
        {R"("progress":-1,"created_at":"1700000000")", std::nullopt, std::nullopt},
        {R"("progress":"50","created_at":9223372036854776)", std::nullopt, std::nullopt},
        {R"("progress":0,"created_at":9223372036854775)", 0.0, 9'223'372'036'854'775'000},
        {R"("progress":null,"created_at":18446744073709551615)", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string body = R"({"id":"t-1","object":"video","status":"in_progress",)" + c.members + "}";
        // No expected id is given, so the id in the body has nothing to agree with.
        auto patch = parse_mvdance_task_response(body, std::nullopt, "m-1", false, "k-1", kNow);
        ASSERT_TRUE(patch) << body;
        EXPECT_EQ(patch->progress, c.progress) << body;
        EXPECT_EQ(patch->upstream_created_at, c.created) << body;
        EXPECT_EQ(patch->upstream_status, "in_progress");
        EXPECT_FALSE(patch->last_error);
    }
}

// The service's message ends up in the stored error, so the API key and web addresses are replaced
// before it gets there. The code becomes "generation_failed" whatever the service sent, as this
// reply has none.
TEST(TaskAnswer, AFailedTaskCarriesTheCleanedServiceMessage) {
    const std::string body =
        R"({"id":"t-1","object":"video","status":"failed","completed_at":1700000100,)"
        R"("error":{"message":"quota for sk-secret exhausted, see https://mvdance.test/billing"}})";
    // The key is passed with blanks around it while the message holds it bare. The match therefore
    // depends on trimming the key first; searching for the padded text would leave the key in the
    // stored message.
    auto patch = parse_mvdance_task_response(body, "t-1", "m-1", false, " sk-secret ", kNow);
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->local_state, "failed");
    EXPECT_EQ(patch->upstream_completed_at, 1'700'000'100'000);
    ASSERT_TRUE(patch->last_error);
    EXPECT_EQ(codec::to_text(*patch->last_error),
              R"({"code":"generation_failed","message":"quota for [redacted] exhausted, see [redacted]"})");
}

TEST(ArtifactsAnswer, TakesTheFirstVideoUrlAsReceived) {
    // Entries that are not objects, are not videos or have no address are skipped, so the first
    // row yields the third entry and not the fourth. The address comes back byte for byte, with
    // its upper-case host and "%20" intact, since rewriting a signed address could break its
    // signature. A list without a usable video is a success with no address, not an error.
    const std::pair<std::string, std::optional<std::string>> found[] = {
        {R"({"task_id":"t-1","artifacts":[{"type":"image","content_url":"https://cdn.test/a.png"},)"
         R"({"type":"video"},{"type":"video","content_url":"https://CDN.test/v.mp4?sig=a%20b"},)"
         R"({"type":"video","content_url":"https://cdn.test/second.mp4"}]})",
         "https://CDN.test/v.mp4?sig=a%20b"},
        {R"({"artifacts":[1,"x",{"type":"video","content_url":"http://cdn.test/v.mp4"}]})", "http://cdn.test/v.mp4"},
        {R"({"artifacts":[{"type":"image","content_url":"https://cdn.test/a.png"}]})", std::nullopt},
        {R"({"artifacts":[]})", std::nullopt},
    };
    for (const auto& [body, url] : found) {
        auto result = parse_mvdance_artifacts_response(body, "t-1");
        ASSERT_TRUE(result) << body;
        EXPECT_EQ(*result, url) << body;
    }
    const std::string refused[] = {
        R"({"task_id":"t-2","artifacts":[]})",
        R"({"task_id":null,"artifacts":[]})",
        R"({"artifacts":{}})",
        R"({})",
        R"([])",
        R"({"artifacts":[{"type":"video","content_url":"ftp://cdn.test/v.mp4"}]})",
        R"({"artifacts":[{"type":"video","content_url":"https://user@cdn.test/v.mp4"}]})",
        R"({"artifacts":[{"type":"video","content_url":"https://:pw@cdn.test/v.mp4"}]})",
        R"({"artifacts":[{"type":"video","content_url":"/v1/videos/t-1/content"}]})",
        R"({"artifacts":[{"type":"video","content_url":"https://cdn.test/v\n.mp4"}]})",
        R"({"artifacts":[{"type":"video","content_url":"https://cdn.test/v\u0085.mp4"}]})",
        R"({"artifacts":[{"type":"video","content_url":"file:///etc/passwd"}]})",
    };
    for (const auto& body : refused) {
        auto result = parse_mvdance_artifacts_response(body, "t-1");
        ASSERT_FALSE(result) << body;
        EXPECT_EQ(result.error(), mvdance_error_new("invalid_artifacts", kGeneralFailure));
    }
}

TEST(TaskIdHint, ReadsTopLevelIdsAsFarAsTheBodyGoes) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"id":"t-1","object":"video"})", "t-1"},
        {R"({"id":"t-1","status":)", "t-1"},
        {R"({"id":"t-1")", "t-1"},
        {R"({"id":"t-1", oops)", "t-1"},
        {R"({"id":"t-1","id":"t-2"})", "t-2"},
        {R"({"id":"t-1","id":".."})", "t-1"},
        {R"({"id":"t-1","id":7})", "t-1"},
        {R"({"data":{"id":"inner"},"id":"t-3"})", "t-3"},
        {R"({"data":{"id":"inner"}})", std::nullopt},
        {R"({"\u0069d":"t-4"})", "t-4"},
        {R"({"id":"t-5)", std::nullopt},
        {R"([{"id":"t-1"}])", std::nullopt},
        {R"("t-1")", std::nullopt},
        {"", std::nullopt},
        {std::string(200, '[') + "{", std::nullopt},
        {R"({"a":)" + std::string(200, '[') + R"(,"id":"t-6"})", std::nullopt},
    };
    // The rows with 200 open brackets must return nothing without failing on the depth; in the
    // last one the arrays are never closed, so its id is not at the top level.
    for (const auto& [body, hint] : cases) EXPECT_EQ(extract_mvdance_task_id_hint(body), hint) << body;
}

TEST(RecoveryMessages, EachCodeHasItsSentence) {
    // The last two codes have no sentence of their own and fall back to the general one.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"transport_error",
         "The original task request could not be completed. Resume this task without generating "
         "again."},
        {"storage_context_changed",
         "Project storage changed or became unavailable. The task remains saved in its original project."},
        {"download_transport_error",
         "The video download was interrupted. Resume this download without generating again."},
        {"download_timeout",
         "Downloading the completed video timed out. Resume this download without generating "
         "again."},
        {"download_failed", "Unable to save the completed video. Retry result download without generating again."},
        {"invalid_response", kInvalidAnswer},
        {"generation_failed", "The video service reported that the original task failed."},
        {"submission_unknown",
         "The submission outcome is uncertain. Do not resubmit; verify the original task on the site."},
        {"task_requires_id", "Verify the original submission on the site and link its task ID first."},
        {"credential_mismatch", "Restore the credentials and site used by this saved task."},
        {"media_read_failed", kGeneralFailure},
        {"invalid_task_id", kGeneralFailure},
    };
    for (const auto& [code, sentence] : cases) {
        // The status is handed through unchanged whatever the code is, and the remaining optional
        // fields stay unset.
        const MvdanceError error = mvdance_error_recovery_message(code, 502);
        EXPECT_EQ(error.code, code);
        EXPECT_EQ(error.message, sentence);
        EXPECT_EQ(error.status, 502);
        EXPECT_FALSE(error.retry_at || error.request_id || error.submission_started);
    }
    // Without a status argument the member is left out of the JSON instead of being written as
    // null.
    EXPECT_EQ(codec::to_text(mvdance_error_recovery_message("task_requires_id")),
              R"({"code":"task_requires_id","message":"Verify the original submission on the site and link its )"
              R"(task ID first."})");
}

}  // namespace
}  // namespace quorvane::video::mvdance
