// The end of a --stdio session's input stops the core as SIGTERM does: the
// extension runs end with their process groups, the calls already taken are
// answered, and the process exits within the stop's time.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension_fixture.hpp"
#include "process.hpp"
#include "support/fake_executable.hpp"
#include "support/process_groups.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stop's 30 s for the calls taken and 5 s of grace, and room for a
// loaded machine.
constexpr auto kStopBound = 45s;

// A runtime that writes its group id, then answers each request; "slow" is
// answered only once the file `go` exists, and "shutdown" leaves the file
// "shut" behind and ends it.
constexpr std::string_view kGatedRuntime = R"PY(
import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
open(os.path.join(here, "group.tmp"), "w").write(str(os.getpgid(0)))
os.rename(os.path.join(here, "group.tmp"), os.path.join(here, "group"))
for line in sys.stdin:
    request = json.loads(line)
    command = request.get("command")
    if command == "shutdown":
        open(os.path.join(here, "shut"), "w").close()
    if command == "slow":
        open(os.path.join(here, "taken"), "w").close()
        while not os.path.exists(os.path.join(here, "go")):
            time.sleep(0.01)
    reply = {"requestId": request.get("requestId"), "ok": True, "answered": command}
    sys.stdout.write("__ZK_EXTENSION_RESPONSE__:" + json.dumps(reply) + "\n")
    sys.stdout.flush()
    if command == "shutdown":
        break
)PY";

// Whether the core's orderly stop has begun: its thread is named so. A
// thread may end while its name is read.
bool stop_under_way(pid_t core) {
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(core) + "/task", error)) {
        std::string name;
        if (std::getline(std::ifstream(task.path() / "comm"), name) && name == "quorvane-stop") return true;
    }
    return false;
}

class StdioInputEnd : public ::testing::Test {
protected:
    StdioInputEnd() {
        test::adopt_orphans();
        testing::make_child_home(root.path());
    }

    // With `one_socket`, its input and output are one socket.
    // With `short_drain` set, its stop waits 5 s instead of 30 for the calls
    // taken.
    std::unique_ptr<testing::Child> start_core(bool one_socket = false) {
        std::vector<std::string> env = testing::child_home_env(root.path());
        if (short_drain) env.push_back(testing::kShortStopDrain);
        return std::make_unique<testing::Child>(std::vector<std::string>{QUORVANE_BINARY, "--stdio"}, std::move(env),
                                                (root.path() / "core-stderr.txt").string(), one_socket);
    }

    // A core running a one-shot run (id 1) that would sleep for 3000 s, it
    // and a helper of its group both deaf to SIGTERM; the run's group id.
    pid_t start_a_sleeping_run() {
        const fs::path once = testing::write_python_extension(root.path() / "once", "sleeper", "python", "");
        fs::remove(once / "bin" / "python");
        const std::string group_file = (once / "group").string();
        test::write_fake_executable(once / "bin", "python",
                                    "trap '' TERM\n"
                                    "sleep 3000 </dev/null >/dev/null 2>&1 &\n"
                                    // The run's group: led by the reaper it runs under.
                                    "cut -d' ' -f5 /proc/$$/stat > '" +
                                        group_file + ".tmp' && mv '" + group_file + ".tmp' '" + group_file +
                                        "'\nexec sleep 3000\n");
        core = start_core();
        core->write(
            testing::request_line(1, "run_extension_command", {{"folderPath", once.string()}, {"command", "hold"}}));
        return test::live_group_written_to(once / "group");
    }

    // Ends the input of a core whose runtime has taken the call "slow"
    // (id 2) and holds it until `go` exists, and waits for the stop to
    // begin; the runtime's group id.
    pid_t end_input_while_a_runtime_call_is_held() {
        core = start_core();
        core->write(testing::request_line(1, "start_extension_runtime", {{"folderPath", bridge.string()}}));
        const std::optional<std::string> started = core->read_line(30s);
        EXPECT_TRUE(started && started->starts_with(R"({"id":1,"ok":true)")) << started.value_or("<none>");
        core->write(
            testing::request_line(2, "run_extension_command", {{"folderPath", bridge.string()}, {"command", "slow"}}));
        EXPECT_TRUE(test::within(30s, [&] { return fs::exists(bridge / "taken"); }))
            << "the runtime never took the call";
        const pid_t group = test::live_group_written_to(bridge / "group");
        core->close_input();
        EXPECT_TRUE(test::within(30s, [&] { return stop_under_way(core->pid()); })) << "no stop began";
        return group;
    }

    std::string core_stderr() const { return test::read_file(root.path() / "core-stderr.txt"); }

    test::TempDir root;
    bool short_drain = false;
    std::unique_ptr<testing::Child> core;
    const fs::path bridge =
        testing::write_python_extension(root.path() / "bridge", "gated-bridge", "python-bridge", kGatedRuntime);
};

