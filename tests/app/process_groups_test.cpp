// The core killed outright, as a crash or `kill -9` ends it, while an
// extension runtime and a one-shot extension run hold helpers of their own;
// the keeper that ends their groups then, killed or stopped itself; and the
// detached children the core starts and does not wait for.
#include "support/process_groups.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "extension_fixture.hpp"
#include "process.hpp"
#include "support/fake_executable.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// A stop signal while the core's main loop is held: the page's side of
// standard output stopped reading, and a synchronous answer larger than the
// pipe blocks in its write. The orderly stop cannot finish, so the core ends
// itself once the promised 30 s and a short grace are over, and the keeper
// ends its children's groups.
TEST(ProcessGroups, AStopHeldByAStuckOutputStillEndsTheCoreAndItsHelpers) {
    test::adopt_orphans();
    test::TempDir root;
    testing::make_child_home(root.path());
    const fs::path once = testing::write_python_extension(root.path() / "once", "holder-once", "python", kExtension);
    testing::Child core({QUORVANE_BINARY, "--stdio"}, testing::child_home_env(root.path()),
                        (root.path() / "core-stderr.txt").string());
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
    // 30 s for the calls taken, 5 s of grace, and room for a loaded machine.
    EXPECT_EQ(core.wait(45s), 128 + SIGTERM);
    EXPECT_TRUE(test::group_gone_within(one_shot, 2s));
}

// A process as /proc tells it.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    char state = '?';
    std::string name;
};

std::optional<ProcessEntry> process_entry(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    entry.name = line.substr(open + 1, close - open - 1);
    std::istringstream fields(line.substr(close + 1));
    fields >> entry.state >> entry.parent >> entry.group;
    return entry;
}

std::vector<ProcessEntry> all_processes() {
    std::vector<ProcessEntry> out;
    std::error_code error;
    for (const auto& dir : fs::directory_iterator("/proc", error)) {
        const std::string name = dir.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto entry = process_entry(std::stoi(name))) out.push_back(*entry);
    }
    return out;
}

bool running(const ProcessEntry& entry) {
    return entry.state != 'Z' && entry.state != 'X';
}

bool running(pid_t pid) {
    const auto entry = process_entry(pid);
    return entry && running(*entry);
}

// Whether a member of group `pgid` runs (a zombie is no longer running).
bool group_running(pid_t pgid) {
    for (const ProcessEntry& entry : all_processes())
        if (entry.group == pgid && running(entry)) return true;
    return false;
}

template <class Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The running child of `parent` called `name` (other than `besides`); 0 when
// none came within a few seconds.
pid_t child_named(pid_t parent, std::string_view name, pid_t besides = 0) {
    pid_t found = 0;
    within(10s, [&] {
        for (const ProcessEntry& entry : all_processes())
            if (entry.parent == parent && entry.name == name && entry.pid != besides && running(entry))
                found = entry.pid;
        return found != 0;
    });
    return found;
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
    EXPECT_GT(second, 0);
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

// The pid a process of the namespace that `init` (seen from here) leads
// knows itself as `inner`, seen from here; 0 when there is none.
pid_t outer_pid(pid_t init, pid_t inner) {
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
            if (last == inner) return entry.pid;
        }
    }
    return 0;
}

// The keeper stopped while hundreds of children start and end, then the core
// killed and the keeper let go: it ends the runtime's group, whose "+" line
// came while it was stopped, and none other: the group id of a child that
// ended meanwhile, now a stranger's, is left alone. A pid namespace of the
// test's own lets the stranger take that very id.
TEST(ProcessGroups, AStoppedKeeperLosesNoLineWhileHundredsOfChildrenComeAndGo) {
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
    constexpr int kRuns = 200;
    for (int id = 100; id < 100 + kRuns; ++id)
        space.write(
            testing::request_line(id, "run_extension_command", {{"folderPath", quick.string()}, {"command", "note"}}));
    for (int i = 0; i < kRuns; ++i) ASSERT_TRUE(space.read_line(60s)) << "answer " << i;
    space.write(start_runtime_line(bridge));
    const std::optional<std::string> started = space.read_line(30s);
    ASSERT_TRUE(started);
    EXPECT_NE(started->find(R"("ok":true)"), std::string::npos) << *started;
    const pid_t runtime = outer_pid(init, test::group_written_to(bridge / "runtime-group"));
    ASSERT_GT(runtime, 0);

    // The highest group id of the runs, free again, goes to a stranger.
    pid_t recycled = 0;
    for (const auto& entry : fs::directory_iterator(pids))
        recycled = std::max<pid_t>(recycled, std::stoi(entry.path().filename().string()));
    ASSERT_EQ(std::distance(fs::directory_iterator(pids), fs::directory_iterator()), kRuns);
    testing::Child maker({"/usr/bin/nsenter", "--target", std::to_string(init), "--pid", "--mount", "/bin/sh", "-c",
                          "echo $(($0 - 1)) > /proc/sys/kernel/ns_last_pid; "
                          "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!",
                          std::to_string(recycled)},
                         {"PATH=/usr/bin:/bin"});
    const std::optional<std::string> made = maker.read_line(10s);
    ASSERT_TRUE(made);
    ASSERT_EQ(*made, std::to_string(recycled)) << "the stranger did not get the recycled pid";
    const pid_t stranger = outer_pid(init, recycled);
    ASSERT_GT(stranger, 0);
    ASSERT_TRUE(within(10s, [&] {
        const auto entry = process_entry(stranger);
        return entry && entry->group == stranger && entry->name == "sleep";
    }));

    ASSERT_EQ(::kill(core, SIGKILL), 0);
    ASSERT_EQ(::kill(keeper, SIGCONT), 0);
    EXPECT_TRUE(within(10s, [&] { return !running(keeper); }));
    EXPECT_TRUE(within(10s, [&] { return !group_running(runtime); }));
    EXPECT_TRUE(running(stranger));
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
