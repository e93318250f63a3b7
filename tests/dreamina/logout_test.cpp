/*
 * Logs out through the fake tool, first by direct calls and then through the command dispatcher. A
 * logout stops the runtime's running login, then runs the tool, and deletes the log and the QR
 * image only once the tool has succeeded. The tests break this chain at each link and check that
 * the later steps did not happen: a failed clean-up runs no tool, and a failed or missing tool
 * leaves the login files in place. A file that cannot be deleted is the exception, as it only
 * leaves a warning.
 */
#include "dreamina/login/logout.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "desktop/headless_shell.hpp"
#include "dreamina/commands.hpp"
#include "dreamina/login/login.hpp"
#include "dreamina/run/answers.hpp"
#include "fake_process_table.hpp"
#include "log/targets.hpp"
#include "login_fixture.hpp"
#include "support/captured_records.hpp"
#include "support/command_calls.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using testing::eventually;

class DreaminaLogout : public testing::LoginFixture {
protected:
    void logout_answers(Json response) const { cli.set_scenario({{"logout", {std::move(response)}}}); }
    void leave_login_files() const {
        testing::make_file(log_path(), "[DREAMINA:LOGIN_EXIT] 0\n");
        testing::make_file(qr_path(), "png");
    }
};

TEST_F(DreaminaLogout, ClearsTheLoginFilesAndReportsTheToolsOutput) {
    struct Case {
        const char* name;
        Json response;
        // Empty when the answer must carry no detail at all, which differs from an empty text.
        std::optional<std::string> detail;
    };
    // Each stream is trimmed and then joined with a newline, standard output first. A stream of
    // blanks counts as nothing, so " \n" alone gives no detail.
    const Case cases[] = {
        {"both streams",
         {{"stdout", "  logged out\n"}, {"stderr", "\nwarning: cache kept \n"}, {"exit", 0}},
         "logged out\nwarning: cache kept"},
        {"only standard error", {{"stderr", "bye"}, {"exit", 0}}, "bye"},
        {"nothing printed", {{"stdout", " \n"}, {"exit", 0}}, std::nullopt},
    };
    for (const Case& c : cases) {
        // A successful logout deletes both files, so each case needs new ones.
        leave_login_files();
        logout_answers(c.response);
        const auto answer = logout_dreamina_cli(context);
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        EXPECT_EQ(answer->message, "Dreamina local login session was cleared.") << c.name;
        EXPECT_EQ(answer->detail, c.detail) << c.name;
        EXPECT_FALSE(fs::exists(log_path())) << c.name;
        EXPECT_FALSE(fs::exists(qr_path())) << c.name;
    }
    // The recorded calls survive a change of scenario, so the three cases add up to three runs,
    // each with "logout" as its only argument.
    EXPECT_EQ(cli.call_args(), (std::vector<std::vector<std::string>>(3, {"logout"})));
}

TEST_F(DreaminaLogout, WithoutLoginFilesNothingIsLogged) {
    logout_answers({{"exit", 0}});
    log::CapturedRecords records;
    ASSERT_TRUE(logout_dreamina_cli(context));
    // A file that was never there is no failed deletion, so it must not cause a warning.
    EXPECT_TRUE(records.records().empty());
}

TEST_F(DreaminaLogout, AFailedLogoutAnswersTheGuidanceAndKeepsTheLog) {
    leave_login_files();
    // "unauthorized" is what selects the login guidance; the tool's own error text is still kept
    // behind it.
    logout_answers({{"stdout", "progress\n"}, {"stderr", "Error: unauthorized\n"}, {"exit", 1}});
    const auto answer = logout_dreamina_cli(context);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Dreamina CLI is not ready. Run `dreamina login` first.")) << answer.error();
    EXPECT_NE(answer.error().find("Original error: Error: unauthorized"), std::string::npos) << answer.error();
    // The session may still be valid after a failed logout, so the files that describe it stay.
    EXPECT_TRUE(fs::exists(log_path()));
    EXPECT_TRUE(fs::exists(qr_path()));
}

TEST_F(DreaminaLogout, WithoutAToolItAnswersTheNotInstalledText) {
    leave_login_files();
    fs::remove(cli.path());
    // Without a search path, a dreamina installed on the test machine cannot stand in for the
    // removed one.
    context.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    EXPECT_EQ(logout_dreamina_cli(context).error(), dreamina_not_installed_text());
    EXPECT_TRUE(fs::exists(log_path()));
}

TEST_F(DreaminaLogout, ALoginFileThatCannotBeDeletedIsOnlyAWarning) {
    // Creating a file below the log's path turns that path into a folder with content, which a
    // plain file removal cannot delete.
    testing::make_file(log_path() / "held", "x");
    testing::make_file(qr_path(), "png");
    logout_answers({{"exit", 0}});
    log::CapturedRecords records;
    ASSERT_TRUE(logout_dreamina_cli(context));
    // The expected text stops before the system's reason, whose wording is left open.
    EXPECT_TRUE(records.contains(log::Level::Warn, log::targets::kCommandsDreaminaCli,
                                 "failed to remove Dreamina login artifact " + log_path().string() + ": "));
    // The failure on the log must not keep the QR image from being deleted.
    EXPECT_FALSE(fs::exists(qr_path()));
}

