// The bridge's HTTP surface, request by request: Host and Origin checks,
// preflights, the route table, body decoding, the envelope and what each
// handler does to the bridge's state.
#include "editor_bridge/routes.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "codec/value.hpp"
#include "editor_bridge/records.hpp"
#include "fixtures.hpp"
#include "support/command_host.hpp"

namespace quorvane::editor_bridge {
namespace {

using codec::Json;
using http_server::Request;
using http_server::Response;

// The Host header that request() adds and several expected bodies spell this port out as 4242, so
// they have to change together with it.
constexpr std::uint16_t kPort = 4242;

// Tests build a Request in memory and hand it straight to route(), then look at the response and
// at the state. Members are destroyed in reverse order, so the context goes before the state it
// points to and the host whose app it was made with.
class BridgeRoutes : public ::testing::Test {
protected:
    ipc::CommandHost host;
    PsBridgeState state;
    std::shared_ptr<BridgeContext> context;

    BridgeRoutes() {
        host.client();  // listens for events
        context = context_on(host);
        state.server_running = true;
        state.server_port = kPort;
    }

    // The bridge's context on `shell_host`'s shell.
    std::shared_ptr<BridgeContext> context_on(ipc::CommandHost& shell_host) {
        auto made = std::make_shared<BridgeContext>(shell_host.app(),
                                                    std::vector<std::string>{"http://127.0.0.1:5173", "null"});
        made->port = kPort;
        // Every context made here shares the fixture's state, even when it emits into another
        // shell, so a test with its own host still reads and changes the same queue and flags.
        made->state = &state;
        return made;
    }

    static Request request(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
        Request r;
        r.method = std::move(method);
        r.target = std::move(target);
        r.headers = {{"Host", "127.0.0.1:4242"}};
        // The JSON type is added only when a body is given, even an empty one. Passing no body is
        // how a test gets a request without that header.
        if (body) r.headers.emplace_back("Content-Type", "application/json");
        for (auto& h : headers) {
            // A header passed in replaces the default of the same name instead of standing beside
            // it. Names are compared exactly, so "content-type" would not replace "Content-Type".
            std::erase_if(r.headers, [&](const auto& existing) { return existing.first == h.first; });
            r.headers.push_back(std::move(h));
        }
        r.body = body.value_or("");
        return r;
    }

    // The answer, waiting for a forwarding route when there is one.
    Response answer(const Request& r) {
        // A Routed holds either a finished response in now or a function in later that produces
        // it. The function runs on the calling thread, so a test whose route waits for the plug-in
        // must supply the answer from another thread.
        Routed routed = route(*context, r);
        if (routed.now) return std::move(*routed.now);
        return routed.later([] { return true; });
    }

    static std::string header(const Response& response, std::string_view name) {
        // Names are matched in exact case and a missing header gives an empty string, which is
        // what the tables use to say that no header is expected.
        for (const auto& [key, value] : response.headers) {
            if (key == name) return value;
        }
        return "";
    }
};

TEST_F(BridgeRoutes, EveryMethodOnEveryPath) {
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"register", "POST"},   {"poll", "GET"},          {"status", "GET"},        {"image", "POST"},
        {"response", "POST"},   {"pending-image", "GET"}, {"get-selection", "GET"}, {"get-selection-image", "GET"},
        {"send-image", "POST"},
    };
    for (const auto& [name, method] : routes) {
        for (std::string other : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "HEAD", "PATCH"}) {
            if (other == method) continue;
            // One trailing slash or a query string does not change which route is matched, so a
            // wrong method gives 405 in all three forms. With nine routes and six wrong methods
            // each, that makes 162 refused requests.
            for (std::string path : {"/api/ps/" + name, "/api/ps/" + name + "/", "/api/ps/" + name + "?q=1"}) {
                const Response refused = answer(request(other, path, "{}"));
                EXPECT_EQ(refused.status, 405) << other << " " << path;
                EXPECT_EQ(refused.body, "HTTP method not allowed");
                EXPECT_EQ(refused.content_type, "text/plain; charset=utf-8");
            }
        }
        // A route without a body never reads one: any body, any type.
        if (method == "GET" || name == "register") {
            // This calls route() and not answer() because register comes first in the list and has
            // already marked a client as connected. Running a selection route's later would then
            // wait for a plug-in that nobody plays here.
            Routed ok =
                route(*context, request(method, "/api/ps/" + name + "/", "not json", {{"Content-Type", "text/x"}}));
            // The forwarding routes wait for the plug-in elsewhere.
            if (!ok.now) {
                EXPECT_TRUE(name.starts_with("get-selection")) << name;
                continue;
            }
            // Status 200 holds even for poll and pending-image with nothing to give; that kind of
            // failure is told in the envelope, not in the status.
            EXPECT_EQ(ok.now->status, 200) << name;
            EXPECT_EQ(ok.now->content_type, "application/json") << name;
        }
    }
    // Near misses of real paths: a second trailing slash, an extra segment, different letter case
    // or a doubled leading slash all miss the table. Unlike the 405 refusal, the 404 has neither a
    // body nor a content type.
    for (std::string path : {"/api/ps", "/api/ps/", "/api/ps/other", "/api/ps/poll/x", "/api/ps/poll//", "/api/ps/Poll",
                             "/api/PS/poll", "//api/ps/poll", "/"}) {
        for (std::string method : {"GET", "POST"}) {
            const Response missing = answer(request(method, path));
            EXPECT_EQ(missing.status, 404) << method << " " << path;
            EXPECT_EQ(missing.body, "");
            EXPECT_EQ(missing.content_type, "");
        }
    }
}

