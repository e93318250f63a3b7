/*
 * Runs the guided setup on a scripted machine and checks the progress events, the final result and
 * the number of installs, updates and logins. A test sets the installed and published versions,
 * the statuses to be reported in order, and the outcome of an install, update or login, then calls
 * run() and compares the steps as "stage percent". The first tests cover the pieces a run relies
 * on: joining detail notes, the JSON form of a progress record and the notice about a newer
 * version. The harness must be filled before run(), and a new one is used for each run.
 */
#include "dreamina/setup/guided_setup.hpp"

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "dreamina/setup/guided_setup_codec.hpp"
#include "dreamina/setup/setup_progress.hpp"
#include "log/targets.hpp"
#include "setup_fixture.hpp"
#include "support/captured_records.hpp"

namespace quorvane::dreamina {
namespace {

using Code = DreaminaCliReadiness;
using testing::status_of;
using Steps = std::vector<std::string>;

// The defaults let a case name only the parts it is about; a missing date or missing notes stay
// nullopt, which differs from a blank string.
DreaminaCliVersionRecord published(std::string version, std::optional<std::string> date = std::nullopt,
                                   std::optional<std::string> notes = std::nullopt) {
    return {std::move(version), std::move(date), std::move(notes)};
}

// The note is trimmed but the existing detail is not, so "  " plus "note" gives "  note", with no
// blank line because the detail held no text. A blank note leaves a missing detail missing instead
// of making it an empty string. A note already in the detail is not added again, which lets
// callers append the same notice at several points.
TEST(DreaminaStatusDetail, NotesAreTrimmedAndAddedOnce) {
    struct Case {
        std::optional<std::string> detail;
        std::string note;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, "  note \n", "note"},
        {std::nullopt, " \t", std::nullopt},
        {"first", "second", "first\n\nsecond"},
        {"first\n\nsecond", " second ", "first\n\nsecond"},
        {"  ", "note", "  note"},
        {"", "note", "note"},
    };
    for (const Case& c : cases) {
        std::optional<std::string> detail = c.detail;
        append_status_detail(detail, c.note);
        EXPECT_EQ(detail, c.expected) << c.note;
    }
}

// Compared as text and not as parsed JSON, so the key order is checked too. A value that is not
// set is written as null; its key is never left out.
TEST(DreaminaSetupProgressRecord, SixKeysInOrderWithNulls) {
    EXPECT_EQ(codec::to_text(DreaminaSetupProgress{DreaminaSetupStage::Checking, 8, std::nullopt, std::nullopt,
                                                   std::nullopt, std::nullopt}),
              R"({"stage":"checking","progress":8,"gitSource":null,"detail":null,"loginQrDataUrl":null,)"
              R"("loginPageUrl":null})");
    EXPECT_EQ(codec::to_text(DreaminaSetupProgress{DreaminaSetupStage::WaitingForLogin, 78, DreaminaGitSource::Bundled,
                                                   "d", "data:x", "https://p"}),
              R"({"stage":"waitingForLogin","progress":78,"gitSource":"bundled","detail":"d",)"
              R"("loginQrDataUrl":"data:x","loginPageUrl":"https://p"})");
}

TEST(DreaminaPreLoginNotice, LinesByVersionsDateAndNotes) {
    testing::SetupHarness h;
    h.install_user_copy("1.4.0");
    DreaminaToolPaths tools;
    const DreaminaHomeLayout home = *dreamina_home_layout(h.fixture.workspace());
    const std::string head =
        "Dreamina CLI v2.0 is available, but this computer is still using v1.4.0. Update the CLI before retrying "
        "login.";
    struct Case {
        const char* name;
        std::optional<DreaminaCliVersionRecord> metadata;
        std::optional<std::string> expected;
    };
    // Versions are compared by number: "v1.4" equals the installed 1.4.0, since the prefix is
    // dropped and a missing part counts as zero. At most one sentence follows the head. Notes that
    // mention a login choose the login-flow sentence, which takes in the date if there is one;
    // otherwise a date alone gives the release sentence. Blank dates and notes count as absent,
    // and the login word is found in either letter case and in both Chinese spellings.
    const Case cases[] = {
        {"no metadata", std::nullopt, std::nullopt},
        {"no version", published(""), std::nullopt},
        {"same version", published("v1.4"), std::nullopt},
        {"older", published("1.3.9"), std::nullopt},
        {"newer, nothing else", published(" v2.0 "), head},
        {"date only", published("2.0", " 2026-01-02 "), head + " A newer official CLI was released on 2026-01-02."},
        {"notes without login", published("2.0", "2026-01-02", "faster"),
         head + " A newer official CLI was released on 2026-01-02."},
        {"LOGIN in capitals, no date", published("2.0", " ", "New LOGIN page"),
         head + " Official release notes mention a login-flow change."},
        {"login with a date", published("2.0", "2026-01-02", "login fixed"),
         head + " Official release notes on 2026-01-02 mention a login-flow change."},
        {"Chinese word", published("2.0", std::nullopt, "修复登录"),
         head + " Official release notes mention a login-flow change."},
        {"mis-decoded word", published("2.0", std::nullopt, "鐧诲綍"),
         head + " Official release notes mention a login-flow change."},
        {"blank notes", published("2.0", std::nullopt, "  "), head},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dreamina_pre_login_update_notice(tools, home, c.metadata), c.expected) << c.name;

    // With tools left empty, the installed version comes from this file. Without it there is
    // nothing to compare 2.0 with, so no notice is given.
    std::filesystem::remove(h.fixture.profile() / ".dreamina_cli/version.json");
    EXPECT_EQ(dreamina_pre_login_update_notice(tools, home, published("2.0")), std::nullopt) << "no current version";
}

TEST(DreaminaGuidedSetup, ReadyMachineGetsFourEventsAndStillFetchesMetadata) {
    testing::SetupHarness h;
    auto result = h.run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(h.steps(), (Steps{"checking 8", "preparingGit 24", "verifying 96", "completed 100"}));
    const auto events = h.events();
    // The first event goes out before a Git source has been found, hence the null; the last one
    // names it.
    EXPECT_EQ(events[0].text, R"({"stage":"checking","progress":8,"gitSource":null,"detail":null,)"
                              R"("loginQrDataUrl":null,"loginPageUrl":null})");
    EXPECT_EQ(events[3].text, R"({"stage":"completed","progress":100,"gitSource":"system","detail":null,)"
                              R"("loginQrDataUrl":null,"loginPageUrl":null})");
    EXPECT_EQ(codec::to_text(*result),
              R"({"status":{"ready":true,"code":"ready","message":"ready","detail":null},"gitSource":"system",)"
              R"("loginTerminalOpened":false,"loginWaitTimedOut":false})");
    // The published version is fetched even though a ready machine needs no notice.
    EXPECT_EQ(h.fetches, 1);
    // The verifying step at 96 reports the status already in hand. One probe serves the whole run,
    // so a second here would mean extra work on every start.
    EXPECT_EQ(h.probes, 1);
}

TEST(DreaminaGuidedSetup, NoGitBashEndsAfterTheFirstEvent) {
    testing::SetupHarness h;
    // With no bash to run the tool, the setup has to stop before it probes the status or fetches
    // metadata, which the zero counts below confirm. This ends in an error, unlike the next test,
    // where a probe reports GitBashMissing as a status.
    h.fixture.system_bash = {};
    auto result = h.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kGitBashMissingMessage);
    ASSERT_EQ(h.steps(), Steps{"checking 8"});
    EXPECT_TRUE(h.events()[0].json()["gitSource"].is_null());
    EXPECT_EQ(h.probes, 0);
    EXPECT_EQ(h.fetches, 0);
}

// These statuses end the run with a successful result that is not ready, so the caller gets the
// status and not an error. The newer version is only mentioned, appended to "why" after a blank
// line; no update is started for it.
TEST(DreaminaGuidedSetup, StatusesWithoutAStepOfTheirOwnAnswerWithTheNotice) {
    for (Code code : {Code::GitBashMissing, Code::MembershipRequired}) {
        testing::SetupHarness h;
        h.install_user_copy("1.4.0");
        h.metadata = published("2.0");
        h.statuses = {status_of(code, "why")};
        auto result = h.run();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(h.steps(), (Steps{"checking 8", "preparingGit 24"}));
        EXPECT_EQ(result->status.code, code);
        EXPECT_EQ(result->status.detail,
                  "why\n\nDreamina CLI v2.0 is available, but this computer is still using "
                  "v1.4.0. Update the CLI before retrying login.");
        EXPECT_EQ(h.updates, 0);
        EXPECT_FALSE(result->login_terminal_opened);
    }
}

// The first status is the check before the install and the second the check after it, at 66. A
// second CliMissing ends the run with an error instead of another attempt, so the install count is
// 1 in every case. When the install itself fails there is no second check, and one status is
// enough.
TEST(DreaminaGuidedSetup, MissingToolIsInstalledThenChecked) {
    struct Case {
        const char* name;
        std::deque<DreaminaCliStatus> statuses;
        bool install_fails;
        Steps steps;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"install then ready",
         {status_of(Code::CliMissing), status_of(Code::Ready)},
         false,
         {"checking 8", "preparingGit 24", "installingCli 46", "verifying 66", "verifying 96", "completed 100"},
         std::nullopt},
        {"still missing",
         {status_of(Code::CliMissing), status_of(Code::CliMissing)},
         false,
         {"checking 8", "preparingGit 24", "installingCli 46", "verifying 66"},
         std::string(kInstallStillMissingMessage)},
        {"install fails",
         {status_of(Code::CliMissing)},
         true,
         {"checking 8", "preparingGit 24", "installingCli 46"},
         "Dreamina CLI installation failed."},
    };
    for (const Case& c : cases) {
        testing::SetupHarness h;
        h.statuses = c.statuses;
        // The text of this error has to reach the caller unchanged.
        if (c.install_fails) h.install_result = base::fail("Dreamina CLI installation failed.");
        auto result = h.run();
        EXPECT_EQ(h.steps(), c.steps) << c.name;
        if (c.error) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            EXPECT_TRUE(result->status.ready) << c.name;
        }
        EXPECT_EQ(h.installs, 1) << c.name;
    }
}

