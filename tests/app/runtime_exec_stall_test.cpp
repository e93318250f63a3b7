// A runtime whose program never finishes its exec (its interpreter lies on a
// file system that stopped answering) holds neither the thread that starts
// lasting children nor any other extension: another runtime starts at once,
// and the stalled start fails with a clear error once its bound is over.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "extension_fixture.hpp"
#include "process.hpp"
#include "support/fake_executable.hpp"
#include "support/stalled_fuse.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quorvane::app::runtime_exec_stall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kQuietRuntime = R"PY(
import json, sys
for line in sys.stdin:
    request = json.loads(line)
    reply = {"requestId": request.get("requestId"), "ok": True}
    sys.stdout.write("__ZK_EXTENSION_RESPONSE__:" + json.dumps(reply) + "\n")
    sys.stdout.flush()
    if request.get("command") == "shutdown":
        break
)PY";

TEST(RuntimeExecStall, AStalledExecHoldsNoOtherStart) {
    test::TempDir root;
    testing::make_child_home(root.path());
    test::StalledFuse share(root.path() / "share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();

    const fs::path stalled =
        testing::write_python_extension(root.path() / "stalled", "stalled-rt", "python-bridge", kQuietRuntime);
    fs::remove(stalled / "bin" / "python");
    test::write_executable_script(stalled / "bin", "python",
                                  "#!" + (share.mount_point() / "held-walk-python").string() + "\n");
    const fs::path healthy =
        testing::write_python_extension(root.path() / "healthy", "healthy-rt", "python-bridge", kQuietRuntime);

    {
        // Ended before the file system goes: its server answers the kernel's
        // interrupts while the core is killed.
        testing::Child core({QUORVANE_BINARY, "--stdio"}, testing::checked_child_home_env(root.path()),
                            (root.path() / "core-stderr.txt").string());
        core.write(testing::request_line(1, "start_extension_runtime", {{"folderPath", stalled.string()}}));
        ASSERT_TRUE(test::within(10s, [&] { return share.held() >= 1; })) << "the exec never reached the share";
        const auto started_at = std::chrono::steady_clock::now();
        core.write(testing::request_line(2, "start_extension_runtime", {{"folderPath", healthy.string()}}));

        // 2 s on an idle machine; 10 s under load.
        const std::optional<std::string> healthy_answer = core.read_line(10s);
        ASSERT_TRUE(healthy_answer) << "the other runtime's start was held";
        EXPECT_TRUE(healthy_answer->starts_with(R"({"id":2,"ok":true)")) << *healthy_answer;
        EXPECT_LT(std::chrono::steady_clock::now() - started_at, 10s);

        const std::optional<std::string> stalled_answer = core.read_line(30s);
        ASSERT_TRUE(stalled_answer) << "the stalled start never failed";
        EXPECT_TRUE(stalled_answer->starts_with(R"({"id":1,"ok":false)")) << *stalled_answer;
        EXPECT_TRUE(stalled_answer->contains("did not start within 10 s")) << *stalled_answer;

        core.close_input();
        EXPECT_EQ(core.wait(45s), 0) << test::read_file(root.path() / "core-stderr.txt");
    }
}

}  // namespace
}  // namespace quorvane::app::runtime_exec_stall
