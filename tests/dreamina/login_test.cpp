/*
 * Launches headless logins against a fake dreamina tool and checks what each one leaves behind:
 * the log, the QR image, the exit line and the running processes. start() returns once the shell
 * is launched, not when the login ends, so tests poll with eventually() for the exit line before
 * they judge the log. What the tool answers is set before start(), since the fake reads its
 * scenario when it is called. The clean-up of older sessions is steered by swapping
 * context.processes for a table that fails, reports a port owner or looks at another port.
 */
#include "dreamina/login/login.hpp"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "codec/value.hpp"
#include "dreamina/run/runner.hpp"
#include "fake_process_table.hpp"
#include "login_fixture.hpp"
#include "process/child.hpp"
#include "process/line_io.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using testing::eventually;

class DreaminaLogin : public testing::LoginFixture {
protected:
    // The detail of a launch with no port warning; the occupied-port test appends its warning to
    // this same text.
    std::string expected_detail() const {
        return "Dreamina login output is being written to " + log_path().string() +
               " and the QR image (if produced by this CLI version) will be saved to " + qr_path().string() + ".";
    }
    void login_answers(Json response) const { cli.set_scenario({{"login --headless", {std::move(response)}}}); }
    base::Result<DreaminaCliActionResult> start() { return start_dreamina_headless_login(context, workspace, tools); }
    // The pids of the fake tool's calls so far.
    std::vector<int> tool_pids() const {
        // Stays empty until the fake tool has really been started, so a caller has to wait for a
        // first entry before taking front().
        std::vector<int> pids;
        for (const Json& call : cli.calls()) pids.push_back(call["pid"].get<int>());
        return pids;
    }
};

TEST_F(DreaminaLogin, CommandLineIsThePreludeAndTheLoginWithItsExitLine) {
    const std::string prelude = build_dreamina_shell_prelude(context, tools, home);
    // The status is saved straight after the tool, because the echo that follows would overwrite
    // $?. The shell then exits with the saved value, so the exit line and the shell's own status
    // agree.
    EXPECT_EQ(build_dreamina_login_command(context, tools, home),
              prelude + "; '" + fs::canonical(cli.path()).string() +
                  "' login --headless < /dev/null; status=$?; echo '[DREAMINA:LOGIN_EXIT] '$status; exit \"$status\"");
    // With the file gone there is no path to quote, and the bare name leaves the search to the
    // shell's PATH.
    fs::remove(cli.path());
    EXPECT_EQ(build_dreamina_login_command(context, tools, home),
              prelude +
                  "; dreamina login --headless < /dev/null; status=$?; echo '[DREAMINA:LOGIN_EXIT] '$status; exit "
                  "\"$status\"");
}

TEST_F(DreaminaLogin, StartsTheToolWithItsOutputAndExitLineInAFreshLog) {
    // Both leftovers are planted so that the checks below can tell an emptied log and a removed
    // image from ones that were never there.
    testing::make_file(log_path(), "an earlier login's output\n");
    testing::make_file(qr_path(), "an earlier QR code");
    login_answers({{"stdout", "visit https://example.test/login\n"}, {"stderr", "waiting\n"}, {"exit", 0}});

    const auto answer = start();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->message, kLoginStartedMessage);
    // The check above compares the constant with itself, so the length is what notices an edit to
    // the text.
    EXPECT_EQ(answer->message.size(), 137u);
    EXPECT_EQ(answer->detail, expected_detail());
    // Checked before any waiting: the old image must be gone when start() returns, or a caller
    // could show a stale code.
    EXPECT_FALSE(fs::exists(qr_path()));

    // The shell echoes this line after the tool has ended, so once it shows, the tool's output is
    // in the log.
    ASSERT_TRUE(eventually([&] { return log_has("[DREAMINA:LOGIN_EXIT]"); })) << log_text();
    const std::string log = log_text();
    EXPECT_TRUE(log.ends_with("[DREAMINA:LOGIN_EXIT] 0\n")) << log;
    // Standard output and standard error share the one log. They are searched for separately, so
    // their order does not matter.
    EXPECT_NE(log.find("visit https://example.test/login\n"), std::string::npos) << log;
    EXPECT_NE(log.find("waiting\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("earlier"), std::string::npos) << log;
    struct stat info {};
    ASSERT_EQ(::stat(log_path().c_str(), &info), 0);
    // The mask drops the file type bits. A log already stood at this path, so owner-only access
    // must hold for a reused path too.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::vector<Json> calls = cli.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["args"], (Json{"login", "--headless"}));
    EXPECT_EQ(calls[0]["cwd"], workspace.string());
    // The tool must see the runtime's own profile and temp folders, not those of the user who runs
    // the tests.
    EXPECT_EQ(calls[0]["env"]["USERPROFILE"], home.profile_dir.string());
    EXPECT_EQ(calls[0]["env"]["TEMP"], home.temp_dir.string());
}

TEST_F(DreaminaLogin, TheExitLineCarriesTheToolsStatus) {
    login_answers({{"stderr", "login failed\n"}, {"exit", 3}});
    // A tool that fails is still a successful launch. Its status 3 is only visible in the log, and
    // comparing the whole text shows that the shell adds nothing but the exit line.
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return log_has("[DREAMINA:LOGIN_EXIT]"); }));
    EXPECT_EQ(log_text(), "login failed\n[DREAMINA:LOGIN_EXIT] 3\n");
}