TEST_F(BridgeRoutes, EnvelopesByteForByte) {
    struct Case {
        Request r;
        std::string body;
    };
    // The rows run in order against one state: ps_connected is true in the status row only because
    // the register row came before it.
    const Case cases[] = {
        {request("POST", "/api/ps/register"), R"({"success":true,"data":{"registered":true},"error":null})"},
        {request("GET", "/api/ps/poll"), R"({"success":false,"data":null,"error":"No pending commands"})"},
        {request("GET", "/api/ps/status"),
         R"({"success":true,"data":{"running":true,"port":4242,"ps_connected":true},"error":null})"},
        {request("GET", "/api/ps/pending-image"), R"({"success":false,"data":null,"error":"No pending image"})"},
        {request("POST", "/api/ps/response", "[]"), R"({"success":true,"data":{"received":true},"error":null})"},
        {request("POST", "/api/ps/response", "5"), R"({"success":true,"data":{"received":true},"error":null})"},
        {request("POST", "/api/ps/response", R"({"requestId":5})"),
         R"({"success":true,"data":{"received":true},"error":null})"},
    };
    for (const auto& c : cases) {
        const Response r = answer(c.r);
        EXPECT_EQ(r.status, 200) << c.r.target;
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, c.body) << c.r.target;
    }
    // The three posted answers were acknowledged but not kept: an array and a number have no
    // members, and a requestId of 5 is not a string.
    EXPECT_EQ(fixture::stored_responses(state), 0u);
}

TEST_F(BridgeRoutes, ForwardingWithoutAPluginFailsAtOnce) {
    for (auto [method, path] : {std::pair{"GET", "/api/ps/get-selection"},
                                {"GET", "/api/ps/get-selection-image"},
                                {"POST", "/api/ps/send-image"}}) {
        // answer() runs the forwarding function here on the test's own thread, which works because
        // without a client it fails before it starts to wait.
        const Response r = answer(request(method, path, method == std::string("POST") ? R"({"base64":"AA=="})" : ""));
        EXPECT_EQ(r.body, R"({"success":false,"data":null,"error":"No Photoshop client connected"})") << path;
    }
    EXPECT_TRUE(fixture::queued(state).empty());
}