// The end of the input ends a one-shot run and its group, answers the run's
// call, and the core exits with 0, which only the orderly stop gives (a stop
// that overran its time would end with 1).
TEST_F(StdioInputEnd, EndsAOneShotRunWithItsGroupAndTheSession) {
    const pid_t group = start_a_sleeping_run();
    ASSERT_GT(group, 0);

    core->close_input();
    const std::optional<std::string> answer = core->read_line(kStopBound);
    ASSERT_TRUE(answer) << "the run's call was never answered";
    EXPECT_TRUE(answer->starts_with(R"({"id":1,"ok":false,"error":)")) << *answer;
    EXPECT_EQ(core->wait(kStopBound), 0) << core_stderr();
    EXPECT_TRUE(test::group_gone_within(group, 5s));
}

// A call in flight when the input ends is still answered, before the exit;
// the runtime that answered it is then stopped with its group.
TEST_F(StdioInputEnd, ACallInFlightIsAnsweredBeforeTheExit) {
    const pid_t group = end_input_while_a_runtime_call_is_held();
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(group, 0);
    test::write_file(bridge / "go", "");
    const std::optional<std::string> answer = core->read_line(30s);
    ASSERT_TRUE(answer) << "the call in flight was never answered";
    EXPECT_TRUE(answer->starts_with(R"({"id":2,"ok":true,"value":{)")) << *answer;
    EXPECT_TRUE(answer->contains(R"("answered":"slow")")) << *answer;
    EXPECT_EQ(core->wait(kStopBound), 0) << core_stderr();
    EXPECT_TRUE(test::group_gone_within(group, 5s));
}

// A host quits by closing the input and then signalling: that first stop
// signal joins the input's stop, which goes on answering the calls taken; a
// second signal ends the core at once, and the keeper ends the runtime's
// group.
TEST_F(StdioInputEnd, AStopSignalDuringItJoinsItAndASecondEndsTheCoreAtOnce) {
    const pid_t group = end_input_while_a_runtime_call_is_held();
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(group, 0);
    ASSERT_EQ(::kill(core->pid(), SIGTERM), 0);
    EXPECT_FALSE(core->wait(1s)) << "the first signal ended the input's stop";
    ASSERT_EQ(::kill(core->pid(), SIGTERM), 0);
    // Not the 0 of a stop that ran its course.
    EXPECT_EQ(core->wait(kStopBound), 128 + SIGTERM);
    EXPECT_TRUE(test::group_gone_within(group, 5s));
}

// The page's side stopped reading while a synchronous answer larger than the
// pipe is written, so the orderly stop cannot finish: the core still ends
// once the stop's time is over, with 1, and the run's group is gone.
TEST_F(StdioInputEnd, AStopHeldByAStuckOutputStillEndsTheCore) {
    short_drain = true;
    const pid_t group = start_a_sleeping_run();
    ASSERT_GT(group, 0);
    // The answer echoes its id: four times what the pipe holds.
    core->write(R"({"id":")" + std::string(256 * 1024, 'x') + R"(","cmd":"frontend_ready"})" + "\n");
    ASSERT_TRUE(test::within(10s, [&] { return core->unread_output() >= 60 * 1024; }))
        << "the answer never filled the pipe";

    core->close_input();
    EXPECT_EQ(core->wait(kStopBound), 1) << core_stderr();
    EXPECT_TRUE(test::group_gone_within(group, 5s));
}

// A cheap call per id, from `first` to `last`.
std::string cheap_calls(int first, int last) {
    std::string input;
    for (int id = first; id <= last; ++id)
        input += R"({"id":)" + std::to_string(id) + R"(,"cmd":"frontend_ready"})" + "\n";
    return input;
}

constexpr std::string_view kBadLine = "not a call\n";

// A host that reads nothing: the end of its input still begins the stop, and
// the stop, held by the output, ends the core by its deadline with 1, the
// run's group with it.
TEST_F(StdioInputEnd, AHostThatNeverReadsStillEndsTheSessionByTheDeadline) {
    short_drain = true;
    const pid_t group = start_a_sleeping_run();
    ASSERT_GT(group, 0);
    core->write(cheap_calls(2, 3001));
    // The refusal of the bad line comes once the output is already blocked.
    ASSERT_TRUE(test::within(10s, [&] { return core->unread_output() >= 40 * 1024; })) << "the output never filled";
    core->write(kBadLine);
    core->close_input();
    EXPECT_TRUE(test::within(30s, [&] { return stop_under_way(core->pid()); })) << "no stop began";
    EXPECT_EQ(core->wait(kStopBound), 1) << core_stderr();
    EXPECT_TRUE(test::group_gone_within(group, 5s));
}

