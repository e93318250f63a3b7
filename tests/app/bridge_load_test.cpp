// The bridge as a hostile or careless local client meets it: many idle,
// slow and streaming connections, bursts, and bodies that never arrive whole.
// The page's own calls must still be answered, and a body that is not whole
// must change nothing.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "app/app_commands.hpp"
#include "app/http_bridge.hpp"
#include "app/transport_lines.hpp"
#include "codec/value.hpp"
#include "project/commands.hpp"
#include "support/command_host.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::app {
namespace {

using namespace std::chrono_literals;

// A plain TCP connection to the bridge, closed when dropped.
class Socket {
public:
    // Keeps the outcome of the connect instead of asserting it, because a refused connection is
    // itself an expected result in one test. If the socket could not be made, fd_ is -1, the
    // connect fails too and connected() is false.
    explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Vectors of sockets move their elements when they grow. Setting the source to -1 keeps its
    // destructor from closing the descriptor that the new element now owns.
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
    // A defaulted assignment would overwrite fd_ without closing the connection it held.
    Socket& operator=(Socket&&) = delete;

    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a connection the bridge has closed into a false return;
    // otherwise SIGPIPE would end the whole test run. A partial write is false as well. The tests
    // judge by the reply, not by this result.
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Ends only the sending half, so the bridge sees the end of input while its answer can still
    // be read.
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }
    // Everything the peer sends until it closes, `until` appears, or the
    // time runs out.
    std::string receive(std::chrono::milliseconds limit, std::string_view until = {}) {
        std::string out;
        const auto give_up = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The time left is worked out anew each round, so the limit covers the whole call and
            // a peer that trickles bytes cannot stretch it.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            // Must come before poll, which takes a negative timeout as "wait forever".
            if (left <= 0ms) return out;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            // A close and a reset both end here, and the caller gets what had arrived. The result
            // alone does not tell them from a timeout.
            if (n <= 0) return out;
            out.append(chunk, static_cast<std::size_t>(n));
            // Searches all the text so far, since the marker may be split between two reads. Bytes
            // that came after it in the same read are returned too.
            if (!until.empty() && out.find(until) != std::string::npos) return out;
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

std::string status_line(const std::string& response) {
    // Without a line end, find gives npos and the whole text comes back, so an empty reply yields
    // an empty status that matches no expected one.
    return response.substr(0, response.find("\r\n"));
}

class BridgeLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_app_commands(host.registry);
        project::register_project_commands(host.registry);
        host.client();  // runs the main loop
        auto started = HttpBridge::start(host.shell, new_bridge_token());
        // A fatal failure in SetUp keeps the test body from running, so no test meets a null
        // bridge.
        ASSERT_TRUE(started) << started.error();
        bridge = std::move(*started);
    }
    // Each extra header must bring its own line end, as the text goes in just before
    // Content-Length. "Connection: close" matters to callers that read with no marker: they return
    // when the bridge closes, not when their limit runs out.
    std::string request(std::string_view method, std::string_view target, std::string_view body,
                        std::string_view extra_headers = {}) const {
        return std::string(method) + " " + std::string(target) +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge->port()) + "\r\nAuthorization: Bearer " +
               bridge->token() + "\r\n" + std::string(extra_headers) +
               "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
    }
    // Opens its own connection each time and shares no socket, so burst threads can run it side by
    // side.
    std::string call(std::string_view command, std::string_view body) {
        Socket socket(bridge->port());
        socket.send(request("POST", "/ipc/" + std::string(command), body));
        return socket.receive(30s);
    }
    // Asks the host directly, not over HTTP, so it still works once the bridge has stopped. If the
    // answer is not an object, the raw text is returned and shows up in the failed comparison.
    std::string project_name(std::string_view id) {
        const auto answer = host.client().call("get_project_record", R"({"projectId":")" + std::string(id) + "\"}");
        auto value = codec::parse_json(answer.json);
        return value && value->is_object() ? value->value("name", std::string()) : answer.json;
    }
    void create_project(std::string_view id) {
        const std::string record =
            R"({"record":{"id":")" + std::string(id) +
            R"(","name":"Before","projectType":"storyboard","createdAt":1,"updatedAt":1,"nodeCount":0,)"
            R"("colorLabelsJson":"{}",)"
            R"("nodesJson":"[]","edgesJson":"[]","viewportJson":"{}","historyJson":"{}"}})";
        ASSERT_TRUE(host.client().call("upsert_project_record", record).ok);
    }

    test::IsolatedEnvironment env;
    ipc::CommandHost host;
    // Declared last so that it is destroyed first, before the host whose shell it was started
    // with.
    std::unique_ptr<HttpBridge> bridge;
};

