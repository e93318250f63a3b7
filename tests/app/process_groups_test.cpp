// The core killed outright, as a crash or `kill -9` ends it, while an
// extension runtime and a one-shot extension run hold helpers of their own;
// the keeper that ends their groups then, killed or stopped itself; and the
// detached children the core starts and does not wait for.
#include "support/process_groups.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include "codec/value.hpp"
#include "extension_fixture.hpp"
#include "process.hpp"
#include "support/fake_executable.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::all_processes;
using test::child_named;
using test::process_entry;
using test::ProcessEntry;
using test::running;
using test::within;

// Starts a helper deaf to SIGTERM and writes its own group id to a file
// named after its role; then serves requests (the runtime) or holds on (a
// one-shot run).
constexpr std::string_view kExtension = R"PY(
import json, os, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
server = "--server" in sys.argv
subprocess.Popen(["/bin/sh", "-c", "trap '' TERM; exec sleep 3000"],
                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
name = os.path.join(here, "runtime-group" if server else "one-shot-group")
open(name + ".tmp", "w").write(str(os.getpgid(0)))
os.rename(name + ".tmp", name)
if not server:
    time.sleep(3000)
for line in sys.stdin:
    request = json.loads(line)
    sys.stdout.write("__ZK_EXTENSION_RESPONSE__:" + json.dumps({"requestId": request.get("requestId"), "ok": True}) + "\n")
)PY";

// The persistent runtime of the extension above, in `root`/bridge.
fs::path write_holding_bridge(const fs::path& root) {
    return testing::write_python_extension(root / "bridge", "holder-bridge", "python-bridge", kExtension);
}

std::string start_runtime_line(const fs::path& bridge) {
    return testing::request_line(1, "start_extension_runtime", {{"folderPath", bridge.string()}});
}

TEST(ProcessGroups, ACoreKilledOutrightLeavesNoHelperOfItsExtensions) {
    test::adopt_orphans();
    test::TempDir root;
    testing::make_child_home(root.path());
    const fs::path bridge = write_holding_bridge(root.path());
    const fs::path once = testing::write_python_extension(root.path() / "once", "holder-once", "python", kExtension);
    testing::Child core({QUORVANE_BINARY, "--stdio"}, testing::child_home_env(root.path()));

    core.write(start_runtime_line(bridge));
    const std::optional<std::string> started = core.read_line();
    ASSERT_TRUE(started);
    EXPECT_NE(started->find(R"("ok":true)"), std::string::npos) << *started;
    core.write(testing::request_line(2, "run_extension_command", {{"folderPath", once.string()}, {"command", "hold"}}));
    const pid_t runtime = test::live_group_written_to(bridge / "runtime-group");
    const pid_t one_shot = test::live_group_written_to(once / "one-shot-group");
    ASSERT_GT(runtime, 0);
    ASSERT_GT(one_shot, 0);

    ASSERT_EQ(::kill(core.pid(), SIGKILL), 0);
    EXPECT_TRUE(test::group_gone_within(runtime, 2s));
    EXPECT_TRUE(test::group_gone_within(one_shot, 2s));
    EXPECT_TRUE(core.wait(2s));
}

// Starts a helper in a session of its own (out of the run's process group)
// deaf to SIGTERM and writes its pid, its session's and group's id too; then
// ends at once when a file "quick" stands beside it, else holds on.
constexpr std::string_view kSessionHelperExtension = R"PY(
import os, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
helper = subprocess.Popen(["/bin/sh", "-c", "trap '' TERM; exec sleep 3000"], start_new_session=True,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
open(os.path.join(here, "helper.tmp"), "w").write(str(helper.pid))
os.rename(os.path.join(here, "helper.tmp"), os.path.join(here, "helper"))
if os.path.exists(os.path.join(here, "quick")):
    print("{}")
    sys.exit(0)
time.sleep(3000)
)PY";

