// Transfers on fibers yield their carrier while they wait: many against a
// silent service on two carriers all reach it and hold no carrier, one
// cancel wakes them all, and deadlines, refused connections, answers in
// pieces and poll pauses end as they do on a thread.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/fiber.hpp"
#include "client_helpers.hpp"
#include "net/cancel_token.hpp"
#include "net/http_client.hpp"
#include "net/network_policy.hpp"
#include "support/fake_http_server.hpp"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeHttpServer;
using test::Reply;

// Generous: the machine may be loaded.
constexpr auto kPrompt = 20s;

bool eventually(const std::function<bool()>& done) {
    const auto until = Clock::now() + kPrompt;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A port on 127.0.0.1 with no one listening.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class TransferOnFiberTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store_runtime_network_policy({})); }
};

TEST_F(TransferOnFiberTest, ManyWaitingOnASilentServiceHoldNoCarrierAndOneCancelEndsThemAll) {
    constexpr int kTransfers = 300;
    FakeHttpServer silent;
    silent.set_default(Reply::stall());
    HttpClientSettings settings;
    // Only the wake on cancel can end the waits.
    settings.idle_wait = std::chrono::hours(1);
    const HttpClient client = nettest::client(NetworkTrafficClass::General, settings);
    CancelToken cancel;
    std::atomic<int> cancelled = 0;
    std::atomic<int> other = 0;
    {
        // Two carriers for every transfer.
        base::FiberScheduler fibers(2);
        for (int i = 0; i < kTransfers; ++i) {
            fibers.spawn([&, i] {
                auto response = client.send(nettest::get(silent.url("/wait/" + std::to_string(i))), cancel);
                if (!response && response.error().kind == HttpErrorKind::Cancelled)
                    ++cancelled;
                else
                    ++other;
            });
        }
        ASSERT_TRUE(silent.wait_for_requests(kTransfers, kPrompt)) << silent.request_count();

        // The two carriers are free: a fiber's answer from another service comes at once.
        FakeHttpServer quick;
        quick.set_default(Reply::text("here"));
        std::promise<std::string> answered;
        fibers.spawn([&] {
            auto response = client.send(nettest::get(quick.url("/now")));
            answered.set_value(response ? response->body : response.error().message);
        });
        auto answer = answered.get_future();
        ASSERT_EQ(answer.wait_for(kPrompt), std::future_status::ready);
        EXPECT_EQ(answer.get(), "here");

        const auto asked = Clock::now();
        cancel.cancel();
        ASSERT_TRUE(eventually([&] { return cancelled.load() + other.load() == kTransfers; }));
        EXPECT_LT(Clock::now() - asked, 5s);
    }
    EXPECT_EQ(cancelled.load(), kTransfers);
}

// Sockets the process holds: the waits' connections, both ends, as the
// fake service runs here too.
std::size_t open_sockets() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().starts_with("socket:")) ++count;
    }
    return count;
}

// A wait costs its connection and nothing more, on a fiber or a thread, and
// gives it back when it ends.
TEST_F(TransferOnFiberTest, EachWaitHoldsItsConnectionAndNothingMore) {
    constexpr int kTransfers = 60;
    // Slack for the one driver of all transfers and the servers' listeners.
    constexpr std::size_t kSlack = 8;
    FakeHttpServer silent;
    silent.set_default(Reply::stall());
    const HttpClient client = nettest::client(NetworkTrafficClass::General);
    // Starts what every transfer shares, so that it is not counted below.
    FakeHttpServer quick;
    quick.set_default(Reply::text("here"));
    ASSERT_TRUE(client.send(nettest::get(quick.url("/warm"))));
    const std::size_t before = open_sockets();

    CancelToken cancel;
    std::atomic<int> ended = 0;
    {
        base::FiberScheduler fibers(2);
        std::vector<std::thread> threads;
        for (int i = 0; i < kTransfers; ++i) {
            auto wait = [&, i] {
                (void)client.send(nettest::get(silent.url("/wait/" + std::to_string(i))), cancel);
                ++ended;
            };
            if (i % 4 == 0)
                threads.emplace_back(wait);
            else
                fibers.spawn(wait);
        }
        const bool all_waiting = silent.wait_for_requests(kTransfers, kPrompt);
        EXPECT_TRUE(all_waiting) << silent.request_count();
        // Ours and the server's end of each connection.
        if (all_waiting) {
            EXPECT_LE(open_sockets(), before + 2 * kTransfers + kSlack);
        }
        cancel.cancel();
        EXPECT_TRUE(eventually([&] { return ended.load() == kTransfers; }));
        for (std::thread& thread : threads) thread.join();
    }
    silent.stop();
    EXPECT_TRUE(eventually([&] { return open_sockets() <= before + kSlack; })) << open_sockets() << " " << before;
}

TEST_F(TransferOnFiberTest, EndsAsOnAThread) {
    FakeHttpServer service;
    service.on("GET", "/stall", Reply::stall());
    Reply pieces = Reply::text("");
    for (int i = 0; i < 5; ++i) pieces.then(30ms, "ab");
    service.on("GET", "/pieces", pieces);
    service.on("GET", "/plain", Reply::text("whole"));
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::chrono::milliseconds> timeout;
        std::string body;  // when it succeeds
        std::string code;  // when it fails
    };
    const Case cases[] = {
        {"a deadline", service.url("/stall"), 300ms, "", "timeout"},
        {"a refused connection", refused, std::nullopt, "", "connect"},
        {"an answer in pieces", service.url("/pieces"), std::nullopt, "ababababab", ""},
        {"a plain answer", service.url("/plain"), std::nullopt, "whole", ""},
    };
    const HttpClient client = nettest::client(NetworkTrafficClass::General);
    base::FiberScheduler fibers(2);
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::promise<HttpResult<HttpResponse>> done;
        fibers.spawn([&] {
            HttpRequest request = nettest::get(row.url);
            request.timeout = row.timeout;
            done.set_value(client.send(request));
        });
        auto result = done.get_future();
        ASSERT_EQ(result.wait_for(kPrompt), std::future_status::ready);
        auto response = result.get();
        if (row.code.empty()) {
            ASSERT_TRUE(response) << response.error().message;
            EXPECT_EQ(response->body, row.body);
        } else {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().code(), row.code) << response.error().message;
        }
    }
}

// A poll's pause on a fiber yields its carrier and still ends at once on a cancel.
TEST_F(TransferOnFiberTest, PausesOnACancelTokenYieldAndEndOnTheCancel) {
    constexpr int kPausing = 1000;
    CancelToken stop;
    std::atomic<int> cancelled = 0;
    std::atomic<int> short_pauses = 0;
    base::FiberScheduler fibers(2);
    for (int i = 0; i < kPausing; ++i) {
        fibers.spawn([&] {
            if (stop.wait_for(std::chrono::minutes(10))) ++cancelled;
        });
    }
    for (int i = 0; i < 20; ++i) {
        fibers.spawn([&] {
            CancelToken own;
            if (!own.wait_for(20ms)) ++short_pauses;
        });
    }
    ASSERT_TRUE(eventually([&] { return short_pauses.load() == 20; }));
    stop.cancel();
    ASSERT_TRUE(eventually([&] { return cancelled.load() == kPausing; }));
}

}  // namespace
}  // namespace quorvane::net