TEST_F(DreaminaLogin, WithoutAToolTheShellReportsItAndExits127) {
    fs::remove(cli.path());
    // A search path without any dreamina on it.
    context.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    // The launch succeeds because bash itself starts; 127 is the status a shell gives for a
    // command it cannot find.
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return log_has("[DREAMINA:LOGIN_EXIT]"); }));
    const std::string log = log_text();
    EXPECT_NE(log.find("dreamina: command not found"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("[DREAMINA:LOGIN_EXIT] 127\n")) << log;
}

TEST_F(DreaminaLogin, ALogThatCannotBeOpenedStartsNothing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> block;
        std::string error;
    };
    const fs::path elsewhere = fixture.root / "elsewhere.txt";
    // Error 21 is what Linux answers when a folder is opened for writing, and 40 when an open that
    // refuses to follow a final link meets one.
    const Case cases[] = {
        {"a folder in its place", [](const fs::path& log) { fs::create_directories(log / "x"); },
         "failed to open Dreamina login log: Is a directory (os error 21)"},
        {"a link in its place",
         [&](const fs::path& log) {
             testing::make_file(elsewhere, "not the log");
             fs::create_symlink(elsewhere, log);
         },
         "failed to open Dreamina login log: Too many levels of symbolic links (os error 40)"},
    };
    for (const Case& c : cases) {
        // Clears the previous case: it takes away a folder with its content, but of a link only
        // the link, so the target can still be checked after the loop.
        fs::remove_all(log_path());
        c.block(log_path());
        testing::make_file(qr_path(), "old");
        EXPECT_EQ(start().error(), c.error) << c.name;
        // The old image goes even when the launch fails, so its removal must not depend on the log
        // being opened.
        EXPECT_FALSE(fs::exists(qr_path())) << c.name;
    }
    EXPECT_EQ(test::read_file(elsewhere), "not the log");
    EXPECT_TRUE(cli.calls().empty());
}

TEST_F(DreaminaLogin, AnOccupiedCallbackPortOnlyAddsTheWarning) {
    auto table = std::make_shared<testing::FakeProcessTable>();
    ProcessInfo node;
    node.pid = 4321;
    node.name = "node";
    node.arguments = {"node", "server.js"};
    table->processes = {node};
    // The owner's pid matches the process above, from which the warning takes its line: pid, name,
    // then the arguments joined by spaces.
    table->port_owners = {4321};
    context.processes = table;
    login_answers({{"exit", 0}});

    const auto answer = start();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->detail, expected_detail() +
                                  "\n\nDreamina uses local callback port 60713 for QR login, but it is still occupied "
                                  "after cleanup.\n- PID 4321 | node | node server.js\nPlease close the process above "
                                  "or free port 60713, then retry QR login.");
    ASSERT_TRUE(eventually([&] { return log_has("[DREAMINA:LOGIN_EXIT] 0"); }));
    context.processes = system_process_table();
}

TEST_F(DreaminaLogin, AFailingCleanUpStartsNothing) {
    auto table = std::make_shared<testing::FakeProcessTable>();
    table->unreadable = true;
    context.processes = table;
    EXPECT_EQ(start().error(),
              "failed to clean up the previous Dreamina login session: cannot list /proc: Permission denied");
    // No log exists, so the clean-up has to come before the log is created.
    EXPECT_FALSE(fs::exists(log_path()));
    context.processes = system_process_table();
}

TEST_F(DreaminaLogin, MarkersAreAppendedBesideARunningLogin) {
    // The first 41 characters end with the first letter of the system's reason, "No such file or
    // directory", which leaves the rest of its wording open.
    EXPECT_EQ(append_dreamina_login_marker(fixture.root / "missing", kLoginSuccessMarker).error().substr(0, 41),
              "failed to append Dreamina login marker: N");
    // Appending creates the log if there is none and ends the marker with a newline.
    ASSERT_TRUE(append_dreamina_login_marker(workspace, kLoginSuccessMarker));
    EXPECT_EQ(log_text(), "[DREAMINA:LOGIN_SUCCESS]\n");

    // The login writes while markers are appended: no line is lost or overwritten.
    login_answers({{"stdout", std::string(2000, 'x') + "\n"}, {"pause_ms", 200}, {"exit", 0}});
    ASSERT_TRUE(start());
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&] { EXPECT_TRUE(append_dreamina_login_marker(workspace, kLoginReusedMarker)); });
    }
    for (std::thread& writer : writers) writer.join();
    ASSERT_TRUE(eventually([&] { return log_has("[DREAMINA:LOGIN_EXIT] 0"); }));
    const std::string log = log_text();
    std::size_t markers = 0;
    for (std::size_t at = log.find(kLoginReusedMarker); at != std::string::npos;
         at = log.find(kLoginReusedMarker, at + 1))
        ++markers;
    EXPECT_EQ(markers, 8u) << log;
    // The long line is looked for with its newline, so a marker landing in the middle of it would
    // fail the test.
    EXPECT_NE(log.find(std::string(2000, 'x') + "\n"), std::string::npos);
}

