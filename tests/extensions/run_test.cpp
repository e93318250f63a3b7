// run_extension_command through the command table: one-shot runs of a test
// script on Debian's python3, their failures and logs, and the exit stop.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/memory_budget.hpp"
#include "codec/value.hpp"
#include "extensions/commands.hpp"
#include "extensions/manifest.hpp"
#include "package_fixture.hpp"
#include "support/captured_records.hpp"
#include "support/command_fixture.hpp"
#include "support/resident_memory.hpp"

namespace quorvane::extensions::testing {
namespace {

using codec::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Records what it was given into seen.json beside itself, then answers by
// the request's command.
constexpr std::string_view kScript = R"PY(
import json, os, sys, time
args = sys.argv[1:]
path = args[args.index("--request-file") + 1]
raw = open(path, encoding="utf-8").read()
request = json.loads(raw)
here = os.path.dirname(os.path.abspath(__file__))
json.dump({"argv": sys.argv, "cwd": os.getcwd(), "io": os.environ.get("PYTHONIOENCODING"),
           "utf8": os.environ.get("PYTHONUTF8"), "inherited": os.environ.get("QUORVANE_EXTENSION_TEST"),
           "writeThrough": sys.stdout.write_through, "raw": raw, "path": path},
          open(os.path.join(here, "seen.json"), "w"))
command = request["command"]
if command == "echo":
    print("loading model")
    print("50%")
    print(json.dumps({"ok": True, "request": request}))
    print("   ")
elif command == "reply_error":
    print(json.dumps({"ok": False, "error": "  voice not found "}))
elif command == "exit_one":
    sys.stderr.write("ignored\n")
    print(json.dumps({"ok": True}))
    sys.exit(1)
elif command == "stderr_only":
    sys.stderr.write("  CUDA missing  \n")
    sys.exit(2)
elif command == "silent":
    pass
elif command == "garbage":
    print('{"ok": true}')
    print("Done!")
elif command == "invalid_utf8":
    sys.stdout.buffer.write(b'{"text": "a\xffb"}\n')
elif command == "flood":
    chunk = "x" * (1 << 20)
    for _ in range(70):
        sys.stdout.write(chunk)
elif command == "loud_failure":
    sys.stdout.write("api_key=sk-live-STDOUTKEY1 progress\n" + "o" * (4 << 20) + "\n")
    sys.stderr.write("token=TOKENVALUE2 failed\n" + "e" * (4 << 20) + "\n")
    sys.exit(1)
elif command == "nested_reply":
    print("[" + "[]," * 6000000 + "[]]")
elif command == "sleep":
    open(os.path.join(here, "pid"), "w").write(str(os.getpid()))
    time.sleep(60)
)PY";

// Runs go through the registered command, as a page's call would. The script leaves seen.json in
// its package, which tells both what the child received and, by its absence, that no child ran.
class RunCommand : public test::RegisteredCommandTest<register_extension_commands> {
protected:
    // The first variable must reach the child unchanged. The second is set to the opposite of what
    // the runner has to give, so a merely inherited value would show.
    RunCommand() { env_vars.set("QUORVANE_EXTENSION_TEST", "inherited"), env_vars.set("PYTHONUTF8", "0"); }

    // The id doubles as the folder name, so a second call with the same id writes over the same
    // package.
    fs::path package(std::string_view id = "pkg", std::string_view runtime = "python") {
        return write_package(dir / id, manifest_text(id, runtime), kScript);
    }
    // A payload left out is still sent, as a JSON null, which the request builder treats like
    // none.
    Json run(const fs::path& folder, std::string_view command, Json payload = nullptr) {
        return commands.ok("run_extension_command",
                           {{"folderPath", folder.string()}, {"command", command}, {"payload", payload}});
    }
    std::string run_error(const fs::path& folder, std::string_view command, Json payload = nullptr) {
        return commands.error("run_extension_command",
                              {{"folderPath", folder.string()}, {"command", command}, {"payload", payload}});
    }
    // Holds just the latest run's record, since each run overwrites the file; without a run there
    // is nothing to parse.
    static Json seen(const fs::path& folder) { return codec::parse_json(read_text(folder / "seen.json")).value(); }
    // An absent folder counts as well, because a run that fails early may not have created it.
    static bool no_request_files(const fs::path& folder) {
        const fs::path requests = folder / "runtime" / "cache" / "requests";
        return !fs::exists(requests) || fs::is_empty(requests);
    }

