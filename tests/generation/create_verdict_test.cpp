// The one rule that judges a paid create from what the transport and HTTP
// layer saw, whichever provider sent it.
#include "generation/create_verdict.hpp"

#include <gtest/gtest.h>

#include "ai/providers/kit/poll_loop.hpp"

namespace quorvane::generation {
namespace {

using ai::AiError;
using net::HttpErrorKind;

// Failed means the create can be taken as not accepted: it was not sent, or it was clearly
// refused. Where the service may have received it and no clear refusal came back, the verdict is
// Unknown, since a second send could be paid for twice.
TEST(CreateVerdict, ARefusalFailsAndAnythingThatMayMeanTakenIsUnknown) {
    struct Case {
        const char* name;
        AiError error;
        CreateVerdict verdict;
    };
    // The text is a filler, so these rows are judged by the error kind and by the marks added
    // after it, such as unsent() or answered().
    const auto network = [](HttpErrorKind kind) { return AiError::network({kind, "x"}); };
    // The same error can fall on either side by its marks: a Transport error alone is Unknown,
    // with unsent() it is Failed. Status outweighs wording for a server error, so a refusal under
    // 500 stays Unknown, while a refusal under 200 counts as Failed. A 401 is Failed even with its
    // body cut short, but a 200 cut short is Unknown.
    const Case cases[] = {
        {"no key, nothing sent", AiError::invalid_request("API key not set"), CreateVerdict::Failed},
        {"never connected", network(HttpErrorKind::Connect), CreateVerdict::Failed},
        {"bad proxy setting", network(HttpErrorKind::Configuration), CreateVerdict::Failed},
        {"curl never started", network(HttpErrorKind::Transport).unsent(), CreateVerdict::Failed},
        {"reset after sending", network(HttpErrorKind::Transport), CreateVerdict::Unknown},
        {"no answer in time", network(HttpErrorKind::Timeout), CreateVerdict::Unknown},
        {"curl run cut after sending", AiError::provider("curl transport failed").unanswered(), CreateVerdict::Unknown},
        {"a wait of our own that ran out", AiError::provider("timed out").of_our_own(), CreateVerdict::Failed},
        {"an upload before the create refused", AiError::provider("upload 500").answered(500).unsent(),
         CreateVerdict::Failed},
        {"400 refusal", AiError::provider("bad prompt").refused(400), CreateVerdict::Failed},
        {"429 text", AiError::provider("slow down").answered(429), CreateVerdict::Failed},
        {"500 with a refusal in its body", AiError::provider("internal").refused(500), CreateVerdict::Unknown},
        {"502", AiError::provider("bad gateway").answered(502), CreateVerdict::Unknown},
        {"503", AiError::provider("unavailable").answered(503), CreateVerdict::Unknown},
        {"504", AiError::provider("gateway timeout").answered(504), CreateVerdict::Unknown},
        {"cut 200", network(HttpErrorKind::BodyCutShort).answered(200), CreateVerdict::Unknown},
        {"unreadable 200", AiError::provider("not JSON").answered(200), CreateVerdict::Unknown},
        {"200 naming no task", AiError::provider("missing task id").answered(200), CreateVerdict::Unknown},
        {"200 refusing in its words", AiError::provider("quota exhausted").refused(200), CreateVerdict::Failed},
        {"cut 4xx", network(HttpErrorKind::BodyCutShort).answered(401), CreateVerdict::Failed},
        {"a redirect not followed", AiError::provider("moved").answered(302), CreateVerdict::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(create_verdict(c.error), c.verdict) << c.name;
}

// Both Unknown texts warn against sending again and differ in the reason: the reset carries no
// status, so no answer was received; the 502 did answer, but its answer does not settle the
// matter. A Failed verdict adds nothing to the error's own text.
TEST(CreateVerdict, TheRowSaysWhetherAnAnswerCameBack) {
    const AiError reset = AiError::network({HttpErrorKind::Transport, "reset"});
    EXPECT_EQ(create_verdict_text(CreateVerdict::Unknown, reset),
              "may have been submitted: no answer was received; it may have been taken and paid for: do not send it "
              "again, look at the service (Network error: reset)");
    const AiError gateway = AiError::provider("bad gateway").answered(502);
    EXPECT_EQ(create_verdict_text(CreateVerdict::Unknown, gateway),
              "may have been submitted: the answer does not tell; it may have been taken and paid for: do not send it "
              "again, look at the service (Provider error: bad gateway)");
    const AiError refused = AiError::provider("bad prompt").refused(400);
    EXPECT_EQ(create_verdict_text(CreateVerdict::Failed, refused), "Provider error: bad prompt");
}

// A provider whose every create fails with the error it was given.
class FailingProvider final : public ai::AiProvider {
public:
    // Keeps the error for the provider's whole life; each call hands out a copy, so the one object
    // can fail repeatedly with the same error.
    explicit FailingProvider(AiError error) : error_(std::move(error)) {}
    std::string_view id() const override { return "failing"; }
    bool supports_model(std::string_view) const override { return true; }
    std::vector<std::string> list_models() const override { return {}; }
    ai::Result<void> set_api_key(std::string) const override { return {}; }
    ai::Result<std::string> generate(ai::GenerateRequestDto) const override { return std::unexpected(error_); }
    // Fails exactly as generate does, so a difference between the two roads cannot come from the
    // provider.
    ai::Result<ai::ResumableTaskSubmission> submit_resumable_task(ai::GenerateRequestDto) const override {
        return std::unexpected(error_);
    }

private:
    AiError error_;
};

// Whichever road sent the create, a refusal answers in its own words and
// anything that may mean taken answers under the code the page reads.
TEST(PaidCreateRoad, TheAnswerTellsARefusalFromACreateThatMayHaveBeenTaken) {
    struct Case {
        const char* name;
        AiError error;
        // The full text expected from both roads, so they cannot drift apart in wording.
        std::string answer;
    };
    // Ends every answer of the unknown kind and is missing from the plain refusals.
    const std::string advice = "Do not resubmit; verify the original task on the site.";
    // An unknown answer names the task when the error does: the stopped wait gives "task id t-7",
    // the other unknown rows say "its task id is unknown". The page recognises them by the leading
    // "submission_unknown", so that word has to stay in front.
    const Case cases[] = {
        {"400 refusal", AiError::provider("Comfly request failed 400: bad prompt").answered(400),
         "Provider error: Comfly request failed 400: bad prompt"},
        {"no key, nothing sent", AiError::invalid_request("API key not set"), "Invalid request: API key not set"},
        {"502", AiError::provider("Comfly request failed 502 Bad Gateway").answered(502),
         "submission_unknown: image task may have been taken and paid for (Provider error: Comfly request failed 502 "
         "Bad Gateway; its task id is unknown). " +
             advice},
        {"reset after sending", AiError::network({HttpErrorKind::Transport, "connection reset"}),
         "submission_unknown: image task may have been taken and paid for (Network error: connection reset; its task "
         "id is unknown). " +
             advice},
        {"cut 200", AiError::network({HttpErrorKind::BodyCutShort, "body ended"}).answered(200),
         "submission_unknown: image task may have been taken and paid for (Network error: body ended; its task id is "
         "unknown). " +
             advice},
        {"a wait the stop ended, its task named", ai::kit::stopped_waiting_error("t-7"),
         "submission_unknown: image task may have been taken and paid for (the app stopped while waiting for its "
         "result; task id t-7). " +
             advice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FailingProvider provider(c.error);
        // The request can stay at its defaults because FailingProvider ignores it.
        auto generated = send_paid_generation(provider, {});
        ASSERT_FALSE(generated);
        EXPECT_EQ(generated.error().answer_text(), c.answer);
        auto submitted = send_paid_create(provider, {});
        ASSERT_FALSE(submitted);
        EXPECT_EQ(submitted.error().answer_text(), c.answer);
        // Compared with the rule itself and not with a literal, so this road must follow whatever
        // the table of verdicts above settles.
        EXPECT_EQ(submitted.error().verdict(), create_verdict(c.error));
        // The row text is separate from the answer: for the 502 row it starts with "may have been
        // submitted", while the answer starts with "submission_unknown".
        EXPECT_EQ(submitted.error().row_text(), create_verdict_text(create_verdict(c.error), c.error));
    }
}

}  // namespace
}  // namespace quorvane::generation