TEST(DreaminaGuidedSetup, LoginWithTheLatestVersionSkipsTheUpdate) {
    testing::SetupHarness h;
    h.install_user_copy("2.0");
    // Equal to the installed version, so the update steps at 56 and 68 must not appear.
    h.metadata = published("2.0");
    // The first status sends the run to the login, the second keeps it waiting and the third lets
    // it complete.
    h.statuses = {status_of(Code::LoginRequired), status_of(Code::LoginRequired), status_of(Code::Ready)};
    h.scene.qr_data_url = "data:image/png;base64,AA==";
    h.scene.page = "https://login.example/passport/web/web_login?x=1";
    auto result = h.run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(h.steps(), (Steps{"checking 8", "preparingGit 24", "openingLogin 72", "waitingForLogin 78",
                                "waitingForLogin 78", "verifying 96", "completed 100"}));
    const auto events = h.events();
    EXPECT_EQ(events[2].json()["detail"], "Dreamina is preparing the official QR-code login flow.");
    // The first waiting event already carries both the QR image and the page address. The other
    // one repeats stage and percentage, so the steps list holds "waitingForLogin 78" twice.
    EXPECT_EQ(events[3].text,
              R"({"stage":"waitingForLogin","progress":78,"gitSource":"system","detail":"Scan the QR code below )"
              R"(with Douyin, then confirm the login on your phone.","loginQrDataUrl":"data:image/png;base64,AA==",)"
              R"("loginPageUrl":"https://login.example/passport/web/web_login?x=1"})");
    EXPECT_TRUE(result->login_terminal_opened);
    EXPECT_FALSE(result->login_wait_timed_out);
    EXPECT_EQ(h.updates, 0);
}

