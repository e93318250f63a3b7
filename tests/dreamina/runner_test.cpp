/*
 * Covers the way from an argument list to a finished run of the tool. Paths are rewritten for Git
 * Bash, texts are quoted, and a prelude of exports sets the search path and the home variables
 * ahead of the command. These steps are checked as plain text with Windows-style input. The later
 * tests let a real bash run a fake tool in a prepared home and look at what reached it, how its
 * answer is read, and what happens on failure or timeout.
 */
#include "dreamina/run/runner.hpp"

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "dreamina/run/answers.hpp"
#include "dreamina_fixture.hpp"
#include "support/fake_dreamina_cli.hpp"
#include "support/fake_executable.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using testing::ContextFixture;

TEST(DreaminaPathForms, GitBashAndForwardSlashForms) {
    struct Case {
        const char* path;
        const char* git_bash;
        const char* forward;
    };
    const Case cases[] = {
        {R"(C:\Users\user)", "/c/Users/user", "C:/Users/user"},
        {R"(D:\Data\X)", "/d/Data/X", "D:/Data/X"},
        {"C:", "/c/", "C:"},
        {R"(C:\\\x)", "/c/x", "C:///x"},
        {R"(\\?\C:\Tools\a.exe)", "//?/C:/Tools/a.exe", "C:/Tools/a.exe"},
        {R"(\\?\UNC\server\share\a)", "//?/UNC/server/share/a", "//server/share/a"},
        {R"(/home/u/back\slash)", R"(/home/u/back\slash)", R"(/home/u/back\slash)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_git_bash_path(c.path), c.git_bash) << c.path;
        EXPECT_EQ(to_forward_slash_path(c.path), c.forward) << c.path;
    }
    test::TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // An existing path is resolved through links, unlike the made-up ones above, which are only
    // rewritten as text. The expected side is canonical too, since the temporary folder may itself
    // lie behind a link.
    EXPECT_EQ(to_forward_slash_path(dir / "link"), fs::canonical(dir / "real").string());
}

TEST(DreaminaQuoting, BashAndPowerShellLiterals) {
    // Bash has no escape inside single quotes, so the text is closed, the quote is added within
    // double quotes, and the text is opened again.
    EXPECT_EQ(bash_single_quote("it's"), R"('it'"'"'s')");
    EXPECT_EQ(bash_single_quote(""), "''");
    EXPECT_EQ(bash_single_quote(R"(a "b" $HOME `x`)"), R"('a "b" $HOME `x`')");
    const std::vector<std::string> texts{"it's", "", "plain"};
    // PowerShell writes a quote inside a single-quoted text by doubling it.
    EXPECT_EQ(quote_single_quoted_arguments(texts), (std::vector<std::string>{"'it''s'", "''", "'plain'"}));
}

TEST(DreaminaHomeVariables, DriveFromTheProfileOrTheEnvironment) {
    ContextFixture fixture;
    const DreaminaContext context = fixture.context();
    // A profile with a drive letter is split into the drive and the rest, and the rest gets
    // backslashes even if it was written with forward slashes.
    EXPECT_EQ(git_bash_home_drive(context, R"(C:\Users\u\profile)"), "C:");
    EXPECT_EQ(git_bash_home_path(context, R"(C:\Users\u\profile)"), R"(\Users\u\profile)");
    EXPECT_EQ(git_bash_home_path(context, R"(C:/a/b)"), R"(\a\b)");
    EXPECT_EQ(git_bash_home_path(context, R"(C:\\)"), "\\");
    // A network path has no drive letter, so with nothing set in the environment the pair falls
    // back to C: and a single backslash.
    EXPECT_EQ(git_bash_home_drive(context, R"(\\server\share\p)"), "C:");
    EXPECT_EQ(git_bash_home_path(context, R"(\\server\share\p)"), "\\");
    fixture.environment["HOMEDRIVE"] = "H:";
    fixture.environment["HOMEPATH"] = R"(\home)";
    // For a profile without a drive letter the variables from the environment come before the
    // fixed fallback.
    EXPECT_EQ(git_bash_home_drive(fixture.context(), "/srv/profile"), "H:");
    EXPECT_EQ(git_bash_home_path(fixture.context(), "/srv/profile"), R"(\home)");
    // This byte is not valid UTF-8, so the variable is treated as if it were not set.
    fixture.environment["HOMEDRIVE"] = "\xff";
    EXPECT_EQ(git_bash_home_drive(fixture.context(), "/srv/profile"), "C:");
}

// The documented example, with Windows-form inputs and an injected folder probe.
TEST(DreaminaShellPrelude, ReproducesTheExampleByteForByte) {
    ContextFixture fixture;
    const std::string r = R"(C:\Users\user\AppData\Roaming\com.quorvane.app\dreamina-cli-runtime)";
    DreaminaHomeLayout home{r + R"(\profile)", r + R"(\profile\AppData\Roaming)", r + R"(\profile\AppData\Local)",
                            r + R"(\profile\AppData\Local\Temp)"};
    DreaminaToolPaths tools;
    tools.bash_path = R"(C:\Program Files\Git\bin\bash.exe)";
    tools.git_root = R"(C:\Program Files\Git)";
    fixture.environment["ProgramFiles"] = R"(C:\Program Files)";
    DreaminaContext context = fixture.context();
    // The only folders that exist for this test. The expected search path also ends with three
    // Windows folders that are not listed here, so those are added without asking the probe.
    const std::set<std::string> folders{
        "/c/Users/user/AppData/Roaming/com.quorvane.app/dreamina-cli-runtime/profile/bin",
        "/c/Program Files/Google/Chrome/Application", "/c/Program Files/Git/usr/bin",
        "/c/Program Files/Git/mingw64/bin"};
    // Paths are converted before the lookup so that the set needs only one spelling. The lambda
    // holds the set by reference, so the set must outlive the context.
    context.is_folder = [&folders](const fs::path& path) { return folders.contains(to_git_bash_path(path)); };

    // HOME and the search path use the bash form, while USERPROFILE, APPDATA and the temp
    // variables keep the Windows form. $PATH stands outside the quotes so that bash expands it and
    // the inherited search path stays at the end.
    EXPECT_EQ(build_dreamina_shell_prelude(context, tools, home),
              "export PATH='/c/Users/user/AppData/Roaming/com.quorvane.app/dreamina-cli-runtime/profile/bin:/c/Program "
              "Files/Google/Chrome/Application:/c/Program Files/Git/usr/bin:/c/Program "
              "Files/Git/mingw64/bin:/c/Windows/System32:/c/Windows/System32/WindowsPowerShell/v1.0:/c/Windows':$PATH; "
              "export USERPROFILE='" +
                  r + R"(\profile'; )" +
                  "export HOME='/c/Users/user/AppData/Roaming/com.quorvane.app/dreamina-cli-runtime/profile'; export "
                  "HOMEDRIVE='C:'; export "
                  R"(HOMEPATH='\Users\user\AppData\Roaming\com.quorvane.app\dreamina-cli-runtime\profile'; )" +
                  "export APPDATA='" + r + R"(\profile\AppData\Roaming'; export LOCALAPPDATA=')" + r +
                  R"(\profile\AppData\Local'; export TEMP=')" + r + R"(\profile\AppData\Local\Temp'; export TMP=')" +
                  r + R"(\profile\AppData\Local\Temp')");
}

TEST(DreaminaShellPrelude, SearchPathRules) {
    ContextFixture fixture;
    DreaminaHomeLayout home{"/p", "/p/r", "/p/l", "/p/l/t"};
    DreaminaToolPaths tools;
    tools.packaged_cli_dir = "/pkg/bin";
    fixture.environment["ProgramFiles"] = "/pf";
    // Both variables name the same folder, yet its Chrome path may appear only once in the result.
    fixture.environment["ProgramFiles(x86)"] = "/pf";
    // Leads to a folder the probe does not know, so nothing from it may reach the search path.
    fixture.environment["LOCALAPPDATA"] = "/missing";
    fixture.environment["WINDIR"] = R"(C:\Windows)";
    DreaminaContext context = fixture.context();
    // The PowerShell folder is left out here and is also absent from the result, while /c/Windows
    // is added although it is not listed either.
    const std::set<std::string> folders{"/p/bin", "/pkg/bin", "/pf/Google/Chrome/Application", "/c/Windows/System32"};
    context.is_folder = [&folders](const fs::path& path) { return folders.contains(to_git_bash_path(path)); };
    const std::string prelude = build_dreamina_shell_prelude(context, tools, home);
    EXPECT_TRUE(prelude.starts_with(
        "export PATH='/p/bin:/pkg/bin:/pf/Google/Chrome/Application:/c/Windows/System32:/c/Windows':$PATH; "))
        << prelude;
}

// The real bash running the fake tool in a prepared home.
class DreaminaRun : public ::testing::Test {
protected:
    DreaminaRun() {
        workspace = dreamina_workspace_dir(fixture.context()).value();
        // The prepared home is needed by the tests that build a script or a command word
        // themselves; run() does not pass it on.
        home = prepare_dreamina_home(workspace).value();
        tools.bash_path = "/bin/bash";
    }

    // Reads tools at the moment of the call, so a test can change the bash path beforehand.
    base::Result<codec::Json> run(std::vector<std::string> args,
                                  std::chrono::milliseconds timeout = kDreaminaRunTimeout) {
        return run_dreamina_json_command(fixture.context(), workspace, args, tools, timeout);
    }

    ContextFixture fixture;
    fs::path workspace;
    DreaminaHomeLayout home;
    DreaminaToolPaths tools;
    test::FakeDreaminaCli cli{fixture.profile() / "bin/dreamina.exe", fixture.root / "fake-state"};
};

TEST_F(DreaminaRun, ArgumentsEnvironmentAndFolderReachTheTool) {
    cli.set_scenario({{"text2image", {test::dreamina_json_answer({{"submit_id", "s1"}})}}});
    // Single quotes, double quotes and an empty text are what careless quoting would break or
    // lose. All four arguments must arrive separately and unchanged.
    auto answer = run({"text2image", "--prompt", R"(it's a "test")", ""});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["submit_id"], "s1");

    const auto calls = cli.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["args"], codec::Json::array({"text2image", "--prompt", R"(it's a "test")", ""}));
    EXPECT_EQ(calls[0]["cwd"], workspace.string());
    const codec::Json& env = calls[0]["env"];
    EXPECT_EQ(env["HOME"], fixture.profile().string());
    EXPECT_EQ(env["USERPROFILE"], fixture.profile().string());
    EXPECT_EQ(env["TEMP"], (fixture.profile() / "AppData/Local/Temp").string());
    EXPECT_EQ(env["TMP"], (fixture.profile() / "AppData/Local/Temp").string());
    EXPECT_EQ(env["APPDATA"], (fixture.profile() / "AppData/Roaming").string());
    // The profile's own bin folder comes first, so a copy there is found before others on the
    // search path.
    EXPECT_TRUE(calls[0]["path"].get<std::string>().starts_with((fixture.profile() / "bin").string() + ":"));
}

