// The one rule that judges a paid create from what the transport and HTTP
// layer saw, whichever provider sent it.
#include "generation/create_verdict.hpp"

#include <gtest/gtest.h>

namespace quorvane::generation {
namespace {

using ai::AiError;
using net::HttpErrorKind;

TEST(CreateVerdict, ARefusalFailsAndAnythingThatMayMeanTakenIsUnknown) {
    struct Case {
        const char* name;
        AiError error;
        CreateVerdict verdict;
    };
    const auto network = [](HttpErrorKind kind) { return AiError::network({kind, "x"}); };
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

}  // namespace
}  // namespace quorvane::generation