TEST(DreaminaGuidedSetup, LoginLaunchErrorEndsTheRun) {
    testing::SetupHarness h;
    h.statuses = {status_of(Code::LoginRequired)};
    // A login that cannot be started is an error, passed on word for word, with no waiting event
    // after 72. A login that starts but is not confirmed in time is different: that gives a result
    // with login_wait_timed_out set.
    h.login_error = "failed to open Dreamina login log: denied";
    auto result = h.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "failed to open Dreamina login log: denied");
    EXPECT_EQ(h.steps(), (Steps{"checking 8", "preparingGit 24", "openingLogin 72"}));
}

TEST(DreaminaGuidedSetup, NewerVersionIsInstalledBeforeTheLogin) {
    testing::SetupHarness h;
    h.install_user_copy("1.4.0");
    h.metadata = published("2.0", std::nullopt, "LOGIN reworked");
    // The second status is read after the update. As it is already Ready, the login is never
    // opened, and the run goes from 68 straight to 96.
    h.statuses = {status_of(Code::LoginRequired), status_of(Code::Ready)};
    h.update_result = DreaminaCliActionResult{"Dreamina CLI update completed.", "updated from v1.4.0 to v2.0"};
    auto result = h.run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(h.steps(), (Steps{"checking 8", "preparingGit 24", "installingCli 56", "verifying 68", "verifying 96",
                                "completed 100"}));
    const auto events = h.events();
    // The event joins a fixed opening sentence with the version notice, so the notes' mention of a
    // login shows up at its end. An update uses 56 and 68, where a first install uses 46 and 66.
    const std::string detail = events[2].json()["detail"];
    EXPECT_TRUE(detail.starts_with("Updating Dreamina CLI before login. Dreamina CLI v2.0 is available")) << detail;
    EXPECT_TRUE(detail.ends_with("Official release notes mention a login-flow change.")) << detail;
    // What the update reports as its detail is handed on in the check that follows it.
    EXPECT_EQ(events[3].json()["detail"], "updated from v1.4.0 to v2.0");
    EXPECT_EQ(h.logins, 0);
}

