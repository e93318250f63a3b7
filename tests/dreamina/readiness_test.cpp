/*
 * Checks how the app decides whether the Dreamina command-line tool is usable, from the wording of
 * an account summary up to the JSON that the status command returns. The probe tests script a fake
 * tool, put credential and log files into its profile and compare the resulting code, message and
 * detail. The last group sends the same check through the command registry, with folders taken
 * from an isolated environment. In both groups the tool's answer and the files in the profile
 * together shape the detail text.
 */
#include "dreamina/login/readiness.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "desktop/headless_shell.hpp"
#include "dreamina/commands.hpp"
#include "dreamina/login/diagnosis.hpp"
#include "dreamina/runtime/layout.hpp"
#include "dreamina_fixture.hpp"
#include "support/command_calls.hpp"
#include "support/fake_dreamina_cli.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using testing::ContextFixture;
using testing::make_file;

TEST(DreaminaAccountSummary, DeepSearchRules) {
    struct Case {
        const char* name;
        const char* answer;
        // Empty when neither an account nor a credit value is found; the probe then uses a fixed
        // sentence as its detail.
        std::string expected;
    };
    // Keys of one level are tried before anything deeper, so the outer uid 5 beats a nested
    // username. A blank string still counts as found: with username " ", uid 7 and credit 12 the
    // account part is dropped, uid is not tried, and only "Credits 12" remains. Null and object
    // values count as absent instead.
    const Case cases[] = {
        {"outer key wins over a better one deeper", R"({"uid":5,"data":{"username":"x"}})", "Account 5"},
        {"members searched by ascending name", R"({"b":{"name":"B"},"a":{"name":"A"}})", "Account A"},
        {"blank found key ends the search", R"({"username":" ","uid":7,"credit":12})", "Credits 12"},
        {"only total_credit", R"({"total_credit":3})", ""},
        {"float and trimmed string", R"({"user":{"nickname":" Li "},"wallet":[{"balance":12.5}]})",
         "Account Li | Credits 12.5"},
        {"string credit", R"({"credit":" 40 ","name":true})", "Account true | Credits 40"},
        {"null or object values are absent", R"({"name":null,"credits":{"x":1}})", ""},
        {"arrays in order", R"([{"x":1},{"user_id":"u2"},{"user_id":"u3"}])", "Account u2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dreamina_account_summary(codec::parse_json(c.answer).value()), c.expected) << c.name;
    }
}

// Calls the probe directly, without the command layer. Members are built in declaration order, so
// fixture has to stay ahead of cli, whose initialiser asks it for the profile path.
class DreaminaProbe : public ::testing::Test {
protected:
    DreaminaProbe() {
        workspace = dreamina_workspace_dir(fixture.context()).value();
        // Stands in for Git Bash, so these tests need a real bash at this path.
        tools.bash_path = "/bin/bash";
    }
    DreaminaCliStatus probe() { return probe_dreamina_cli_readiness(fixture.context(), workspace, tools); }
    // Makes the tool exit with 1 and write only to standard error, so the given text is all the
    // probe has to classify.
    void fail_with(std::string stderr_text) {
        cli.set_scenario({{"user_credit", {Json{{"stderr", std::move(stderr_text)}, {"exit", 1}}}}});
    }
    void session(std::string_view content) { make_file(fixture.profile() / ".dreamina_cli/credential.json", content); }
    // The log lies in a year folder below logs, so it is found only if the diagnosis searches
    // subfolders.
    void internal_log(std::string_view content) {
        make_file(fixture.profile() / ".dreamina_cli/logs/2026/run.log", content);
    }

    ContextFixture fixture;
    fs::path workspace;
    DreaminaToolPaths tools;
    test::FakeDreaminaCli cli{fixture.profile() / "bin/dreamina.exe", fixture.root / "fake-state"};
};

TEST_F(DreaminaProbe, UsableAnswerIsReadyWithTheAccount) {
    cli.set_scenario({{"user_credit", {test::dreamina_json_answer({{"user_id", "u1"}, {"credit", 9}})}}});
    const DreaminaCliStatus status = probe();
    EXPECT_TRUE(status.ready);
    EXPECT_EQ(status.code, DreaminaCliReadiness::Ready);
    EXPECT_EQ(status.message, "Dreamina CLI is ready.");
    EXPECT_EQ(status.detail, "Account u1 | Credits 9");
    // total_credit is enough for the check to pass but gives no summary text, so the detail falls
    // back to the fixed sentence.
    cli.set_scenario({{"user_credit", {test::dreamina_json_answer({{"total_credit", 1}})}}});
    EXPECT_EQ(probe().detail, "`dreamina user_credit` check passed.");
}

// Pairs an error text with the files found in the profile. The same text "Error" appears with a
// session and a port log, and with neither file; both end as LoginRequired, but the detail names a
// different cause.
TEST_F(DreaminaProbe, FailureCodesAndDiagnoses) {
    struct Case {
        const char* name;
        std::string stderr_text;
        // Without a value the file is not created at all, which is what the missing-credential
        // diagnosis reacts to.
        std::optional<std::string> session;  // credential.json content
        std::optional<std::string> log;      // newest internal log
        DreaminaCliReadiness expected;
        std::vector<std::string> contains;
        std::vector<std::string> lacks;
    };
    // Only the start of the port diagnosis; it is searched for inside the detail, so the words
    // after it are not pinned.
    const std::string port = "Dreamina could not start the local login callback server because the port is still";
    const std::vector<Case> cases = {
        {"membership",
         "需要即梦高级会员",
         R"({"t":"x"})",
         std::nullopt,
         DreaminaCliReadiness::MembershipRequired,
         {"not an eligible premium member"},
         {}},
        {"generic with a port log",
         "Error",
         R"({"t":"x"})",
         "listen tcp 127.0.0.1:60713: bind: in use",
         DreaminaCliReadiness::LoginRequired,
         {port},
         {}},
        {"credential finding turns unknown",
         "Error",
         std::nullopt,
         std::nullopt,
         DreaminaCliReadiness::LoginRequired,
         {"Dreamina credential.json is missing"},
         {}},
        {"cli missing",
         "bash: dreamina: command not found",
         R"({"t":"x"})",
         std::nullopt,
         DreaminaCliReadiness::CliMissing,
         {"Dreamina CLI was not found."},
         {"internal log"}},
    };
    for (const Case& c : cases) {
        // All cases share one fixture, so files of the previous case must go first. Otherwise the
        // port log of the second case would still be there to explain the third. The fake tool's
        // state lies outside this folder and survives.
        fs::remove_all(fixture.profile() / ".dreamina_cli");
        fail_with(c.stderr_text);
        if (c.session) session(*c.session);
        if (c.log) internal_log(*c.log);
        const DreaminaCliStatus status = probe();
        EXPECT_FALSE(status.ready) << c.name;
        EXPECT_EQ(status.code, c.expected) << c.name << ": " << status.detail.value_or("");
        EXPECT_EQ(status.message, "Dreamina CLI is not ready.") << c.name;
        for (const auto& part : c.contains) {
            EXPECT_NE(status.detail->find(part), std::string::npos) << c.name << ": " << *status.detail;
        }
        for (const auto& part : c.lacks) {
            EXPECT_EQ(status.detail->find(part), std::string::npos) << c.name << ": " << *status.detail;
        }
        // Diagnoses are appended once however often they apply.
        const std::string note = "This app already retried the login";
        // The first and last positions are equal when the note occurs once. They are also equal
        // when it is absent, because both searches then return npos.
        EXPECT_EQ(status.detail->find(note), status.detail->rfind(note)) << c.name;
    }
}

TEST_F(DreaminaProbe, SuccessWithoutAnAnswerStaysUnknownWhenTheFilesLookFine) {
    // With a credential file present and no log written, no diagnosis applies, so the detail ends
    // after the two quoted streams and the code stays Unknown.
    session(R"({"token":"t"})");
    cli.set_scenario({{"user_credit", {Json{{"stdout", "hello"}, {"stderr", "warn"}}}}});
    const DreaminaCliStatus status = probe();
    EXPECT_EQ(status.code, DreaminaCliReadiness::Unknown);
    EXPECT_EQ(status.detail, "Dreamina CLI did not return parseable JSON. stdout=hello stderr=warn");
}

TEST_F(DreaminaProbe, UnknownTextGetsTheLogDiagnosis) {
    session(R"({"token":"t"})");
    // This log line is what separates the case from the previous one: its diagnosis follows the
    // quoted streams after a blank line and moves the code from Unknown to LoginRequired.
    internal_log("get_qrcode: empty");
    cli.set_scenario({{"user_credit", {Json{{"stdout", "nothing useful"}}}}});
    const DreaminaCliStatus status = probe();
    EXPECT_EQ(status.code, DreaminaCliReadiness::LoginRequired);
    EXPECT_TRUE(status.detail->starts_with(
        "Dreamina CLI did not return parseable JSON. stdout=nothing useful stderr=\n\nDreamina could not fetch the "
        "official login QR code yet."))
        << *status.detail;
}

// The command through the shell's own folders.
class DreaminaStatusCommand : public ::testing::Test {
protected:
    DreaminaStatusCommand() { register_dreamina_commands(registry); }
    fs::path profile() const { return env.app_data() / "dreamina-cli-runtime/profile"; }

    // Declared first so that the isolated environment is in place before the shell and the
    // registry are built, and is torn down after them.
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    ipc::CommandRegistry registry;
    test::CommandCalls commands{registry, shell};
};

TEST_F(DreaminaStatusCommand, ReadyWithTheToolInTheProfile) {
    test::FakeDreaminaCli cli{profile() / "bin/dreamina.exe", env.root() / "fake-state"};
    cli.set_scenario({{"user_credit", {test::dreamina_json_answer({{"user_id", "u1"}, {"credit", 9}})}}});
    const shell::Answer answer = commands.call("check_dreamina_cli_status");
    ASSERT_TRUE(answer.ok);
    // Compared as raw text, so the order of the keys is fixed here along with their names and
    // values.
    EXPECT_EQ(answer.json, R"({"ready":true,"code":"ready","message":"Dreamina CLI is ready.",)"
                           R"("detail":"Account u1 | Credits 9"})");
    // One call with a single word shows that the check asks once and adds no flags. It is an
    // ASSERT because front() below needs an element.
    ASSERT_EQ(cli.call_args(), (std::vector<std::vector<std::string>>{{"user_credit"}}));
    const Json call = cli.calls().front();
    // The workspace sits inside the profile's own AppData tree, not next to the profile folder.
    EXPECT_EQ(call["cwd"], (profile() / "AppData/Roaming/com.quorvane.app/dreamina-cli-runtime/workspace").string());
    EXPECT_EQ(call["env"]["HOME"], profile().string());
    EXPECT_EQ(call["env"]["TMP"], (profile() / "AppData/Local/Temp").string());
}

TEST_F(DreaminaStatusCommand, NoGitAnswersWithoutRunningAnything) {
    env.env().set("QUORVANE_DREAMINA_SYSTEM_BASH", "");
    // Parsed before comparing, so unlike in the ready case the key order does not matter.
    EXPECT_EQ(codec::parse_json(commands.call("check_dreamina_cli_status").json).value(),
              (Json{{"ready", false},
                    {"code", "gitBashMissing"},
                    {"message", "Dreamina CLI is not ready."},
                    {"detail", std::string(kGitBashMissingMessage)}}));
}

TEST_F(DreaminaStatusCommand, NoToolAnywhereIsCliMissing) {
    // A search path without any dreamina on it.
    env.env().set("PATH", "/usr/bin:/bin");
    const Json status = codec::parse_json(commands.call("check_dreamina_cli_status").json).value();
    EXPECT_EQ(status["code"], "cliMissing");
    const std::string detail = status["detail"];
    EXPECT_TRUE(
        detail.starts_with("Dreamina CLI was not found. Install it first with `curl -fsSL "
                           "https://cli.dreamina.example/cli | bash`"))
        << detail;
    // No credential file exists in this environment, so that diagnosis is added after a blank
    // line. It does not replace the more specific cliMissing code.
    EXPECT_NE(detail.find("\n\nDreamina credential.json is missing"), std::string::npos) << detail;
}

TEST_F(DreaminaStatusCommand, ChecksSideBySide) {
    test::FakeDreaminaCli cli{profile() / "bin/dreamina.exe", env.root() / "fake-state"};
    cli.set_scenario({{"user_credit", {test::dreamina_json_answer({{"user_id", "u1"}})}}});
    // Four threads count their successes here, and the single check happens after they have
    // finished.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            if (codec::parse_json(commands.call("check_dreamina_cli_status").json).value()["ready"] == true) ++ready;
        });
    }
    // The threads capture the locals by reference, so all of them must end before the count is
    // read and the fake tool goes out of scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ready.load(), 4);
}

}  // namespace
}  // namespace quorvane::dreamina