TEST_F(DreaminaRun, SilentExitOneAndAnswersOnStandardError) {
    cli.set_scenario({{"query_result", {codec::Json{{"exit", 1}}}},
                      {"user_credit", {codec::Json{{"stdout", "progress\n"}, {"stderr", R"({"total_credit":3})"}}}}});
    auto failed = run({"query_result", "--submit_id", "x"});
    ASSERT_FALSE(failed);
    // A silent failure is generic, so the login diagnosis completes it.
    EXPECT_TRUE(failed.error().starts_with("Dreamina CLI is not ready. Run `dreamina login` first."));
    EXPECT_NE(failed.error().find("Original error: Dreamina CLI failed.\n\nDreamina credential.json is missing"),
              std::string::npos);

    const std::string script = compose_dreamina_command(fixture.context(), tools, home, {});
    // Runs the same failing command one layer lower, with the argument added by hand in quoted
    // form. Both streams are empty here, which shows that "Dreamina CLI failed." above was
    // supplied by the runner and not by the tool.
    auto output = run_git_bash_script(fixture.context(), tools, workspace, home, script + " 'query_result'");
    ASSERT_TRUE(output);
    EXPECT_FALSE(output->success);
    EXPECT_EQ(output->stdout_text, "");
    EXPECT_EQ(output->stderr_text, "");

    // Standard output holds only progress text, so the answer has to be found on the other stream.
    auto credit = run({"user_credit"});
    ASSERT_TRUE(credit) << credit.error();
    EXPECT_EQ((*credit)["total_credit"], 3);
}

