/*
 * Checks the wait that follows a started login, first through its interval and progress formulas
 * and then as whole waits. The harness simulates time, so a wait of 300 s ends exactly there
 * without taking that long. A test sets what each pass will find, with h.scene for the login's
 * visible state and h.statuses or h.probe for the readiness answer, then calls wait() and reads
 * the result, the events sent and h.elapsed. The last fixture adds a fake tool, so that checklogin
 * really runs as a process.
 */
#include "dreamina/login/login_wait.hpp"

#include <gtest/gtest.h>

#include "dreamina/runtime/layout.hpp"
#include "setup_fixture.hpp"
#include "support/fake_dreamina_cli.hpp"

namespace quorvane::dreamina {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Code = DreaminaCliReadiness;
using testing::status_of;
using Steps = std::vector<std::string>;

TEST(DreaminaLoginWaitFormulas, CheckloginIntervalIsClamped) {
    EXPECT_EQ(checklogin_interval(std::nullopt), 1000ms);
    EXPECT_EQ(checklogin_interval(500), 500ms);  // a poll_interval of 0 reads as 500
    EXPECT_EQ(checklogin_interval(5000), 5000ms);
    EXPECT_EQ(checklogin_interval(30000), 10000ms);
    // The cap has to apply before the value becomes a signed count of milliseconds, where the
    // largest unsigned number would turn negative.
    EXPECT_EQ(checklogin_interval(UINT64_MAX), 10000ms);
}

TEST(DreaminaLoginWaitFormulas, ProgressRisesWithTime) {
    struct Case {
        milliseconds at;
        // The expected percentage, for the verifying formula in the second loop as well.
        int waiting;
    };
    // Sixteen steps from 78 to 94 over 300 s make 18.75 s a step, rounded down: 150 s is 8 steps,
    // so 86, and 299 s is 15.9 steps, so 93. From 300 s on it stays at 94.
    for (const Case& c : {Case{0ms, 78}, Case{18'749ms, 78}, Case{18'750ms, 79}, Case{150s, 86}, Case{299s, 93},
                          Case{300s, 94}, Case{900s, 94}}) {
        EXPECT_EQ(waiting_progress(c.at), c.waiting) << c.at.count();
    }
    // Four steps from 95 to 99 over the 30 s of grace make 7.5 s a step: 29,999 ms is still 3
    // steps, so 98. It is held at 99 and never reaches 100.
    for (const Case& c :
         {Case{0ms, 95}, Case{7'499ms, 95}, Case{7'500ms, 96}, Case{29'999ms, 98}, Case{30s, 99}, Case{60s, 99}}) {
        EXPECT_EQ(verifying_progress(c.at), c.waiting) << c.at.count();
    }
}

class DreaminaLoginWait : public ::testing::Test {
protected:
    DreaminaLoginWaitResult wait() {
        workspace = dreamina_workspace_dir(h.fixture.context()).value();
        return wait_for_dreamina_login(h.context(), h.shell, ops.login, workspace, tools);
    }
    // Keeps the order of sending, so front() and back() are the first and last event of that
    // stage.
    std::vector<testing::SentEvent> events_at(std::string_view stage) const {
        std::vector<testing::SentEvent> out;
        for (const auto& event : h.events()) {
            if (event.stage() == stage) out.push_back(event);
        }
        return out;
    }

    testing::SetupHarness h;
    // Made from h, so it must stay declared after it; members are initialized in the order of
    // declaration.
    DreaminaSetupOperations ops = h.operations();
    DreaminaToolPaths tools{"/bin/bash", std::nullopt, std::nullopt, DreaminaGitSource::Bundled};
    std::filesystem::path workspace;
};

TEST_F(DreaminaLoginWait, NoQrWithinThirtySecondsEndsWithoutTimeOut) {
    // The single status answers every pass of the wait.
    h.statuses = {status_of(Code::LoginRequired)};
    h.scene.progress = "still preparing";
    const auto result = wait();
    EXPECT_EQ(h.elapsed, 30s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_FALSE(result.status.ready);
    EXPECT_EQ(result.status.code, Code::LoginRequired);
    EXPECT_EQ(result.status.message, "Dreamina login QR code did not appear.");
    EXPECT_EQ(result.status.detail, "still preparing");
    const auto waiting = events_at("waitingForLogin");
    // The passes at 0 to 29 s each send one event; the one at 30 s ends the wait before sending.
    ASSERT_EQ(waiting.size(), 30u);
    EXPECT_EQ(waiting.front().text,
              R"({"stage":"waitingForLogin","progress":78,"gitSource":"bundled","detail":"still preparing",)"
              R"("loginQrDataUrl":null,"loginPageUrl":null})");
    // Counts only the restarts made by the wait itself, and without a port conflict there is no
    // reason for one.
    EXPECT_EQ(h.logins, 0);
}

TEST_F(DreaminaLoginWait, HardDeadlineAfterThreeHundredSeconds) {
    h.statuses = {status_of(Code::LoginRequired)};
    // A QR code from the first pass takes the 30-second QR deadline out of play, which leaves only
    // the hard one.
    h.scene.qr_data_url = "data:image/png;base64,AA==";
    h.scene.progress = "scan it";
    const auto result = wait();
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(h.elapsed, 300s);
    EXPECT_EQ(result.status.detail, "scan it") << "a status without detail takes the progress text";
    std::map<long, int> progress;
    // Keyed by whole seconds, so a later event within the same second would replace the earlier
    // one.
    for (const auto& event : events_at("waitingForLogin")) progress[event.at.count() / 1000] = event.progress();
    EXPECT_EQ(progress[0], 78);
    EXPECT_EQ(progress[150], 86);
    EXPECT_EQ(progress[299], 93);
    // The pass at 300 s meets the deadline before it reports progress.
    EXPECT_FALSE(progress.contains(300));
    EXPECT_EQ(events_at("waitingForLogin").back().json()["loginQrDataUrl"], "data:image/png;base64,AA==");
}

TEST_F(DreaminaLoginWait, MarkerBeforeTheDeadlineExtendsTheWaitByTheGrace) {
    h.statuses = {status_of(Code::LoginRequired)};
    h.scene.qr_data_url = "data:q";
    // The marker first shows at 295 s, and the 30 s of grace run from there to 325 s, past the
    // hard deadline.
    h.timeline = [this](milliseconds at) { h.scene.marked = at >= 295s; };
    const auto result = wait();
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(h.elapsed, 325s);
    EXPECT_EQ(result.status.detail,
              "Dreamina reported that the QR login already succeeded, but the local session still did not pass "
              "`dreamina user_credit`. Please retry once after a short wait.");
    const auto verifying = events_at("verifying");
    // One event a second from 295 to 324 s. The last is 29 s into the grace, which is 3 full steps
    // of 7.5 s, so 98.
    ASSERT_EQ(verifying.size(), 30u);
    EXPECT_EQ(verifying.front().progress(), 95);
    EXPECT_EQ(verifying.back().progress(), 98);
}

TEST_F(DreaminaLoginWait, ReadinessDuringTheGraceEndsAtOnce) {
    h.scene.marked = true;
    h.probe = [](milliseconds at) { return status_of(at >= 12s ? Code::Ready : Code::LoginRequired); };
    const auto result = wait();
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.status.ready);
    EXPECT_EQ(h.elapsed, 12s);
    // The passes at 0 to 11 s report verifying; the one at 12 s finds the session ready and
    // returns without an event.
    EXPECT_EQ(events_at("verifying").size(), 12u);
    EXPECT_TRUE(events_at("waitingForLogin").empty()) << "a marker from the start means verifying at once";
}

TEST_F(DreaminaLoginWait, PremiumRefusalEndsAsMembershipRequired) {
    // The session counts as ready here, so the premium refusal has to override a positive answer.
    h.statuses = {status_of(Code::Ready)};
    h.scene.premium = "not a premium member";
    const auto result = wait();
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status.code, Code::MembershipRequired);
    EXPECT_FALSE(result.status.ready);
    EXPECT_EQ(result.status.message, "Dreamina premium membership is required for CLI login.");
    EXPECT_EQ(result.status.detail, "not a premium member");
}

TEST_F(DreaminaLoginWait, TwoPortRestartsThenTheQrDeadlineFromTheSecond) {
    h.statuses = {status_of(Code::LoginRequired)};
    // The conflict never clears, so only the limit of two restarts keeps the wait from launching
    // logins again and again.
    h.scene.port_conflict = true;
    h.scene.page = "https://p";
    const auto result = wait();
    ASSERT_EQ(h.logins, 2);
    const auto opening = events_at("openingLogin");
    ASSERT_EQ(opening.size(), 2u);
    EXPECT_EQ(
        opening[0].text,
        R"({"stage":"openingLogin","progress":74,"gitSource":"bundled","detail":"Dreamina's local callback )"
        R"(port was still occupied. Retrying QR login (1/2)...","loginQrDataUrl":null,"loginPageUrl":"https://p"})");
    EXPECT_NE(opening[1].text.find("Retrying QR login (2/2)..."), std::string::npos);
    EXPECT_EQ(h.login_moments[1], 1200ms) << "a restart pauses 1.2 s";
    // Each restart renews the QR deadline. The second comes at 1.2 s, so the end must fall between
    // 31.2 and 32.2 s, not at 30 s.
    EXPECT_GE(h.elapsed, h.login_moments[1] + 30s);
    EXPECT_LT(h.elapsed, h.login_moments[1] + 31s) << "the first pass past the QR deadline ends the wait";
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status.message, "Dreamina login QR code did not appear.");
    EXPECT_EQ(result.status.detail, "no QR code in time");
}