// However an extension's call ends, with the call or with the core, a helper
// it started in a session of its own ends too.
TEST(ProcessGroups, AnExtensionsHelperInASessionOfItsOwnEndsWithTheCallAndTheCore) {
    enum class End { CallReturns, CoreTerminated, CoreKilled };
    struct Row {
        std::string_view name;
        End end;
    };
    const Row rows[] = {
        {"the call returns", End::CallReturns},
        {"the core is told to stop", End::CoreTerminated},
        {"the core is killed outright", End::CoreKilled},
    };
    test::adopt_orphans();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir root;
        testing::make_child_home(root.path());
        const fs::path once =
            testing::write_python_extension(root.path() / "once", "helper-once", "python", kSessionHelperExtension);
        if (row.end == End::CallReturns) test::write_file(once / "quick", "");
        testing::Child core({QUORVANE_BINARY, "--stdio"}, testing::child_home_env(root.path()));
        core.write(
            testing::request_line(1, "run_extension_command", {{"folderPath", once.string()}, {"command", "hold"}}));
        // A call that returns at once may take its helper with it before
        // the pid is read: only the other rows need it alive here.
        const pid_t helper = row.end == End::CallReturns ? test::group_written_to(once / "helper")
                                                         : test::live_group_written_to(once / "helper");
        ASSERT_GT(helper, 0);
        switch (row.end) {
            case End::CallReturns: {
                const std::optional<std::string> answered = core.read_line(30s);
                ASSERT_TRUE(answered);
                EXPECT_TRUE(answered->starts_with(R"({"id":1,)")) << *answered;
                // Gone before the call was answered.
                EXPECT_TRUE(test::group_gone_within(helper, 0ms));
                break;
            }
            case End::CoreTerminated:
                ASSERT_EQ(::kill(core.pid(), SIGTERM), 0);
                EXPECT_TRUE(core.wait(45s));
                break;
            case End::CoreKilled:
                ASSERT_EQ(::kill(core.pid(), SIGKILL), 0);
                EXPECT_TRUE(core.wait(5s));
                break;
        }
        EXPECT_TRUE(test::group_gone_within(helper, 5s));
        if (test::group_alive(helper)) ::kill(-helper, SIGKILL);
    }
}

// A stop signal while the core's main loop is held: the page's side of
// standard output stopped reading, and a synchronous answer larger than the
// pipe blocks in its write. The orderly stop cannot finish, so the core ends
// itself once the drain's time (shortened here from 30 s to 5) and a short
// grace are over, and the keeper ends its children's groups.
TEST(ProcessGroups, AStopHeldByAStuckOutputStillEndsTheCoreAndItsHelpers) {
    test::adopt_orphans();
    test::TempDir root;
    testing::make_child_home(root.path());
    const fs::path once = testing::write_python_extension(root.path() / "once", "holder-once", "python", kExtension);
    std::vector<std::string> env = testing::child_home_env(root.path());
    env.push_back(testing::kShortStopDrain);
    testing::Child core({QUORVANE_BINARY, "--stdio"}, std::move(env), (root.path() / "core-stderr.txt").string());
    core.write(testing::request_line(1, "run_extension_command", {{"folderPath", once.string()}, {"command", "hold"}}));
    const pid_t one_shot = test::live_group_written_to(once / "one-shot-group");
    ASSERT_GT(one_shot, 0);

    // The answer echoes its id: four times what the pipe holds.
    const std::string id(256 * 1024, 'x');
    core.write(R"({"id":")" + id + R"(","cmd":"frontend_ready","args":{},"window":"main"})" + "\n");
    const auto filled_by = std::chrono::steady_clock::now() + 10s;
    while (core.unread_output() < 60 * 1024 && std::chrono::steady_clock::now() < filled_by)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(core.unread_output(), 60u * 1024) << "the answer never filled the pipe";

    ASSERT_EQ(::kill(core.pid(), SIGTERM), 0);
    // 5 s for the calls taken (shortened), 5 s of grace, and room for a
    // loaded machine.
    EXPECT_EQ(core.wait(45s), 128 + SIGTERM);
    EXPECT_TRUE(test::group_gone_within(one_shot, 2s));
}

// Whether a member of group `pgid` runs (a zombie is no longer running).
bool group_running(pid_t pgid) {
    for (const ProcessEntry& entry : all_processes())
        if (entry.group == pgid && running(entry)) return true;
    return false;
}

std::string log_text(const fs::path& root) {
    std::string log;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root / "tmp/quorvane/logs", error))
        log += test::read_file(entry.path());
    return log;
}