TEST_F(BridgeRoutes, BodyTypeAndDecoding) {
    struct Case {
        std::string path;
        std::optional<std::string> content_type;  // none: no header
        std::string body;
        int status;
        std::string answer;  // exact, or a prefix ending in "*"
    };
    // The type is checked before the body is decoded, and the media type is compared as a whole:
    // application/jsonx is refused, while letter case and a charset parameter do not matter. A
    // request with no type at all is read as JSON. The missing base64 field is reported at column
    // 12, the closing brace of the 12-character body.
    const Case cases[] = {
        {"/api/ps/image", "text/plain", R"({"base64":"abc"})", 415, "The request's content-type is not supported"},
        {"/api/ps/response", "application/x-www-form-urlencoded", "{}", 415,
         "The request's content-type is not supported"},
        {"/api/ps/send-image", "application/jsonx", "{}", 415, "The request's content-type is not supported"},
        {"/api/ps/image", std::nullopt, R"({"base64":"abc"})", 200, "{\"success\":true,*"},
        {"/api/ps/image", "Application/JSON; charset=utf-8", R"({"base64":"abc"})", 200, "{\"success\":true,*"},
        {"/api/ps/image", "application/json", R"({"width":10})", 400,
         "Request body deserialize error: missing field `base64` at line 1 column 12"},
        {"/api/ps/image", "application/json", R"({"base64":"a","width":-1})", 400, "Request body deserialize error: *"},
        {"/api/ps/image", "application/json", R"({"base64":"a","width":1920.0})", 400,
         "Request body deserialize error: invalid type: floating point `1920.0`, expected u32*"},
        {"/api/ps/image", "application/json", R"(["a",1,2])", 400,
         "Request body deserialize error: invalid length 3, expected struct ImagePayload with 4 elements*"},
        {"/api/ps/image", "application/json", R"({"base64":"a","base64":"b"})", 400,
         "Request body deserialize error: duplicate field `base64`*"},
        {"/api/ps/image", "application/json", R"({"base64":"a"} x)", 400, "Request body deserialize error: *"},
        {"/api/ps/response", "application/json", "", 400, "Request body deserialize error: *"},
        {"/api/ps/response", "application/json", "{", 400, "Request body deserialize error: *"},
    };
    for (const auto& c : cases) {
        // Built without a body so that request() adds no Content-Type; otherwise the row for a
        // missing header would carry one, and the others would carry two.
        Request r = request("POST", c.path);
        if (c.content_type) r.headers.emplace_back("Content-Type", *c.content_type);
        r.body = c.body;
        const Response got = answer(r);
        EXPECT_EQ(got.status, c.status) << c.path << " " << c.body;
        if (c.answer.ends_with('*')) {
            EXPECT_TRUE(got.body.starts_with(c.answer.substr(0, c.answer.size() - 1))) << c.body << ": " << got.body;
        } else {
            EXPECT_EQ(got.body, c.answer) << c.body;
        }
    }
}

TEST_F(BridgeRoutes, OnlyTheBoundAddressByName) {
    // The name and port must match exactly, including case, and even the IPv6 loopback address is
    // refused. A browser puts the name from the URL into Host, so a foreign name that resolves to
    // this machine still arrives as evil.example:4242 and gets 403.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"127.0.0.1:4242", true},  {"localhost:4242", true},     {std::nullopt, false},     {"127.0.0.1", false},
        {"127.0.0.1:4243", false}, {"evil.example:4242", false}, {"LOCALHOST:4242", false}, {"[::1]:4242", false},
    };
    for (const auto& [host_header, allowed] : cases) {
        Request r = request("GET", "/api/ps/status");
        // The default Host has to be taken out first: passing a header to request() can replace it
        // but not leave it absent.
        std::erase_if(r.headers, [](const auto& h) { return h.first == "Host"; });
        if (host_header) r.headers.emplace_back("Host", *host_header);
        const Response got = answer(r);
        if (allowed) {
            EXPECT_EQ(got.status, 200) << host_header.value_or("(none)");
        } else {
            EXPECT_EQ(got.status, 403) << host_header.value_or("(none)");
            EXPECT_EQ(got.body, "Host not allowed");
        }
    }
}

