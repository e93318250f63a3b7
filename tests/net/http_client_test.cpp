/*
 * Checks which route a request takes, which headers and bodies travel with it, and how failures
 * are reported, all against fake servers and proxies on the local machine. The network policy and
 * the proxy variables belong to the whole process, so the fixture resets them, and a test sets
 * them before it builds the client that should follow them. The routing tests tell the way taken
 * by the body: the target answers with its own text and the HTTP proxy with "proxied!". The later
 * tests cover redirects, time-outs, cancelling, streaming, forms and TLS trust.
 */
#include "net/http_client.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "net/client_helpers.hpp"
#include "net/fake_proxies.hpp"
#include "net/network_policy.hpp"
#include "net/short_body.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using nettest::FakeHttpProxy;
using nettest::FakeSocks5Server;
using test::FakeHttpServer;
using test::Reply;

// Both spellings are listed, because a value left in the shell under either one could change the
// route a test expects.
constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

// No proxy variable of the machine leaks in; the policy is the default again afterwards.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kProxyVariables) env.unset(name);
        ASSERT_TRUE(store_runtime_network_policy({}));
    }
    void TearDown() override { ASSERT_TRUE(store_runtime_network_policy({})); }

    // An ASSERT in here returns from this helper alone: a refused policy marks the test as failed,
    // but the caller goes on.
    static void set_policy(NetworkMode mode, AiRequestMode ai, std::string url = "") {
        auto stored = store_runtime_network_policy({mode, ai, std::move(url)});
        ASSERT_TRUE(stored) << stored.error();
    }
    // A client takes its proxy variables from the environment when it is built, so calls to
    // env.set and env.unset count only if they come before this one.
    static HttpClient client(NetworkTrafficClass traffic, HttpClientSettings settings = {}) {
        return nettest::client(traffic, std::move(settings));
    }
    static HttpRequest get(std::string url) { return nettest::get(std::move(url)); }

    // As a member of the fixture it outlasts the test body, so changes made through it hold until
    // the test is over.
    test::ScopedEnv env;
};

TEST_F(HttpClientTest, CustomModeSendsGeneralTrafficThroughTheProxy) {
    FakeHttpServer target;
    target.on("GET", "/x", Reply::text("direct"));
    FakeHttpProxy proxy;
    // The address has blanks around it and no scheme, and must still be taken as an HTTP proxy.
    set_policy(NetworkMode::Custom, AiRequestMode::Direct, "  127.0.0.1:" + std::to_string(proxy.port()) + " ");

    auto general = client(NetworkTrafficClass::General).send(get(target.url("/x")));
    ASSERT_TRUE(general) << general.error().message;
    EXPECT_EQ(general->body, "proxied!");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A client puts the whole URL in the request line when it talks to an HTTP proxy; sent
    // straight to the server, the line would hold just the path.
    EXPECT_EQ(proxy.requests()[0].request_line, "GET " + target.url("/x") + " HTTP/1.1");

    // AI traffic with aiRequestMode direct ignores the custom proxy.
    auto ai = client(NetworkTrafficClass::Ai).send(get(target.url("/x")));
    ASSERT_TRUE(ai) << ai.error().message;
    EXPECT_EQ(ai->body, "direct");
    // Still the one request from the general client, so the AI request went past the proxy and not
    // through it.
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(target.request_count(), 1u);

    // With inherit, AI traffic follows the custom proxy too.
    set_policy(NetworkMode::Custom, AiRequestMode::Inherit, proxy.url());
    auto inherited = client(NetworkTrafficClass::Ai).send(get(target.url("/x")));
    ASSERT_TRUE(inherited);
    EXPECT_EQ(inherited->body, "proxied!");
}

TEST_F(HttpClientTest, CustomProxyOverridesNoProxyEnvironment) {
    FakeHttpServer target;
    // The target has no reply set for /y, so the expected body can come only from this proxy.
    FakeHttpProxy proxy;
    // Names the target's own host, so by the environment alone the request would go direct. The
    // custom policy has to win over it.
    env.set("NO_PROXY", "127.0.0.1,localhost");
    set_policy(NetworkMode::Custom, AiRequestMode::Inherit, proxy.url());
    auto response = client(NetworkTrafficClass::Update).send(get(target.url("/y")));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "proxied!");
}

