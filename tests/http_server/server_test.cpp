// The shared connection layer: the order of its checks, its limits and
// deadlines, answers from other threads, streams, and its end.
#include "http_server/server.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <span>
#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "base/time.hpp"
#include "http_server/other_user.hpp"
#include "http_server/proc_tables.hpp"
#include "http_server/raw_client.hpp"

namespace quorvane::http_server {
namespace {

using namespace std::chrono_literals;
using test::raw_exchange;
using test::RawConnection;

// Opens a server and records a failure with its message if that does not work. A fatal ASSERT
// cannot be used in a function that returns a value, so a failed open gives back nullptr and each
// caller checks the pointer before using it.
std::unique_ptr<Server> open_or_fail(Options options) {
    auto server = Server::open(std::move(options));
    EXPECT_TRUE(server) << (server ? "" : server.error().message);
    return server ? std::move(*server) : nullptr;
}

// The route joins method, target and body with single spaces. A request without a body therefore
// leaves a trailing space, which is why tests expect "GET /b " and not "GET /b".
Options echo_options() {
    Options options;
    options.route = [](Request request, Responder responder) {
        responder.reply(make_response(200, "text/plain", request.method + " " + request.target + " " + request.body));
    };
    return options;
}

TEST(HttpServer, AnswersAndKeepsTheConnectionForTheNextRequest) {
    auto server = open_or_fail(echo_options());
    ASSERT_TRUE(server);
    RawConnection connection(server->port());
    // Both requests go out in one send, so the server may find the second already behind the first
    // body. Content-Length 3 marks the border: taking a byte more or less than "abc" would spoil
    // the request line of GET /b.
    ASSERT_TRUE(
        connection.send("POST /a?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                        "GET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto first = connection.read();
    auto second = connection.read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "POST /a?x=1 abc");
    EXPECT_EQ(second->body, "GET /b ");
}

// Adds user and system time of the whole process. The server's threads run in this process, so a
// loop that spins on a failing accept shows up here, even when most of its time is spent in the
// kernel.
double cpu_seconds_so_far() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // Turns seconds and microseconds into one number: 1 s and 250000 us give 1.25.
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Out of descriptors, the acceptor pauses instead of failing the same accept
// on every loop thread at once; the clients it could not take yet are
// served once descriptors are free again.
TEST(HttpServer, AcceptWaitsOutADescriptorShortageWithoutSpinning) {
#ifdef QUORVANE_SANITIZE_BUILD
    // UndefinedBehaviorSanitizer probes an object's memory through a pipe;
    // with no descriptor left it reports every new type it checks as invalid.
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
    auto server = open_or_fail(echo_options());
    ASSERT_TRUE(server);
    std::vector<std::unique_ptr<RawConnection>> clients;
    // The clients are built before the limit drops, because they and the server draw from the same
    // process-wide descriptor table. Built later, they would compete with the server's accepts for
    // the two numbers left free.
    for (int i = 0; i < 12; ++i) clients.push_back(std::make_unique<RawConnection>(RawConnection::Unconnected{}));
    // Every free number up to the highest one in use taken, so the limit
    // below leaves exactly two for the server's accepts.
    int highest = 0;
    // The iterator holds a descriptor of its own while it runs, and that one is listed too. Its
    // number is free again after the loop, and the dup calls below fill it like any other gap.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    std::vector<int> fillers;
    // dup returns the lowest free number, so the gaps fill from the bottom up. The first result
    // above the highest number in use shows that no gap is left; it is closed again, since it lies
    // in the range kept for the server.
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
        if (fd > highest) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit lowered = saved;
    // The soft limit is one more than the largest number that may be handed out. With a highest
    // number of 40 the limit is 43, which leaves 41 and 42 for twelve clients. The hard limit
    // stays as it was, so the old value can be restored without privileges.
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 3;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const double cpu_before = cpu_seconds_so_far();
    // These connects succeed although the server has too few descriptors, because the kernel
    // completes the handshake and keeps the connection in the listener's queue until it is
    // accepted.
    for (auto& client : clients) {
        ASSERT_TRUE(client->connect(server->port()));
        ASSERT_TRUE(client->send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    std::this_thread::sleep_for(1s);
    // The time is taken before the limit is restored, so it covers the shortage and not the
    // serving afterwards. A single thread retrying without a pause would use about one CPU second
    // in this one second sleep, well over the 0.5 allowed below.
    const double spent = cpu_seconds_so_far() - cpu_before;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int fd : fillers) ::close(fd);
    EXPECT_LT(spent, 0.5);
    // Ten of the twelve clients can still be waiting in the listener's queue at this point. The
    // long read timeout leaves the server time to come back from its pause and accept them.
    for (auto& client : clients) {
        auto answer = client->read(10s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "GET /x ");
    }
}

TEST(HttpServer, ScreenRefusesBeforeTheBodyAndBeforeTheSizeCheck) {
    Options options = echo_options();
    options.body_limit = 10;
    // A returned response refuses the request, and nullopt lets it go on to the size check and the
    // route.
    options.screen = [](const Request& request) -> std::optional<Response> {
        if (request.header_or_empty("host") != "ok") return make_response(403, "text/plain", "no");
        return std::nullopt;
    };
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    // A refused request with an announced body too large is refused by the
    // screen, not for its size.
    auto refused = raw_exchange(server->port(), "POST / HTTP/1.1\r\nHost: bad\r\nContent-Length: 100\r\n\r\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    // The announced 100 bytes were not read, so whatever follows on this connection could not be
    // told from a new request. The answer therefore has to announce the close.
    EXPECT_EQ(refused->header("connection"), "close");
    // Only the head is sent, so the 413 has to come from the declared length alone. 11 is one over
    // the limit of 10, and the next request shows that exactly 10 is still served.
    auto too_large = raw_exchange(server->port(), "POST / HTTP/1.1\r\nHost: ok\r\nContent-Length: 11\r\n\r\n");
    ASSERT_TRUE(too_large);
    EXPECT_EQ(too_large->status, 413);
    auto fits = raw_exchange(server->port(), "POST / HTTP/1.1\r\nHost: ok\r\nContent-Length: 10\r\n\r\n0123456789");
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->body, "POST / 0123456789");
}

TEST(HttpServer, ChunkedBodyOverTheLimitIsRefused) {
    Options options = echo_options();
    options.body_limit = 8;
    // Replaces the server's own refusal texts. The body "refused", checked below, proves that the
    // answer came through this function and that it was told the right kind of failure.
    options.failure_reply = [](Failure failure) {
        return make_response(failure == Failure::BodyTooLarge ? 413 : 400, "text/plain", "refused");
    };
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    // A chunked request declares no total, so the limit can only be noticed while reading: the
    // first chunk brings 5 bytes, within the limit of 8, and the second would make it 10.
    auto answer = raw_exchange(server->port(),
                               "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    EXPECT_EQ(answer->body, "refused");
}

TEST(HttpServer, RefusedClientStillReadsItsAnswerWhileSendingABody) {
    Options options = echo_options();
    options.body_limit = 1024;
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    // If a socket is closed while input is still unread, TCP sends a reset, which can make the
    // client's send fail and discard an answer it has not read yet. The server therefore has to go
    // on taking bytes for a while after it has refused.
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4000000\r\n\r\n"));
    // Goes on sending after the refusal, as simple clients do.
    EXPECT_TRUE(connection.send(std::string(4'000'000, 'x')));
    auto answer = connection.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
}

TEST(HttpServer, ServerFailuresAnswerWithTheirDefaults) {
    Options options = echo_options();
    // The 400 byte header of the second case is over this limit, while the heads of the other two
    // cases stay under it. No failure_reply is set, so the statuses are the server's defaults.
    options.header_limit = 256;
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"NOT A REQUEST\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: " + std::string(400, 'a') + "\r\n\r\n", 431},
        // Short of its length: the client stops sending.
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", 400},
    };
    for (const auto& c : cases) {
        RawConnection connection(server->port());
        ASSERT_TRUE(connection.send(c.request));
        // Ends the sending direction only, so the answer can still be read. The third case needs
        // it: the server has 3 of 10 body bytes and learns from the end of input that no more will
        // come, instead of waiting for a deadline.
        connection.finish_sending();
        auto answer = connection.read();
        ASSERT_TRUE(answer) << c.request;
        EXPECT_EQ(answer->status, c.status) << c.request;
    }
}

TEST(HttpServer, SlowBodyIsCutOffAtItsDeadline) {
    // Atomic because the route sets it on a server thread while the test reads it on its own.
    std::atomic<bool> routed = false;
    Options options;
    options.body_deadline = 200ms;
    options.route = [&routed](Request, Responder responder) {
        routed = true;
        responder.reply(make_response(200, "text/plain", ""));
    };
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    RawConnection connection(server->port());
    // Three of ten announced bytes arrive and then nothing more, while the client keeps its side
    // open. Only the 200 ms body deadline can end this; the 5 s below is just patience for a slow
    // machine.
    ASSERT_TRUE(connection.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(connection.closed_by_server(5s));
    // A route must see whole requests only, so a body cut off by its deadline must not reach it.
    EXPECT_FALSE(routed);
}

TEST(HttpServer, IdleConnectionIsClosedAfterTheHeaderDeadline) {
    Options options = echo_options();
    options.header_deadline = 200ms;
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    RawConnection connection(server->port());
    // The blank line that ends the head is missing, so the server never has a complete request to
    // answer and has to give up after the header deadline.
    ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\n"));
    EXPECT_TRUE(connection.closed_by_server(5s));
}

TEST(HttpServer, LaterAnswerFromAnotherThreadLeavesTheLoopFree) {
    // Hands the responder from the loop thread to the test, so the answer can be given long after
    // the route has returned. A promise takes one value only, so just one request in this test may
    // ask for /wait.
    std::promise<Responder> parked;
    Options options;
    options.route = [&parked](Request request, Responder responder) {
        if (request.target == "/wait") return parked.set_value(responder);
        responder.reply(make_response(200, "text/plain", "quick"));
    };
    // With a single loop thread, a route or connection that blocked it while waiting would leave
    // the quick request below without an answer.
    options.loop_threads = 1;
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    RawConnection waiting(server->port());
    ASSERT_TRUE(waiting.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto responder = parked.get_future().get();
    // The single loop thread still serves others meanwhile.
    auto quick = raw_exchange(server->port(), "GET /q HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, "quick");
    // The lambda owns its copy of the responder and, not being mutable, holds it as const, so
    // reply has to be callable on a const Responder. After the join both replies have been made,
    // and the read below must see the first one alone.
    std::thread([responder] {
        responder.reply(make_response(200, "text/plain", "late"));
        responder.reply(make_response(500, "text/plain", "second"));  // ignored
    }).join();
    auto late = waiting.read();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 200);
    EXPECT_EQ(late->body, "late");
}

TEST(HttpServer, DroppedResponderClosesTheConnection) {
    Options options;
    // The unnamed responder is destroyed when the route returns, and no copy was kept. No answer
    // can come any more, so the server has to close the connection rather than leave the client
    // waiting.
    options.route = [](Request, Responder) {};
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_TRUE(connection.closed_by_server(5s));
}

TEST(HttpServer, StreamWritesPushedPiecesAndEndsWhenTheClientLeaves) {
    // Both promises are declared before the server and so are destroyed after it. The callbacks
    // refer to them, and on_close may run as late as the server's own end.
    std::promise<std::shared_ptr<Stream>> opened;
    std::promise<void> ended;
    Options options;
    options.route = [&](Request, Responder responder) {
        // The stream handle goes to the test thread, which pushes from there while the loop thread
        // writes. A second call of on_close would make set_value throw, so it has to run exactly
        // once.
        opened.set_value(responder.open_stream({.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
                                                .idle_piece = ":idle\n",
                                                .idle = 100ms,
                                                .max_queued = 100,
                                                .on_close = [&ended] { ended.set_value(); }}));
    };
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    auto connection = std::make_unique<RawConnection>(server->port());
    ASSERT_TRUE(connection->send("GET /s HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto stream = opened.get_future().get();
    ASSERT_TRUE(stream);
    stream->push("one\n");
    stream->push("two\n");
    // The head gives neither a length nor chunking, so the response lasts until the connection
    // closes and read cannot complete one. It is called for the bytes it adds to the buffer, until
    // the idle piece shows up or the time is over.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (connection->buffer().find(":idle\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        connection->read(50ms);
    const std::string& seen = connection->buffer();
    // The text searched for joins the end of the head to both pieces. It is found only if they
    // came in the order they were pushed, with no idle piece or other byte between them.
    EXPECT_NE(seen.find("\r\n\r\none\ntwo\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find(":idle\n"), std::string::npos) << seen;
    // Destroying the client closes its socket. The reference to its buffer is invalid from here
    // on, so the checks on it have to come before.
    connection.reset();
    EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
}

// A writer that paces itself hears when each push is out; one that does not
// and runs a full queue cuts the stream rather than leave a hole in it.
TEST(HttpServer, StreamSaysWhenItDrainedAndAFullQueueEndsIt) {
    std::promise<std::shared_ptr<Stream>> opened;
    std::promise<void> ended;
    // Counted from a server thread and polled by the test, hence atomic. The test compares counts
    // before and after a push and expects no exact number.
    std::atomic<int> drained = 0;
    Options options;
    options.route = [&](Request, Responder responder) {
        // With an empty idle piece and 60 s of idle time, idle writes stay out of the way, so a
        // rise in the count comes from the head or from a push. A queue of two pieces fills
        // quickly once the client stops reading.
        opened.set_value(responder.open_stream({.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
                                                .idle_piece = {},
                                                .idle = 60s,
                                                .max_queued = 2,
                                                .on_close = [&ended] { ended.set_value(); },
                                                .on_drained = [&drained] { ++drained; }}));
    };
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.send("GET /s HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto stream = opened.get_future().get();
    ASSERT_TRUE(stream);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (drained.load() == 0 && std::chrono::steady_clock::now() < deadline) connection.receive_some(1 << 16, 50ms);
    // Sending the head already counts as a drain. This value is the baseline, so that the rise
    // awaited below belongs to the pushed piece.
    const int after_head = drained.load();
    EXPECT_GE(after_head, 1);
    stream->push("one\n");
    while (connection.buffer().find("one\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        connection.receive_some(1 << 16, 50ms);
    // A loop of its own, because the client can receive the piece a moment before the server has
    // run on_drained for it.
    while (drained.load() == after_head && std::chrono::steady_clock::now() < deadline)
        connection.receive_some(1 << 16, 50ms);
    EXPECT_GT(drained.load(), after_head);
    // The client stops reading: pieces pile up until the queue is full.
    const std::string big(1 << 20, 'x');
    // get_future may be called only once per promise, so the future is kept here, polled in the
    // loop and waited on after it.
    auto ended_future = ended.get_future();
    // Pieces of 1 MiB first fill the socket buffers on both sides and then the queue of two. The
    // pause lets the loop thread write between pushes. The loop stops once on_close has run, after
    // at most 64 pushes.
    for (int i = 0; i < 64 && ended_future.wait_for(0s) != std::future_status::ready; ++i) {
        stream->push(big);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(ended_future.wait_for(10s), std::future_status::ready);
}

TEST(HttpServer, EndClosesWaitingConnectionsAndDropsLateAnswers) {
    std::promise<Responder> parked;
    Options options;
    // The copy in the promise keeps the request open after the route returns. Without it the
    // connection would close at once, as for a dropped responder, and the server's end would not
    // be what closed it.
    options.route = [&parked](Request, Responder responder) { parked.set_value(responder); };
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    // Kept apart because the server object is gone when the port is tried again.
    const auto port = server->port();
    RawConnection waiting(port);
    ASSERT_TRUE(waiting.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto responder = parked.get_future().get();
    // Destroys the server while a request is still unanswered. The test's responder outlives it,
    // so a later reply has to notice that the server has ended and do nothing.
    server.reset();
    EXPECT_TRUE(waiting.closed_by_server(5s));
    responder.reply(make_response(200, "text/plain", "too late"));  // must not touch the gone server
    RawConnection after(port);
    EXPECT_FALSE(after.connected());
}

// A stop that has returned refuses the next connection at once, while the
// connections it already took are still answered.
TEST(HttpServer, StopAcceptingRefusesTheNextConnectionOnceItReturns) {
    // A stop that returns a moment before the port really refuses would show only now and then, so
    // the check is repeated. Each round needs a new server, since the former one no longer
    // accepts.
    for (int round = 0; round < 100; ++round) {
        auto server = open_or_fail(echo_options());
        ASSERT_TRUE(server);
        RawConnection kept(server->port());
        ASSERT_TRUE(kept.send("GET /before HTTP/1.1\r\nHost: h\r\n\r\n"));
        // Reading this answer proves that the connection was accepted. Otherwise it might still
        // wait in the listener's queue when accepting stops, and the second request would test
        // something else.
        auto before = kept.read();
        ASSERT_TRUE(before);
        server->stop_accepting();
        RawConnection late(server->port());
        ASSERT_FALSE(late.connected()) << "round " << round;
        ASSERT_TRUE(kept.send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
        auto after = kept.read();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->body, "GET /after ");
    }
}

TEST(HttpServer, PortHeldByAnotherListenerIsRefusedAtBind) {
    auto first = open_or_fail(echo_options());
    ASSERT_TRUE(first);
    Options options = echo_options();
    // The port is taken from a listener that is still open, so the second bind has to fail.
    options.port = first->port();
    auto second = Server::open(std::move(options));
    ASSERT_FALSE(second);
    // Lets a caller tell a port that cannot be bound from other reasons for a failed open.
    EXPECT_TRUE(second.error().at_bind);
}

TEST(HttpServer, CompletedExchangesAreReported) {
    std::mutex mutex;
    std::vector<Completed> seen;
    Options options = echo_options();
    // Runs on a server thread while the test looks at the list on its own, so both take the mutex.
    options.on_completed = [&](const Completed& done) {
        std::lock_guard lock(mutex);
        seen.push_back(done);
    };
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    auto answer = raw_exchange(server->port(), "GET /x?y HTTP/1.0\r\nHost: h\r\nReferer: r\r\nUser-Agent: ua\r\n\r\n");
    ASSERT_TRUE(answer);
    // The client may have its answer before the exchange is reported, so the list is polled. The
    // lock is taken and released in each round; held throughout, it would keep the callback from
    // adding its entry.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::lock_guard lock(mutex);
        if (!seen.empty()) break;
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/x?y");
    // The version is one number, major times ten plus minor, so HTTP/1.0 gives 10.
    EXPECT_EQ(seen[0].version, 10u);
    EXPECT_EQ(seen[0].status, 200);
    EXPECT_EQ(seen[0].referer, "r");
    EXPECT_EQ(seen[0].user_agent, "ua");
    // The client's port is picked by the system, so only the address and the colon can be
    // compared.
    EXPECT_TRUE(seen[0].peer.starts_with("127.0.0.1:"));
}

// A folder standing in for /proc, with the TCP tables a test writes.
class FakeProc {
public:
    FakeProc() {
        // mkdtemp overwrites the X characters in the string it is given, so it needs a modifiable
        // buffer. The result is copied into root_, which outlives this string.
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-proc-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        std::filesystem::create_directories(root_ / "net");
        // Creates both tables with just their header lines, so that a lookup before the first case
        // finds files without rows instead of no files.
        write("", "");
    }
    ~FakeProc() { std::filesystem::remove_all(root_); }
    std::string root() const { return root_.string(); }
    // Opening a stream this way empties the file, so each call replaces the rows of the case
    // before. The streams are temporaries and close at the end of their statements, so the rows
    // are in the files when the call returns.
    void write(const std::string& tcp_rows, const std::string& tcp6_rows) const {
        std::ofstream(root_ / "net" / "tcp") << test::kTcpHeader << tcp_rows;
        std::ofstream(root_ / "net" / "tcp6") << test::kTcp6Header << tcp6_rows;
    }

private:
    std::filesystem::path root_;
};

TEST(HttpServer, OnlyTheOwnUsersPeerIsServedByTheTables) {
    FakeProc proc;
    Options options = echo_options();
    options.same_user_only = true;
    // Replaces the lookup in the real tables with one in the folder. The path is captured as a
    // copy, so the function does not depend on the string's lifetime.
    options.peer_owner = [root = proc.root()](const Ipv4Endpoint& ours, const Ipv4Endpoint& peer) {
        return peer_socket_owner_in_tables(root, ours, peer);
    };
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    const Ipv4Endpoint ours{{127, 0, 0, 1}, server->port()};
    const uid_t me = ::geteuid();
    struct Case {
        std::string label;
        // The tables, given the peer's end.
        std::function<std::pair<std::string, std::string>(const Ipv4Endpoint&)> tables;
        int status;
    };
    using test::table_row;
    using test::tcp6_endpoint;
    using test::tcp_endpoint;
    const Case cases[] = {
        {"own user in tcp",
         [&](const Ipv4Endpoint& peer) {
             // The first address of a row is the socket's own end and the second its remote end.
             // The peer's socket therefore has the peer first and the server second.
             return std::pair{table_row(tcp_endpoint(peer), tcp_endpoint(ours), me), std::string()};
         },
         200},
        {"own user in tcp6, IPv4-mapped",
         [&](const Ipv4Endpoint& peer) {
             return std::pair{std::string(), table_row(tcp6_endpoint(peer), tcp6_endpoint(ours), me)};
         },
         200},
        {"another user",
         [&](const Ipv4Endpoint& peer) {
             // Same addresses, with a uid that differs by one: the connection is found, but its
             // owner is not the user running the test.
             return std::pair{table_row(tcp_endpoint(peer), tcp_endpoint(ours), me + 1), std::string()};
         },
         403},
        // A row left by a closed socket shows uid 0 (the core's own uid when
        // it runs as root) and inode 0: it proves nothing about the peer.
        {"only a FIN-wait row of a closed socket",
         [&](const Ipv4Endpoint& peer) {
             // The row has the right addresses and even the right uid, so a lookup comparing
             // nothing else would serve this peer. State and inode alone have to make it refuse.
             return std::pair{table_row(tcp_endpoint(peer), tcp_endpoint(ours), me, "04", "0"), std::string()};
         },
         403},
        {"only a time-wait row of a closed socket, in tcp6",
         [&](const Ipv4Endpoint& peer) {
             return std::pair{std::string(), table_row(tcp6_endpoint(peer), tcp6_endpoint(ours), me, "06", "0")};
         },
         403},
        {"a closed socket's row, then the live one",
         [&](const Ipv4Endpoint& peer) {
             // The dead row comes first, so a lookup that stopped at the first matching pair of
             // addresses would refuse a peer whose live row follows.
             return std::pair{table_row(tcp_endpoint(peer), tcp_endpoint(ours), me, "06", "0") +
                                  table_row(tcp_endpoint(peer), tcp_endpoint(ours), me),
                              std::string()};
         },
         200},
        // Only our own accepted socket is listed: the peer's owner is unknown.
        {"peer's socket not found",
         [&](const Ipv4Endpoint& peer) {
             // On loopback both ends of a connection are listed on the same machine. This is the
             // server's end, with the addresses swapped; taking it for the peer's would find the
             // server's own uid whoever had connected.
             return std::pair{table_row(tcp_endpoint(ours), tcp_endpoint(peer), me), std::string()};
         },
         403},
    };
    // The owner is judged as the connection is accepted: the tables are
    // written before it connects. Another user's connection is closed
    // unanswered.
    for (const auto& c : cases) {
        RawConnection connection{RawConnection::Unconnected{}};
        // Binding before connecting fixes the client's port, so its row can be in the tables
        // before the server accepts and looks it up. The order of bind, write and connect must
        // stay.
        const std::uint16_t port = connection.bind_loopback();
        ASSERT_NE(port, 0) << c.label;
        const auto [tcp, tcp6] = c.tables({{127, 0, 0, 1}, port});
        proc.write(tcp, tcp6);
        ASSERT_TRUE(connection.connect(server->port())) << c.label;
        (void)connection.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
        auto answer = connection.read();
        if (c.status == 200) {
            ASSERT_TRUE(answer) << c.label;
            EXPECT_EQ(answer->status, 200) << c.label;
            EXPECT_EQ(answer->body, "GET /x ") << c.label;
            continue;
        }
        // The result of the send above is ignored, because a refused connection may be closed
        // before or after the request goes out. What counts is that no answer comes and that the
        // server closes.
        EXPECT_FALSE(answer) << c.label;
        EXPECT_TRUE(connection.closed_by_server()) << c.label;
    }
}

TEST(HttpServer, OnlyTheOwnUsersPeerIsServedOnThisMachine) {
    Options options = echo_options();
    // No peer_owner is given here, so the server uses its own lookup on real connections instead
    // of prepared tables.
    options.same_user_only = true;
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
    auto own = raw_exchange(server->port(), request);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200);
    // An IPv6 socket's row is in tcp6, with IPv4-mapped addresses.
    RawConnection mapped(server->port(), RawConnection::Ipv4Mapped{});
    ASSERT_TRUE(mapped.connected());
    ASSERT_TRUE(mapped.send(request));
    auto own_mapped = mapped.read();
    ASSERT_TRUE(own_mapped);
    EXPECT_EQ(own_mapped->status, 200);
    if (!test::can_become_user(test::kNobodyUid))
        GTEST_SKIP() << "a second user needs root, and a sandbox may refuse it";
    // Closed at accept, unanswered.
    EXPECT_EQ(test::status_as_user(test::kNobodyUid, server->port(), request), 0);
    // Off, the same peer is served.
    auto open_server = open_or_fail(echo_options());
    ASSERT_TRUE(open_server);
    // The counterpart of the check above: the other user can reach a server without the
    // restriction, so the missing answer was due to the owner check and not to a client that could
    // not connect.
    EXPECT_EQ(test::status_as_user(test::kNobodyUid, open_server->port(), request), 200);
}

// Connects that close at once leave the kernel's tables long, and each
// is judged as it is accepted, closed already: page calls during and just
// after a flood of them are still answered promptly.
TEST(HttpServer, AFloodOfConnectsThatCloseAtOnceLeavesPageCallsAnswered) {
    Options options = echo_options();
    options.same_user_only = true;
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    const std::uint16_t port = server->port();
    std::atomic<bool> flooding{true};
    std::atomic<int> connects{0};
    // The flood ends after 4000 connects, after 3 s, or when the test clears the flag, whichever
    // comes first, so the join below cannot wait long.
    std::thread flood([&] {
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (flooding && connects < 4000 && std::chrono::steady_clock::now() < end) {
            // Connects in its constructor and closes at the end of the same round, without sending
            // anything.
            RawConnection closed_at_once(port);
            ++connects;
        }
    });
    const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
    int calls = 0;
    // Generous bounds: on a quiet machine each takes milliseconds.
    while (connects < 4000 && calls < 30) {
        const auto sent = std::chrono::steady_clock::now();
        auto answer = raw_exchange(port, request, 10s);
        if (!answer) {
            // Records the failure and leaves the loop instead of asserting. A fatal assertion
            // would return while the thread is still joinable, and destroying such a thread ends
            // the whole process.
            ADD_FAILURE() << "call " << calls << " during the flood had no answer";
            break;
        }
        EXPECT_EQ(answer->status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s) << "call " << calls << " during the flood";
        ++calls;
        std::this_thread::sleep_for(100ms);
    }
    flooding = false;
    flood.join();
    // The flood thread has been joined, so this call measures what is left behind: connections
    // still to be accepted and judged, and the long kernel tables.
    const auto sent = std::chrono::steady_clock::now();
    auto after = raw_exchange(port, request, 10s);
    ASSERT_TRUE(after) << "after " << connects << " connects";
    EXPECT_EQ(after->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s) << "after " << connects << " connects";
}

// Waits until the server holds `bytes` of bodies (or gives up after 5 s).
bool held_becomes(const Server& server, std::size_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waits for the exact number and not for at least that many, so a share counted twice or not
    // given back shows up as a timeout.
    while (server.held_body_bytes() != bytes) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(HttpServer, BodiesHeldAtOnceAreBoundedAcrossConnections) {
    // The route keeps every request unanswered until the test lets it go.
    std::mutex mutex;
    // Only the responders are kept; each request object ends with its route call. The test still
    // expects a body's bytes to stay counted until its request is answered.
    std::vector<Responder> waiting;
    Options options;
    options.held_body_limit = 1000;
    options.route = [&](Request, Responder responder) {
        std::lock_guard lock(mutex);
        waiting.push_back(responder);
    };
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    // The declared length and the body sent are given separately, so a test can announce more than
    // it sends and finish the body later.
    auto post = [](std::size_t length, std::string_view body) {
        return "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
               std::string(body);
    };
    // Waits until that many requests have reached the route. The inner block releases the mutex
    // before the sleep, so the route can add its responder in the meantime.
    auto routed = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (waiting.size() == count) return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    auto answer_all = [&] {
        std::lock_guard lock(mutex);
        for (auto& responder : waiting) responder.reply(make_response(200, "text/plain", "ok"));
        waiting.clear();
    };

    RawConnection first(server->port());
    ASSERT_TRUE(first.send(post(600, std::string(600, 'a'))));
    ASSERT_TRUE(held_becomes(*server, 600));
    // Declared too large for what is left: refused before its body is sent.
    RawConnection refused(server->port());
    // 600 of 1000 bytes are taken, which leaves 400. The declared 401 is one too many, and no body
    // is sent, so the refusal rests on the head alone.
    ASSERT_TRUE(refused.send(post(401, "")));
    auto busy = refused.read();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body, "too many request bodies at once");
    EXPECT_TRUE(refused.closed_by_server());
    // The refused request must not leave any of its 401 bytes in the count.
    EXPECT_EQ(server->held_body_bytes(), 600u);
    // What fits is taken, up to the bound exactly; a slow body counts from
    // its head on.
    RawConnection second(server->port());
    // Exactly the 400 bytes left are declared but only 4 are sent. The count still has to reach
    // 1000, so a slow client reserves its full length from the start.
    ASSERT_TRUE(second.send(post(400, "half")));
    ASSERT_TRUE(held_becomes(*server, 1000));
    ASSERT_TRUE(second.send(std::string(396, 'b')));
    // Both requests must be with the route before the answers go out, since answer_all replies
    // only to the responders collected so far.
    ASSERT_TRUE(routed(2));
    answer_all();
    ASSERT_TRUE(first.read() && second.read());
    ASSERT_TRUE(held_becomes(*server, 0));

    // A chunked body counts as it grows, and is refused once it would pass.
    RawConnection holder(server->port());
    ASSERT_TRUE(holder.send(post(700, std::string(700, 'c'))));
    ASSERT_TRUE(held_becomes(*server, 700));
    RawConnection chunked(server->port());
    ASSERT_TRUE(chunked.send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // Chunk sizes are hexadecimal, so c8 is 200. With the 700 held above, the count becomes 900.
    ASSERT_TRUE(chunked.send("c8\r\n" + std::string(200, 'd') + "\r\n"));
    ASSERT_TRUE(held_becomes(*server, 900));
    // Another 200 bytes would make 1100, over the limit of 1000. The send's result is not checked,
    // because the server may refuse and close while the client is still sending.
    chunked.send("c8\r\n" + std::string(200, 'e') + "\r\n0\r\n\r\n");
    auto chunked_busy = chunked.read();
    ASSERT_TRUE(chunked_busy);
    EXPECT_EQ(chunked_busy->status, 503);
    // The refused body gives back the 200 bytes it had already been counted for, which leaves
    // those of the first holder.
    ASSERT_TRUE(held_becomes(*server, 700));
    // A client that goes away mid-body gives its share back.
    {
        // Announces the 300 bytes still free, sends one of them and leaves at the end of the
        // block. The full 300 has to come back, not just the byte that arrived.
        RawConnection gone(server->port());
        ASSERT_TRUE(gone.send(post(300, "x")));
        ASSERT_TRUE(held_becomes(*server, 1000));
    }
    ASSERT_TRUE(held_becomes(*server, 700));
    answer_all();
    ASSERT_TRUE(holder.read());
    EXPECT_TRUE(held_becomes(*server, 0));
    std::lock_guard lock(mutex);
    // The refused and abandoned requests must not have reached the route, or a responder would
    // have been added after the list was cleared.
    EXPECT_TRUE(waiting.empty());
}

// A body of `size` bytes, byte i being 'a' + i % 26, that gives up after
// `gives` bytes; what it was asked for and its end are seen from the test.
struct SourceWatch {
    std::atomic<std::uint64_t> pulled = 0;
    std::atomic<bool> gone = false;
};

std::string pattern(std::uint64_t size) {
    std::string out(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

class PatternSource : public BodySource {
public:
    // The default for gives is the largest value, which means that the source does not stop early.
    PatternSource(std::uint64_t size, SourceWatch& watch, std::uint64_t gives = UINT64_MAX)
        : size_(size), gives_(gives), watch_(watch) {}
    // Tells the test that the server has let go of the last reference to the source.
    ~PatternSource() override { watch_.gone = true; }
    std::uint64_t size() const override { return size_; }
    std::size_t read(std::span<char> into) override {
        // More than was asked for, when it could: the server must cut it.
        static const std::string period = pattern(26 + (1 << 20));
        // Gives what the buffer takes, but no more than is left of gives_. The inner min keeps the
        // unsigned subtraction from wrapping. With gives_ at 300, a 64 KiB buffer gets 300 bytes
        // and the next call returns 0, the early end. The declared size plays no part here.
        std::uint64_t n = std::min<std::uint64_t>(into.size(), gives_ - std::min(gives_, at_));
        // At most 1 MiB per call. The prepared text is 26 bytes longer, so a copy starting at any
        // offset from 0 to 25 stays inside it.
        n = std::min<std::uint64_t>(n, 1 << 20);
        // Starting at the position modulo 26 continues the pattern across calls: after 65536 bytes
        // the offset is 16, so the next byte is 'q'.
        std::memcpy(into.data(), period.data() + at_ % 26, n);
        at_ += n;
        watch_.pulled = at_;
        return static_cast<std::size_t>(n);
    }

private:
    std::uint64_t size_;
    std::uint64_t gives_;
    std::uint64_t at_ = 0;
    // A reference, so the watch has to outlive the source. The tests declare it before the server,
    // which makes it the later one to be destroyed.
    SourceWatch& watch_;
};

// The same body from a file the source names, which the server sends from
// inside the kernel; a file shorter than `size` ends it early.
class FileSource : public BodySource {
public:
    FileSource(const std::filesystem::path& path, std::uint64_t size, SourceWatch& watch)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), size_(size), watch_(watch) {}
    ~FileSource() override {
        ::close(fd_);
        watch_.gone = true;
    }
    std::uint64_t size() const override { return size_; }
    std::size_t read(std::span<char>) override { return 0; }  // never called: the server sends from the file
    // Hands out the descriptor without giving up ownership. It is closed in the destructor, so the
    // server has to keep the source alive for as long as it sends from the file.
    std::optional<Descriptor> descriptor() const override { return Descriptor{fd_, 0}; }

private:
    int fd_;
    std::uint64_t size_;
    SourceWatch& watch_;
};

// A temporary file holding the pattern's first `bytes` bytes, then `holes`
// bytes more that take no room on disk.
class PatternFile {
public:
    PatternFile(std::uint64_t bytes, std::uint64_t holes = 0) {
        // mkstemp puts the real name into this string, so the path can be taken only after the
        // call.
        std::string name = (std::filesystem::temp_directory_path() / "quorvane-source-XXXXXX").string();
        const int fd = ::mkstemp(name.data());
        path_ = name;
        const std::string content = pattern(bytes);
        EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        // Extends the file without writing. The added range reads as zero bytes and needs no
        // blocks on file systems with sparse files, which lets a test have a file of 1 TiB.
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes + holes)), 0);
        ::close(fd);
    }
    ~PatternFile() { std::filesystem::remove(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

bool becomes_true(const std::atomic<bool>& flag, std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    // Reads the flag once more, so a change right at the deadline still counts.
    return flag;
}

// The count once it has started and then not moved for `still` (or after
// `wait` in all): a slow machine may need long to fill the socket buffers.
std::uint64_t once_still(const std::atomic<std::uint64_t>& count, std::chrono::milliseconds still = 200ms,
                         std::chrono::milliseconds wait = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::uint64_t seen = count;
    auto since = std::chrono::steady_clock::now();
    for (auto now = since; now < deadline; now = std::chrono::steady_clock::now()) {
        // A count of 0 restarts the quiet period as well as a change does. A server that has not
        // begun to pull is therefore not taken for one that has stopped; only the overall deadline
        // ends that wait.
        if (const std::uint64_t at = count; at != seen || at == 0) {
            seen = at;
            since = now;
        } else if (now - since >= still) {
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    return seen;
}

// Answers with a pattern source, or with a file source when `file` is given
// (what the file holds stands for `gives`).
Options source_options(std::uint64_t size, SourceWatch& watch, std::uint64_t gives = UINT64_MAX,
                       const PatternFile* file = nullptr) {
    Options options;
    // Far smaller than the bodies used in most of these tests, so a body is sent in many pieces
    // rather than one.
    options.source_piece_bytes = 64 * 1024;
    // The watch is captured by reference and the file as a plain pointer, so both must outlive the
    // server that holds this route.
    options.route = [size, gives, &watch, file](Request request, Responder responder) {
        if (request.target == "/text") return responder.reply(make_response(200, "text/plain", "plain"));
        Response answer;
        answer.content_type = "application/octet-stream";
        if (file) {
            answer.source = std::make_shared<FileSource>(file->path(), size, watch);
        } else {
            // A new source for each request, starting at position 0. All of them report to the
            // same watch.
            answer.source = std::make_shared<PatternSource>(size, watch, gives);
        }
        responder.reply(std::move(answer));
    };
    return options;
}

TEST(HttpServer, SourceBodyIsPulledOnlyAsFastAsTheClientReads) {
    constexpr std::uint64_t kSize = 64ull << 20;
    const std::string expected = pattern(kSize);
    SourceWatch watch;
    Options options = source_options(kSize, watch);
    // The wait for the next request starts once the last bytes are in the
    // kernel, which may still hold tens of MiB for the test to read: on a
    // loaded or sanitizer build that takes longer than the usual 5 s.
    options.header_deadline = 60s;
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Unread, it fills the socket buffers and stops there.
    const std::uint64_t pulled_unread = once_still(watch.pulled);
    EXPECT_GT(pulled_unread, 0u);
    // Half of the 64 MiB body: above what the buffers are expected to take, yet clearly less than
    // a server that pulls the whole body ahead would reach.
    EXPECT_LT(pulled_unread, 32ull << 20);
    // Read whole: exactly its bytes, then the connection serves the next.
    auto answer = connection.read(60s);
    ASSERT_TRUE(answer);
    // Sent before the checks below, so the time spent comparing 64 MiB does not count against the
    // wait for the next request.
    ASSERT_TRUE(connection.send("GET /text HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("content-length"), std::to_string(kSize));
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 64 MiB strings on a failure.
    EXPECT_TRUE(answer->body == expected);
    EXPECT_TRUE(becomes_true(watch.gone));
    auto next = connection.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "plain");
}

TEST(HttpServer, HeadAnswersTheLengthWithoutTheBody) {
    SourceWatch watch;
    auto server = open_or_fail(source_options(1000, watch));
    ASSERT_TRUE(server);
    RawConnection connection(server->port());
    ASSERT_TRUE(
        connection.send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n"
                        "HEAD /text HTTP/1.1\r\nHost: h\r\n\r\n"
                        "GET /text HTTP/1.1\r\nHost: h\r\n\r\n"));
    // The answers to HEAD declare a length although no body follows. A full read would wait for
    // 1000 bytes, or take them from the answers behind.
    auto source_head = connection.read_head();
    auto text_head = connection.read_head();
    ASSERT_TRUE(source_head && text_head);
    EXPECT_EQ(source_head->header("content-length"), "1000");
    EXPECT_EQ(text_head->header("content-length"), "5");
    // Had either head carried a body, this would not begin a response.
    auto text = connection.read();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->body, "plain");
    // The length came from size() alone; no byte of the source was asked for.
    EXPECT_EQ(watch.pulled, 0u);
}

TEST(HttpServer, SourceThatEndsShortClosesTheConnection) {
    const PatternFile short_file(300);
    // Runs once with the pulled source and once with the file source. The cast gives both entries
    // of the list the same type, which a bare nullptr would not have.
    for (const PatternFile* file : {static_cast<const PatternFile*>(nullptr), &short_file}) {
        SourceWatch watch;
        // 1000 bytes are declared but 300 exist, either through gives or through the file's real
        // length.
        auto server = open_or_fail(source_options(1000, watch, 300, file));
        ASSERT_TRUE(server);
        RawConnection connection(server->port());
        ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        // Reads until nothing more comes. The connection must be closed by then, which the next
        // check confirms without waiting.
        while (connection.receive_some(1 << 20) > 0) {
        }
        EXPECT_TRUE(connection.closed_by_server(0ms));
        const std::string& seen = connection.buffer();
        const auto head_end = seen.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        // The 300 real bytes arrive unpadded. The length was already sent with the head, so
        // closing early is the one way left to tell the client that the body is incomplete.
        EXPECT_EQ(seen.substr(head_end + 4), pattern(300)) << (file ? "file" : "pulled");
        EXPECT_TRUE(becomes_true(watch.gone));
    }
}

TEST(HttpServer, SourceIsDroppedWhenTheClientLeavesOrStopsReading) {
    // 1 TiB cannot be sent within the test, so the source can be released only because the server
    // gave up on the client.
    constexpr std::uint64_t kEndless = 1ull << 40;
    const PatternFile endless_file(0, kEndless);
    for (const PatternFile* file : {static_cast<const PatternFile*>(nullptr), &endless_file}) {
        {
            SourceWatch watch;
            auto server = open_or_fail(source_options(kEndless, watch, UINT64_MAX, file));
            ASSERT_TRUE(server);
            {
                RawConnection connection(server->port());
                ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
                // Taking some bytes first makes sure that the body is under way when the client
                // leaves at the end of the block.
                connection.receive_some(64 * 1024);
            }
            EXPECT_TRUE(becomes_true(watch.gone)) << (file ? "file" : "pulled");
        }
        // A reader that stops entirely is cut once nothing moved for the
        // write deadline.
        SourceWatch watch;
        Options options = source_options(kEndless, watch, UINT64_MAX, file);
        options.write_deadline = 300ms;
        auto server = open_or_fail(std::move(options));
        ASSERT_TRUE(server);
        // Stays connected but reads nothing. Its socket is still open while the flag is awaited,
        // so it is the write deadline and not a disconnect that drops the source.
        RawConnection stalled(server->port());
        ASSERT_TRUE(stalled.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        EXPECT_TRUE(becomes_true(watch.gone)) << (file ? "file" : "pulled");
    }
}

TEST(HttpServer, SlowButSteadyReaderOutlastsTheWriteDeadline) {
    constexpr std::uint64_t kSize = 16ull << 20;
    const PatternFile whole_file(kSize);
    for (const PatternFile* file : {static_cast<const PatternFile*>(nullptr), &whole_file}) {
        SourceWatch watch;
        Options options = source_options(kSize, watch, UINT64_MAX, file);
        // Each pause is a small part of the deadline, so a reader the
        // scheduler delays by a second still keeps it; the reading as a whole
        // (at least 16 pauses) lasts past it.
        constexpr auto kDeadline = 2s;
        // At most 1 MiB is taken between pauses, so 16 MiB need at least 16 of them: 16 times 150
        // ms is 2.4 s, more than the 2 s deadline. A deadline on the whole answer, rather than on
        // time without progress, would cut this reader off.
        constexpr auto kPause = 150ms;
        options.write_deadline = kDeadline;
        auto server = open_or_fail(std::move(options));
        ASSERT_TRUE(server);
        RawConnection connection(server->port());
        ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        // What has arrived, at most 1 MiB, then a pause.
        const auto start = std::chrono::steady_clock::now();
        const auto give_up = start + 60s;
        while (std::chrono::steady_clock::now() < give_up) {
            const auto head_end = connection.buffer().find("\r\n\r\n");
            // Complete once the buffer holds the head, its 4 byte blank line ending and the whole
            // body.
            if (head_end != std::string::npos && connection.buffer().size() >= head_end + 4 + kSize) break;
            if (connection.receive_some(1 << 20, 10s) == 0) break;
            std::this_thread::sleep_for(kPause);
        }
        // Checks the test itself: if the reading had finished sooner, passing would say nothing
        // about the deadline.
        EXPECT_GT(std::chrono::steady_clock::now() - start, kDeadline) << "the reading must outlast the deadline";
        auto answer = connection.read(10s);
        ASSERT_TRUE(answer) << (file ? "file" : "pulled");
        EXPECT_TRUE(answer->body == pattern(kSize)) << (file ? "file" : "pulled");
    }
}

// A Date from the last few seconds, as the server's clock gives it.
bool recent_date(const std::string& date) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Formats each of the last ten seconds and compares the text, so no date has to be parsed. The
    // server may have stamped the answer a few seconds before the check.
    for (std::int64_t back = 0; back < 10; ++back) {
        if (date == base::http_date(now - back)) return true;
    }
    return false;
}

TEST(HttpServer, EveryAnswerHasADateAndBodilessStatusesNoLength) {
    SourceWatch watch;
    Options options;
    options.screen = [](const Request& request) -> std::optional<Response> {
        if (request.header_or_empty("host") == "bad") return make_response(403, "text/plain", "no");
        return std::nullopt;
    };
    options.route = [&watch](Request request, Responder responder) {
        if (request.target == "/stream") {
            StreamOptions stream;
            // The head has no Date line, so the one the client finds at the end of the test must
            // have been added by the server.
            stream.head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
            responder.open_stream(std::move(stream));
            return;
        }
        Response answer = make_response(200, "text/plain", "ok");
        // A route that sets its own Date has to keep it; the check below compares with this exact
        // value.
        if (request.target == "/own-date") answer.headers.emplace_back("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
        if (request.target == "/204") answer = make_response(204, "", "");
        if (request.target == "/304") answer = make_response(304, "", "");
        if (request.target == "/304-source") {
            // A route that leaves a body on a 304: the status wins.
            answer = make_response(304, "", "");
            // The source would declare 1000 bytes. The 304 must drop both length and body, and the
            // pull count at the end shows that it was not read.
            answer.source = std::make_shared<PatternSource>(1000, watch);
        }
        responder.reply(std::move(answer));
    };
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);

    struct Case {
        std::string method;
        std::string target;
        int status;
        bool has_length;
    };
    const Case cases[] = {
        {"GET", "/304", 304, false},     {"HEAD", "/304", 304, false}, {"GET", "/304-source", 304, false},
        {"GET", "/204", 204, false},     {"GET", "/ok", 200, true},    {"HEAD", "/ok", 200, true},
        {"GET", "/own-date", 200, true},
    };
    std::string requests;
    for (const auto& c : cases) requests += c.method + " " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n";
    // One connection: a body sent after any of them would garble the next.
    requests += "GET /ok HTTP/1.1\r\nHost: h\r\n\r\n";
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.send(requests));
    for (const auto& c : cases) {
        // An answer to HEAD may declare a length without sending a body, so only its head is read.
        // The other answers are read whole, which also moves the reader to the start of the next
        // one.
        auto answer = c.method == "HEAD" ? connection.read_head() : connection.read();
        ASSERT_TRUE(answer) << c.method << " " << c.target;
        EXPECT_EQ(answer->status, c.status) << c.target;
        EXPECT_EQ(answer->has("content-length"), c.has_length) << c.method << " " << c.target;
        EXPECT_FALSE(answer->has("transfer-encoding")) << c.target;
        if (c.target == "/own-date") {
            EXPECT_EQ(answer->header("date"), "Sun, 06 Nov 1994 08:49:37 GMT");
        } else {
            EXPECT_TRUE(recent_date(answer->header("date"))) << c.target << ": " << answer->header("date");
        }
    }
    auto last = connection.read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "ok");
    // Covers the 304 whose route had attached a source.
    EXPECT_EQ(watch.pulled, 0u);

    // The server's own refusals and a stream's head.
    auto refused = raw_exchange(server->port(), "GET /ok HTTP/1.1\r\nHost: bad\r\n\r\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_TRUE(recent_date(refused->header("date")));
    auto malformed = raw_exchange(server->port(), "NOT HTTP\r\n\r\n");
    ASSERT_TRUE(malformed);
    EXPECT_TRUE(recent_date(malformed->header("date")));
    RawConnection stream(server->port());
    ASSERT_TRUE(stream.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
    // The stream stays open, so the test reads just until the blank line has come and not until
    // the end of the response.
    while (stream.buffer().find("\r\n\r\n") == std::string::npos && stream.receive_some(4096) > 0) {
    }
    // The head is already in the buffer, so no waiting is needed.
    auto head = stream.read_head(0ms);
    ASSERT_TRUE(head) << stream.buffer();
    EXPECT_EQ(head->header("content-type"), "text/event-stream");
    EXPECT_TRUE(recent_date(head->header("date"))) << head->header("date");
}

TEST(HttpServer, ListHeaderOverSeveralLinesIsReadWhole) {
    Options options;
    // Left of the bar is the list over all lines of the header, or a marker if there is none, so
    // an absent header differs from an empty one. Right of it is the plain lookup.
    options.route = [](Request request, Responder responder) {
        responder.reply(make_response(200, "text/plain",
                                      request.header_list("if-none-match").value_or("<none>") + "|" +
                                          std::string(request.header_or_empty("If-None-Match"))));
    };
    auto server = open_or_fail(std::move(options));
    ASSERT_TRUE(server);
    struct Case {
        std::string headers;
        std::string body;
    };
    // In the third case the list joins both lines with a comma and a space, although another
    // header stands between them and the names differ in case, while the plain lookup gives the
    // first line alone. In the fourth the empty first line still counts: the list starts with a
    // comma and the plain value is empty.
    const Case cases[] = {
        {"", "<none>|"},
        {"If-None-Match: \"a\"\r\n", "\"a\"|\"a\""},
        {"If-None-Match: \"a\", \"b\"\r\nX: y\r\nif-none-match: \"c\"\r\n", "\"a\", \"b\", \"c\"|\"a\", \"b\""},
        {"If-None-Match: \r\nIf-None-Match: \"c\"\r\n", ", \"c\"|"},
    };
    for (const auto& c : cases) {
        // Each entry in headers brings its own line ending, so the last CRLF added here is the
        // blank line that ends the head.
        auto answer = raw_exchange(server->port(), "GET / HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n");
        ASSERT_TRUE(answer) << c.headers;
        EXPECT_EQ(answer->body, c.body) << c.headers;
    }
}

}  // namespace
}  // namespace quorvane::http_server