TEST_F(BridgeRoutes, OriginsAndPreflights) {
    struct Case {
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body_prefix;
        std::string allow_origin;  // expected Access-Control-Allow-Origin, empty: none
    };
    const Case cases[] = {
        // Not cross-origin.
        {"POST", {}, 200, "{\"success\":true", ""},
        // Schemes no web page can send pass; the reply names the origin.
        {"POST", {{"Origin", "uxp://com.example.plugin"}}, 200, "{\"success\":true", "uxp://com.example.plugin"},
        {"POST", {{"Origin", "http://127.0.0.1:5173"}}, 200, "{\"success\":true", "http://127.0.0.1:5173"},
        {"POST", {{"Origin", "null"}}, 200, "{\"success\":true", "null"},
        {"POST", {{"Origin", "http://evil.example"}}, 403, "CORS request forbidden: origin not allowed", ""},
        {"POST", {{"Origin", "https://127.0.0.1:5173"}}, 403, "CORS request forbidden: origin not allowed", ""},
        {"POST", {{"Origin", "HTTP://evil.example"}}, 403, "CORS request forbidden: origin not allowed", ""},
        // Preflights.
        {"OPTIONS",
         {{"Origin", "http://127.0.0.1:5173"},
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "content-type"}},
         200,
         "",
         "http://127.0.0.1:5173"},
        {"OPTIONS",
         {{"Origin", "uxp://p"},
          {"Access-Control-Request-Method", "GET"},
          {"Access-Control-Request-Headers", "Content-Type , CONTENT-TYPE"}},
         200,
         "",
         "uxp://p"},
        {"OPTIONS",
         {{"Origin", "uxp://p"},
          {"Access-Control-Request-Method", "POST"},
          {"Access-Control-Request-Headers", "X-Custom"}},
         403,
         "CORS request forbidden: header not allowed",
         ""},
        {"OPTIONS",
         {{"Origin", "uxp://p"}, {"Access-Control-Request-Method", "PUT"}},
         403,
         "CORS request forbidden: request-method not allowed",
         ""},
        {"OPTIONS", {{"Origin", "uxp://p"}}, 403, "CORS request forbidden: request-method not allowed", ""},
        {"OPTIONS",
         {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}},
         403,
         "CORS request forbidden: origin not allowed",
         ""},
        // OPTIONS without an Origin is no preflight: the route refuses the method.
        {"OPTIONS", {}, 405, "HTTP method not allowed", ""},
    };
    for (const auto& c : cases) {
        // register takes only POST, so a 200 for OPTIONS means the preflight was answered before
        // the route table was consulted; the last row shows the 405 that the table gives.
        const Response got = answer(request(c.method, "/api/ps/register", std::nullopt, c.headers));
        const std::string label = c.method + " " + (c.headers.empty() ? "" : c.headers[0].second);
        EXPECT_EQ(got.status, c.status) << label;
        EXPECT_TRUE(got.body.starts_with(c.body_prefix)) << label << ": " << got.body;
        // Refusals carry no such header, so a browser also keeps their text from the page that
        // asked.
        EXPECT_EQ(header(got, "Access-Control-Allow-Origin"), c.allow_origin) << label;
        if (c.method == "OPTIONS" && c.status == 200) {
            EXPECT_EQ(got.body, "");
            EXPECT_EQ(header(got, "Access-Control-Allow-Methods"), "GET,POST,OPTIONS");
            EXPECT_EQ(header(got, "Access-Control-Allow-Headers"), "content-type");
        }
    }
    // A refused origin reached no handler.
    EXPECT_TRUE(fixture::queued(state).empty());
}

TEST_F(BridgeRoutes, WebPagesRequestsAreKnownByTheirFetchMarks) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const Case cases[] = {
        // The user's own address bar, the same origin, or no browser at all.
        {{{"Sec-Fetch-Site", "none"}}, 200},
        {{{"Sec-Fetch-Site", "same-origin"}}, 200},
        {{}, 200},
        // Another site's page, with or without an Origin, unless it is listed.
        {{{"Sec-Fetch-Site", "cross-site"}}, 403},
        {{{"Sec-Fetch-Site", "same-site"}}, 403},
        {{{"Sec-Fetch-Site", "Cross-Site"}}, 403},
        {{{"Sec-Fetch-Site", ""}}, 403},
        {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "uxp://p"}}, 403},
        {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}}, 403},
        {{{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:5173"}}, 200},
        {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}}, 200},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& [name, value] : c.headers) label += name + "=" + value + " ";
        // A browser can send a simple GET to another site without an Origin, so for poll the mark
        // may be the only sign of a foreign page. The refusal must come before the handler,
        // because polling takes a command out of the queue.
        for (const auto& [method, path] : {std::pair{"GET", "/api/ps/poll"}, {"POST", "/api/ps/register"}}) {
            const Response got = answer(request(method, path, std::nullopt, c.headers));
            EXPECT_EQ(got.status, c.status) << label << path;
            if (c.status == 403) {
                EXPECT_EQ(got.body, "CORS request forbidden: origin not allowed") << label;
            }
        }
    }
}