TEST_F(HttpClientTest, SystemModeReadsTheProxyEnvironmentWhenBuilt) {
    FakeHttpServer target;
    target.on("GET", "/z", Reply::text("direct"));
    FakeHttpProxy proxy;
    set_policy(NetworkMode::System, AiRequestMode::Inherit);

    // libcurl by itself reads http_proxy in lower case only, so the upper-case name works only if
    // the client looks it up.
    env.set("HTTP_PROXY", proxy.url());  // upper case only
    HttpClient via_proxy = client(NetworkTrafficClass::General);
    env.set("NO_PROXY", "127.0.0.1");
    // Differs from the first client in NO_PROXY alone, which was set between the two builds.
    HttpClient bypassing = client(NetworkTrafficClass::General);
    // Both variables are gone before either client sends. A client that read them at send time
    // would go direct, and the first check below would fail.
    env.unset("NO_PROXY");
    env.unset("HTTP_PROXY");

    auto proxied = via_proxy.send(get(target.url("/z")));  // the environment of build time holds
    ASSERT_TRUE(proxied) << proxied.error().message;
    EXPECT_EQ(proxied->body, "proxied!");
    auto direct = bypassing.send(get(target.url("/z")));
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_EQ(direct->body, "direct");

    // HTTP_PROXY is unset by now, which leaves all_proxy as the one variable that names a proxy.
    env.set("all_proxy", proxy.url());
    auto all = client(NetworkTrafficClass::General).send(get(target.url("/z")));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->body, "proxied!");
}

TEST_F(HttpClientTest, DirectModeIgnoresTheSystemProxy) {
    FakeHttpServer target;
    target.on("GET", "/d", Reply::text("direct"));
    FakeHttpProxy proxy;
    // Both spellings are set, so the mode is tested whichever of them would otherwise be read.
    env.set("HTTP_PROXY", proxy.url());
    env.set("http_proxy", proxy.url());
    set_policy(NetworkMode::Direct, AiRequestMode::Inherit);
    auto response = client(NetworkTrafficClass::General).send(get(target.url("/d")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "direct");
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(HttpClientTest, Socks5hResolvesNamesAtTheProxyAndSocks5Locally) {
    FakeSocks5Server socks;
    // Nothing has to listen on port 4321, because the SOCKS server answers the HTTP request
    // itself.
    const std::string target = "http://localhost:4321/s";
    for (const auto& [scheme, type, address] :
         {std::tuple{"socks5h", 3, "localhost"}, std::tuple{"socks5", 1, "127.0.0.1"}}) {
        SCOPED_TRACE(scheme);
        set_policy(NetworkMode::Custom, AiRequestMode::Inherit,
                   std::string(scheme) + "://127.0.0.1:" + std::to_string(socks.port()));
        auto response = client(NetworkTrafficClass::General).send(get(target));
        ASSERT_TRUE(response) << response.error().message;
        ASSERT_FALSE(socks.connects().empty());
        // The record keeps the connection of the first round as well, so the last entry is the one
        // for this scheme.
        const nettest::SocksConnect connect = socks.connects().back();
        EXPECT_EQ(connect.address_type, type);
        EXPECT_EQ(connect.address, address);
        EXPECT_EQ(connect.port, 4321);
        // Through a SOCKS tunnel the client speaks as if to the target itself, so the line holds
        // the path and not the whole URL an HTTP proxy gets.
        EXPECT_EQ(connect.request_line, "GET /s HTTP/1.1");
    }
}

TEST_F(HttpClientTest, FailuresCarryTheirCodesAndNeverTheUrl) {
    FakeHttpServer hung;
    hung.on("GET", "/hang", Reply::stall());
    HttpClientSettings limited;
    limited.total_timeout = 500ms;
    // The key sits in the query, so an error text that quoted the URL would give it away.
    auto timed_out = client(NetworkTrafficClass::Ai, limited).send(get(hung.url("/hang?key=sk-secret")));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().code(), "timeout");
    EXPECT_EQ(timed_out.error().message.find("sk-secret"), std::string::npos) << timed_out.error().message;

    // With no listener the connection is turned down, which must give a code of its own and not
    // the one for a time-out.
    std::string closed = "http://127.0.0.1:" + std::to_string(nettest::closed_port()) + "/x?key=sk-secret";
    auto refused = client(NetworkTrafficClass::Ai).send(get(closed));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "connect");
    EXPECT_EQ(refused.error().message.find("sk-secret"), std::string::npos) << refused.error().message;
}