// The same session with a host that reads: every call answered once, the bad
// line refused, the run's call answered by the stop, and the exit is 0.
TEST_F(StdioInputEnd, AHostThatReadsGetsEveryAnswerOnceAndAnExitOfZero) {
    const pid_t group = start_a_sleeping_run();
    ASSERT_GT(group, 0);
    core->write(cheap_calls(2, 3001) + std::string(kBadLine));
    core->close_input();
    std::vector<int> answers(3002, 0);
    int refused = 0;
    while (const auto line = core->read_line(kStopBound)) {
        if (line->starts_with(R"({"id":null,"ok":false,"error":"invalid request)")) {
            ++refused;
            continue;
        }
        if (!line->starts_with(R"({"id":)")) continue;  // an event
        const int id = std::stoi(line->substr(6));
        ASSERT_TRUE(id >= 1 && id <= 3001) << *line;
        ++answers[static_cast<std::size_t>(id)];
        if (id > 1) {
            EXPECT_TRUE(line->ends_with(R"(,"ok":true,"value":null})")) << *line;
        }
    }
    for (int id = 1; id <= 3001; ++id) EXPECT_EQ(answers[static_cast<std::size_t>(id)], 1) << "id " << id;
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(core->wait(kStopBound), 0) << core_stderr();
    EXPECT_TRUE(test::group_gone_within(group, 5s));
}