TEST_F(BridgeLoadTest, IdleSlowAndStreamingClientsDoNotHoldUpThePage) {
    std::vector<Socket> idle;
    for (int i = 0; i < 200; ++i) idle.emplace_back(bridge->port());
    std::vector<Socket> streams;
    for (int i = 0; i < 64; ++i) {
        streams.emplace_back(bridge->port());
        streams.back().send("GET /events?token=" + bridge->token() +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge->port()) + "\r\n\r\n");
        // Waiting for the full header block shows this stream was accepted before the next one is
        // opened.
        ASSERT_EQ(status_line(streams.back().receive(10s, "\r\n\r\n")), "HTTP/1.1 200 OK") << i;
    }
    std::vector<Socket> slow;
    for (int i = 0; i < 70; ++i) slow.emplace_back(bridge->port());
    // Declared, like the slow sockets, before the thread that uses it: the thread is joined first
    // on every way out, including a failed assertion.
    std::atomic<bool> done = false;
    std::jthread dribble([&] {
        // A request line one byte at a time, without a token.
        const std::string_view line = "POST /ipc/frontend_ready HTTP/1.1\r\n";
        // The line has 35 bytes, so at 200 ms each it takes about 7 seconds to send. Setting done
        // cuts that short after the current round.
        for (std::size_t k = 0; k < line.size() && !done; ++k) {
            for (auto& socket : slow) socket.send(line.substr(k, 1));
            std::this_thread::sleep_for(200ms);
        }
    });
    for (const auto& socket : idle) ASSERT_TRUE(socket.connected());

    // A burst beside them: every call is answered.
    std::vector<std::string> answers(100);
    {
        // Leaving this block joins every thread, so the answers are complete before they are
        // checked. Each thread writes only its own element and the vector never grows, so no lock
        // is needed.
        std::vector<std::jthread> burst;
        for (std::size_t i = 0; i < answers.size(); ++i)
            burst.emplace_back([&, i] { answers[i] = status_line(call("frontend_ready", "{}")); });
    }
    for (const auto& answer : answers) EXPECT_EQ(answer, "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(call("frontend_ready", "{}")), "HTTP/1.1 200 OK");

    // Events still reach every open stream.
    (void)host.shell.emit_to("main", "load-test", codec::Json("ping"));
    for (auto& stream : streams) EXPECT_NE(stream.receive(10s, "load-test").find("load-test"), std::string::npos);
    done = true;
}