TEST(ProcessGroups, AKilledKeeperIsReapedLoggedAndReplacedForTheChildrenAfterIt) {
    test::adopt_orphans();
    test::TempDir root;
    testing::make_child_home(root.path());
    const fs::path bridge = write_holding_bridge(root.path());
    testing::Child core({QUORVANE_BINARY, "--stdio"}, testing::child_home_env(root.path()));
    const pid_t first = child_named(core.pid(), "quorvane-keeper");
    ASSERT_GT(first, 0);
    // The keeper starts before the log does: once a call is answered, the
    // core is up and a keeper's end has a log to go to.
    core.write(testing::request_line(2, "frontend_ready", codec::Json::object()));
    const std::optional<std::string> ready = core.read_line(30s);
    ASSERT_TRUE(ready);

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const pid_t second = child_named(core.pid(), "quorvane-keeper", first);
    ASSERT_GT(second, 0);
    // The core's own program afresh, not a copy of the core: a few MiB of its
    // own, its pipe and /dev/null.
    EXPECT_LT(test::private_memory_kib(second), test::kLeanKeeperKib);
    EXPECT_EQ(test::descriptors(second).size(), 4u);
    // Reaped: no zombie of it is left.
    EXPECT_TRUE(within(10s, [&] { return !process_entry(first); }));
    const std::string said = "the process group keeper (pid " + std::to_string(first) + ") ended (signal 9)";
    EXPECT_TRUE(within(10s, [&] { return log_text(root.path()).contains(said); })) << log_text(root.path());

    core.write(start_runtime_line(bridge));
    const std::optional<std::string> started = core.read_line(30s);
    ASSERT_TRUE(started);
    EXPECT_NE(started->find(R"("ok":true)"), std::string::npos) << *started;
    const pid_t runtime = test::live_group_written_to(bridge / "runtime-group");
    ASSERT_GT(runtime, 0);
    ASSERT_EQ(::kill(core.pid(), SIGKILL), 0);
    EXPECT_TRUE(test::group_gone_within(runtime, 5s));
    EXPECT_TRUE(test::group_gone_within(second, 5s));
}

// Every process of the pid namespace that `init` (seen from here) leads:
// the pid it knows itself by, and the pid seen from here.
std::map<pid_t, pid_t> namespace_pids(pid_t init) {
    std::map<pid_t, pid_t> out;
    std::error_code error;
    const fs::path namespace_of_init = fs::read_symlink("/proc/" + std::to_string(init) + "/ns/pid", error);
    for (const ProcessEntry& entry : all_processes()) {
        const std::string dir = "/proc/" + std::to_string(entry.pid);
        if (fs::read_symlink(dir + "/ns/pid", error) != namespace_of_init) continue;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("NSpid:")) continue;
            std::istringstream ids(line.substr(6));
            pid_t id = 0;
            pid_t last = 0;
            while (ids >> id) last = id;
            out[last] = entry.pid;
        }
    }
    return out;
}

// Fills the pipe the core lists groups on, through the core's own write end,
// with empty lines (which the keeper skips), so only `room` bytes are free.
// False when the pipe is not found or holds more than that already.
bool fill_listing_pipe(pid_t core, pid_t keeper, std::size_t room) {
    std::error_code error;
    const fs::path pipe = fs::read_symlink("/proc/" + std::to_string(keeper) + "/fd/3", error);
    if (error || !pipe.string().starts_with("pipe:")) return false;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(core) + "/fd", error)) {
        std::error_code unreadable;
        if (fs::read_symlink(entry.path(), unreadable) != pipe) continue;
        const int end = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (end < 0) continue;
        const int size = ::fcntl(end, F_GETPIPE_SZ);
        int used = 0;
        bool filled = false;
        if (size > 0 && ::ioctl(end, FIONREAD, &used) == 0 && static_cast<std::size_t>(size - used) > room) {
            // One write into the empty pipe: whole pages, then `room` left in the last.
            const std::string filler(static_cast<std::size_t>(size - used) - room, '\n');
            filled = ::write(end, filler.data(), filler.size()) == static_cast<ssize_t>(filler.size());
        }
        ::close(end);
        return filled;
    }
    return false;
}

