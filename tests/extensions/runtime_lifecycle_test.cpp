// Persistent runtimes through the commands: start, status, commands on the
// runtime, stop and the exit, against a "python-bridge" echo script.
#include "extensions/runtime_lifecycle.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "codec/codec.hpp"
#include "extensions/run.hpp"
#include "extensions/runtime_stderr.hpp"
#include "package_fixture.hpp"
#include "support/captured_records.hpp"
#include "support/command_fixture.hpp"

namespace quorvane::extensions::testing {
namespace {

using codec::Json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Serves requests; the file "behaviour" beside it, read at start, changes
// how it answers "health" and "shutdown". Every request line is appended to
// "received".
constexpr std::string_view kBridge = R"PY(
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
behaviour = open(os.path.join(here, "behaviour")).read().strip() if os.path.exists(os.path.join(here, "behaviour")) else ""
MARK = "__ZK_EXTENSION_RESPONSE__:"
open(os.path.join(here, "pid"), "w").write(str(os.getpid()))
def reply(rid, **members):
    sys.stdout.write(MARK + json.dumps(dict(requestId=rid, **members)) + "\n")
for line in sys.stdin:
    open(os.path.join(here, "received"), "a").write(line)
    request = json.loads(line)
    rid = request.get("requestId")
    command = request.get("command")
    if command == "health":
        if behaviour == "silent":
            continue
        if behaviour == "unhealthy":
            reply(rid, ok=False, error=" not ready ")
        elif behaviour == "slow_health":
            time.sleep(0.3)
            reply(rid, ok=True)
        else:
            print("warming up")
            reply(rid, ok=True)
    elif command == "shutdown":
        if behaviour != "ignore_shutdown":
            reply(rid, ok=True)
            sys.exit(0)
    elif command == "echo":
        print("progress 50%")
        sys.stderr.write("secret stderr text\n")
        sys.stderr.flush()
        sys.stderr.buffer.write(b"\xe2\x82A\n")
        sys.stderr.buffer.flush()
        reply(rid, ok=True, request=request, pid=os.getpid())
    elif command == "crash":
        os._exit(3)
    elif command == "sleep":
        time.sleep(60)
        reply(rid, ok=True)
)PY";

// Bounds short enough for a test to wait them out. The messages below that say "after 5s", and the
// elapsed-time limits of 4 and 5 seconds, depend on these values, so a change here has to be
// carried into those checks.
const RuntimeTimings kShort{5000ms, 5000ms, 5000ms, 1500ms, 1500ms, 1000ms};

// Polls every 10 ms and answers true as soon as the pid no longer exists. An exited child that
// nobody has waited for still has its pid, so true also means the process was reaped.
bool process_gone_within(std::uint32_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // Signal 0 delivers nothing; the call only checks that the pid can be signalled.
        if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Each test gets its own folder and log capture, but the runtimes outlive the fixture unless they
// are stopped. That is why tests that leave a runtime running end with a stop, even when stopping
// is not their subject.
class Runtimes : public ::testing::Test {
protected:
    // A bridge package with an id of this test's own (the registry is the
    // process's).
    fs::path package(std::string_view suffix = "", std::string_view behaviour = "",
                     std::string_view runtime = "python-bridge", std::string_view script = kBridge) {
        // The suffix keeps ids apart when one test makes several packages: "Import" in
        // FailedStartsLeaveNothingBehind gives "FailedStartsLeaveNothingBehindImport".
        const std::string id =
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + std::string(suffix);
        // The folder is named after the id, which is what lets id_of() read the id back from the
        // path.
        const fs::path folder = write_package(dir / id, manifest_text(id, runtime), script);
        // Has to be written before the start, because the script reads it once while loading. With
        // no file the script answers every command normally.
        if (!behaviour.empty()) write_text(folder / "behaviour", behaviour);
        return folder;
    }
    // Holds only for folders made by package(); a folder written under another name has an id that
    // differs from its name.
    static std::string id_of(const fs::path& folder) { return folder.filename().string(); }
    // Records a failed start as a test failure and goes on with a default status instead of ending
    // the test, which also lets it be called from other threads.
    static ExtensionRuntimeStatus start(const fs::path& folder) {
        auto status = start_extension_runtime(folder.string(), kShort);
        // The streamed part is evaluated only when the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(status) << status.error();
        return status.value_or(ExtensionRuntimeStatus{});
    }
    // The counterpart of start(): success is the failure here, and it returns an empty text so
    // that the caller's comparison with the expected message fails too.
    static std::string start_error(const fs::path& folder) {
        auto status = start_extension_runtime(folder.string(), kShort);
        EXPECT_FALSE(status);
        return status ? std::string() : status.error();
    }
    static ExtensionRuntimeStatus status(const fs::path& folder) {
        return get_extension_runtime_status(folder.string()).value();
    }
    // A null payload stands for "no payload" and becomes nullopt, so this helper cannot send an
    // explicit JSON null.
    static base::Result<Json> run(const fs::path& folder, std::string_view command, Json payload = nullptr) {
        return run_extension_command(folder.string(), command,
                                     payload.is_null() ? std::nullopt : std::optional<Json>(payload));
    }
    // Looks through what the test has captured so far, so a match may come from an earlier step
    // than the one just run.
    bool warned(std::string_view part) const { return logs.contains(log::Level::Warn, kLogTarget, part); }

    test::TempDir dir;
    log::CapturedRecords logs;
};

// An absent value and 5,000 both give the floor of 60,000 ms, 900,000 is cut to the ceiling of
// 300,000, and 120,000 and 90,500 lie between and pass unchanged, without rounding to whole
// seconds.
TEST_F(Runtimes, HealthTimeoutIsClampedToTheBounds) {
    struct Case {
        std::optional<std::uint64_t> given;
        long long expected_ms;
    };
    for (const Case& c : {Case{std::nullopt, 60'000}, Case{5'000, 60'000}, Case{120'000, 120'000}, Case{90'500, 90'500},
                          Case{900'000, 300'000}}) {
        ExtensionPackageManifest manifest;
        manifest.startup_health_timeout_ms = c.given;
        // Uses the default timings, not kShort, since the bounds under test are the ones in the
        // defaults.
        EXPECT_EQ(health_timeout(manifest, RuntimeTimings{}).count(), c.expected_ms);
    }
}

TEST_F(Runtimes, StartServesCommandsAndStops) {
    const fs::path folder = package();
    const std::string id = id_of(folder);
    // Taken before the launch, so that the reported start time can be checked against it without
    // knowing the exact value.
    const std::int64_t before = base::current_time_millis();
    const ExtensionRuntimeStatus started = start(folder);
    // Comparing the whole text fixes the names and the order of the members as well as their
    // values.
    EXPECT_EQ(codec::to_text(started),
              fmt::format(R"({{"extensionId":"{}","runtime":"python-bridge","supportsPersistentRuntime":true,)"
                          R"("running":true,"pid":{},"startedAt":{}}})",
                          id, *started.pid, *started.started_at));
    EXPECT_GE(*started.started_at, before);
    // The script prints "warming up" ahead of its health reply. The count is 7 + 1 + 2 = 10 bytes,
    // so the line end is not included, and the stray line does not spoil the health check.
    EXPECT_TRUE(warned("ignoring non-protocol stdout from extension runtime '" + id + "': 10 bytes"));

    // A second start and the status answer the same runtime.
    const ExtensionRuntimeStatus again = start(folder);
    // An unchanged pid and start time show that the second start launched nothing.
    EXPECT_EQ(again.pid, started.pid);
    EXPECT_EQ(again.started_at, started.started_at);
    EXPECT_EQ(status(folder).pid, started.pid);

    // The spaces around the command must be gone from the request the script receives, and the
    // payload's members must end up beside "command" in the same object.
    auto reply = run(folder, " echo ", Json{{"zeta", 1}, {"Alpha", 2}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["pid"], *started.pid);
    EXPECT_EQ((*reply)["ok"], true);
    // The script sends back the request it parsed. The pattern has to match the whole text, so it
    // also proves that nothing but the command, the id and the two payload members was sent.
    const std::string sent = (*reply)["request"].dump();
    EXPECT_THAT(sent, MatchesRegex(R"(\{"Alpha":2,"command":"echo","requestId":"[0-9a-f-]{36}","zeta":1\})"));
    // Standard error: its size reaches the log, its text never.
    for (int i = 0; i < 200 && !warned("extension runtime '" + id + "' stderr: 18 bytes"); ++i)
        std::this_thread::sleep_for(10ms);
    // The script flushes this text before it replies, yet the log record may come later than the
    // reply, hence the wait of up to 200 x 10 ms. "secret stderr text" is 18 bytes without its
    // line end.
    EXPECT_TRUE(warned("extension runtime '" + id + "' stderr: 18 bytes"));
    // A sequence cut short (E2 82, then "A") counts as one U+FFFD and the "A".
    for (int i = 0; i < 200 && !warned("extension runtime '" + id + "' stderr: 4 bytes"); ++i)
        std::this_thread::sleep_for(10ms);
    // U+FFFD takes 3 bytes in UTF-8 and "A" one, which makes 4.
    EXPECT_TRUE(warned("extension runtime '" + id + "' stderr: 4 bytes"));
    // Goes over the records of all levels and targets, not just the warnings, so the text cannot
    // slip out through a debug record either.
    for (const log::Record& record : logs.records()) EXPECT_THAT(record.message, ::testing::Not(HasSubstr("secret")));

    auto stopped = stop_extension_runtime(folder.string(), kShort);
    ASSERT_TRUE(stopped) << stopped.error();
    // After a stop the pid and start time are written as null rather than left out.
    EXPECT_EQ(codec::to_text(*stopped),
              fmt::format(R"({{"extensionId":"{}","runtime":"python-bridge","supportsPersistentRuntime":true,)"
                          R"("running":false,"pid":null,"startedAt":null}})",
                          id));
    EXPECT_TRUE(process_gone_within(*started.pid, 2s));
    // The script replies to "shutdown" and exits by itself, so the stop must not have needed its
    // fallback.
    EXPECT_FALSE(warned("graceful shutdown request failed"));
    // A command never launches a runtime by itself; once stopped, the id needs a new start.
    EXPECT_EQ(run(folder, "echo").error(), "Extension runtime '" + id + "' is not started. Start the extension first.");
}

// The kind is compared with its case, so "Python-Bridge" is not the persistent kind. Start, status
// and stop all succeed for it and give the same "not running" answer.
TEST_F(Runtimes, OtherRuntimeKindsLaunchNothing) {
    const fs::path folder = package("", "", "Python-Bridge");
    const std::string expected = fmt::format(
        R"({{"extensionId":"{}","runtime":"Python-Bridge","supportsPersistentRuntime":false,"running":false,)"
        R"("pid":null,"startedAt":null}})",
        id_of(folder));
    EXPECT_EQ(codec::to_text(start(folder)), expected);
    EXPECT_EQ(codec::to_text(status(folder)), expected);
    EXPECT_EQ(codec::to_text(stop_extension_runtime(folder.string(), kShort).value()), expected);
    // The script creates this file on its first request, and a launch would have sent it a health
    // request.
    EXPECT_FALSE(fs::exists(folder / "received"));
}

TEST_F(Runtimes, FailedStartsLeaveNothingBehind) {
    // The script dies on its import before it reads a request, so the health check meets an exit
    // instead of a reply.
    const fs::path importing = package("Import", "", "python-bridge", "import no_such_module_here\n");
    const auto began = std::chrono::steady_clock::now();
    // The message names the configured limit of 5s even though the failure came sooner; the part
    // after it gives the real cause.
    EXPECT_EQ(start_error(importing), "Extension runtime '" + id_of(importing) +
                                          "' failed its startup health check after 5s: Extension runtime '" +
                                          id_of(importing) + "' exited unexpectedly.");
    // Proves that the exit ended the wait at once, not the time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

    const fs::path unhealthy = package("Unhealthy", "unhealthy");
    // The script answers with " not ready "; the surrounding spaces are trimmed before the text
    // enters the message.
    EXPECT_EQ(start_error(unhealthy),
              "Extension runtime '" + id_of(unhealthy) + "' failed its startup health check after 5s: not ready");
    // This runtime reads the request and stays alive without answering, so here the limit really
    // runs out.
    const fs::path silent = package("Silent", "silent");
    EXPECT_EQ(start_error(silent), "Extension runtime '" + id_of(silent) +
                                       "' failed its startup health check after 5s: Timed out waiting for extension "
                                       "runtime '" +
                                       id_of(silent) + "' to respond.");
    // A failed start must not leave its id registered, whichever of the three ways it failed.
    for (const fs::path& folder : {importing, unhealthy, silent}) EXPECT_FALSE(status(folder).running);

    // The manifest names an entry script that is not there, which is reported by its full path
    // instead of as a failed health check.
    const fs::path broken = write_package(dir / "broken", manifest_text("broken-entry", "python-bridge", "none.py"));
    EXPECT_EQ(start_error(broken), "Extension entry script path does not exist: " + (broken / "none.py").string());
    // The last argument names the package's own interpreter. An empty file without execute
    // permission makes the launch itself fail with EACCES, which is 13 on Linux.
    const fs::path plain =
        write_package(dir / "plain", manifest_text("plain-python", "python-bridge", "main.py", "bin/plain"));
    write_text(plain / "bin" / "plain", "");
    EXPECT_EQ(start_error(plain), "Failed to start persistent extension runtime 'plain-python' with " +
                                      (plain / "bin/plain").string() + ": Permission denied (os error 13)");
}

TEST_F(Runtimes, ACrashDuringACommandDropsTheRuntime) {
    const fs::path folder = package();
    const std::string id = id_of(folder);
    const ExtensionRuntimeStatus first = start(folder);
    // The script leaves with os._exit(3) and no reply, so the waiting command learns of it from
    // the exit and not from a time-out.
    EXPECT_EQ(run(folder, "crash").error(), "Extension runtime '" + id + "' exited unexpectedly.");
    // The caller gets only the general text; the exit code is found in the log alone.
    EXPECT_TRUE(warned("extension runtime '" + id + "' exited during command handling with status exit code: 3"));
    EXPECT_TRUE(warned("extension command 'crash' failed for '" + id + "': Extension runtime '" + id +
                       "' exited unexpectedly."));
    // The crash has already removed the runtime, so the next command reports it as not started
    // instead of failing on a dead pipe.
    EXPECT_EQ(run(folder, "echo").error(), "Extension runtime '" + id + "' is not started. Start the extension first.");
    const ExtensionRuntimeStatus second = start(folder);
    // A crashed id can be started again and gets a new process.
    EXPECT_NE(second.pid, first.pid);
    ASSERT_TRUE(run(folder, "echo"));
    EXPECT_TRUE(stop_extension_runtime(folder.string(), kShort));
}

TEST_F(Runtimes, ARuntimeKilledFromOutsideIsNoticedAtTheNextLookup) {
    const fs::path folder = package();
    const std::string id = id_of(folder);
    const ExtensionRuntimeStatus started = start(folder);
    ::kill(static_cast<pid_t>(*started.pid), SIGKILL);
    // SIGKILL takes effect a little after kill() returns, so the first lookup may still find the
    // process running; the loop allows it about a second.
    ExtensionRuntimeStatus seen = status(folder);
    for (int i = 0; i < 100 && seen.running; ++i) {
        std::this_thread::sleep_for(10ms);
        seen = status(folder);
    }
    EXPECT_FALSE(seen.running);
    // The lookup that finds the process dead also logs how it ended: signal 9 is SIGKILL.
    EXPECT_TRUE(warned("extension runtime '" + id + "' already exited with status signal: 9"));
    // That lookup has dropped the dead runtime, so this start launches a new process instead of
    // answering with the old one.
    EXPECT_NE(start(folder).pid, started.pid);
    EXPECT_TRUE(stop_extension_runtime(folder.string(), kShort));
}

TEST_F(Runtimes, TwoFoldersWithOneIdShareTheRuntime) {
    const fs::path first = package();
    // The folder is called "second" but its manifest carries the first one's id. Runtimes are
    // found by the manifest's id and not by the path.
    const fs::path second = write_package(dir / "second", manifest_text(id_of(first), "python-bridge"), kBridge);
    const ExtensionRuntimeStatus started = start(first);
    EXPECT_EQ(status(second).pid, started.pid);
    // Stopping through one folder ends the runtime that was started through the other.
    EXPECT_FALSE(stop_extension_runtime(second.string(), kShort).value().running);
    EXPECT_FALSE(status(first).running);
}

TEST_F(Runtimes, StartsOfOneIdAtOnceLaunchOneProcess) {
    const fs::path folder = package();
    // Sized before the threads start, so each can write its own element without a lock and without
    // the vector moving.
    std::vector<ExtensionRuntimeStatus> answers(4);
    std::vector<std::thread> threads;
    for (auto& answer : answers) threads.emplace_back([&] { answer = start(folder); });
    for (auto& thread : threads) thread.join();
    // Equal pids in all four answers mean that the starts that lost the race took over the
    // winner's runtime.
    for (const auto& answer : answers) EXPECT_EQ(answer.pid, answers.front().pid);
    ASSERT_TRUE(run(folder, "echo"));
    EXPECT_TRUE(stop_extension_runtime(folder.string(), kShort));
}

TEST_F(Runtimes, ARuntimeThatIgnoresShutdownIsTerminated) {
    const fs::path folder = package("", "ignore_shutdown");
    const std::string id = id_of(folder);
    const ExtensionRuntimeStatus started = start(folder);
    // The stop first asks, gives up when no reply comes, then waits for the exit and finally
    // terminates the process. Having to use force still counts as a successful stop.
    auto stopped = stop_extension_runtime(folder.string(), kShort);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(stopped->running);
    EXPECT_TRUE(warned("graceful shutdown request failed for extension runtime '" + id +
                       "': Timed out waiting for extension runtime '" + id + "' to respond."));
    EXPECT_TRUE(warned("extension runtime '" + id + "' did not stop in time; terminating it"));
    EXPECT_TRUE(process_gone_within(*started.pid, 1s));
}

TEST_F(Runtimes, AStopDuringALongCommandEndsItAfterTheBusyWait) {
    const fs::path folder = package();
    const std::string id = id_of(folder);
    const ExtensionRuntimeStatus started = start(folder);
    // Written by the command thread and read only after join(), which is what makes the access
    // safe without a lock.
    base::Result<Json> long_reply;
    std::thread command([&] { long_reply = run(folder, "sleep"); });
    // The script records a request before it acts on it. Waiting for the record makes sure the
    // stop meets a command in progress and not one still to be sent.
    while (!fs::exists(folder / "received") || read_text(folder / "received").find("sleep") == std::string::npos)
        std::this_thread::sleep_for(10ms);
    const auto began = std::chrono::steady_clock::now();
    auto stopped = stop_extension_runtime(folder.string(), kShort);
    command.join();
    ASSERT_TRUE(stopped) << stopped.error();
    // The script would sleep for 60 s, so staying below 5 s shows that the stop did not wait for
    // the command to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    // The command's caller is released too: it sees its runtime exit under it.
    EXPECT_EQ(long_reply.error(), "Extension runtime '" + id + "' exited unexpectedly.");
    EXPECT_TRUE(process_gone_within(*started.pid, 1s));
}

TEST_F(Runtimes, TheExitStopsEveryRuntimeOneAfterAnother) {
    const fs::path stubborn = package("Stubborn", "ignore_shutdown");
    const fs::path busy = package("Busy");
    const fs::path polite = package("Polite");
    // The pids are copied out while the runtimes live, because after the shutdown a status no
    // longer holds them. The braces also launch the three in the order written.
    const auto pids = {*start(stubborn).pid, *start(busy).pid, *start(polite).pid};
    std::thread command([&] { (void)run(busy, "sleep"); });
    while (!fs::exists(busy / "received") || read_text(busy / "received").find("sleep") == std::string::npos)
        std::this_thread::sleep_for(10ms);
    // Meets three states in one call: a runtime that ignores the request, one in the middle of a
    // command and one that exits when asked. One that is slow to stop must not keep the others
    // from being stopped.
    shutdown_extension_runtimes_on_exit(kShort);
    command.join();
    for (std::uint32_t pid : pids) EXPECT_TRUE(process_gone_within(pid, 1s)) << pid;
    for (const fs::path& folder : {stubborn, busy, polite}) EXPECT_FALSE(status(folder).running);
    EXPECT_TRUE(warned("did not stop in time; terminating it"));
    // Terminating a runtime by force is not reported as a failed stop.
    EXPECT_FALSE(warned("failed to stop extension runtime during shutdown"));
}

// A start still in its health check when the exit's shutdown runs: the
// shutdown waits for the check a while (then shuts the runtime down) or, when
// the check outlasts that wait, kills the runtime, which ends the check.
TEST_F(Runtimes, TheExitStopsStartsInProgress) {
    struct Case {
        std::string_view behaviour;
        // Builds the expected message from the id, which is known only once the package exists. A
        // plain function pointer is enough because the lambdas capture nothing.
        std::string (*error)(const std::string& id);
        bool asked_to_shut_down;
    };
    const Case cases[] = {
        {"slow_health",
         [](const std::string& id) {
             // The health reply comes after 0.3 s, within the shutdown's wait, but the start still
             // fails: a runtime that becomes ready during the exit is not handed out.
             return "Extension runtime '" + id + "' was stopped because the application is exiting.";
         },
         true},
        {"silent",
         [](const std::string& id) {
             // The kill ends the check early, yet the text still names the configured 5s.
             return "Extension runtime '" + id + "' failed its startup health check after 5s: Extension runtime '" +
                    id + "' exited unexpectedly.";
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // The behaviour doubles as the suffix, which gives the two cases different ids.
        const fs::path folder = package(c.behaviour, c.behaviour);
        const std::string id = id_of(folder);
        std::string error;
        std::thread starting([&] { error = start_error(folder); });
        while (!fs::exists(folder / "received") || read_text(folder / "received").find("health") == std::string::npos)
            std::this_thread::sleep_for(10ms);
        // The start has not returned, so the pid comes from the script's own file. The script
        // writes it before reading any request, so it is there once "health" has been recorded.
        const auto pid = static_cast<std::uint32_t>(std::stoul(read_text(folder / "pid")));
        const auto began = std::chrono::steady_clock::now();
        shutdown_extension_runtimes_on_exit(kShort);
        starting.join();
        // Below the 5 s health limit on purpose: a check that merely timed out would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
        EXPECT_EQ(error, c.error(id));
        EXPECT_TRUE(process_gone_within(pid, 1s));
        // Separates the two ways of stopping by what the script received: a "shutdown" request in
        // the slow case, none in the silent one, which was killed.
        EXPECT_EQ(read_text(folder / "received").find("shutdown") != std::string::npos, c.asked_to_shut_down);
        EXPECT_FALSE(status(folder).running);
    }
    // Neither case goes through the ordinary path of asking, waiting and then terminating.
    EXPECT_FALSE(warned("did not stop in time"));
}

TEST(StderrFlood, LogsABoundedNumberOfRecords) {
    log::CapturedRecords logs;
    process::ChildOptions options;
    options.program = "/bin/sh";
    // Writes 200,000 lines of "line" to standard error and then one line of two spaces.
    options.args = {"-c", "yes 'line' | head -n 200000 >&2; printf '  \\n' >&2"};
    auto child = process::Child::start(options);
    ASSERT_TRUE(child) << child.error();
    // Has to come before the wait for the child: the output is far larger than a pipe holds, so
    // the shell could not finish with nobody reading.
    log_extension_runtime_stderr("flood", child->take_stderr());
    ASSERT_TRUE(child->wait_until(std::nullopt));
    // The reader thread logs as it goes and the last count only once the
    // pipe is drained: wait for every line to be accounted for.
    const std::string summary = "extension runtime 'flood' stderr: ";
    // Kept outside the predicate so that the checks after the wait, and their messages, can use
    // the last counts.
    std::size_t sizes = 0;
    std::uint64_t left_out = 0;
    std::size_t records = 0;
    const bool all_counted = logs.wait_until(
        [&](const std::vector<log::Record>& seen) {
            // The predicate sees the full list of records on every call, so the counts start again
            // from zero each time.
            sizes = 0;
            left_out = 0;
            records = seen.size();
            for (const log::Record& record : seen) {
                if (record.message == summary + "4 bytes") ++sizes;
                // In "... stderr: 500 lines not logged" the number follows the prefix directly,
                // and stoull stops at the space after it.
                if (record.message.starts_with(summary) && record.message.ends_with(" lines not logged"))
                    left_out += std::stoull(record.message.substr(summary.size()));
            }
            // With >= an excess also ends the wait, and the exact comparison at the end then
            // reports it instead of a time-out.
            return sizes + left_out >= 200000u;
        },
        120s);
    EXPECT_TRUE(all_counted) << sizes << " lines logged and " << left_out << " counted as not logged";
    // Some lines must still be logged one by one, while the total of records stays at 400 or below
    // for 200,000 lines.
    EXPECT_GE(sizes, 100u);
    EXPECT_LE(records, 400u);
    // The blank line must be in neither count; if it were, the sum would be 200,001.
    EXPECT_EQ(sizes + left_out, 200000u);
}

}  // namespace
}  // namespace quorvane::extensions::testing