TEST_F(HttpClientTest, BodyCutShortIsABodyError) {
    FakeHttpServer server;
    // The reply declares 1000 bytes and the connection ends after 10.
    server.on("GET", "/cut", Reply::text(std::string(1000, 'x')).drop_after(10));
    auto response = client(NetworkTrafficClass::General).send(get(server.url("/cut")));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().code(), "body");
    // Recognised by its kind; the text callers show stays libcurl's sentence.
    EXPECT_EQ(response.error().kind, HttpErrorKind::BodyCutShort);
    EXPECT_TRUE(is_body_cut_short(response.error()));
    // Just the prefix is compared, because the words after it come from libcurl and can change
    // with its version.
    EXPECT_TRUE(response.error().message.starts_with("body ended before its declared length: "))
        << response.error().message;
}

TEST_F(HttpClientTest, UnsafeRequestsAreRefusedBeforeSending) {
    FakeHttpServer server;
    HttpClient http = client(NetworkTrafficClass::General);
    HttpRequest injected = get(server.url("/h"));
    // Written out as it stands, the line break would end this header and start a second one.
    injected.header("X-Note", "ok\r\nX-Injected: 1");
    HttpRequest nul = get(server.url("/h"));
    // The explicit length keeps the zero byte and the "b"; without it the string would end after
    // "a".
    nul.header("X-Note", std::string("a\0b", 3));
    // libcurl can speak ftp and file too, so the client has to turn these schemes down itself.
    HttpRequest ftp = get("ftp://127.0.0.1/file");
    HttpRequest file = get("file:///etc/passwd");
    for (const HttpRequest& request : {injected, nul, ftp, file}) {
        auto response = http.send(request);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().code(), "configuration") << response.error().message;
    }
    // The two requests with bad headers point at this server, so a count of zero shows they were
    // stopped before anything was sent.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, RedirectsStayOnHttpAndDropAuthorizationAcrossHosts) {
    FakeHttpServer other;
    other.on("GET", "/landing", Reply::text("landed"));
    FakeHttpServer first;
    // Same server, another host name: the credentials must not follow.
    first.on(
        "GET", "/away",
        Reply::empty(302).with_header("Location", "http://localhost:" + std::to_string(other.port()) + "/landing"));
    first.on("GET", "/file", Reply::empty(302).with_header("Location", "file:///etc/passwd"));
    HttpClient http = client(NetworkTrafficClass::General);

    HttpRequest away = get(first.url("/away"));
    away.header("Authorization", "Bearer sk-secret");
    auto landed = http.send(away);
    ASSERT_TRUE(landed) << landed.error().message;
    EXPECT_EQ(landed->body, "landed");
    ASSERT_EQ(other.request_count(), 1u);
    // The request must arrive, as the count above shows, but without the header.
    EXPECT_FALSE(other.requests()[0].header("Authorization"));

    // The first URL is plain http and passes the check made before sending. The file scheme turns
    // up only in the redirect, so the code is "transport" and not "configuration".
    auto file = http.send(get(first.url("/file")));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().code(), "transport") << file.error().message;

    HttpClientSettings no_redirects;
    // With following switched off, the 302 is an ordinary answer, and the count at the other
    // server stays at 1.
    no_redirects.redirect = RedirectRule::none();
    auto kept = client(NetworkTrafficClass::General, no_redirects).send(get(first.url("/away")));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 302);
    EXPECT_EQ(other.request_count(), 1u);
}