// The keeper stopped while hundreds of children start and end, then the core
// killed and the keeper let go: the runtime's group, whose "+" line came
// while the keeper was stopped, ends, and no other: the group ids of the
// children that ended meanwhile, each taken by a stranger, are left alone.
// With the pipe full, lines would have to wait in the core, which dies with
// them: the core kills the stalled keeper instead and hands a new one the
// live groups. A pid namespace of the test's own lets the strangers take
// those very ids.
void stopped_keeper_case(bool pipe_full) {
    test::adopt_orphans();
    {
        testing::Child probe({"/usr/bin/unshare", "--fork", "--pid", "--mount-proc", "/bin/true"},
                             {"PATH=/usr/bin:/bin"});
        if (probe.wait(10s) != 0) GTEST_SKIP() << "unshare may not make a pid namespace here";
    }
    test::TempDir root;
    testing::make_child_home(root.path());
    const fs::path bridge = write_holding_bridge(root.path());
    // A one-shot run whose program notes its pid and ends.
    const fs::path quick = testing::write_python_extension(root.path() / "quick", "quick", "python", "");
    const fs::path pids = root / "pids";
    fs::create_directories(pids);
    fs::remove(quick / "bin" / "python");
    test::write_fake_executable(quick / "bin", "python", ": > '" + pids.string() + "'/$$\n");

    // The shell stays the namespace's first process, so the core's end is not
    // the namespace's; killing unshare ends them all.
    testing::Child space({"/usr/bin/unshare", "--fork", "--pid", "--mount-proc", "--kill-child", "/bin/sh", "-c",
                          "{ \"$0\" --stdio; } 2>/dev/null; exec sleep 600", QUORVANE_BINARY},
                         testing::child_home_env(root.path()));
    const pid_t init = child_named(space.pid(), "sh");
    ASSERT_GT(init, 0);
    const pid_t core = child_named(init, "quorvane");
    ASSERT_GT(core, 0);
    const pid_t keeper = child_named(core, "quorvane-keeper");
    ASSERT_GT(keeper, 0);

    ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
    // Stopped indeed: a keeper on its way to the stop could still read.
    ASSERT_TRUE(within(10s, [&] {
        const auto entry = process_entry(keeper);
        return entry && entry->state == 'T';
    }));
    // Room for a few lines only: the first runs' lines go in, the rest would wait.
    if (pipe_full) {
        ASSERT_TRUE(fill_listing_pipe(core, keeper, 40));
    }
    constexpr int kRuns = 200;
    for (int id = 100; id < 100 + kRuns; ++id)
        space.write(
            testing::request_line(id, "run_extension_command", {{"folderPath", quick.string()}, {"command", "note"}}));
    for (int i = 0; i < kRuns; ++i) {
        const std::optional<std::string> answer = space.read_line(60s);
        ASSERT_TRUE(answer) << "answer " << i;
        // The program ran (and wrote nothing): no start failed.
        EXPECT_NE(answer->find("returned no output"), std::string::npos) << *answer;
    }
    space.write(start_runtime_line(bridge));
    const std::optional<std::string> started = space.read_line(30s);
    ASSERT_TRUE(started);
    EXPECT_NE(started->find(R"("ok":true)"), std::string::npos) << *started;
    const pid_t runtime_inner = test::group_written_to(bridge / "runtime-group");
    if (pipe_full) {
        EXPECT_TRUE(within(10s, [&] { return log_text(root.path()).contains("took no line for 1 s"); }))
            << log_text(root.path());
        EXPECT_GT(child_named(core, "quorvane-keeper", keeper), 0);
    }

    // Every group id of the runs, free again, goes to a stranger.
    std::vector<pid_t> recycled;
    for (const auto& entry : fs::directory_iterator(pids))
        recycled.push_back(std::stoi(entry.path().filename().string()));
    ASSERT_EQ(recycled.size(), static_cast<std::size_t>(kRuns));
    std::sort(recycled.begin(), recycled.end());
    std::vector<std::string> maker_argv{"/usr/bin/nsenter",
                                        "--target",
                                        std::to_string(init),
                                        "--pid",
                                        "--mount",
                                        "/bin/sh",
                                        "-c",
                                        "for p; do echo $((p - 1)) > /proc/sys/kernel/ns_last_pid; "
                                        "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!; done",
                                        "maker"};
    for (const pid_t id : recycled) maker_argv.push_back(std::to_string(id));
    testing::Child maker(maker_argv, {"PATH=/usr/bin:/bin"});
    for (const pid_t id : recycled) {
        const std::optional<std::string> made = maker.read_line(10s);
        ASSERT_TRUE(made);
        ASSERT_EQ(*made, std::to_string(id)) << "a stranger did not get the recycled pid";
    }
    std::map<pid_t, pid_t> outer = namespace_pids(init);
    const pid_t runtime = outer[runtime_inner];
    ASSERT_GT(runtime, 0);
    std::vector<pid_t> strangers;
    for (const pid_t id : recycled) {
        ASSERT_GT(outer[id], 0);
        strangers.push_back(outer[id]);
    }
    ASSERT_TRUE(within(10s, [&] {
        return std::ranges::all_of(strangers, [](pid_t stranger) {
            const auto entry = process_entry(stranger);
            return entry && entry->group == stranger && entry->name == "sleep";
        });
    }));

    ASSERT_EQ(::kill(core, SIGKILL), 0);
    ::kill(keeper, SIGCONT);
    EXPECT_TRUE(within(10s, [&] { return !running(keeper); }));
    EXPECT_TRUE(within(10s, [&] { return !group_running(runtime); }));
    for (const pid_t stranger : strangers) EXPECT_TRUE(running(stranger)) << stranger;
}