TEST_F(BridgeRoutes, RegisterPollAndAnswersChangeTheState) {
    EXPECT_FALSE(client_connected(state));
    answer(request("POST", "/api/ps/register"));
    // Registering again, as a restarted plug-in would, leaves the client connected and is no
    // error.
    answer(request("POST", "/api/ps/register"));
    EXPECT_TRUE(client_connected(state));

    with_locked(state.command_queue, [](std::vector<HeldJson>& queue) {
        queue.push_back({.value = {{"type", "first"}, {"requestId", "1"}}, .hold = {}});
        queue.push_back({.value = {{"type", "second"}, {"requestId", "2"}}, .hold = {}});
    });
    // The newest command goes first.
    EXPECT_EQ(answer(request("GET", "/api/ps/poll")).body,
              R"({"success":true,"data":{"command":{"requestId":"2","type":"second"}},"error":null})");
    EXPECT_EQ(answer(request("GET", "/api/ps/poll")).body,
              R"({"success":true,"data":{"command":{"requestId":"1","type":"first"}},"error":null})");
    EXPECT_EQ(answer(request("GET", "/api/ps/poll")).body,
              R"({"success":false,"data":null,"error":"No pending commands"})");

    // Only an id a command waits for keeps its answer; a second answer
    // replaces the first, one for any other id is answered and dropped.
    with_locked(state.responses, [](PendingAnswers& responses) { responses.try_emplace("a"); });
    answer(request("POST", "/api/ps/response", R"({"requestId":"a","n":1})"));
    answer(request("POST", "/api/ps/response", R"({"requestId":"a","n":2})"));
    EXPECT_EQ(answer(request("POST", "/api/ps/response", R"({"requestId":"b"})")).body,
              R"({"success":true,"data":{"received":true},"error":null})");
    with_locked(state.responses, [](PendingAnswers& responses) {
        // This ASSERT leaves only the lambda, not the test. The size has to be checked before the
        // lookup below, because operator[] would itself insert a missing "a".
        ASSERT_EQ(responses.size(), 1u);
        ASSERT_TRUE(responses["a"]);
        EXPECT_EQ(responses["a"]->value, Json({{"requestId", "a"}, {"n", 2}}));
    });
}

TEST_F(BridgeRoutes, PostedImagesReachThePageAsEvents) {
    // The two posts cover the optional members: the first leaves out both sizes, which become 0 in
    // the event, and the second sends its members in another order with an unknown one, which is
    // ignored.
    const Response first = answer(request("POST", "/api/ps/image", R"({"base64":"abc","mimeType":"image/png"})"));
    const Response second =
        answer(request("POST", "/api/ps/image", R"({"height":2,"base64":"abc","width":3,"extra":[1]})"));
    ASSERT_TRUE(host.client().wait_for_event("ps:image-received", 2));
    const auto events = host.client().events_named("ps:image-received");
    ASSERT_EQ(events.size(), 2u);
    const std::string id1 = Json::parse(first.body)["data"]["id"].get<std::string>();
    const std::string id2 = Json::parse(second.body)["data"]["id"].get<std::string>();
    EXPECT_TRUE(base::is_uuid_text(id1));
    EXPECT_NE(id1, id2);
    // The raw text is compared, which pins the member order id, base64, width, height whatever
    // order the post used. The mimeType sent with the first image is not part of the event.
    EXPECT_EQ(events[0].payload_text, R"({"id":")" + id1 + R"(","base64":"abc","width":0,"height":0})");
    EXPECT_EQ(events[1].payload_text, R"({"id":")" + id2 + R"(","base64":"abc","width":3,"height":2})");
    // Nothing keeps the image.
    EXPECT_EQ(answer(request("GET", "/api/ps/pending-image")).body,
              R"({"success":false,"data":null,"error":"No pending image"})");
}

TEST_F(BridgeRoutes, ImageWhoseEventCannotBeSentFails) {
    host.shell.fail_operation("emit ps:image-received", "no page");
    // The shell's own reason, "no page", does not reach the plug-in; the envelope gives a general
    // message instead.
    EXPECT_EQ(answer(request("POST", "/api/ps/image", R"({"base64":"abc"})")).body,
              R"({"success":false,"data":null,"error":"Failed to process image"})");
    host.shell.fail_operation("emit ps:image-received", "");
}