// An unknown status also leads to the update, but what comes next depends on the status read
// afterwards: LoginRequired opens the login, while a second Unknown ends the run without one.
TEST(DreaminaGuidedSetup, UnknownStatusLogsInOnlyWhenTheUpdateAsksForIt) {
    for (Code after : {Code::LoginRequired, Code::Unknown}) {
        testing::SetupHarness h;
        h.install_user_copy("1.4.0");
        h.metadata = published("2.0");
        h.statuses = {status_of(Code::Unknown), status_of(after)};
        h.update_result = DreaminaCliActionResult{"done", std::nullopt};
        // The login wait needs two more statuses, one that keeps it waiting and one that ends it.
        // That makes four in this pass: before the update, after it, and these.
        if (after == Code::LoginRequired) {
            h.statuses.push_back(status_of(Code::LoginRequired));
            h.statuses.push_back(status_of(Code::Ready));
        }
        auto result = h.run();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(h.logins, after == Code::LoginRequired ? 1 : 0);
        // An update without a detail must give null here, not an empty string. Both passes share
        // the steps up to this event, so index 3 fits both.
        EXPECT_EQ(h.events()[3].text,
                  R"({"stage":"verifying","progress":68,"gitSource":"system","detail":null,"loginQrDataUrl":null,)"
                  R"("loginPageUrl":null})");
    }
}

TEST(DreaminaGuidedSetup, FailedPreLoginUpdateIsNotedOnlyWhenTheRunIsNotReady) {
    const std::string notice =
        "Dreamina CLI v2.0 is available, but this computer is still using v1.4.0. Update the CLI before retrying "
        "login.";
    {
        testing::SetupHarness h;
        h.install_user_copy("1.4.0");
        h.metadata = published("2.0");
        // Unlike a failed install, a failed update does not end the run; it goes on to the login
        // with the old version.
        h.update_result = base::fail("Dreamina CLI update failed.");
        // Since nothing is checked after the failed update, the second status is left for the
        // login wait, which it ends.
        h.statuses = {status_of(Code::LoginRequired), status_of(Code::Ready)};
        auto result = h.run();
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(result->status.ready);
        // Once the run is ready, both the version notice and the update error are dropped.
        EXPECT_EQ(result->status.detail, std::nullopt);
        EXPECT_EQ(h.steps()[2], "installingCli 56");
        EXPECT_EQ(h.steps()[3], "openingLogin 72") << "no event and no check after a failed update";
    }
    {
        // The wait runs into its hard deadline; the status's detail already holds the notice once.
        testing::SetupHarness h;
        h.install_user_copy("1.4.0");
        h.metadata = published("2.0");
        h.update_result = base::fail("Dreamina CLI update failed.");
        h.scene.page = "https://p";
        h.scene.device_code = "code";
        h.scene.marked = true;  // no checklogin, verifying until the grace runs out
        h.statuses = {status_of(Code::LoginRequired, "no session\n\n" + notice)};
        auto result = h.run();
        ASSERT_TRUE(result) << result.error();
        // Running out of time still counts as a result and not as an error, so the caller can show
        // the detail below.
        EXPECT_TRUE(result->login_wait_timed_out);
        // The order is the status's own reason, the notice, then the update error. The notice
        // appears once because a note already contained in the detail is skipped.
        EXPECT_EQ(result->status.detail, "no session\n\n" + notice +
                                             "\n\nAutomatic Dreamina CLI update failed before login:\n"
                                             "Dreamina CLI update failed.");
    }
}

TEST(DreaminaGuidedSetup, FailedEmitsAreLoggedAndTheRunGoesOn) {
    testing::SetupHarness h;
    // Has to exist before run(), or the warnings would be logged with nothing collecting them.
    log::CapturedRecords records;
    // Sending progress events now fails. The run must not depend on a window being there to
    // receive them: it still ends ready, with an empty event list and the shell's reason in the
    // warning.
    h.shell.fail_operation("emit dreamina://setup-progress", "window gone");
    auto result = h.run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->status.ready);
    EXPECT_TRUE(h.events().empty());
    EXPECT_TRUE(records.contains(log::Level::Warn, log::targets::kCommandsDreaminaCli,
                                 "failed to emit Dreamina setup progress: window gone"));
}

}  // namespace
}  // namespace quorvane::dreamina