TEST(ProcessGroups, AStoppedKeeperLosesNoLineWhileHundredsOfChildrenComeAndGo) {
    stopped_keeper_case(/*pipe_full=*/false);
}

TEST(ProcessGroups, AStoppedKeeperWithAFullPipeIsReplacedAndNoStrangerIsKilled) {
    stopped_keeper_case(/*pipe_full=*/true);
}

// The processes whose environment holds `entry`: the core it was given to
// and whatever the core started, its keeper included (a forked copy that has
// not run its program yet too).
std::vector<pid_t> processes_with(std::string_view entry) {
    std::vector<pid_t> out;
    const std::string needle = std::string(1, '\0') + std::string(entry) + std::string(1, '\0');
    for (const ProcessEntry& process : all_processes()) {
        if (!running(process)) continue;
        const std::string text =
            std::string(1, '\0') + test::proc_text("/proc/" + std::to_string(process.pid) + "/environ");
        if (text.find(needle) != std::string::npos) out.push_back(process.pid);
    }
    return out;
}

// Reaps every ended child of ours (orphans adopted included).
void reap_ended() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// One-shot runs that start a grandchild and end after a moment, and a
// runtime that starts one and holds, all plain shell: the core's start, the
// runs' forks and execs and their ends are what a random kill meets.
struct KillRig {
    // `grandchild` is what each one-shot run starts in the background.
    explicit KillRig(const fs::path& root, const std::string& grandchild = "sleep 3000 &") {
        testing::make_child_home(root);
        bridge = testing::write_python_extension(root / "bridge", "kill-bridge", "python-bridge", "");
        once = testing::write_python_extension(root / "once", "kill-once", "python", "");
        pids = root / "pids";
        fs::create_directories(pids);
        fs::remove(bridge / "bin" / "python");
        fs::remove(once / "bin" / "python");
        test::write_fake_executable(bridge / "bin", "python", "sleep 3000 &\nexec sleep 3000\n");
        test::write_fake_executable(once / "bin", "python",
                                    grandchild + "\n: > '" + pids.string() + "'/$$\nsleep 0.$(($$ % 3))\n");
    }
    // The calls of one round: the runtime and four runs, sent at once.
    std::string round() const {
        std::string lines = start_runtime_line(bridge);
        for (int id = 2; id < 6; ++id)
            lines += testing::request_line(id, "run_extension_command",
                                           {{"folderPath", once.string()}, {"command", "hold"}});
        return lines;
    }
    fs::path bridge, once, pids;
};

// Kills a run of the kill tests makes: by default enough to meet each case
// they exist for (every fourth kill is the slow or starved one); `make soak`
// sets QUORVANE_SOAK_ROUNDS to run them at length.
int kill_rounds() {
    constexpr int kDefault = 12;
    const char* text = std::getenv("QUORVANE_SOAK_ROUNDS");
    if (text == nullptr) return kDefault;
    const int rounds = std::atoi(text);
    return rounds > 0 ? rounds : kDefault;
}

