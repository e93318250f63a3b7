#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "desktop/single_instance.hpp"
#include "shell/opener.hpp"
#include "support/fake_executable.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::desktop {
namespace {

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
    test::IsolatedEnvironment env;
    auto socket = single_instance_socket_path();
    ASSERT_TRUE(socket) << socket.error();
    EXPECT_EQ(socket->parent_path(), env.runtime_dir() / "com.quorvane.app");

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::vector<std::string>, std::string>> launches;
    auto first =
        SingleInstance::acquire(*socket, {"quorvane"}, "/a", [&](std::vector<std::string> args, std::string cwd) {
            std::lock_guard lock(mutex);
            launches.emplace_back(std::move(args), std::move(cwd));
            arrived.notify_all();
        });
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->primary);
    EXPECT_FALSE(first->handed_over);

    auto second = SingleInstance::acquire(*socket, {"quorvane", "--flag"}, "/work", [](auto, auto) {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over);
    EXPECT_FALSE(second->primary);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return !launches.empty(); }));
    EXPECT_EQ(launches[0].first, (std::vector<std::string>{"quorvane", "--flag"}));
    EXPECT_EQ(launches[0].second, "/work");
}

TEST(SingleInstance, StaleSocketOfAnEndedInstanceIsReplaced) {
    test::IsolatedEnvironment env;
    auto socket = single_instance_socket_path();
    ASSERT_TRUE(socket);
    {
        // A socket file nobody listens on, as a crashed instance leaves it.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket->c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    auto outcome = SingleInstance::acquire(*socket, {}, "/", [](auto, auto) {});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->primary);
}

TEST(XdgOpener, RunsTheProgramWithTheTargetAsOneArgument) {
    test::TempDir dir;
    test::RecordingExecutable fake(dir.path(), "fake-open", "exit 0");
    shell::XdgOpener opener(fake.path().string());
    ASSERT_TRUE(opener.open_url("https://example.com/a b?x=1&y=$(id)"));
    ASSERT_TRUE(opener.open_path("-rf"));
    for (int i = 0; i < 100 && fake.calls().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The opener does not wait for its children, so they may run in either order.
    const auto calls = fake.calls();
    const std::set<std::vector<std::string>> seen(calls.begin(), calls.end());
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(seen, (std::set<std::vector<std::string>>{{"https://example.com/a b?x=1&y=$(id)"}, {"./-rf"}}));
    shell::XdgOpener missing((dir / "no-such-program").string());
    EXPECT_FALSE(missing.open_url("https://example.com"));
}

}  // namespace
}  // namespace quorvane::desktop