TEST_F(DreaminaLoginWait, RestartFailureEnds) {
    h.statuses = {status_of(Code::LoginRequired)};
    h.scene.port_conflict = true;
    // The restart itself fails, which ends the wait at once: the error goes into the detail, and
    // the result does not count as a time-out.
    h.login_error = "failed to open Dreamina login log: read-only";
    const auto result = wait();
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status.code, Code::LoginRequired);
    EXPECT_EQ(result.status.message, "Dreamina login QR code did not appear.");
    EXPECT_EQ(result.status.detail,
              "Dreamina could not restart the QR login flow after a callback-port conflict: failed to open Dreamina "
              "login log: read-only");
}

TEST_F(DreaminaLoginWait, NoRestartOnceAQrWasSeen) {
    h.statuses = {status_of(Code::LoginRequired)};
    h.scene.port_conflict = true;
    // An image file counts as a seen QR code just as a data URL does. Restarting now would throw
    // away a code the user may be scanning.
    h.scene.qr_file = "/tmp/qr.png";
    h.probe = [](milliseconds at) { return status_of(at >= 5s ? Code::Ready : Code::LoginRequired); };
    EXPECT_TRUE(wait().status.ready);
    EXPECT_EQ(h.logins, 0);
}

// The device flow against the fake tool: checklogin runs at the log's
// interval, at most once a pass, and a confirmed authorization is marked once.
class DreaminaCheckLogin : public DreaminaLoginWait {
protected:
    DreaminaCheckLogin() {
        h.scene.page = "https://login.example/passport/web/web_login";
        // The quote shows that the code reaches the tool as one unchanged argument, with no shell
        // in between.
        h.scene.device_code = "dev'code";
    }
    std::vector<std::vector<std::string>> checklogin_calls() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& args : cli.call_args()) {
            if (args.size() > 1 && args[0] == "login" && args[1] == "checklogin") out.push_back(args);
        }
        return out;
    }

    // Its paths come from h, which the base class has already built at this point.
    test::FakeDreaminaCli cli{h.fixture.profile() / "bin/dreamina.exe", h.fixture.root / "cli-state"};
};