// Whether a one-shot run of the extension in `folder` is a running child of `core`.
bool one_shot_run_of(pid_t core, const fs::path& folder) {
    for (const ProcessEntry& entry : all_processes()) {
        if (entry.parent != core || !running(entry)) continue;
        std::ifstream file("/proc/" + std::to_string(entry.pid) + "/cmdline", std::ios::binary);
        const std::string command_line(std::istreambuf_iterator<char>(file), {});
        if (command_line.contains(folder.string())) return true;
    }
    return false;
}

// A moment to kill at: from the core's very start to well into its runs.
std::chrono::milliseconds random_moment(std::mt19937& random) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random));
}

// The core killed outright at random moments while one-shot runs and a
// runtime come and go: whatever moment it dies, nothing it started is left,
// also a child forked but not yet running its program.
TEST(ProcessGroups, KillsAtRandomMomentsLeaveNoProcessOfAnyRun) {
    test::adopt_orphans();
    test::TempDir root;
    KillRig rig(root.path());
    std::mt19937 random(std::random_device{}());
    int caught_with_children = 0;
    for (int kill = 0, kills = kill_rounds(); kill < kills; ++kill) {
        const std::string mark = "QUORVANE_TEST_KILL_MARK=" + std::to_string(::getpid()) + "-" + std::to_string(kill);
        std::vector<std::string> env = testing::child_home_env(root.path());
        env.push_back(mark);
        {
            testing::Child core({QUORVANE_BINARY, "--stdio"}, env);
            core.write(rig.round());
            // Every fourth kill waits for the runs first, so a loaded machine,
            // where the core takes longer than any moment to start, still
            // meets runs under way.
            if (kill % 4 == 3) within(10s, [&] { return processes_with(mark).size() > 2; });
            std::this_thread::sleep_for(random_moment(random));
            // More than the core and its keeper: runs were under way.
            if (processes_with(mark).size() > 2) ++caught_with_children;
            ASSERT_EQ(::kill(core.pid(), SIGKILL), 0);
            EXPECT_TRUE(core.wait(10s));
        }
        const bool none_left = within(10s, [&] {
            reap_ended();
            return processes_with(mark).empty();
        });
        ASSERT_TRUE(none_left) << "kill " << kill << " left " << processes_with(mark).size() << " process(es)";
    }
    // The moments met runs under way, not only cores still starting.
    EXPECT_GT(caught_with_children, 0);
}