// Every header that carries a key stays behind on a move to another origin,
// the usual names and those a request declares; others follow, and a move
// within the origin keeps them all.
TEST_F(HttpClientTest, RedirectToAnotherOriginDropsEveryCredentialHeader) {
    FakeHttpServer other;
    other.on("GET", "/landing", Reply::text("landed"));
    FakeHttpServer first;
    const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/landing";
    first.on("GET", "/away", Reply::empty(307).with_header("Location", elsewhere));
    first.on("GET", "/near", Reply::empty(307).with_header("Location", "/here"));
    first.on("GET", "/here", Reply::text("here"));

    HttpRequest away = get(first.url("/away"));
    // The list mixes upper and lower case; HTTP header names mean the same in either.
    const std::vector<std::string> usual = {"Authorization", "Proxy-Authorization", "Cookie",
                                            "X-API-Key",     "x-goog-api-key",      "api-key"};
    for (const std::string& name : usual) away.header(name, "sk-secret-" + name);
    // The client cannot know an unusual name as a credential, so the request declares it and it is
    // dropped like the usual ones.
    away.secret_header("X-Own-Token", "sk-secret-declared");
    // An ordinary header has to survive the move, which shows that the client picks out the
    // credentials and does not drop everything.
    away.header("X-Trace", "kept");
    std::vector<std::string> secrets = usual;
    secrets.push_back("X-Own-Token");
    ASSERT_TRUE(client(NetworkTrafficClass::General).send(away));
    ASSERT_EQ(other.request_count(), 1u);
    const test::RecordedRequest landed = other.requests()[0];
    for (const std::string& name : secrets) EXPECT_FALSE(landed.header(name)) << name;
    EXPECT_EQ(landed.header("X-Trace"), "kept");

    HttpRequest near = get(first.url("/near"));
    near.header("X-API-Key", "sk-secret").secret_header("X-Own-Token", "sk-declared");
    ASSERT_TRUE(client(NetworkTrafficClass::General).send(near));
    // This server has seen /away, then /near, then the request that followed the redirect, so the
    // last record is the one to look at.
    const test::RecordedRequest here = first.requests().back();
    EXPECT_EQ(here.path, "/here");
    EXPECT_EQ(here.header("X-API-Key"), "sk-secret");
    EXPECT_EQ(here.header("X-Own-Token"), "sk-declared");
}

// A body goes again on a redirect only as 307 and 308 keep it, and only to
// the same origin: a 307 or 308 elsewhere is the answer itself (as the curl
// road, which follows none, answers it); a 303 goes on as a GET without it.
TEST_F(HttpClientTest, ABodyFollowsARedirectOnlyWithinItsOrigin) {
    FakeHttpServer other;
    // Answers whatever method and path arrive, so a wrong method after a redirect shows up in the
    // record and not as a missing route.
    other.on("*", "*", Reply::text("elsewhere"));
    FakeHttpServer first;
    const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/landing";
    first.on("POST", "/kept", Reply::empty(308).with_header("Location", "/here"));
    first.on("POST", "/here", Reply::text("here"));
    for (int status : {307, 308})
        first.on("POST", "/away-" + std::to_string(status), Reply::empty(status).with_header("Location", elsewhere));
    first.on("POST", "/see-other", Reply::empty(303).with_header("Location", elsewhere));
    // The status is what the caller sees in the end: 200 once a redirect was followed, 307 or 308
    // when the redirect itself is the answer.
    const struct {
        const char* path;
        int status;
        const char* landed_method;  // at the other origin; none when nothing went there
    } rows[] = {
        {"/kept", 200, nullptr}, {"/away-307", 307, nullptr}, {"/away-308", 308, nullptr}, {"/see-other", 200, "GET"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // The count runs on from row to row, so each row compares with its own starting value.
        const std::size_t before = other.request_count();
        HttpRequest post = get(first.url(row.path));
        post.method = "POST";
        post.body = std::string("prompt");
        auto answer = client(NetworkTrafficClass::General).send(post);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->status, row.status);
        if (row.landed_method == nullptr) {
            EXPECT_EQ(other.request_count(), before);
            continue;
        }
        ASSERT_EQ(other.request_count(), before + 1);
        EXPECT_EQ(other.requests().back().method, row.landed_method);
        // The 303 turned the POST into a GET, and the prompt must not travel with it.
        EXPECT_EQ(other.requests().back().body, "");
    }
    // Kept in a variable, because the iterator found below points into it. No row posts to /here
    // directly, so a record of it comes from the 308.
    const std::vector<test::RecordedRequest> seen = first.requests();
    const auto here = std::ranges::find_if(seen, [](const test::RecordedRequest& r) { return r.path == "/here"; });
    ASSERT_NE(here, seen.end());
    EXPECT_EQ(here->body, "prompt");
}