TEST_F(DreaminaCheckLogin, AcceptedAuthorizationIsMarkedOnceAndVerified) {
    cli.set_scenario({{"login checklogin", {{{"stdout", "ok"}, {"exit", 0}}}}});
    // Ready only at 4 s, so the passes in between would have had time for more checklogin runs.
    h.probe = [](milliseconds at) { return status_of(at >= 4s ? Code::Ready : Code::LoginRequired); };
    const auto result = wait();
    EXPECT_TRUE(result.status.ready);
    const auto calls = checklogin_calls();
    ASSERT_EQ(calls.size(), 1u) << "no checklogin once the authorization was accepted";
    EXPECT_EQ(calls[0], (std::vector<std::string>{"login", "checklogin", "--device_code=dev'code", "--poll=0"}));
    EXPECT_EQ(h.appended, std::vector<std::string>{"[DREAMINA:LOGIN_SUCCESS]"});
    EXPECT_EQ(h.notes.front(), "Dreamina OAuth authorization was accepted. Verifying the local session.");
    const auto verifying = events_at("verifying");
    ASSERT_FALSE(verifying.empty());
    EXPECT_EQ(verifying.front().at, 0ms) << "the acceptance sets the marker moment on its pass";
    EXPECT_TRUE(events_at("waitingForLogin").empty());
}

