// A file system that stops answering holds only the requests for its own
// files: the bridge's other files, its calls and its event streams go on, and
// a stop signal still ends the core while those requests wait.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_server/raw_client.hpp"
#include "process.hpp"
#include "support/stalled_fuse.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stop's 30 s for the calls taken and 5 s of grace, and room for a
// loaded machine.
constexpr auto kStalledStopBound = 45s;
// More than the socket buffers on both ends hold, so that its transfer is
// still under way while its reader pauses.
constexpr std::size_t kLargeBytes = 48u << 20;

std::string query_encoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            constexpr char kHex[] = "0123456789ABCDEF";
            out += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return out;
}

// The core, started after the stalled file system so that it is destroyed
// first: the file system's server answers the kernel's interrupts while the
// core is killed.
struct AssetCore {
    explicit AssetCore(const fs::path& root)
        : core({QUORVANE_BINARY}, testing::checked_child_home_env(root), (root / "core-stderr.txt").string()),
          bridge(testing::read_bridge(core)),
          host("Host: 127.0.0.1:" + std::to_string(bridge.port) + "\r\n") {}

    std::uint16_t port() const { return static_cast<std::uint16_t>(bridge.port); }
    std::string get_asset(const fs::path& path) const {
        return "GET /asset?path=" + query_encoded(path.string()) + "&token=" + bridge.token + " HTTP/1.1\r\n" + host +
               "\r\n";
    }

    testing::Child core;
    const testing::Bridge bridge;
    const std::string host;
};

TEST(AssetStall, AStalledFileSystemHoldsOnlyItsOwnRequests) {
    test::TempDir root;
    testing::make_child_home(root.path());
    // Inside the asset scope ($TEMP), before the core starts.
    test::StalledFuse share(root.path() / "tmp/share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    test::write_file(root.path() / "tmp/plain.png", "plain");
    test::write_file(root.path() / "tmp/large.bin", std::string(kLargeBytes, 'x'));

    AssetCore started(root.path());
    ASSERT_NE(started.bridge.port, 0);
    auto& core = started.core;
    const auto& bridge = started.bridge;
    const auto& host = started.host;
    const auto port = started.port();
    const auto get_asset = [&](const fs::path& path) { return started.get_asset(path); };

    // A transfer of a local file under way, whose reader pauses: the server
    // waits for room in the socket between its moves from the file.
    test::RawConnection running(port);
    ASSERT_TRUE(running.send(get_asset(root.path() / "tmp/large.bin")));
    ASSERT_GT(running.receive_some(64 * 1024), 0u) << "the local transfer did not start";

    // Eight wait on the stalled file system, as many as the old pool had
    // threads: four in the walk, four in the transfer.
    std::vector<std::unique_ptr<test::RawConnection>> waiting;
    for (int i = 1; i <= 4; ++i) {
        for (const std::string& name : {"held-walk-" + std::to_string(i), "held-read-" + std::to_string(i) + ".bin"}) {
            waiting.push_back(std::make_unique<test::RawConnection>(port));
            ASSERT_TRUE(waiting.back()->send(get_asset(share.mount_point() / name))) << name;
        }
    }
    ASSERT_TRUE(test::within(10s, [&] { return share.held() == 8; })) << "held: " << share.held();

    test::RawConnection plain(port);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(plain.send(get_asset(root.path() / "tmp/plain.png")));
    const auto file = plain.read(10s);
    ASSERT_TRUE(file) << "a file elsewhere was not served";
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, "plain");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << "a file elsewhere waited for the stalled ones";

    // The paused reader reads again: its transfer goes on to its end.
    const auto whole = running.read(60s);
    ASSERT_TRUE(whole) << "the local transfer under way froze";
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body.size(), kLargeBytes);

    test::RawConnection call(port);
    ASSERT_TRUE(call.send("POST /ipc/frontend_ready HTTP/1.1\r\n" + host + "Authorization: Bearer " + bridge.token +
                          "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
    const auto answer = call.read(1s);
    ASSERT_TRUE(answer) << "a call was not answered within a second";
    EXPECT_EQ(answer->status, 200) << answer->body;

    test::RawConnection events(port);
    ASSERT_TRUE(events.send("GET /events?token=" + bridge.token + " HTTP/1.1\r\n" + host + "\r\n"));
    const auto stream = events.read_head();
    ASSERT_TRUE(stream) << "the event stream did not open";
    EXPECT_EQ(stream->status, 200);

    // The requests still wait; the stop does not wait for them.
    EXPECT_EQ(share.held(), 8);
    ASSERT_EQ(::kill(core.pid(), SIGTERM), 0);
    EXPECT_EQ(core.wait(kStalledStopBound), 0) << test::read_file(root.path() / "core-stderr.txt");
}

// A link on the local disk that leads into the stalled file system: its
// requests wait on that file system, and count against it, not against the
// local disk the link lies on.
TEST(AssetStall, ALinkIntoAStalledFileSystemCountsAgainstThatFileSystem) {
    test::TempDir root;
    testing::make_child_home(root.path());
    test::StalledFuse share(root.path() / "tmp/share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    test::write_file(root.path() / "tmp/plain.png", "plain");
    fs::create_symlink(share.mount_point(), root.path() / "tmp/link");

    AssetCore started(root.path());
    ASSERT_NE(started.bridge.port, 0);
    auto& core = started.core;
    const auto port = started.port();
    const auto get_asset = [&](const fs::path& path) { return started.get_asset(path); };

    // As many as one file system may run at once, all through the link.
    std::vector<std::unique_ptr<test::RawConnection>> waiting;
    for (int i = 1; i <= 8; ++i) {
        waiting.push_back(std::make_unique<test::RawConnection>(port));
        ASSERT_TRUE(waiting.back()->send(get_asset(root.path() / "tmp/link" / ("held-walk-" + std::to_string(i)))));
    }
    ASSERT_TRUE(test::within(10s, [&] { return share.held() == 8; })) << "held: " << share.held();

    test::RawConnection plain(port);
    ASSERT_TRUE(plain.send(get_asset(root.path() / "tmp/plain.png")));
    const auto file = plain.read(10s);
    ASSERT_TRUE(file) << "a local file waited behind the requests through the link";
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, "plain");

    // They still wait on the stalled file system, and end with the stop.
    EXPECT_EQ(share.held(), 8);
    ASSERT_EQ(::kill(core.pid(), SIGTERM), 0);
    EXPECT_EQ(core.wait(kStalledStopBound), 0) << test::read_file(root.path() / "core-stderr.txt");
    for (auto& connection : waiting) EXPECT_TRUE(connection->closed_by_server(10s));
}

}  // namespace
}  // namespace quorvane::app