// The same in a pid namespace of its own, where pids are reused at once and
// strangers keep taking the ids of the runs that ended, right up to and
// through each kill: every stranger lives. Half the runs end their
// grandchild, so their group is empty once the leader ends; every fourth
// kill comes to a core and a keeper starved under load: runs end while the
// core is stopped, their leaders unreaped and never taken off the list, and
// the keeper acts only after the namespace's first process reaped them and
// strangers took their ids.
TEST(ProcessGroups, KillsInAPidNamespaceSpareEveryStranger) {
    test::adopt_orphans();
    {
        testing::Child probe({"/usr/bin/unshare", "--fork", "--pid", "--mount-proc", "/bin/true"},
                             {"PATH=/usr/bin:/bin"});
        if (probe.wait(10s) != 0) GTEST_SKIP() << "unshare may not make a pid namespace here";
    }
    test::TempDir root;
    KillRig rig(root.path(), "sleep 3000 & [ $(($$ % 2)) = 0 ] || kill $!");
    const fs::path strangers = root / "strangers";
    const fs::path stop = root / "stop-making";
    const fs::path sweeps = root / "sweeps";
    // The namespace's first process starts a maker, runs the core (the mark
    // is the core's alone), then reaps whatever comes to it, as an init does.
    // The maker notes each run's id and, once no process has it, aims the
    // next pid at it for a stranger of its own group (a few tries each).
    const std::string maker =
        "pending=\n"
        "while [ ! -e \"$stop\" ]; do\n"
        "  for f in \"$pids\"/*; do [ -e \"$f\" ] || continue; pending=\"$pending ${f##*/}.0\"; rm -f \"$f\"; done\n"
        "  left=\n"
        "  for e in $pending; do\n"
        "    p=${e%.*}; n=${e#*.}\n"
        "    if [ -e /proc/$p ]; then left=\"$left $e\"; continue; fi\n"
        "    [ $n -lt 5 ] || continue\n"
        "    echo $((p - 1)) > /proc/sys/kernel/ns_last_pid\n"
        "    setsid sleep 600 </dev/null >/dev/null 2>&1 & s=$!; echo $s >> \"$out\"\n"
        "    [ $s = $p ] || left=\"$left $p.$((n + 1))\"\n"
        "  done\n"
        "  pending=$left\n"
        "  echo >> \"$sweeps\"\n"
        "  sleep 0.01\n"
        "done\n"
        ": > \"$stop.seen\"\n";
    const auto sweeps_done = [&] {
        std::error_code error;
        const auto size = fs::file_size(sweeps, error);
        return error ? std::uintmax_t{0} : size;
    };
    std::mt19937 random(std::random_device{}());
    int stalled_with_ended_runs = 0;
    for (int kill = 0, kills = kill_rounds(); kill < kills; ++kill) {
        const std::string mark =
            "QUORVANE_TEST_KILL_MARK=" + std::to_string(::getpid()) + "-ns-" + std::to_string(kill);
        const std::string script = "pids='" + rig.pids.string() + "'; out='" + strangers.string() + "'; stop='" +
                                   stop.string() + "'; sweeps='" + sweeps.string() + "'\n( " + maker +
                                   ") </dev/null >/dev/null 2>&1 &\n" + mark +
                                   " \"$0\" --stdio 2>/dev/null\nwait\nexec sleep 600\n";
        for (const fs::path& file : {strangers, stop, sweeps, fs::path(stop.string() + ".seen")}) fs::remove(file);
        for (const auto& entry : fs::directory_iterator(rig.pids)) fs::remove(entry.path());
        std::vector<std::string> env = testing::child_home_env(root.path());
        testing::Child space({"/usr/bin/unshare", "--fork", "--pid", "--mount-proc", "--kill-child", "/bin/sh", "-c",
                              script, QUORVANE_BINARY},
                             env);
        const pid_t init = child_named(space.pid(), "sh");
        ASSERT_GT(init, 0);
        const pid_t core = child_named(init, "quorvane");
        ASSERT_GT(core, 0);
        const bool stalled = kill % 4 == 3;
        // The keeper by name first, and only then the round: a keeper takes
        // its name once its program is up, which in the sanitizers' build
        // comes seconds after the core's start, when the round's runs have
        // all ended.
        const pid_t keeper = stalled ? child_named(core, "quorvane-keeper") : 0;
        if (stalled) {
            ASSERT_GT(keeper, 0);
        }
        space.write(rig.round());
        // A starved kill looks for a run at once: a random wait could outlast
        // every run of the round (each sleeps at most 0.2 s), and then no run
        // is left to end while the core is stopped.
        if (!stalled) std::this_thread::sleep_for(random_moment(random));
        if (stalled) {
            // A run under way first: a core slow to start (the sanitizers'
            // build on a loaded machine) has none yet at any moment above.
            within(30s, [&] { return one_shot_run_of(core, rig.once); });
            ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
            ASSERT_EQ(::kill(core, SIGSTOP), 0);
            // A run ends meanwhile (each sleeps at most 0.2 s), as a zombie
            // the core does not reap.
            if (within(5s, [&] {
                    return std::ranges::any_of(all_processes(), [&](const ProcessEntry& entry) {
                        return entry.parent == core && entry.state == 'Z';
                    });
                }))
                ++stalled_with_ended_runs;
        }
        ASSERT_EQ(::kill(core, SIGKILL), 0);
        if (stalled) {
            // The ids freed meanwhile go to strangers before the keeper reads on.
            ASSERT_TRUE(within(10s, [&] {
                if (!fs::is_empty(rig.pids)) return false;
                const auto seen = sweeps_done();
                return within(2s, [&] { return sweeps_done() >= seen + 3; });
            }));
            ::kill(keeper, SIGCONT);
        }
        const bool none_left = within(10s, [&] {
            reap_ended();
            return processes_with(mark).empty();
        });
        ASSERT_TRUE(none_left) << "kill " << kill << " left " << processes_with(mark).size() << " process(es)";
        // Strangers were made through the kill; now the maker stops, and
        // every stranger it made still lives: none was taken for a run.
        test::write_file(stop, "");
        ASSERT_TRUE(within(10s, [&] { return fs::exists(stop.string() + ".seen"); }));
        std::map<pid_t, pid_t> outer = namespace_pids(init);
        std::ifstream made(strangers);
        for (pid_t inner = 0; made >> inner;) {
            const pid_t stranger = outer[inner];
            EXPECT_GT(stranger, 0) << "stranger " << inner << " of kill " << kill << " is gone";
            if (stranger > 0) {
                EXPECT_TRUE(running(stranger)) << stranger;
            }
        }
        // The namespace ends with its first process, strangers and all.
        ::kill(space.pid(), SIGKILL);
        EXPECT_TRUE(space.wait(10s));
        reap_ended();
    }
    // The starved kills met runs that had ended unreaped.
    EXPECT_GT(stalled_with_ended_runs, 0);
}