TEST_F(DreaminaCheckLogin, MarkerInTheLogFromTheStartMeansNoChecklogin) {
    h.scene.marked = true;
    h.probe = [](milliseconds at) { return status_of(at >= 3s ? Code::Ready : Code::LoginRequired); };
    EXPECT_TRUE(wait().status.ready);
    EXPECT_TRUE(checklogin_calls().empty());
    // The marker is already in the log, so the wait must not write it a second time.
    EXPECT_TRUE(h.appended.empty());
}

TEST_F(DreaminaCheckLogin, IntervalFromTheLogSpacesTheRuns) {
    cli.set_scenario({{"login checklogin", {{{"stderr", "authorization_pending"}, {"exit", 1}}}}});
    // The default of one second would give seven runs before the session is ready at 7 s.
    h.scene.poll_ms = 3000;
    h.probe = [](milliseconds at) { return status_of(at >= 7s ? Code::Ready : Code::LoginRequired); };
    EXPECT_TRUE(wait().status.ready);
    EXPECT_EQ(checklogin_calls().size(), 3u) << "passes at 0, 3 and 6 s";
    EXPECT_EQ(h.notes.back(), "checklogin said: authorization_pending");
}

TEST_F(DreaminaCheckLogin, FailedRunsLeaveTheirText) {
    struct Case {
        const char* name;
        codec::Json response;
        std::string note_start;
    };
    // A text that speaks of waiting or expiry is quoted after "checklogin said:", with blank edges
    // trimmed. No output gives a fixed sentence, and for other failures standard error comes
    // before standard output: "bad gateway" leads, not "boom".
    const std::vector<Case> cases = {
        {"pending on stdout",
         {{"stdout", "\n  waiting for login \n"}, {"exit", 2}},
         "checklogin said: waiting for login"},
        {"expired", {{"stderr", "device code expired"}, {"exit", 2}}, "checklogin said: device code expired"},
        {"no output", {{"exit", 2}}, "still waiting for authorization"},
        {"anything else", {{"stdout", "boom"}, {"stderr", "  \nbad gateway"}, {"exit", 2}}, "bad gateway"},
    };
    for (const Case& c : cases) {
        cli.set_scenario({{"login checklogin", {c.response}}});
        h.notes.clear();
        // One harness serves all the cases, so its clock goes back to zero, and the one-second
        // limit of the probe below starts afresh.
        h.elapsed = 0ms;
        h.probe = [start = h.elapsed](milliseconds at) {
            return status_of(at - start >= 1s ? Code::Ready : Code::LoginRequired);
        };
        EXPECT_TRUE(wait().status.ready) << c.name;
        ASSERT_FALSE(h.notes.empty()) << c.name;
        // A note can be empty, so this has to hold before it is dereferenced.
        ASSERT_TRUE(h.notes.front()) << c.name;
        EXPECT_TRUE(h.notes.front()->starts_with(c.note_start)) << c.name << ": " << *h.notes.front();
    }
    // The notes are cleared at the start of each case, so these belong to the last one, whose full
    // output follows the short first line.
    EXPECT_NE(h.notes.front()->find("Dreamina login checklogin stderr:\nbad gateway"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::dreamina