// A service that sends its headers, a few bytes, and then nothing ends the
// call with the time-out error once the idle time passes, though no total
// time-out is set. (A cancel after a minute only keeps a broken build from
// hanging; it must not be what ends the call.)
TEST_F(HttpClientTest, AStalledBodyEndsAfterTheIdleTimeOut) {
    FakeHttpServer stalled;
    // Declares 100 bytes and stops after 10, which leaves the client waiting in the middle of a
    // body.
    Reply reply = Reply::text(std::string(100, 'x'));
    reply.fault = Reply::Fault::StallAfterBodyBytes;
    reply.fault_after_bytes = 10;
    stalled.on("GET", "/drip", reply);
    stalled.on("GET", "/quiet", Reply::stall());
    HttpClientSettings settings;
    settings.idle_timeout = std::chrono::seconds(1);
    for (const char* path : {"/drip", "/quiet"}) {
        SCOPED_TRACE(path);
        CancelToken token;
        // Atomic, because this thread writes it while the guard reads it.
        std::atomic<bool> done = false;
        std::thread guard([&] {
            // 600 rounds of 100 ms make the minute. Looking at the flag in each round lets the
            // guard end soon after the call does.
            for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(100ms);
            // Also runs after a normal end, but by then the response is in hand and the cancel
            // changes nothing.
            token.cancel();
        });
        auto response = client(NetworkTrafficClass::Ai, settings).send(get(stalled.url(path)), token);
        done = true;
        // Joined ahead of the checks: a failing ASSERT returns at once, and destroying a thread
        // that is still joinable ends the process.
        guard.join();
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().code(), "timeout") << response.error().message;
        EXPECT_TRUE(response.error().message.starts_with("operation timed out")) << response.error().message;
    }
}