TEST_F(DreaminaRun, SuccessWithoutAnAnswerQuotesBothStreams) {
    // This output is well-formed JSON but holds only a code and a message. That is not accepted as
    // an answer, so it is reported like unreadable text.
    cli.set_scenario({{"user_credit", {codec::Json{{"stdout", R"({"code":1,"msg":"x"})"}, {"stderr", "warn"}}}}});
    EXPECT_EQ(run({"user_credit"}).error(),
              R"(Dreamina CLI did not return parseable JSON. stdout={"code":1,"msg":"x"} stderr=warn)");
}

TEST_F(DreaminaRun, ARunPastItsDeadlineIsKilledWithItsChildren) {
    // The tool would pause for 20 seconds. Ending within 10 shows that the run was cut off and did
    // not simply finish.
    cli.set_scenario({{"query_result", {codec::Json{{"pause_ms", 20000}}}}});
    const auto started = std::chrono::steady_clock::now();
    auto answer = run({"query_result"}, std::chrono::milliseconds(1500));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_FALSE(answer);
    // The limit of 1500 ms is reported in whole seconds, rounded down to 1.
    EXPECT_EQ(answer.error(), "failed to await Dreamina command: timed out after 1 s");
    const auto calls = cli.calls();
    ASSERT_EQ(calls.size(), 1u);
    // This is the process of the tool itself, started through bash, so stopping only the shell
    // would leave it running.
    const int pid = calls[0]["pid"].get<int>();
    // Gone, or a zombie waiting for a reaper that is not ours.
    bool alive = true;
    // The process may take a moment to disappear, so it is polled up to 50 times at 100 ms, about
    // 5 seconds in all.
    for (int i = 0; i < 50 && alive; ++i) {
        std::string stat;
        // The file vanishes together with the process. A failed read leaves stat empty, which
        // counts as gone.
        try {
            stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
        } catch (...) {
        }
        // In /proc the state letter follows the command name in parentheses, so ") Z" marks a
        // zombie.
        alive = !stat.empty() && stat.find(") Z") == std::string::npos;
        if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(alive);
}

TEST_F(DreaminaRun, BashThatCannotStart) {
    tools.bash_path = fixture.root / "no-bash";
    auto answer = run({"user_credit"});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("failed to launch Git Bash for Dreamina: ")) << answer.error();
    // Error 2 is the system's code for a file that does not exist.
    EXPECT_TRUE(answer.error().ends_with("(os error 2)")) << answer.error();
    // The classifier works on the error text alone, so the wording of the launch error and the
    // classifier have to change together.
    EXPECT_EQ(classify_dreamina_readiness(answer.error()), DreaminaCliReadiness::GitBashMissing);
}

TEST_F(DreaminaRun, CommandWordFollowsTheInstalledCopy) {
    EXPECT_EQ(dreamina_cli_command_word(tools, home),
              bash_single_quote(fs::canonical(fixture.profile() / "bin/dreamina.exe").string()));
    // Home is not prepared again after the removal, so the copy must be looked up on every call.
    // Once it is gone, the bare name leaves the choice to the search path.
    fs::remove(fixture.profile() / "bin/dreamina.exe");
    EXPECT_EQ(dreamina_cli_command_word(tools, home), "dreamina");
}

}  // namespace
}  // namespace quorvane::dreamina