// The peak resident memory of a process, in bytes.
std::size_t peak_memory(pid_t pid) {
    const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

// A million calls while the host reads nothing: the core stops taking calls
// at its bound on unwritten answers, so its memory stays bounded; once the
// host reads, every call is answered exactly once and the session ends.
TEST_F(StdioInputEnd, AnswersWaitingForTheHostAreBounded) {
    constexpr int kCalls = 1'000'000;
    constexpr std::size_t kPlainAllowance = std::size_t{64} * 1024 * 1024 + std::size_t{100} * 1000 * 1000;
#ifdef QUORVANE_SANITIZE_BUILD
    // The sanitizers' allocator adds redzones and shadow to every block and
    // holds freed blocks in a quarantine (256 MiB by default) before reuse:
    // there the same queue weighs about three times as much, plus that.
    constexpr std::size_t kAllowance = 3 * kPlainAllowance + (std::size_t{256} << 20);
#else
    constexpr std::size_t kAllowance = kPlainAllowance;
#endif
    core = start_core();
    std::atomic<int> written = 0;
    std::thread host([&] {
        constexpr int kBatch = 1000;
        for (int first = 1; first <= kCalls; first += kBatch) {
            std::string input;
            for (int id = first; id < first + kBatch; ++id)
                input += R"({"id":)" + std::to_string(id) + R"(,"cmd":"frontend_ready"})" + "\n";
            core->write(input);
            written = first + kBatch - 1;
        }
        core->close_input();
    });
    // Both pipes full: the host writes no more and reads nothing.
    ASSERT_TRUE(test::within(60s, [&] {
        return written.load() == kCalls || (core->unread_input() >= 32 * 1024 && core->unread_output() >= 32 * 1024);
    }));
    EXPECT_LT(written.load(), kCalls) << "the core took every call while nobody read";

    // The peak is read as the answers come, before the core ends.
    std::size_t peak = peak_memory(core->pid());
    std::vector<std::uint8_t> answered(kCalls + 1, 0);
    int twice = 0;
    int count = 0;
    while (const auto line = core->read_line(60s)) {
        if (!line->starts_with(R"({"id":)")) continue;
        const int id = std::stoi(line->substr(6));
        if (id < 1 || id > kCalls) continue;
        if (answered[static_cast<std::size_t>(id)]++ != 0) ++twice;
        if (++count % 50'000 == 0) peak = std::max(peak, peak_memory(core->pid()));
    }
    host.join();
    EXPECT_EQ(count, kCalls);
    EXPECT_EQ(twice, 0);
    EXPECT_LT(peak, kAllowance);
    EXPECT_EQ(core->wait(kStopBound), 0) << core_stderr();
}

// Whatever the host does (quits, stops reading, ends its input on a socket,
// pauses reading while it closes), the core stops in order: every call
// written before the end of the input is answered once, runtimes get their
// shutdown, and no line reaches the host cut short.
class StdioHost : public StdioInputEnd {
protected:
    // Reads every line until the output ends: how often each call 1..calls
    // was answered, and how many were refused for the stop.
    struct Tally {
        std::vector<int> answers;
        int refused = 0;
    };
    Tally read_all_answers(int calls, const std::function<void(int)>& after_line = {}) {
        Tally tally;
        tally.answers.assign(static_cast<std::size_t>(calls) + 1, 0);
        int lines = 0;
        while (const auto line = core->read_line(kStopBound)) {
            if (line->contains("the application is shutting down")) ++tally.refused;
            if (!line->starts_with(R"({"id":)") || line->starts_with(R"({"id":null)")) continue;
            const int id = std::stoi(line->substr(6));
            if (id >= 1 && id <= calls) ++tally.answers[static_cast<std::size_t>(id)];
            if (after_line) after_line(++lines);
        }
        return tally;
    }

    static void expect_each_answered_once(const Tally& tally) {
        EXPECT_EQ(tally.refused, 0);
        int wrong = 0;
        for (std::size_t id = 1; id < tally.answers.size(); ++id)
            if (tally.answers[id] != 1 && ++wrong <= 5) ADD_FAILURE() << "id " << id << ": " << tally.answers[id];
        EXPECT_EQ(wrong, 0);
    }
};

// The host stops reading the output (it quit): the next write fails, and the
// core stops in order: the runtime gets its shutdown, and the exit is 0, not
// a death by SIGPIPE.
TEST_F(StdioHost, AHostThatClosesTheOutputGetsAnOrderlyStop) {
    const fs::path& runtime = bridge;
    core = start_core();
    core->write(testing::request_line(1, "start_extension_runtime", {{"folderPath", runtime.string()}}));
    const std::optional<std::string> started = core->read_line(30s);
    ASSERT_TRUE(started && started->starts_with(R"({"id":1,"ok":true)")) << started.value_or("<none>");
    const pid_t group = test::live_group_written_to(runtime / "group");
    ASSERT_GT(group, 0);

    core->close_output();
    core->write(cheap_calls(2, 3));
    EXPECT_EQ(core->wait(kStopBound), 0) << core_stderr();
    EXPECT_TRUE(fs::exists(runtime / "shut")) << "the runtime never got its shutdown";
    EXPECT_TRUE(test::group_gone_within(group, 5s));
}

// Input and output are one socket; the host fills the core up to its bound on
// unread answers, then half-closes the socket: the stop begins while the
// reader waits at the bound, and once the host reads again every call
// written before is answered, none refused.
TEST_F(StdioHost, AHalfClosedSocketAtTheBoundBeginsTheStopAndLosesNoCall) {
    constexpr int kCalls = 12'000;
    core = start_core(true);
    std::thread host([&] {
        core->write(cheap_calls(1, kCalls));
        core->close_input();
    });
    const bool began = test::within(30s, [&] { return stop_under_way(core->pid()); });
    EXPECT_TRUE(began) << "the half-closed input never began the stop";
    const Tally tally = read_all_answers(kCalls);
    host.join();
    expect_each_answered_once(tally);
    EXPECT_EQ(core->wait(kStopBound), 0) << core_stderr();
}

// A host that pauses reading while it ends its input: the calls it wrote
// before the end are all answered once, none refused for the stop.
TEST_F(StdioHost, CallsWrittenBeforeTheEndAreAnsweredThroughReadingPauses) {
    constexpr int kCalls = 30'000;
    core = start_core();
    std::thread host([&] {
        for (int first = 1; first <= kCalls; first += 1000) core->write(cheap_calls(first, first + 999));
        core->close_input();
    });
    // The core reaches its bound and sees the end while nobody reads.
    std::this_thread::sleep_for(1s);
    const Tally tally = read_all_answers(kCalls, [](int lines) {
        if (lines % 4000 == 0) std::this_thread::sleep_for(300ms);
    });
    host.join();
    expect_each_answered_once(tally);
    EXPECT_EQ(core->wait(kStopBound), 0) << core_stderr();
}

// A host that reads too slowly for the stop to end in time: the deadline ends
// the core, and the last line the host gets is whole.
TEST_F(StdioHost, TheDeadlineCutsNoLine) {
    short_drain = true;
    constexpr int kCalls = 200;
    core = start_core();
    // Each answer echoes its id of 256 KiB.
    const std::string id_text(256 * 1024, 'x');
    std::thread host([&] {
        for (int i = 0; i < kCalls; ++i)
            core->write(R"({"id":")" + id_text + std::to_string(i) + R"(","cmd":"frontend_ready"})" + "\n");
        core->close_input();
    });
    // About 1 MB/s: far too slow for 50 MB within the stop's time.
    std::size_t lines = 0;
    for (;;) {
        const std::optional<std::string> line = core->read_line(kStopBound);
        if (!line) break;
        ++lines;
        EXPECT_TRUE(line->starts_with(R"({"id":")") && line->ends_with("}")) << "line " << lines << " is cut";
        std::this_thread::sleep_for(std::chrono::milliseconds(line->size() / 1000));
    }
    host.join();
    EXPECT_EQ(core->unfinished_line().size(), 0u) << "the last line was cut";
    EXPECT_LT(lines, static_cast<std::size_t>(kCalls)) << "the stop ended in time; the test proves nothing";
    EXPECT_EQ(core->wait(kStopBound), 1) << core_stderr();
}

}  // namespace
}  // namespace quorvane::app
