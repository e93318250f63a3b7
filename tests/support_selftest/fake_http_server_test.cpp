/*
 * Drives the fake HTTP server with a real curl process and compares two views of the exchange:
 * what curl printed and how it exited, and what the server recorded. A test starts its own server,
 * registers replies by method and path, then runs curl, which blocks until the process ends.
 * Connection ids and request counts therefore start afresh with each server. Where curl gives up
 * early, the server may notice a little later, so those tests wait for the close instead of
 * reading it at once.
 */
#include "support/fake_http_server.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "run_curl.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

// curl's exit codes for the failures the fakes provoke.
constexpr int kCurlPartialFile = 18;
constexpr int kCurlTimeout = 28;
// The server closed the connection without sending a single byte, unlike a partial file, where the
// response had begun.
constexpr int kCurlEmptyReply = 52;
constexpr int kCurlBadCertificate = 60;

TEST(FakeHttpServer, AnswersRouteAndLogsRequestAsReceived) {
    FakeHttpServer server;
    server.on("GET", "/v1/models", Reply::json(R"({"data":[]})").with_header("X-Trace", "abc"));

    // "-D -" makes curl print the response headers to standard output, so the output holds the
    // headers first and the body after them.
    const auto result = run_curl(
        {"-H", "X-Api-Key: k1", "-H", "x-second:  spaced  ", "-D", "-", server.url("/v1/models?limit=2&q=a%20b")});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.output.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_NE(result.output.find("X-Trace: abc\r\n"), std::string::npos);
    EXPECT_TRUE(result.output.ends_with(R"({"data":[]})"));

    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/v1/models");
    EXPECT_EQ(request.query, "limit=2&q=a%20b");
    EXPECT_EQ(request.target, "/v1/models?limit=2&q=a%20b");
    EXPECT_EQ(request.connection_id, 1u);
    // curl sends Host, User-Agent, Accept, then the extra headers in order.
    ASSERT_GE(request.headers.size(), 5u);
    EXPECT_EQ(request.headers[0].first, "Host");
    EXPECT_EQ(request.headers[0].second, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(request.headers[request.headers.size() - 2], (Header{"X-Api-Key", "k1"}));
    // The blanks around the value are gone from the record while the name keeps its spelling; the
    // lookup below ignores case.
    EXPECT_EQ(request.headers.back(), (Header{"x-second", "spaced"}));
    EXPECT_EQ(request.header("X-SECOND"), "spaced");
    EXPECT_EQ(request.header("missing"), std::nullopt);
}

TEST(FakeHttpServer, UnmatchedRoutesGetTheDefaultAnswer) {
    FakeHttpServer server;
    server.on("POST", "/only-post", Reply::text("posted"));
    auto result = run_curl({"-w", "%{http_code}", server.url("/only-post")});
    // curl prints the status from "-w" straight after the body, so "not found" and 404 run
    // together.
    EXPECT_EQ(result.output, "not found404");

    server.set_default(Reply::json(R"({"error":"gone"})", 410));
    result = run_curl({"-w", "%{http_code}", server.url("/elsewhere")});
    EXPECT_EQ(result.output, std::string(R"({"error":"gone"})") + "410");
}

TEST(FakeHttpServer, QueuedAnswersAreUsedInOrderAndTheLastRepeats) {
    FakeHttpServer server;
    server.on("GET", "/task", Reply::json(R"({"status":"running"})"));
    server.on("GET", "/task", Reply::json(R"({"status":"done"})"));
    const std::string expected[] = {R"({"status":"running"})", R"({"status":"done"})", R"({"status":"done"})"};
    // Two replies answer three requests: running, done, and done again, because the last one stays
    // in place.
    for (const auto& body : expected) EXPECT_EQ(run_curl({server.url("/task")}).output, body);

    // New answers replace an already used last one.
    server.on("GET", "/task", Reply::json(R"({"status":"again"})"));
    EXPECT_EQ(run_curl({server.url("/task")}).output, R"({"status":"again"})");
}

TEST(FakeHttpServer, WildcardsAndHandlers) {
    FakeHttpServer server;
    server.on("*", "/tasks/*", [](const RecordedRequest& r) { return Reply::text(r.method + " " + r.path); });
    EXPECT_EQ(run_curl({server.url("/tasks/42")}).output, "GET /tasks/42");
    EXPECT_EQ(run_curl({"-X", "DELETE", server.url("/tasks/7?x=1")}).output, "DELETE /tasks/7");
}

TEST(FakeHttpServer, RecordsRawBodiesIncludingChunkedAndExpectContinue) {
    TempDir dir;
    // Far more than one socket read usually returns, so the server has to put the body together
    // from several pieces.
    const std::string big(300000, 'z');
    write_file(dir / "big.bin", big);
    FakeHttpServer server;
    server.on("POST", "/upload", Reply::empty(204));

    struct Case {
        std::vector<std::string> args;
        std::string body;
    };
    // The same route is fed a plain body with control bytes, a chunked one, and one whose client
    // asks for 100-continue first. The recorded body must be the payload alone, without chunk
    // sizes.
    const Case cases[] = {
        {{"--data-binary", "a=1&b=\x01\x02"}, "a=1&b=\x01\x02"},
        {{"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + (dir / "big.bin").string()}, big},
        {{"-H", "Expect: 100-continue", "--data-binary", "@" + (dir / "big.bin").string()}, big},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto args = cases[i].args;
        args.insert(args.end(), {"-w", "%{http_code}", server.url("/upload")});
        EXPECT_EQ(run_curl(args).output, "204") << i;
        // Stops the test on a wrong count, because the next line indexes the list with i.
        ASSERT_EQ(server.request_count(), i + 1);
        EXPECT_EQ(server.requests()[i].body, cases[i].body) << i;
    }
}

TEST(FakeHttpServer, DelayAndStallAreSeenAsTimeoutsAndTheClientLeaving) {
    FakeHttpServer server;
    // Five seconds is far beyond curl's limit of 0.3, so the reply cannot arrive in time even on a
    // slow machine.
    server.on("GET", "/slow", Reply::text("late").with_delay(5s));
    server.on("GET", "/stall", Reply::stall());
    for (const char* path : {"/slow", "/stall"}) {
        const auto result = run_curl({"--max-time", "0.3", server.url(path)});
        EXPECT_EQ(result.exit_code, kCurlTimeout) << path;
    }
    // The two curl processes ran one after the other, so "/slow" was connection 1 and "/stall"
    // connection 2.
    EXPECT_TRUE(server.wait_for_client_close(1));
    EXPECT_TRUE(server.wait_for_client_close(2));
    EXPECT_EQ(server.connection_count(), 2u);
}

TEST(FakeHttpServer, DroppedConnections) {
    FakeHttpServer server;
    server.on("GET", "/drop", Reply::drop());
    // The announced length is 10 but the connection ends after 4 bytes, which curl reports as a
    // partial file.
    server.on("GET", "/half", Reply::text("0123456789").drop_after(4));
    server.on("GET", "/half-chunked",
              Reply::text("0123456789").with_framing(Framing::Chunked).then(0ms, "abc").drop_after(12));

    EXPECT_EQ(run_curl({server.url("/drop")}).exit_code, kCurlEmptyReply);
    const auto half = run_curl({server.url("/half")});
    EXPECT_EQ(half.exit_code, kCurlPartialFile);
    EXPECT_EQ(half.output, "0123");
    const auto chunked = run_curl({server.url("/half-chunked")});
    // Ten bytes and the three of "abc" make 13, and the cut comes after 12, so the "c" is missing.
    // The limit counts body bytes and not chunk framing. Any failure code will do here; the output
    // check fixes where the cut fell.
    EXPECT_NE(chunked.exit_code, 0);
    EXPECT_EQ(chunked.output, "0123456789ab");
}

TEST(FakeHttpServer, StallMidBodyHoldsUntilTheClientLeaves) {
    FakeHttpServer server;
    // "partial" is 7 bytes long, so the stall begins right before "-and-more".
    server.on("GET", "/stream", Reply::text("partial-and-more").stall_after(7));
    const auto result = run_curl({"--max-time", "0.3", server.url("/stream")});
    EXPECT_EQ(result.exit_code, kCurlTimeout);
    EXPECT_EQ(result.output, "partial");
    EXPECT_TRUE(server.wait_for_client_close(1));
}

TEST(FakeHttpServer, StreamsChunkedSseWithPauses) {
    FakeHttpServer server;
    server.on("GET", "/events", Reply::sse({"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"}, 60ms));
    const auto start = std::chrono::steady_clock::now();
    // "-N" turns off curl's output buffering.
    const auto result = run_curl({"-N", "-D", "-", server.url("/events")});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.output.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_NE(result.output.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_TRUE(result.output.ends_with("\r\n\r\ndata: one\n\ndata: two\n\ndata: [DONE]\n\n"));
    // Three events at 60 ms give 180 ms, so there is a pause for each event and not just the two
    // between them.
    EXPECT_GE(elapsed, 180ms);  // the pauses really happen
}

TEST(FakeHttpServer, CloseDelimitedBody) {
    FakeHttpServer server;
    server.on("GET", "/raw", Reply::text("head").with_framing(Framing::CloseDelimited).then(10ms, "-tail"));
    const auto result = run_curl({"-D", "-", server.url("/raw")});
    // With neither a length nor chunks, the closing of the connection marks the end of the body,
    // so curl counts this as success.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output.find("Content-Length"), std::string::npos);
    EXPECT_TRUE(result.output.ends_with("\r\n\r\nhead-tail"));
}

TEST(FakeHttpServer, KeepAliveReusesTheConnectionOnlyWhenAsked) {
    for (const bool keep_alive : {false, true}) {
        FakeHttpServer server({.tls = false, .keep_alive = keep_alive});
        server.on("GET", "/a", Reply::text("A"));
        // Both addresses go to one curl process, since a connection can be reused only within a
        // process.
        EXPECT_EQ(run_curl({server.url("/a"), server.url("/a")}).output, "AA");
        ASSERT_EQ(server.request_count(), 2u);
        const auto requests = server.requests();
        // Equal ids mean a reused connection, so the comparison must come out true exactly when
        // keep_alive is set.
        EXPECT_EQ(requests[0].connection_id == requests[1].connection_id, keep_alive);
    }
}

TEST(FakeHttpServer, HttpsWithTheTestCa) {
    FakeHttpServer server({.tls = true});
    server.on("GET", "/secure", Reply::text("secret"));
    EXPECT_TRUE(server.base_url().starts_with("https://127.0.0.1:"));

    const auto trusted = run_curl({"--cacert", server.ca_file().string(), server.url("/secure")});
    EXPECT_EQ(trusted.exit_code, 0);
    EXPECT_EQ(trusted.output, "secret");
    const auto by_name = run_curl({"--cacert", server.ca_file().string(), "--resolve",
                                   "localhost:" + std::to_string(server.port()) + ":127.0.0.1",
                                   "https://localhost:" + std::to_string(server.port()) + "/secure"});
    EXPECT_EQ(by_name.output, "secret");

    // Without the CA the client must refuse; the fake never asks for verification to be turned off.
    EXPECT_EQ(run_curl({server.url("/secure")}).exit_code, kCurlBadCertificate);
}

TEST(FakeHttpServer, HttpsStallAndClientLeaving) {
    FakeHttpServer server({.tls = true});
    // "data: a" and two line feeds are 9 bytes: the whole event gets through, and the stall holds
    // back the end of the response.
    server.on("GET", "/sse", Reply::sse({"data: a\n\n"}).stall_after(9));
    const auto result = run_curl({"--cacert", server.ca_file().string(), "--max-time", "0.5", server.url("/sse")});
    EXPECT_EQ(result.exit_code, kCurlTimeout);
    EXPECT_EQ(result.output, "data: a\n\n");
    EXPECT_TRUE(server.wait_for_client_close(1));
}

TEST(FakeHttpServer, WaitForRequestsAndStopEndsStalls) {
    FakeHttpServer server;
    server.on("GET", "/stall", Reply::stall());
    EXPECT_FALSE(server.wait_for_requests(1, 20ms));
    // run_curl blocks until curl exits, so it needs a thread of its own while the test stops the
    // server. The checks up to the join are EXPECTs, because an early return would destroy a
    // joinable thread and end the program.
    std::thread client([&] { run_curl({"--max-time", "10", server.url("/stall")}); });
    // The request must have arrived before the stop, or there would be no stall to end.
    EXPECT_TRUE(server.wait_for_requests(1));
    const auto start = std::chrono::steady_clock::now();
    server.stop();  // must not wait for the client's ten seconds
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    client.join();
    // The server ended this connection, so it must not be recorded as the client leaving.
    EXPECT_FALSE(server.client_closed(1));
}

}  // namespace
}  // namespace quorvane::test

namespace quorvane::test {
namespace {

TEST(FakeHttpServer, ThrowingHandlerAnswers500) {
    FakeHttpServer server;
    // The exception's text becomes the body of a 500 reply, so a broken handler shows up in the
    // test's output.
    server.on("GET", "/boom", [](const RecordedRequest&) -> Reply { throw std::runtime_error("bad fixture"); });
    EXPECT_EQ(run_curl({"-w", " %{http_code}", server.url("/boom")}).output, "fake handler threw: bad fixture 500");
}

TEST(FakeHttpServer, HeadGetsHeadersOnly) {
    FakeHttpServer server;
    server.on("HEAD", "/file", Reply::bytes("0123456789", "video/mp4"));
    // "-I" sends HEAD and prints the headers. Content-Length still gives the 10 bytes a GET would
    // return, but the output ends at the blank line.
    const auto result = run_curl({"-I", server.url("/file")});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.output.find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_TRUE(result.output.ends_with("\r\n\r\n"));
}

}  // namespace
}  // namespace quorvane::test

namespace quorvane::test {
namespace {

TEST(FakeHttpServer, MalformedRequestOnlyDropsItsConnection) {
    FakeHttpServer server;
    server.on("POST", "/x", Reply::text("ok"));
    // A length that is not a number gets no reply at all; the normal request after it shows that
    // the server is still serving.
    EXPECT_EQ(run_curl({"-H", "Content-Length: banana", "-X", "POST", server.url("/x")}).exit_code, kCurlEmptyReply);
    EXPECT_EQ(run_curl({"--data-binary", "1", server.url("/x")}).output, "ok");
}

}  // namespace
}  // namespace quorvane::test