TEST_F(BridgeLoadTest, IdleConnectionsAreClosedAfterTheHeaderDeadline) {
    Socket idle(bridge->port());
    idle.send("POST /ipc/frontend_ready HTTP/1.1\r\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(idle.receive(30s), "");  // closed without an answer
    // receive also returns nothing when its own 30 s run out. Only the shorter time shows that the
    // bridge closed the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(BridgeLoadTest, BodiesThatDoNotArriveWholeAreRefusedAndRunNothing) {
    create_project("whole");
    const std::string rename = R"({"projectId":"whole","name":"After","updatedAt":5})";
    const std::string target = "/ipc/rename_project_record";
    const std::string host_line = "Host: 127.0.0.1:" + std::to_string(bridge->port()) + "\r\n";
    const std::string auth = "Authorization: Bearer " + bridge->token() + "\r\n";
    struct Case {
        std::string what;
        std::string bytes;
        std::string status;
    };
    // Written by hand because request() always states the true length. The rename is 50 bytes: the
    // first case announces 90, the second a chunk of 255 (ff), and the third sends a correct chunk
    // (32 in hex) but no closing zero chunk. Each carries the complete rename, so running it on
    // what did arrive would change the name.
    const Case cases[] = {
        {"shorter than its length",
         "POST " + target + " HTTP/1.1\r\n" + host_line + auth +
             "Content-Length: " + std::to_string(rename.size() + 40) + "\r\n\r\n" + rename,
         "HTTP/1.1 400 Bad Request"},
        {"a broken chunk",
         "POST " + target + " HTTP/1.1\r\n" + host_line + auth + "Transfer-Encoding: chunked\r\n\r\n" + "ff\r\n" +
             rename + "\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"a chunked body cut off",
         "POST " + target + " HTTP/1.1\r\n" + host_line + auth + "Transfer-Encoding: chunked\r\n\r\n" +
             fmt::format("{:x}\r\n", rename.size()) + rename + "\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"over the size cap, refused before reading",
         "POST " + target + " HTTP/1.1\r\n" + host_line + auth +
             "Content-Length: " + std::to_string(kMaxRequestBytes + 1) + "\r\n\r\n" + rename,
         "HTTP/1.1 413 Payload Too Large"},
    };
    for (const auto& c : cases) {
        Socket socket(bridge->port());
        socket.send(c.bytes);
        // Without this the bridge could not tell a body cut short from one still on its way.
        socket.finish_sending();
        EXPECT_EQ(status_line(socket.receive(30s)), c.status) << c.what;
    }
    {
        // Closes with 50 of 500 bytes sent and nobody left to read an answer, so only the
        // project's name can show whether the call ran.
        Socket gone(bridge->port());
        gone.send("POST " + target + " HTTP/1.1\r\n" + host_line + auth + "Content-Length: 500\r\n\r\n" + rename);
    }
    host.client().settle();
    EXPECT_EQ(project_name("whole"), "Before");

    // The same call whole is carried out.
    EXPECT_EQ(status_line(call("rename_project_record", rename)), "HTTP/1.1 200 OK");
    // Also proves the rename text valid, so the unchanged name above was not due to a malformed
    // call.
    EXPECT_EQ(project_name("whole"), "After");
}

TEST_F(BridgeLoadTest, RulesOfTheBridgeStillHold) {
    struct Case {
        std::string what;
        std::string bytes;
        std::string status;
    };
    const std::string port = std::to_string(bridge->port());
    // The last case is the control: the same target and token with a local host and no origin
    // succeed, so the host and origin refusals come from those headers.
    const Case cases[] = {
        {"no token", "GET /shell/operations HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
         "HTTP/1.1 401 Unauthorized"},
        {"foreign host",
         "GET /shell/operations?token=" + bridge->token() + " HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"foreign origin",
         "GET /shell/operations?token=" + bridge->token() + " HTTP/1.1\r\nHost: localhost:" + port +
             "\r\nOrigin: http://evil.example\r\n\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"asset outside the scope",
         "GET /asset?path=%2Fetc%2Fpasswd&token=" + bridge->token() + " HTTP/1.1\r\nHost: localhost:" + port +
             "\r\n\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"token in the query",
         "GET /shell/operations?token=" + bridge->token() + " HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n",
         "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        Socket socket(bridge->port());
        socket.send(c.bytes);
        // These requests do not ask for the connection to be closed, so reading stops at the first
        // line end.
        EXPECT_EQ(status_line(socket.receive(10s, "\r\n")), c.status) << c.what;
    }
}

TEST_F(BridgeLoadTest, AfterStopNewCallsAreRefusedAndTakenOnesAnswered) {
    create_project("stop");
    Socket kept(bridge->port());
    ASSERT_TRUE(kept.connected());
    // One answer on it first: the bridge has taken the connection, it is not
    // still in the listen queue, however slow the machine.
    kept.send("GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge->port()) +
              "\r\nAuthorization: Bearer " + bridge->token() + "\r\n\r\n");
    // Reads on into the body, so that the rest of this answer is not taken for the reply to the
    // next request.
    ASSERT_EQ(status_line(kept.receive(10s, "not found")), "HTTP/1.1 404 Not Found");
    EXPECT_TRUE(bridge->stop_and_drain(10s));
    kept.send(request("POST", "/ipc/rename_project_record", R"({"projectId":"stop","name":"Late","updatedAt":9})"));
    EXPECT_EQ(status_line(kept.receive(10s)), "HTTP/1.1 503 Service Unavailable");
    // The connection taken earlier gets a 503, while a new one is not accepted at all.
    EXPECT_FALSE(Socket(bridge->port()).connected());
    EXPECT_EQ(project_name("stop"), "Before");
}

}  // namespace
}  // namespace quorvane::app
