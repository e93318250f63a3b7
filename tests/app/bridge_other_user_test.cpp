// Another local user cannot crowd the page out of the command bridge: its
// connections are closed as they are accepted and never count against the
// bridge's cap, however many it opens and reopens.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "http_server/raw_client.hpp"
#include "process.hpp"
#include "support/other_account.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app::bridge_other_user_test {
namespace {

using namespace std::chrono_literals;

constexpr int kForeignConnections = 1100;

int open_connection(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

// A child that becomes `uid` and holds `kForeignConnections` idle
// connections to `port`, opening a new one for each that closes, until it
// is killed. It writes one byte to `ready` once all are open (0 when it
// could not become `uid`). System calls only: forked from a process with
// threads.
pid_t start_crowd(std::uint16_t port, int ready) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    const rlimit files{4096, 4096};
    (void)::setrlimit(RLIMIT_NOFILE, &files);
    char became = test::become_user(test::kNobodyUid) ? 1 : 0;
    static pollfd held[kForeignConnections];
    for (auto& slot : held) slot = {became ? open_connection(port) : -1, POLLIN, 0};
    [[maybe_unused]] const auto told = ::write(ready, &became, 1);
    if (!became) ::_exit(0);
    for (;;) {
        if (::poll(held, kForeignConnections, 1000) < 0) continue;
        for (auto& slot : held) {
            if (slot.fd >= 0 && slot.revents == 0) continue;
            char byte = 0;
            if (slot.fd >= 0 && (slot.revents & (POLLHUP | POLLERR)) == 0 &&
                ::recv(slot.fd, &byte, 1, MSG_DONTWAIT) > 0)
                continue;
            if (slot.fd >= 0) ::close(slot.fd);
            slot.fd = open_connection(port);
            slot.revents = 0;
        }
    }
}

TEST(BridgeOtherUser, AnotherUserHoldingConnectionsLeavesThePageRoom) {
    if (!test::can_become_user(test::kNobodyUid))
        GTEST_SKIP() << "a second user needs root, and a sandbox may refuse it";
    test::TempDir root;
    testing::make_child_home(root.path());
    testing::Child core({QUORVANE_BINARY}, testing::checked_child_home_env(root.path()),
                        (root.path() / "core-stderr.txt").string());
    const testing::Bridge bridge = testing::read_bridge(core);
    ASSERT_NE(bridge.port, 0);
    const auto port = static_cast<std::uint16_t>(bridge.port);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t crowd = start_crowd(port, ready[1]);
    ASSERT_GT(crowd, 0);
    ::close(ready[1]);
    char became = 0;
    pollfd ready_poll{ready[0], POLLIN, 0};
    ASSERT_GT(::poll(&ready_poll, 1, 30'000), 0) << "the other user's connections did not open";
    ASSERT_EQ(::read(ready[0], &became, 1), 1);
    ::close(ready[0]);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{crowd};
    if (!became) GTEST_SKIP() << "the child could not become the other user";

    // The page's calls, one after another while the crowd keeps reopening.
    const std::string call = "POST /ipc/frontend_ready HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nAuthorization: Bearer " + bridge.token +
                             "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        test::RawConnection page(port);
        if (!page.connected() || !page.send(call)) continue;
        const auto answer = page.read(10s);
        if (answer && answer->status == 200) ++answered;
    }
    EXPECT_EQ(answered, 20);
}

}  // namespace
}  // namespace quorvane::app::bridge_other_user_test