TEST_F(DreaminaLogout, StopsARunningLoginBeforeTheToolLogsOut) {
    // The login would pause for two minutes, so within this test it ends only by being stopped.
    cli.set_scenario({{"login --headless", {Json{{"pause_ms", 120000}}}}, {"logout", {Json{{"exit", 0}}}}});
    ASSERT_TRUE(start_dreamina_headless_login(context, workspace, tools));
    ASSERT_TRUE(eventually([&] { return !cli.calls().empty(); }));
    const int login_pid = cli.calls().front()["pid"].get<int>();
    ASSERT_TRUE(logout_dreamina_cli(context));
    // True only for a process that is listed and not a zombie, so both a reaped login and a dead
    // one still waiting for its parent pass.
    EXPECT_FALSE(system_process_table()->find(login_pid).has_value() &&
                 test::read_file("/proc/" + std::to_string(login_pid) + "/stat").find(") Z ") == std::string::npos);
    EXPECT_EQ(cli.call_args().back(), std::vector<std::string>{"logout"});
}

TEST_F(DreaminaLogout, LogoutsSideBySideLeaveNoLoginFiles) {
    leave_login_files();
    logout_answers({{"stdout", "bye\n"}, {"exit", 0}});
    // A logout's clean-up stops the tool runs of this runtime, a concurrent
    // logout's included, which then fails with a text; the last one to clean
    // up always gets through.
    std::atomic<int> cleared = 0;
    std::vector<std::thread> logouts;
    for (int i = 0; i < 3; ++i) {
        logouts.emplace_back([&] {
            // Only a run whose output came through whole is counted; a logout stopped by another
            // one answers with an error instead.
            if (auto answer = logout_dreamina_cli(context); answer && answer->detail == "bye") ++cleared;
        });
    }
    for (std::thread& logout : logouts) logout.join();
    // Between one and three can succeed, depending on how the clean-ups overlap.
    EXPECT_GE(cleared.load(), 1);
    EXPECT_FALSE(fs::exists(log_path()));
    EXPECT_FALSE(fs::exists(qr_path()));
}

TEST_F(DreaminaLogout, AFailingCleanUpRunsNoTool) {
    leave_login_files();
    auto table = std::make_shared<testing::FakeProcessTable>();
    table->unreadable = true;
    context.processes = table;
    EXPECT_EQ(logout_dreamina_cli(context).error(),
              "failed to clean up the previous Dreamina login session: cannot list /proc: Permission denied");
    // Logging out beside a login that could not be stopped might let that login restore the
    // session, so the tool must not run.
    EXPECT_TRUE(cli.calls().empty());
    EXPECT_TRUE(fs::exists(log_path()));
    context.processes = system_process_table();
}

// Both commands through the dispatcher, in the shell's own folders.
class DreaminaLoginCommands : public ::testing::Test {
protected:
    DreaminaLoginCommands() { register_dreamina_commands(registry); }
    // The body runs before the members are destroyed, so the folders and the fake tool still exist
    // during the clean-up.
    ~DreaminaLoginCommands() override {
        // Stops the fake tool of a login that did not end.
        if (auto home = dreamina_home_layout(workspace())) {
            EXPECT_TRUE(cleanup_dreamina_login_session(DreaminaContext{}, DreaminaToolPaths{}, *home));
        }
    }
    // The runtime folder's name comes twice, because the runtime's profile has an app data folder
    // of its own in which the workspace lies.
    fs::path workspace() const {
        return env.app_data() /
               "dreamina-cli-runtime/profile/AppData/Roaming/com.quorvane.app/dreamina-cli-runtime/"
               "workspace";
    }

    // Declared first because the fake tool's paths are built from it; in the same way, commands
    // needs the registry and the shell before it.
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    ipc::CommandRegistry registry;
    test::CommandCalls commands{registry, shell};
    test::FakeDreaminaCli cli{env.app_data() / "dreamina-cli-runtime/profile/bin/dreamina.exe",
                              env.root() / "fake-state"};
};

TEST_F(DreaminaLoginCommands, OpenThenLogout) {
    cli.set_scenario({{"login --headless", {Json{{"stdout", "scan me\n"}, {"exit", 0}}}},
                      {"logout", {Json{{"stdout", "done\n"}, {"exit", 0}}}}});
    const Json started = commands.ok("open_dreamina_login_terminal");
    EXPECT_EQ(started["message"], std::string(kLoginStartedMessage));
    const fs::path log = workspace() / "dreamina-login.log";
    EXPECT_TRUE(started["detail"].get<std::string>().starts_with("Dreamina login output is being written to " +
                                                                 log.string() + " and the QR image"));
    // The command returns before the login has ended, so the finished exit line is awaited. This
    // also keeps the logout below from stopping the login halfway.
    ASSERT_TRUE(
        eventually([&] { return fs::exists(log) && test::read_file(log).ends_with("[DREAMINA:LOGIN_EXIT] 0\n"); }));
    EXPECT_EQ(test::read_file(log), "scan me\n[DREAMINA:LOGIN_EXIT] 0\n");

    EXPECT_EQ(commands.ok("logout_dreamina_cli"),
              (Json{{"message", "Dreamina local login session was cleared."}, {"detail", "done"}}));
    EXPECT_FALSE(fs::exists(log));
}

}  // namespace
}  // namespace quorvane::dreamina