// The opener's handler may run for as long as the user keeps the file open:
// a hundred of them running hold no thread each.
TEST(ProcessGroups, AHundredLiveOpenersAddNoMoreThanAFewThreads) {
    test::TempDir root;
    testing::make_child_home(root.path());
    const fs::path pids = root / "pids";
    fs::create_directories(pids);
    const fs::path opener =
        test::write_fake_executable(root / "fakes", "opener", ": > '" + pids.string() + "'/$$\nexec sleep 600\n");
    std::vector<std::string> env = testing::child_home_env(root.path());
    for (std::string& entry : env)
        if (entry.starts_with("QUORVANE_OPENER=")) entry = "QUORVANE_OPENER=" + opener.string();
    testing::Child core({QUORVANE_BINARY, "--stdio"}, env);
    const auto open = [&](int id) {
        core.write(testing::request_line(id, "plugin:opener|open_url", {{"url", "https://example.com/"}}));
        const std::optional<std::string> answer = core.read_line(30s);
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->find(R"("ok":true)"), std::string::npos) << *answer;
    };
    const auto threads = [&] {
        std::error_code error;
        const auto tasks = fs::directory_iterator("/proc/" + std::to_string(core.pid()) + "/task", error);
        return std::distance(tasks, fs::directory_iterator());
    };
    open(1);
    ASSERT_TRUE(within(10s, [&] { return !fs::is_empty(pids); }));
    const auto before = threads();
    for (int id = 2; id <= 101; ++id) open(id);
    EXPECT_TRUE(
        within(10s, [&] { return std::distance(fs::directory_iterator(pids), fs::directory_iterator()) == 101; }));
    EXPECT_LE(threads(), before + 3);
    for (const auto& entry : fs::directory_iterator(pids)) ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
}

// A folder named like the program, earlier on PATH, is no program: the
// search goes on past it, as the shell's does.
TEST(ProcessGroups, AFolderNamedLikeTheOpenerEarlierOnThePathIsSkipped) {
    test::TempDir root;
    testing::make_child_home(root.path());
    fs::create_directories(root / "shadow" / "quorvane-test-opener");
    const fs::path opened = root / "opened";
    test::write_fake_executable(root / "fakes", "quorvane-test-opener", "echo \"$1\" > '" + opened.string() + "'\n");
    std::vector<std::string> env = testing::child_home_env(root.path());
    for (std::string& entry : env) {
        if (entry.starts_with("QUORVANE_OPENER=")) entry = "QUORVANE_OPENER=quorvane-test-opener";
        if (entry.starts_with("PATH="))
            entry = "PATH=" + (root / "shadow").string() + ":" + (root / "fakes").string() + ":/usr/bin:/bin";
    }
    testing::Child core({QUORVANE_BINARY, "call", "plugin:opener|open_url", R"({"url":"https://example.com/a"})"}, env);
    const std::optional<std::string> answer = core.read_line(30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "null");
    EXPECT_EQ(core.wait(10s), 0);
    EXPECT_TRUE(
        within(10s, [&] { return fs::exists(opened) && test::read_file(opened) == "https://example.com/a\n"; }));
}

}  // namespace
}  // namespace quorvane::app