// The page's readers, each with its own queue, and what they did with an
// image: the plug-in is refused (with the bridge's own failure shape) only
// when readers were there and none took it. A reader that gave up misses
// the image, as one not connected does; the plug-in's next try would give
// those that took it the image twice.
TEST_F(BridgeRoutes, AnImageThePageHasNoRoomForIsRefused) {
    using namespace std::chrono_literals;
    using Delivery = desktop::HeadlessShell::Delivery;
    constexpr std::string_view kRefused =
        R"({"success":false,"data":null,"error":"The page is not taking images now: try again later"})";
    // A row gives 503 when at least one reader reports NoRoom and none reports Taken. So NoReader
    // with NoRoom is refused, NoRoom with Taken succeeds in either order, and NoReader alone
    // succeeds just as an empty list does.
    const struct {
        std::vector<Delivery> readers;
        int status;
    } cases[] = {
        {{Delivery::NoRoom}, 503},
        {{Delivery::NoRoom, Delivery::NoRoom}, 503},
        {{Delivery::NoReader, Delivery::NoRoom}, 503},
        {{Delivery::NoRoom, Delivery::Taken}, 200},
        {{Delivery::Taken, Delivery::NoRoom}, 200},
        {{Delivery::NoReader}, 200},
        {{}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.readers.size()) + " readers, expected " + std::to_string(c.status));
        // A shell whose only listeners are these readers.
        ipc::CommandHost page;
        // The fixture's own host already has a listening client, which would count as one more
        // reader. A context on a separate shell keeps the row's list complete.
        const auto bridge = context_on(page);
        // An unusual value, so that finding it in each reader's record shows that this setting was
        // passed on.
        bridge->image_room_wait = 1234ms;
        std::vector<std::chrono::milliseconds> patience;
        std::vector<int> readers;
        for (const Delivery delivery : c.readers) {
            // Only the callback that may wait for room is set. It takes its delivery by value,
            // since the loop variable is gone by the time it runs, and patience by reference,
            // which is why the listeners are removed before the row ends.
            readers.push_back(page.shell.add_listener(
                {.on_event = {},
                 .on_channel = {},
                 .on_event_when_room = [&patience, delivery](std::string_view, std::string_view, std::string_view,
                                                             const std::shared_ptr<base::MemoryShare>&,
                                                             std::chrono::steady_clock::time_point,
                                                             std::chrono::milliseconds given, std::stop_token) {
                     patience.push_back(given);
                     return delivery;
                 }}));
        }
        const Routed routed = route(*bridge, request("POST", "/api/ps/image", R"({"base64":"abc"})"));
        // Posting an image may have to wait for room, so the route hands back a function and no
        // listener's verdict is known yet.
        ASSERT_FALSE(routed.now);
        const Response answered = routed.later([] { return true; });
        EXPECT_EQ(answered.status, c.status);
        if (c.status == 503) {
            EXPECT_EQ(answered.body, kRefused);
        } else {
            EXPECT_TRUE(answered.body.starts_with(R"({"success":true,"data":{"id":")")) << answered.body;
        }
        // One entry per reader means each was asked exactly once, with the full wait, even when an
        // earlier reader had already taken the image.
        EXPECT_EQ(patience, std::vector<std::chrono::milliseconds>(c.readers.size(), 1234ms));
        for (const int reader : readers) page.shell.remove_listener(reader);
    }
}

// An image waiting for a reader's room ends when the bridge stops: the
// reader's wait is handed the bridge's stop, and the handler answers as a
// stopping bridge does (the plug-in's connection is closing with it).
TEST_F(BridgeRoutes, AnImageWaitingForRoomEndsWhenTheBridgeStops) {
    ipc::CommandHost page;
    const auto bridge = context_on(page);
    std::promise<void> waiting;
    const int reader = page.shell.add_listener(
        {.on_event = {},
         .on_channel = {},
         .on_event_when_room =
             [&waiting](std::string_view, std::string_view, std::string_view, const std::shared_ptr<base::MemoryShare>&,
                        std::chrono::steady_clock::time_point, std::chrono::milliseconds, std::stop_token stop) {
                 // Tells the test that the reader has been reached. A promise can be set only
                 // once, so asking this reader a second time would throw.
                 waiting.set_value();
                 // A stalled reader: only the stop ends its wait.
                 std::mutex mutex;
                 std::condition_variable_any woken;
                 std::unique_lock lock(mutex);
                 // The predicate is always false and nobody notifies, so the wait can end only
                 // through the stop token. A stop requested just before this line is not lost,
                 // because the token remembers it.
                 woken.wait(lock, stop, [] { return false; });
                 return desktop::HeadlessShell::Delivery::NoRoom;
             }});
    const Routed routed = route(*bridge, request("POST", "/api/ps/image", R"({"base64":"abc"})"));
    ASSERT_FALSE(routed.now);
    // The handler blocks until the stop, so it runs on a thread of its own and leaves the test
    // free to request that stop.
    auto handled = std::async(std::launch::async, [&] { return routed.later([] { return true; }); });
    // Without this, the stop could come before the reader was asked, and the test would pass
    // without having interrupted a wait.
    waiting.get_future().wait();
    bridge->stopping.request_stop();
    const Response answered = handled.get();
    // The reader still returned NoRoom, which otherwise means the refusal to try again later. The
    // stop takes precedence and gives the same text as a stopped plug-in command.
    EXPECT_EQ(answered.body, R"({"success":false,"data":null,"error":"Request stopped: the app is stopping"})");
    page.shell.remove_listener(reader);
}

