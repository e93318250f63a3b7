// The core killed outright, as a crash or `kill -9` ends it, while an
// extension runtime and a one-shot extension run hold helpers of their own.
#include "support/process_groups.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "extension_fixture.hpp"
#include "process.hpp"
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

TEST(ProcessGroups, ACoreKilledOutrightLeavesNoHelperOfItsExtensions) {
    test::adopt_orphans();
    test::TempDir root;
    testing::make_child_home(root.path());
    const fs::path bridge =
        testing::write_python_extension(root.path() / "bridge", "holder-bridge", "python-bridge", kExtension);
    const fs::path once = testing::write_python_extension(root.path() / "once", "holder-once", "python", kExtension);
    testing::Child core({QUORVANE_BINARY, "--stdio"}, testing::child_home_env(root.path()));

    core.write(testing::request_line(1, "start_extension_runtime", {{"folderPath", bridge.string()}}));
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

}  // namespace
}  // namespace quorvane::app