// The transfer sleeps an hour between looks at its state, so only the wake on
// cancel can end the wait.
TEST_F(HttpClientTest, CancelFromAnotherThreadWakesTheWait) {
    FakeHttpServer hung;
    hung.on("GET", "/hang", Reply::stall());
    HttpClientSettings settings;
    settings.idle_wait = std::chrono::hours(1);
    CancelToken token;
    std::thread canceller([&] {
        // Waits for the request to arrive, so the cancel meets a transfer that is already waiting
        // for its answer and not one that has yet to start.
        ASSERT_TRUE(hung.wait_for_requests(1));
        token.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    auto response = client(NetworkTrafficClass::General, settings).send(get(hung.url("/hang")), token);
    canceller.join();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Cancelled);
    // Five minutes leaves room for a slow machine, yet lies far below the hour of idle_wait, so it
    // tells a wake from a routine look.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5));
    // The cancelled transfer also has to give up its connection.
    EXPECT_TRUE(hung.wait_for_client_close(1));
}

TEST_F(HttpClientTest, StreamsTheBodyChunkByChunk) {
    FakeHttpServer server;
    server.on("GET", "/events", Reply::sse({"data: one\n\n", "data: two\n\n"}, 50ms));
    auto stream = client(NetworkTrafficClass::Ai).open(get(server.url("/events")));
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ(stream->status(), 200);
    // The lookup ignores case and gives a pointer, null for a header that is absent, hence the
    // check before it is dereferenced.
    ASSERT_NE(stream->head().header("content-type"), nullptr);
    EXPECT_EQ(*stream->head().header("CONTENT-TYPE"), "text/event-stream");
    std::string body;
    int chunks = 0;
    for (;;) {
        // There are three outcomes: an error, an empty optional at the end of the body, or a
        // piece. That is why the text is reached through two dereferences.
        auto chunk = stream->next_chunk();
        ASSERT_TRUE(chunk) << chunk.error().message;
        if (!*chunk) break;
        body += **chunk;
        ++chunks;
    }
    EXPECT_EQ(body, "data: one\n\ndata: two\n\n");
    // A lower bound, since the events may be split further on the way. A single chunk would mean
    // the body was gathered before it was handed over.
    EXPECT_GE(chunks, 2);
}

TEST_F(HttpClientTest, ReadsIntoASinkUntilTheEndOrUntilTheSinkStops) {
    FakeHttpServer server;
    // Several pieces, the largest above the buffer that pauses next_chunk.
    const std::string large(3 << 20, 'x');
    server.on("GET", "/whole", Reply::bytes("head-", "video/mp4").then(20ms, large).then(20ms, "-tail"));
    auto whole = client(NetworkTrafficClass::General).open(get(server.url("/whole")));
    ASSERT_TRUE(whole) << whole.error().message;
    std::string body;
    // The sink returns true to ask for more and false to stop.
    auto read = whole->read_into([&](std::string_view piece) {
        body += piece;
        return true;
    });
    ASSERT_TRUE(read) << read.error().message;
    // True means the body came to its end. A sink that stops early gives false, which is not an
    // error.
    EXPECT_TRUE(*read);
    EXPECT_EQ(body, "head-" + large + "-tail");

    // A sink that stops (or throws) ends the transfer; the connection goes with the stream.
    for (const bool throws : {false, true}) {
        FakeHttpServer endless;
        // Declares three bytes, sends two and keeps the connection open, so the server does not
        // end the body and the sink has to end the transfer.
        endless.on("GET", "/big", Reply::bytes("abc", "video/mp4").stall_after(2));
        std::string seen;
        {
            // The stream lives in an inner block so that it is destroyed before the wait for the
            // connection to close.
            auto stream = client(NetworkTrafficClass::General).open(get(endless.url("/big")));
            ASSERT_TRUE(stream) << stream.error().message;
            const auto sink = [&](std::string_view piece) {
                seen += piece;
                if (throws) throw std::runtime_error("sink failed");
                return false;
            };
            if (throws) {
                // What the sink throws has to reach the caller of read_into with its own type.
                EXPECT_THROW((void)stream->read_into(sink), std::runtime_error);
            } else {
                auto stopped = stream->read_into(sink);
                ASSERT_TRUE(stopped) << stopped.error().message;
                EXPECT_FALSE(*stopped);
            }
            // Over: nothing more arrives.
            auto after = stream->read_into([](std::string_view) { return true; });
            // An error or a false both count as over. What must not come back is a true, which
            // would claim that the body was read to its end.
            EXPECT_FALSE(after && *after) << throws;
        }
        EXPECT_EQ(seen, "ab");
        EXPECT_TRUE(endless.wait_for_client_close(1)) << throws;
    }
}

TEST_F(HttpClientTest, ChunkDeadlineGivesTimeout) {
    FakeHttpServer server;
    server.on("GET", "/slow", Reply::text("abc").stall_after(1));
    auto stream = client(NetworkTrafficClass::General).open(get(server.url("/slow")));
    ASSERT_TRUE(stream);
    // One fixed moment is shared by the calls in the loop, so the wait ends about 300 ms from here
    // however many pieces arrive first.
    auto deadline = std::chrono::steady_clock::now() + 300ms;
    std::string seen;
    for (;;) {
        auto chunk = stream->next_chunk(deadline);
        if (!chunk) {
            EXPECT_EQ(chunk.error().code(), "timeout");
            break;
        }
        // An empty chunk would mean that the two missing bytes were taken for a normal end.
        ASSERT_TRUE(*chunk) << "the body should not have ended";
        seen += **chunk;
    }
    EXPECT_EQ(seen, "a");
}

TEST_F(HttpClientTest, SendsBodiesAndMultipartForms) {
    FakeHttpServer server;
    server.on("POST", "/json", Reply::json("{}"));
    server.on("POST", "/form", Reply::json("{}"));
    HttpClient http = client(NetworkTrafficClass::Ai);

    HttpRequest json = get(server.url("/json"));
    json.method = "POST";
    json.header("Content-Type", "application/json");
    json.body = std::string(R"({"a":1})");
    ASSERT_TRUE(http.send(json));

    HttpRequest form = get(server.url("/form"));
    form.method = "POST";
    // The fields are name, content, file name and content type. The image bytes include a zero, so
    // their length of 6 is given; otherwise the content would stop after "PNG".
    form.body = std::vector<MultipartPart>{{"prompt", "a cat", std::nullopt, std::nullopt},
                                           {"image", std::string("\x89PNG\0\1", 6), "ref.png", "image/png"}};
    ASSERT_TRUE(http.send(form));

    // No reply is set for /empty. The check asks just for an answer, whatever its status, because
    // the point is what the server recorded.
    HttpRequest empty = get(server.url("/empty"));
    empty.method = "POST";
    ASSERT_TRUE(http.send(empty));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].method, "POST");
    // A POST without a body still has to state its length, since a server may refuse one that
    // leaves it out.
    EXPECT_EQ(requests[2].header("Content-Length"), "0");
    EXPECT_EQ(requests[0].body, R"({"a":1})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The boundary is chosen when the form is built, so only the text before it can be compared.
    EXPECT_TRUE(requests[1].header("Content-Type")->starts_with("multipart/form-data; boundary="));
    // The blank line right after the name shows that a part with no file name and no type gets no
    // further header lines.
    EXPECT_NE(requests[1].body.find("name=\"prompt\"\r\n\r\na cat"), std::string::npos);
    EXPECT_NE(requests[1].body.find("filename=\"ref.png\""), std::string::npos);
    EXPECT_NE(requests[1].body.find(std::string("\x89PNG\0\1", 6)), std::string::npos);
}