    test::ScopedEnv env_vars;
    test::TempDir dir;
    log::CapturedRecords logs;
};

// The command's blanks are trimmed and it replaces the payload's own command key. Of the four
// lines the script prints, the JSON one is taken: two progress lines precede it and a blank one
// follows.
TEST_F(RunCommand, AnswersTheReplyAndGivesTheScriptWhatTheContractSays) {
    const fs::path folder = package();
    const Json reply = run(folder, "  echo\t", {{"zeta", 1}, {"Alpha", "x"}, {"command", "ignored"}});
    EXPECT_EQ(codec::write_json(reply), R"({"ok":true,"request":{"Alpha":"x","command":"echo","zeta":1}})");

    const Json what = seen(folder);
    // The file is gone by the time the run has answered, so its text and path are checked from the
    // script's own record. Python leaves the interpreter and its options out of argv, which is why
    // -u shows only through writeThrough.
    const std::string request_path = what["path"];
    EXPECT_THAT(what["argv"], ElementsAre((folder / "main.py").string(), "--request-file", request_path));
    EXPECT_THAT(request_path,
                MatchesRegex((folder / "runtime/cache/requests/request-").string() + "[0-9a-f-]{36}\\.json"));
    EXPECT_EQ(what["raw"], "{\n  \"Alpha\": \"x\",\n  \"command\": \"echo\",\n  \"zeta\": 1\n}");
    EXPECT_EQ(what["cwd"], folder.string());
    EXPECT_EQ(what["io"], "utf-8");
    EXPECT_EQ(what["utf8"], "1");
    EXPECT_EQ(what["inherited"], "inherited");
    EXPECT_EQ(what["writeThrough"], true);  // "-u"
    EXPECT_FALSE(fs::exists(request_path));
    // A run that succeeds leaves no log record.
    EXPECT_TRUE(logs.records().empty());
}

// The child starts inside the package folder, so a relative script or request path handed on as it
// stands would be looked up from the wrong place.
TEST_F(RunCommand, ARelativeFolderPathRunsTheSameFiles) {
    const fs::path folder = package();
    const fs::path relative = fs::relative(folder, fs::current_path());
    ASSERT_TRUE(relative.is_relative());
    const Json reply = commands.ok("run_extension_command", {{"folderPath", relative.string()}, {"command", "echo"}});
    EXPECT_EQ(reply["request"], Json({{"command", "echo"}}));
    const Json what = seen(folder);
    // The child's getcwd answers a resolved path, while the script path is only made absolute and
    // keeps its dot-dot parts. Hence one side is compared as canonical and the other as joined
    // text.
    EXPECT_EQ(what["cwd"], fs::canonical(folder).string());
    EXPECT_EQ(what["argv"][0], (fs::current_path() / relative / "main.py").string());
    EXPECT_TRUE(no_request_files(folder));
}

TEST_F(RunCommand, FailuresAnswerThePartsTextsAndAreLogged) {
    const fs::path folder = package();
    const std::string python = (folder / "bin/python").string();
    struct Case {
        std::string_view command;
        std::string error;
    };
    // exit_one prints ok true, yet its exit code of 1 makes it a failure, and as the reply has no
    // error, stderr gives the text. flood would write 70 MiB, that is 73400320 bytes, and so
    // passes the limit of 67108864 after 64 of its chunks.
    const std::vector<Case> cases{
        {"reply_error", "voice not found"},
        {"exit_one", "ignored"},
        {"stderr_only", "Extension command 'stderr_only' failed: CUDA missing"},
        {"silent", "Extension command 'silent' returned no output."},
        {"garbage",
         "Failed to parse extension JSON response for 'garbage': expected value at line 1 column 1. stdout: "
         "{\"ok\": true}\nDone!"},
        {"flood",
         "Failed to start extension runtime 'pkg' with " + python + ": standard output larger than 67108864 bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_error(folder, c.command), c.error) << c.command;
        // The log names the package by its id and repeats the text the caller got, here short
        // enough to appear whole.
        EXPECT_TRUE(logs.contains(log::Level::Warn, kLogTarget,
                                  "extension command '" + std::string(c.command) + "' failed for 'pkg': " + c.error))
            << c.command;
    }
    // The request file is removed after failures as well, also when the run was ended for too much
    // output.
    EXPECT_TRUE(no_request_files(folder));
}

// The page gets the failure's whole text; the log line quotes a few KiB of
// it, with the keys the child printed masked, and counts the rest.
TEST_F(RunCommand, AFailedRunsLogLineIsBoundedAndMasked) {
    const fs::path folder = package();
    // Several runs show that the bound holds for the sum of the log as well as for one line.
    for (int run = 0; run < 3; ++run) {
        // The script's last stdout line is 4 MiB of the letter o, which is no JSON, so this is a
        // parse failure. Its text quotes both streams in full, 4 MiB each, and therefore exceeds 8
        // MiB.
        const std::string error = run_error(folder, "loud_failure");
        EXPECT_THAT(error, ::testing::StartsWith("Failed to parse extension JSON response for 'loud_failure': "));
        EXPECT_THAT(error, HasSubstr("stdout: api_key=sk-live-STDOUTKEY1 progress"));
        EXPECT_THAT(error, HasSubstr(", stderr: token=TOKENVALUE2 failed"));
        EXPECT_GT(error.size(), std::size_t{8} << 20);
    }
    std::size_t logged = 0;
    int failures = 0;
    for (const log::Record& record : logs.records()) {
        // Adds up each record, not just the failure lines, so that the text cannot slip into the
        // log through another message.
        logged += record.message.size();
        if (record.message.find("'loud_failure' failed") == std::string::npos) continue;
        ++failures;
        EXPECT_LT(record.message.size(), std::size_t{8} << 10);
        EXPECT_THAT(record.message, HasSubstr("stdout: api_key=[redacted] progress"));
        // The pattern has to match the whole line, so the count of bytes left out must be its very
        // end.
        EXPECT_THAT(record.message, MatchesRegex(".* \\.\\.\\. [0-9]+ bytes more"));
        EXPECT_EQ(record.message.find("STDOUTKEY1"), std::string::npos);
        EXPECT_EQ(record.message.find("TOKENVALUE2"), std::string::npos);
    }
    EXPECT_EQ(failures, 3);
    EXPECT_LT(logged, std::size_t{64} << 10);
}

// A reply whose tree could never fit the memory budget is refused in the
// budget's words before it is built: the core grows by its text, not by a
// tree many times its size.
TEST_F(RunCommand, AReplyWhoseTreeCannotFitIsRefusedBeforeItIsBuilt) {
    const fs::path folder = package();
    // The peak is a mark for the whole process. Without the reset, memory used by earlier tests
    // would count against this one.
    const long before = test::resident_kib_after_resetting_peak();
    // The script prints one array of 6000001 empty arrays, about 18 million bytes. That stays
    // under the output limit of 67108864 bytes, so the refusal comes from the tree's estimated
    // size and not from the length of the text.
    const std::string error = run_error(folder, "nested_reply");
    const long peak = test::peak_resident_kib();
    EXPECT_THAT(error, MatchesRegex("Failed to read extension reply for 'nested_reply': an extension's reply needs "
                                    "[0-9]+ bytes, more than the memory budget of [0-9]+ bytes"));
    // A measurement that gave nothing would let the bound below pass for no reason.
    ASSERT_GT(before, 0);
    // The reply's text is 18 MiB; its tree would take over 300 MiB.
    EXPECT_LT(peak - before, 120L << 10) << "KiB more at the peak";
}

// Output the memory budget has no room for ends the run with the budget's words.
TEST_F(RunCommand, OutputTheBudgetHasNoRoomForEndsTheRun) {
    const fs::path folder = package();
    constexpr std::uint64_t kRoom = std::uint64_t{1} << 20;
    // Takes all that is left of the budget except 1 MiB, so the flood runs out of room long before
    // its own limit of 64 MiB. The reservation has to be held until the run has ended; released
    // earlier, it would give the room back.
    auto filler = base::try_reserve_memory(base::memory_budget_bytes() - base::memory_budget_held() - kRoom);
    ASSERT_TRUE(filler);
    EXPECT_THAT(run_error(folder, "flood"),
                MatchesRegex("Failed to read extension reply for 'flood': an extension's reply .*no room.*"));
}

// The script writes through the raw buffer, as Python's text layer would not emit a lone 0xFF.
// That byte becomes one U+FFFD and the reply still parses, so a stray byte does not cost the
// caller the answer.
TEST_F(RunCommand, InvalidUtf8OutputIsReadLossily) {
    const fs::path folder = package();
    EXPECT_EQ(run(folder, "invalid_utf8"), Json({{"text", "a\uFFFDb"}}));
}

TEST_F(RunCommand, RequestAndEntryFaultsComeBeforeAnyChild) {
    const fs::path folder = package();
    EXPECT_EQ(run_error(folder, " "), "Extension command is empty.");
    EXPECT_EQ(run_error(folder, "echo", Json::array()), "Extension payload must be a JSON object.");
    // The script records its arguments before it looks at the command, so the missing record
    // proves that it never started.
    EXPECT_FALSE(fs::exists(folder / "seen.json"));

    // Both paths of this manifest name missing files, and the python one is reported.
    const fs::path broken = write_package(dir / "broken", manifest_text("broken", "python", "none.py", "bin/none"));
    EXPECT_EQ(run_error(broken, "echo"),
              "Extension python runtime path does not exist: " + (broken / "bin/none").string());
    EXPECT_TRUE(logs.contains(log::Level::Warn, kLogTarget, "extension command 'echo' failed for 'broken': "));

    // Without a folder there is no manifest and so no id to log under; the caller gets the error,
    // and no warning names the folder.
    EXPECT_EQ(run_error(dir / "nowhere", "echo"), "Extension folder does not exist: " + (dir / "nowhere").string());
    EXPECT_FALSE(logs.contains(log::Level::Warn, kLogTarget, "failed for 'nowhere'"));
}

// The manifest's path texts stay inside the package; its own link to an
// interpreter elsewhere (bin/python) keeps working.
TEST_F(RunCommand, EntryTextsThatClimbOutOfThePackageRunNothing) {
    // The script exists and would leave a mark beside itself if run. The refusals below therefore
    // cannot come from a missing file, and the absent mark proves that nothing ran.
    const fs::path outside = dir / "outside";
    write_text(outside / "evil.py", "open(__file__ + '.ran', 'w').write('ran')\n");
    struct Case {
        std::string script, python, error;
    };
    // The second script goes down into sub and up twice, which ends beside the package just like
    // the first. Leading dot-dots are thus not the only ones that count.
    const std::vector<Case> cases{
        {"../outside/evil.py", "bin/python",
         "Extension entry script path must stay inside the extension folder: ../outside/evil.py"},
        {"sub/../../outside/evil.py", "bin/python",
         "Extension entry script path must stay inside the extension folder: sub/../../outside/evil.py"},
        {"main.py", "../../../../../../../../usr/bin/python3",
         "Extension python runtime path must stay inside the extension folder: "
         "../../../../../../../../usr/bin/python3"},
    };
    for (const Case& c : cases) {
        // Each round rewrites the manifest in the same folder. The interpreter link is there from
        // the first round, and the fixture ignores the error of creating it again.
        const fs::path folder = write_package(dir / "pkg", manifest_text("pkg", "python", c.script, c.python), kScript);
        EXPECT_EQ(run_error(folder, "echo"), c.error);
    }
    // The persistent start has to apply the same path check as the one-shot run.
    const fs::path bridge =
        write_package(dir / "bridge", manifest_text("bridge", "python-bridge", "../outside/evil.py"), kScript);
    EXPECT_EQ(commands.error("start_extension_runtime", {{"folderPath", bridge.string()}}),
              "Extension entry script path must stay inside the extension folder: ../outside/evil.py");
    EXPECT_FALSE(fs::exists(outside / "evil.py.ran"));
    EXPECT_FALSE(fs::exists(dir / "pkg" / "seen.json"));

    // Dot-dot parts that stay inside are allowed. The folder sub must exist all the same, because
    // Linux walks through it before going up again.
    const fs::path inside = write_package(dir / "inside", manifest_text("inside", "python", "sub/../main.py"), kScript);
    fs::create_directories(inside / "sub");
    EXPECT_EQ(run(inside, "echo")["ok"], true);
}

TEST_F(RunCommand, AnInterpreterThatCannotRunIsNamed) {
    const fs::path folder = write_package(dir / "pkg", manifest_text("pkg", "python", "main.py", "bin/plain"), kScript);
    // The file exists but has no execute permission. Entry resolution lets it pass, and the fault
    // appears only when the child is started, by which time a request file may have been written
    // and has to go.
    write_text(folder / "bin" / "plain", "not a program");
    EXPECT_EQ(run_error(folder, "echo"), "Failed to start extension runtime 'pkg' with " +
                                             (folder / "bin/plain").string() + ": Permission denied (os error 13)");
    EXPECT_TRUE(no_request_files(folder));
}

// A bridge package answers commands only through a started runtime. Sending it a command neither
// starts that runtime nor falls back to a one-shot run.
TEST_F(RunCommand, ABridgePackageIsNeverRunOnce) {
    const fs::path folder = package("bridge", "python-bridge");
    EXPECT_EQ(run_error(folder, "echo"), "Extension runtime 'bridge' is not started. Start the extension first.");
    EXPECT_TRUE(logs.contains(log::Level::Warn, kLogTarget,
                              "extension command 'echo' failed for 'bridge': Extension runtime 'bridge' is not "
                              "started. Start the extension first."));
    EXPECT_FALSE(fs::exists(folder / "seen.json"));
    // A request that cannot be built is answered without the warning.
    EXPECT_EQ(run_error(folder, "echo", Json(3)), "Extension payload must be a JSON object.");
    // The payload fault was answered although the runtime is not started, so the request is built
    // before the runtime is looked up.
    EXPECT_FALSE(logs.contains(log::Level::Warn, kLogTarget, "Extension payload must be"));
    // Only the exact text selects the persistent road.
    const fs::path other = package("other", "Python-Bridge");
    EXPECT_EQ(run(other, "echo")["ok"], true);
}

// The script's own record is not checked here, because the threads' children overwrite the same
// seen.json.
TEST_F(RunCommand, RunsSideBySideWithTheirOwnRequestFiles) {
    const fs::path folder = package();
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes an element of its own and the vector
    // never moves its storage. The index is captured by value, since the loop goes on changing it.
    std::vector<Json> replies(6);
    for (std::size_t i = 0; i < replies.size(); ++i)
        threads.emplace_back([&, i] { replies[i] = run(folder, "echo", {{"n", i}}); });
    // The replies may be read only after the joins, which also keep the captured references alive
    // long enough.
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i]["request"]["n"], i);
    EXPECT_TRUE(no_request_files(folder));
}