TEST_F(BridgeRoutes, SendImageForwardsTheBodyAsACommand) {
    fixture::set_connected(state, true);
    Routed routed = route(*context, request("POST", "/api/ps/send-image", R"({"base64":"QUJD","width":4})"));
    ASSERT_FALSE(routed.now);
    // The call to later below holds the test's thread until an answer arrives, so the plug-in's
    // side needs this one. It looks at the queue every 5 ms, because the command appears only once
    // forwarding has begun.
    std::thread plugin([&] {
        while (fixture::queued(state).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const Json command = fixture::queued(state).back();
        // The command's data names all four members: those the request left out, height and
        // mimeType, are sent as null and not omitted.
        EXPECT_EQ(command["data"],
                  Json({{"base64", "QUJD"}, {"height", nullptr}, {"mimeType", nullptr}, {"width", 4}}));
        const std::string id = command["requestId"].get<std::string>();
        // The answer goes in through the response route as a real plug-in's would, and is kept
        // because the forwarded command is waiting for this id.
        answer(request("POST", "/api/ps/response", R"({"requestId":")" + id + R"(","success":true})"));
    });
    const Response r = routed.later([] { return true; });
    // Joined before the checks: destroying a thread that is still joinable ends the whole program,
    // so nothing between its start and this line may return early.
    plugin.join();
    const Json body = Json::parse(r.body);
    EXPECT_EQ(body["success"], true);
    // The plug-in's whole answer is nested under data, so there are two success members: the outer
    // one speaks for the bridge, the inner one for the plug-in.
    EXPECT_EQ(body["data"]["success"], true);
    EXPECT_EQ(body["error"], nullptr);
}

TEST_F(BridgeRoutes, PendingImageIsTakenOnce) {
    // The slot is filled by hand because posting an image does not store it, as
    // PostedImagesReachThePageAsEvents shows.
    with_locked(state.pending_image,
                [](std::optional<PendingImage>& slot) { slot = PendingImage{"id-1", "QQ==", 1, 2, std::nullopt, 5}; });
    EXPECT_EQ(
        answer(request("GET", "/api/ps/pending-image")).body,
        R"({"success":true,"data":{"id":"id-1","base64":"QQ==","width":1,"height":2,"mimeType":null,"created_at":5},"error":null})");
    // The first request emptied the slot, so the same image cannot be fetched twice.
    EXPECT_EQ(answer(request("GET", "/api/ps/pending-image")).body,
              R"({"success":false,"data":null,"error":"No pending image"})");
}

TEST(BridgeRequestLog, LineFields) {
    http_server::Completed done;
    done.peer = "127.0.0.1:5000";
    done.method = "GET";
    done.target = "/api/ps/poll?x=1";
    // Major and minor version in one number: 11 is printed as HTTP/1.1.
    done.version = 11;
    done.status = 200;
    done.user_agent = "plugin/1";
    done.elapsed = std::chrono::microseconds(1500);
    // The query string is cut from the target, the empty referer is shown as "-", and 1500
    // microseconds become 1.500ms.
    EXPECT_EQ(request_log_line(done), R"(127.0.0.1:5000 "GET /api/ps/poll HTTP/1.1" 200 "-" "plugin/1" 1.500ms)");
    done.peer.clear();
    done.referer = "r";
    // An empty peer is also replaced by a dash, so the line keeps its number of fields. The check
    // stops before the elapsed time, which the first line already covers.
    EXPECT_TRUE(request_log_line(done).starts_with(R"(- "GET /api/ps/poll HTTP/1.1" 200 "r" "plugin/1" )"));
}

}  // namespace
}  // namespace quorvane::editor_bridge