// A python3 child that listens on a free port of 127.0.0.1 from `cwd`.
process::Child start_listener(const fs::path& cwd, std::uint16_t& port) {
    process::ChildOptions options;
    options.program = "python3";
    options.args = {"-c",
                    "import socket, time\ns = socket.socket()\ns.bind(('127.0.0.1', 0))\ns.listen()\n"
                    "print(s.getsockname()[1], flush=True)\ntime.sleep(120)\n"};
    options.working_dir = cwd;
    process::Child child = process::Child::start(options).value();
    process::LineReader reader(child.take_stdout(), 64);
    // The child prints its port only after listen(), so once this line is read the port is really
    // taken. The flush matters: Python buffers output to a pipe and would otherwise hold the line
    // back.
    auto line = reader.read_line(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    EXPECT_EQ(line.outcome, process::LineReader::Outcome::Line);
    port = static_cast<std::uint16_t>(std::stoi(std::string(line.line)));
    return child;
}

// A killed process stays in /proc as a zombie until its parent reaps it, so state Z, which follows
// the name in parentheses, counts as ended too.
bool has_ended(int pid) {
    auto found = system_process_table()->find(pid);
    if (!found) return true;
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    return stat.find(") Z ") != std::string::npos;
}

TEST_F(DreaminaLogin, ANewLaunchStopsTheRuntimesLeftoversButNotOtherListeners) {
    // A listener outside the runtime holds the callback port.
    test::TempDir outside;
    std::uint16_t port = 0;
    process::Child listener = start_listener(outside.path(), port);
    context.processes = std::make_shared<testing::PortRedirectTable>(port);

    // A login that hangs, and a leftover login shell of this runtime.
    login_answers({{"stdout", "first\n"}, {"pause_ms", 120000}});
    ASSERT_TRUE(start());
    // The second launch must find a tool that is already running, or there would be nothing to
    // stop.
    ASSERT_TRUE(eventually([&] { return !tool_pids().empty(); }));
    const int hanging_tool = tool_pids().front();
    process::ChildOptions shell_options;
    shell_options.program = "/bin/bash";
    // Waits on its standard input (a builtin, so no child of its own outlives it).
    shell_options.args = {"-c", "read -r line; : dreamina login " + workspace.string()};
    process::Child shell = process::Child::start(shell_options).value();
    ASSERT_TRUE(eventually([&] { return system_process_table()->find(shell.pid()).has_value(); }));

    login_answers({{"stdout", "second\n"}, {"exit", 0}});
    const auto answer = start();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(has_ended(hanging_tool));
    // The shell is this test's own child, so try_wait() may reap it; otherwise it is looked up by
    // pid.
    EXPECT_TRUE(shell.try_wait().value().has_value() || has_ended(shell.pid()));
    EXPECT_FALSE(listener.try_wait().value().has_value());
    const std::string& detail = *answer->detail;
    EXPECT_NE(detail.find("\n\nDreamina uses local callback port 60713 for QR login, but it is still occupied after "
                          "cleanup.\n- PID " +
                          std::to_string(listener.pid()) + " | python3 | "),
              std::string::npos)
        << detail;
    EXPECT_NE(detail.find("python3 -c import socket"), std::string::npos) << detail;

    // The first login's exit line may come before the new launch empties the
    // log or after it; the second login's output is whole either way.
    ASSERT_TRUE(eventually([&] { return log_has("[DREAMINA:LOGIN_EXIT] 0") && runtime_processes().empty(); }))
        << log_text();
    EXPECT_NE(log_text().find("second\n"), std::string::npos);
    // A writer that kept its old offset after the log was emptied would leave a gap of zero bytes.
    EXPECT_EQ(log_text().find('\0'), std::string::npos);
}

TEST_F(DreaminaLogin, LaunchesSideBySideAllStart) {
    login_answers({{"stdout", "ok\n"}, {"exit", 0}});
    std::vector<std::thread> launches;
    std::atomic<int> started = 0;
    for (int i = 0; i < 3; ++i) {
        launches.emplace_back([&] {
            if (start()) ++started;
        });
    }
    for (std::thread& launch : launches) launch.join();
    EXPECT_EQ(started.load(), 3);
    // Each launch's clean-up may stop the one before it: every shell still
    // writes its exit line.
    ASSERT_TRUE(eventually([&] { return runtime_processes().empty(); }));
    EXPECT_EQ(log_text().find('\0'), std::string::npos);
    EXPECT_NE(log_text().find("[DREAMINA:LOGIN_EXIT]"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::dreamina