// For a one-shot package the three commands answer the same idle status instead of an error, so a
// caller need not know the runtime kind beforehand.
TEST_F(RunCommand, TheRuntimeCommandsAreRegistered) {
    const fs::path folder = package("once", "python");
    const Json not_supported = {{"extensionId", "once"}, {"runtime", "python"}, {"supportsPersistentRuntime", false},
                                {"running", false},      {"pid", nullptr},      {"startedAt", nullptr}};
    for (std::string_view name : {"start_extension_runtime", "get_extension_runtime_status", "stop_extension_runtime"})
        EXPECT_EQ(commands.ok(name, {{"folderPath", folder.string()}}), not_supported) << name;
    EXPECT_EQ(commands.error("get_extension_runtime_status", {{"folderPath", " "}}), "Extension folder path is empty.");
}

// The script would sleep for 60 seconds, so a return within one second shows that the hook ended
// it. The pid file tells when the child is really running; stopping earlier would test nothing.
// Signal 0 sends nothing and only asks whether the process exists, and a child not yet waited for
// would still count. A later command must fail too. The findings are folded into the exit code, as
// that is what the parent process checks.
TEST_F(RunCommand, TheExitHookEndsARunningChild) {
    // This style runs the test binary again for the death test instead of continuing in a plain
    // fork, which matters because the statement starts a thread. The lines above the statement
    // therefore run in the child too, which writes a package of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path folder = package();
    // In a child process of the test: the stop is for good.
    EXPECT_EXIT(
        {
            std::string error;
            std::thread command([&] { error = run_error(folder, "sleep"); });
            while (!fs::exists(folder / "pid")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const pid_t pid = std::stoi(read_text(folder / "pid"));
            const auto stopped = std::chrono::steady_clock::now();
            shutdown_extension_runtimes_on_exit();
            command.join();
            const bool quick = std::chrono::steady_clock::now() - stopped < std::chrono::seconds(1);
            const bool gone = ::kill(pid, 0) != 0;
            const bool later_stopped = !run_error(folder, "echo").empty();
            std::exit(quick && gone && later_stopped && error.ends_with(": cancelled") && no_request_files(folder) ? 0
                                                                                                                   : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvane::extensions::testing