TEST_F(HttpClientTest, HttpsFakesAreTrustedThroughAnExtraCaOnly) {
    FakeHttpServer server(test::ServerOptions{.tls = true});
    server.on("GET", "/secure", Reply::text("secret"));

    auto untrusted = client(NetworkTrafficClass::Ai).send(get(server.url("/secure")));
    ASSERT_FALSE(untrusted);
    // A certificate that is not trusted fails during the handshake, before any HTTP, and so counts
    // as a connection failure.
    EXPECT_EQ(untrusted.error().code(), "connect");

    HttpClientSettings settings;
    settings.extra_ca_file = server.ca_file();
    // Caps the handshake at TLS 1.2, and the request below shows that the server can still be
    // reached under that cap.
    settings.tls_max = TlsVersion::Tls1_2;
    auto trusted = client(NetworkTrafficClass::Ai, settings).send(get(server.url("/secure")));
    ASSERT_TRUE(trusted) << trusted.error().message;
    EXPECT_EQ(trusted->body, "secret");

    settings.extra_ca_file = "/nonexistent/ca.pem";
    // Calls the builder directly, because a CA file that cannot be read must fail here, as a text
    // error, before there is a client to send with.
    auto built = build_policy_http_client(NetworkTrafficClass::Ai, settings);
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().starts_with("failed to build http client: ")) << built.error();
}

// A bundle with an extra CA is parsed once and kept for the clients that
// carry it: each of them, each time, still trusts that CA's server only.
TEST_F(HttpClientTest, AKeptCaBundleTrustsItsOwnServerOnlyEveryTime) {
    FakeHttpServer mine(test::ServerOptions{.tls = true});
    FakeHttpServer other(test::ServerOptions{.tls = true});
    mine.on("GET", "/secure", Reply::text("mine"));
    other.on("GET", "/secure", Reply::text("other"));
    HttpClientSettings settings;
    settings.extra_ca_file = mine.ca_file();
    // The first round brings the bundle in and the later ones meet the kept copy. Trust and
    // refusal are both checked each time, so a kept bundle that let in more than its own server
    // would show in a later round.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // A client built again reads the same bundle, and finds it parsed.
        const HttpClient trusting = client(NetworkTrafficClass::Ai, settings);
        auto trusted = trusting.send(get(mine.url("/secure")));
        ASSERT_TRUE(trusted) << trusted.error().message;
        EXPECT_EQ(trusted->body, "mine");
        auto refused = trusting.send(get(other.url("/secure")));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), "connect") << refused.error().message;
    }
    // The refused handshakes end before a request is sent, so this server has nothing on record.
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(HttpClientTest, ShorthandBuildersCarryTheirSettings) {
    nettest::expect_settings(build_provider_http_client(NetworkTrafficClass::Ai),
                             {"provider", {}, {}, false, {}, false, false});
    // With both time-outs absent and the flag false, this builder is expected to give the same
    // values as the one above, apart from the name in front.
    nettest::expect_settings(
        build_http_client_with_timeouts(NetworkTrafficClass::General, std::nullopt, std::nullopt, false),
        {"with_timeouts", {}, {}, false, {}, false, false});
}

}  // namespace
}  // namespace quorvane::net
