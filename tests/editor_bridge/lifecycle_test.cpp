// The bridge server over real sockets: start and stop, the port scan, the
// plug-in's exchange with waiting forwarding requests, who may talk to it,
// and the bounds on what it holds.
#include "editor_bridge/lifecycle.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/memory_budget.hpp"
#include "codec/codec.hpp"
#include "editor_bridge/plugin_commands.hpp"
#include "editor_bridge/routes.hpp"
#include "fixtures.hpp"
#include "http_server/other_user.hpp"
#include "http_server/raw_client.hpp"
#include "http_server/server.hpp"
#include "image/base64.hpp"
#include "support/captured_records.hpp"
#include "support/command_host.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quorvane::editor_bridge {
namespace {

using codec::Json;
using namespace std::chrono_literals;
using test::raw_exchange;
using test::RawConnection;

std::string get(std::uint16_t port, std::string_view path, std::string_view extra_headers = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
           std::string(extra_headers) + "\r\n";
}

std::string post(std::uint16_t port, std::string_view path, std::string_view body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

Json envelope(const std::optional<test::RawResponse>& response) {
    EXPECT_TRUE(response);
    if (!response) return nullptr;
    EXPECT_EQ(response->status, 200) << response->body;
    return Json::parse(response->body, nullptr, false);
}

// Another program listening on a port of 127.0.0.1.
std::unique_ptr<http_server::Server> occupy(std::uint16_t port) {
    http_server::Options options;
    options.port = port;
    options.route = [](http_server::Request, http_server::Responder responder) {
        responder.reply(http_server::make_response(200, "text/plain", "other"));
    };
    auto server = http_server::Server::open(std::move(options));
    return server ? std::move(*server) : nullptr;
}

class BridgeLifecycle : public ::testing::Test {
protected:
    ipc::CommandHost host;
    PsBridgeState state;

    BridgeLifecycle() { host.client(); }
    ~BridgeLifecycle() override { stop_ps_server(state); }

    std::uint16_t start(std::optional<std::uint16_t> port = 0, std::size_t held_body_limit = kMaxHeldBodyBytes) {
        auto started = start_ps_server(state, host.app(), port, held_body_limit);
        EXPECT_TRUE(started) << (started ? "" : started.error());
        return started ? *started : 0;
    }

    std::size_t held_body_bytes() {
        return with_locked(state.server_task, [](std::unique_ptr<http_server::Server>& server) {
            return server ? server->held_body_bytes() : std::size_t{0};
        });
    }

    // Waits until the server holds `bytes` of bodies (or gives up after 5 s).
    bool held_becomes(std::size_t bytes) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (held_body_bytes() != bytes) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    void wait_until_queued(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (fixture::queued(state).size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        ASSERT_EQ(fixture::queued(state).size(), count);
    }
};

TEST_F(BridgeLifecycle, PortZeroRecordsAndAnswersTheBoundPort) {
    const std::uint16_t port = start(0);
    ASSERT_NE(port, 0);
    EXPECT_EQ(state.server_port.load(), port);
    const auto status = read_status(state);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.port, port);
    const auto answer = raw_exchange(port, get(port, "/api/ps/status"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"success":true,"data":{"running":true,"port":)" + std::to_string(port) +
                                R"(,"ps_connected":false},"error":null})");
    EXPECT_TRUE(answer->header("date").ends_with(" GMT")) << answer->header("date");
}

TEST_F(BridgeLifecycle, ScanSkipsPortsOtherProgramsListenOn) {
    auto other = occupy(9535);
    if (!other) GTEST_SKIP() << "port 9535 is not free on this machine";
    const std::uint16_t port = start(9535);
    EXPECT_GT(port, 9535);
    EXPECT_LE(port, kLastPort);
    // The other program still has its port.
    EXPECT_EQ(raw_exchange(9535, get(9535, "/"))->body, "other");
}

TEST_F(BridgeLifecycle, NothingToScanLeavesTheStateStopped) {
    auto other = occupy(kLastPort);
    struct Case {
        std::uint16_t first;
        std::string error;
    };
    std::vector<Case> cases = {{9538, "No available port found between 9538 and 9537"},
                               {65535, "No available port found between 65535 and 9537"}};
    if (other) cases.push_back({kLastPort, "No available port found between 9537 and 9537"});
    for (const auto& c : cases) {
        auto started = start_ps_server(state, host.app(), c.first);
        ASSERT_FALSE(started) << c.first;
        EXPECT_EQ(started.error(), c.error);
        EXPECT_EQ(codec::to_text(read_status(state)), R"({"running":false,"port":null,"ps_connected":false})");
    }
}

TEST_F(BridgeLifecycle, StartWhileRunningAnswersTheRunningPort) {
    log::set_filter(log::Filter::parse("warn,quorvane_lib::commands::ps_server=info"));
    log::CapturedRecords logs;
    const std::uint16_t port = start(0);
    auto again = start_ps_server(state, host.app(), 9530);
    log::set_filter(log::Filter::parse(log::kStartupFilter));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, port);
    EXPECT_TRUE(
        logs.contains(log::Level::Info, kLogTarget, "PS server already running on port " + std::to_string(port)));
}

TEST_F(BridgeLifecycle, StopWhileStoppedChangesNothing) {
    log::set_filter(log::Filter::parse("warn,quorvane_lib::commands::ps_server=info"));
    log::CapturedRecords logs;
    fixture::set_connected(state, true);  // only a stop of a running server clears it
    stop_ps_server(state);
    log::set_filter(log::Filter::parse(log::kStartupFilter));
    EXPECT_TRUE(logs.contains(log::Level::Info, kLogTarget, "PS server is not running"));
    EXPECT_TRUE(client_connected(state));
}

TEST_F(BridgeLifecycle, TwoCoresGetTwoPorts) {
    PsBridgeState other_core;
    const std::uint16_t mine = start(9530);
    auto theirs = start_ps_server(other_core, host.app(), 9530);
    ASSERT_TRUE(theirs) << theirs.error();
    EXPECT_NE(*theirs, mine);
    stop_ps_server(other_core);
}

TEST_F(BridgeLifecycle, StopClosesEverythingAndResetsTheState) {
    log::set_filter(log::Filter::parse("warn,quorvane_lib::commands::ps_server=info"));
    log::CapturedRecords logs;
    const std::uint16_t port = start(9531);
    ASSERT_NE(port, 0);
    envelope(raw_exchange(port, post(port, "/api/ps/register", "")));
    envelope(raw_exchange(port, post(port, "/api/ps/response", R"({"requestId":"x"})")));
    EXPECT_TRUE(read_status(state).ps_connected);
    // A forwarding request waits; the plug-in never answers it.
    RawConnection waiting(port);
    ASSERT_TRUE(waiting.send(get(port, "/api/ps/get-selection")));
    while (fixture::queued(state).empty()) std::this_thread::sleep_for(5ms);
    RawConnection idle(port);

    stop_ps_server(state);
    EXPECT_EQ(codec::to_text(read_status(state)), R"({"running":false,"port":null,"ps_connected":false})");
    EXPECT_TRUE(fixture::queued(state).empty());
    EXPECT_EQ(fixture::stored_responses(state), 0u);
    EXPECT_TRUE(waiting.closed_by_server(5s));
    EXPECT_TRUE(idle.closed_by_server(5s));
    EXPECT_FALSE(RawConnection(port).connected());
    // The waiting request's worker gives up well before its 90 s.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!logs.contains(log::Level::Info, kLogTarget, "No one waits for requestId=") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(logs.contains(log::Level::Info, kLogTarget, "No one waits for requestId="));
    log::set_filter(log::Filter::parse(log::kStartupFilter));

    // Started again on the same port (left in TIME_WAIT by the closed
    // connections), the plug-in must register again.
    EXPECT_EQ(start(port), port);
    EXPECT_FALSE(read_status(state).ps_connected);
}

TEST_F(BridgeLifecycle, TenForwardingRequestsWaitWhileThePluginPolls) {
    const std::uint16_t port = start(0);
    envelope(raw_exchange(port, post(port, "/api/ps/register", "")));
    std::vector<std::future<Json>> waiting;
    for (int i = 0; i < 10; ++i) {
        waiting.push_back(std::async(std::launch::async, [port] {
            return envelope(raw_exchange(port, get(port, "/api/ps/get-selection"), 30s));
        }));
    }
    // The plug-in polls on one kept-alive connection and answers each.
    RawConnection plugin(port);
    std::set<std::string> answered;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (answered.size() < 10 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(plugin.send(get(port, "/api/ps/poll")));
        const Json polled = envelope(plugin.read());
        if (polled["success"] != true) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        const std::string id = polled["data"]["command"]["requestId"].get<std::string>();
        EXPECT_EQ(polled["data"]["command"]["type"], "getSelection");
        ASSERT_TRUE(plugin.send(post(port, "/api/ps/response", Json{{"requestId", id}, {"echo", id}}.dump())));
        EXPECT_EQ(envelope(plugin.read()), Json::parse(R"({"success":true,"data":{"received":true},"error":null})"));
        answered.insert(id);
    }
    ASSERT_EQ(answered.size(), 10u);
    std::set<std::string> received;
    for (auto& future : waiting) {
        const Json reply = future.get();
        ASSERT_EQ(reply["success"], true) << reply.dump();
        // Each request got the answer to its own command.
        EXPECT_EQ(reply["data"]["echo"], reply["data"]["requestId"]);
        received.insert(reply["data"]["requestId"].get<std::string>());
    }
    EXPECT_EQ(received, answered);
}

// More get-selection waits than the server has connections: those beyond the
// waits' own bound are answered busy at once and closed, so the plug-in's
// status, poll and answer still get through on new connections, and a wait
// the plug-in answers gets its answer.
TEST_F(BridgeLifecycle, MoreWaitsThanConnectionsLeaveThePluginsDoorOpen) {
    constexpr std::size_t kWaits = 260;
    static_assert(kWaits > kMaxConnections);
    const std::uint16_t port = start(0);
    envelope(raw_exchange(port, post(port, "/api/ps/register", "")));
    const auto send_wait = [&] {
        auto wait = std::make_unique<RawConnection>(port);
        EXPECT_TRUE(wait->send(get(port, "/api/ps/get-selection")));
        return wait;
    };
    std::vector<std::unique_ptr<RawConnection>> held;
    for (std::size_t i = 0; i < kMaxForwardedWaits; ++i) held.push_back(send_wait());
    wait_until_queued(kMaxForwardedWaits);
    // Beyond the bound: busy at once, and the connection closed.
    for (std::size_t i = kMaxForwardedWaits; i < kWaits; ++i) {
        auto wait = send_wait();
        const auto answer = wait->read(5s);
        ASSERT_TRUE(answer) << "wait " << i;
        EXPECT_EQ(answer->status, 503) << answer->body;
        EXPECT_EQ(Json::parse(answer->body, nullptr, false)["error"],
                  "Too many requests wait for Photoshop: try again later");
        EXPECT_TRUE(wait->closed_by_server(2s)) << "the busy connection stayed open";
    }
    EXPECT_EQ(fixture::queued(state).size(), kMaxForwardedWaits);

    RawConnection status(port);
    ASSERT_TRUE(status.send(get(port, "/api/ps/status")));
    EXPECT_EQ(envelope(status.read(2s))["data"]["ps_connected"], true);
    RawConnection plugin(port);
    ASSERT_TRUE(plugin.send(get(port, "/api/ps/poll")));
    const Json command = envelope(plugin.read(2s))["data"]["command"];
    ASSERT_EQ(command["type"], "getSelection") << command.dump();
    const Json answer = {{"requestId", command["requestId"]}, {"success", true}, {"layer", "x"}};
    ASSERT_TRUE(plugin.send(post(port, "/api/ps/response", answer.dump())));
    EXPECT_EQ(envelope(plugin.read(2s))["data"], Json({{"received", true}}));

    // Exactly one held wait gets that answer (a read shorter than a few
    // milliseconds never reaches its socket).
    std::vector<Json> replies;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (replies.empty() && std::chrono::steady_clock::now() < deadline) {
        for (auto& wait : held)
            if (auto reply = wait->read(10ms)) replies.push_back(envelope(reply));
    }
    EXPECT_EQ(replies.size(), 1u);
    if (!replies.empty()) {
        EXPECT_EQ(replies[0]["data"]["requestId"], command["requestId"]);
        EXPECT_EQ(replies[0]["data"]["layer"], "x");
    }
    // The waits left end with the server, before the state goes.
    held.clear();
    stop_ps_server(state);
    const auto ended = std::chrono::steady_clock::now() + 10s;
    while (fixture::waiting_ids(state) > 0 && std::chrono::steady_clock::now() < ended)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fixture::waiting_ids(state), 0u);
}

TEST_F(BridgeLifecycle, BodiesAboveTheCapAreRefusedAfterTheHostCheck) {
    const std::uint16_t port = start(0);
    const std::string over = std::to_string(kMaxBodyBytes + 1);
    auto too_large =
        raw_exchange(port, "POST /api/ps/image HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nContent-Type: application/json\r\nContent-Length: " + over + "\r\n\r\n");
    ASSERT_TRUE(too_large);
    EXPECT_EQ(too_large->status, 413);
    auto foreign = raw_exchange(port, "POST /api/ps/image HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) +
                                          "\r\nContent-Length: " + over + "\r\n\r\n");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    EXPECT_EQ(foreign->body, "Host not allowed");
    // Sent in chunks without an announced length, the cap still holds.
    RawConnection chunked(port);
    ASSERT_TRUE(chunked.send("POST /api/ps/image HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk(1024 * 1024, 'x');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    for (int i = 0; i < 65 && chunked.send(size_line + chunk + "\r\n"); ++i) {
    }
    auto refused = chunked.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
}

TEST_F(BridgeLifecycle, RequestsAreLoggedUnderTheirOwnTarget) {
    log::set_filter(log::Filter::parse("warn,ps_server=info"));
    log::CapturedRecords logs;
    const std::uint16_t port = start(0);
    raw_exchange(port, get(port, "/api/ps/status", "User-Agent: plugin/2\r\n"));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < deadline) {
        for (const auto& record : logs.records()) {
            if (record.target == kRequestLogTarget && record.message.starts_with("127.0.0.1:") &&
                record.message.find(R"( "GET /api/ps/status HTTP/1.1" 200 "-" "plugin/2" )") != std::string::npos)
                found = true;
        }
        std::this_thread::sleep_for(5ms);
    }
    log::set_filter(log::Filter::parse(log::kStartupFilter));
    EXPECT_TRUE(found);
}

// A 24-bit BMP of w × h grey pixels: large without any encoding work.
std::vector<std::uint8_t> bmp(std::uint32_t w, std::uint32_t h) {
    const std::uint32_t stride = (w * 3 + 3) & ~3u;
    const std::uint32_t pixels = stride * h;
    std::vector<std::uint8_t> out(54 + std::size_t{pixels}, 128);
    auto put = [&](std::size_t at, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    out[0] = 'B';
    out[1] = 'M';
    put(2, 54 + pixels, 4);
    put(6, 0, 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, w, 4);
    put(22, h, 4);
    put(26, 1, 2);
    put(28, 24, 2);
    put(30, 0, 4);
    put(34, pixels, 4);
    put(38, 2835, 4);
    put(42, 2835, 4);
    put(46, 0, 4);
    put(50, 0, 4);
    return out;
}

std::size_t queue_length(PsBridgeState& state) {
    return with_locked(state.command_queue, [](std::vector<HeldJson>& queue) { return queue.size(); });
}

// An image for the plug-in holds its room in the budget from the file's read
// until the poll that took it has been answered, its Base64 held once; a send
// the budget has no room for is refused in the budget's words before
// anything is read or queued.
TEST_F(BridgeLifecycle, AnImageSentToThePluginIsCountedUntilItsPollIsAnswered) {
    const std::uint16_t port = start(0);
    RawConnection plugin(port);
    ASSERT_TRUE(plugin.send(post(port, "/api/ps/register", "")));
    envelope(plugin.read());
    test::TempDir dir;
    const auto image = bmp(4096, 2048);  // 24 MiB
    const auto path = (dir.path() / "large.bmp").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    const std::uint64_t text = (image.size() + 2) / 3 * 4;
    const std::uint64_t before = base::memory_budget_held();

    auto sent = std::async(std::launch::async, [&] { return send_image_to_photoshop(state, path); });
    ASSERT_TRUE(test::within(20s, [&] { return queue_length(state) == 1; }));
    // Queued, the command holds its text, and no longer the file's bytes.
    const std::uint64_t queued = base::memory_budget_held() - before;
    EXPECT_GE(queued, text);
    EXPECT_LT(queued, text + image.size() / 2);

    ASSERT_TRUE(plugin.send(get(port, "/api/ps/poll")));
    const Json command = envelope(plugin.read())["data"]["command"];
    EXPECT_EQ(command["type"], "sendImage");
    EXPECT_EQ(command["data"]["width"], 4096);
    EXPECT_EQ(command["data"]["height"], 2048);
    EXPECT_EQ(command["data"]["mimeType"], "image/bmp");
    EXPECT_TRUE(command["data"]["base64"] == image::base64_encode(image));
    // Answered, the poll gives its room back.
    EXPECT_TRUE(test::within(5s, [&] { return base::memory_budget_held() == before; }))
        << base::memory_budget_held() - before << " bytes still held";
    const Json answer = {{"requestId", command["requestId"]}, {"success", true}};
    ASSERT_TRUE(plugin.send(post(port, "/api/ps/response", answer.dump())));
    envelope(plugin.read());
    auto result = sent.get();
    EXPECT_TRUE(result) << result.error();

    // A file whose bytes and text could never fit: refused unread (it is
    // sparse, and nothing of it is decoded).
    const auto huge = (dir.path() / "huge.bmp").string();
    std::ofstream(huge, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 54);
    std::filesystem::resize_file(huge, base::memory_budget_bytes() / 2);
    auto refused = send_image_to_photoshop(state, huge);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(std::string(kSendImageWhat) + " needs ")) << refused.error();
    EXPECT_NE(refused.error().find("more than the memory budget of"), std::string::npos) << refused.error();
    // Room the budget lacks now is not waited for: the command would hold it
    // until the plug-in polls.
    {
        auto taken =
            base::try_reserve_memory(base::memory_budget_bytes() - base::memory_budget_held() - image.size() + 1);
        ASSERT_TRUE(taken);
        auto no_room = send_image_to_photoshop(state, path);
        ASSERT_FALSE(no_room);
        EXPECT_TRUE(no_room.error().starts_with(std::string(kSendImageWhat) + " waited ")) << no_room.error();
        EXPECT_NE(no_room.error().find("found no room"), std::string::npos) << no_room.error();
    }
    EXPECT_EQ(queue_length(state), 0u);
    EXPECT_EQ(base::memory_budget_held(), before);
}

TEST_F(BridgeLifecycle, PluginExchangeEndToEnd) {
    const std::uint16_t port = start(0);
    RawConnection plugin(port);
    ASSERT_TRUE(plugin.send(post(port, "/api/ps/register", "")));
    EXPECT_EQ(envelope(plugin.read())["data"], Json({{"registered", true}}));
    // The page hands the plug-in an image and waits for its answer.
    const auto png = fixture::png(3, 2);
    auto sent = std::async(std::launch::async, [&] {
        return send_image_to_photoshop(state, "data:image/png;base64," + image::base64_encode(png));
    });
    wait_until_queued(1);
    ASSERT_TRUE(plugin.send(get(port, "/api/ps/poll")));
    const Json command = envelope(plugin.read())["data"]["command"];
    EXPECT_EQ(command["type"], "sendImage");
    EXPECT_EQ(command["data"],
              Json({{"base64", image::base64_encode(png)}, {"height", 2}, {"mimeType", "image/png"}, {"width", 3}}));
    const Json answer = {{"requestId", command["requestId"]}, {"success", true}};
    ASSERT_TRUE(plugin.send(post(port, "/api/ps/response", answer.dump())));
    EXPECT_EQ(envelope(plugin.read())["data"], Json({{"received", true}}));
    ASSERT_TRUE(sent.get());
    // Read by its waiter, the answer is gone; the same answer again is not kept.
    EXPECT_EQ(fixture::waiting_ids(state), 0u);
    ASSERT_TRUE(plugin.send(post(port, "/api/ps/response", answer.dump())));
    EXPECT_EQ(envelope(plugin.read())["data"], Json({{"received", true}}));
    EXPECT_EQ(fixture::waiting_ids(state), 0u);
    // The plug-in hands the page an image.
    ASSERT_TRUE(plugin.send(post(port, "/api/ps/image", R"({"base64":"QUJD","width":4,"height":5})")));
    EXPECT_EQ(envelope(plugin.read())["success"], true);
    ASSERT_TRUE(host.client().wait_for_event("ps:image-received"));
    EXPECT_TRUE(host.client().events_named("ps:image-received")[0].payload_text.ends_with(
        R"("base64":"QUJD","width":4,"height":5})"));
}

TEST_F(BridgeLifecycle, OnlyTheOwnUsersProgramsAreServed) {
    if (!test::can_become_user(test::kNobodyUid))
        GTEST_SKIP() << "a second user needs root, and a sandbox may refuse it";
    const std::uint16_t port = start(0);
    envelope(raw_exchange(port, post(port, "/api/ps/register", "")));
    // The page waits for the plug-in to take an image.
    RawConnection page(port);
    ASSERT_TRUE(page.send(post(port, "/api/ps/send-image", R"({"base64":"QUJD"})")));
    wait_until_queued(1);
    const std::string id = fixture::queued(state)[0]["requestId"].get<std::string>();
    // Another account can neither take the command, nor answer it, nor
    // register, nor push an image into the page.
    const std::string others[] = {
        get(port, "/api/ps/poll"),
        post(port, "/api/ps/response", Json{{"requestId", id}, {"success", false}, {"error", "forged"}}.dump()),
        post(port, "/api/ps/register", ""),
        post(port, "/api/ps/image", R"({"base64":"QUJD"})"),
        get(port, "/api/ps/status"),
    };
    for (const auto& request : others) {
        // Closed as it is accepted, unanswered.
        EXPECT_EQ(test::status_as_user(test::kNobodyUid, port, request), 0) << request.substr(0, 30);
    }
    EXPECT_EQ(fixture::queued(state).size(), 1u);
    EXPECT_EQ(fixture::stored_responses(state), 0u);
    EXPECT_TRUE(host.client().events_named("ps:image-received").empty());
    // The own user's plug-in still gets the command and answers it.
    const Json polled = envelope(raw_exchange(port, get(port, "/api/ps/poll")));
    ASSERT_EQ(polled["data"]["command"]["requestId"], id);
    envelope(raw_exchange(port, post(port, "/api/ps/response", Json{{"requestId", id}, {"success", true}}.dump())));
    const Json reply = envelope(page.read(30s));
    EXPECT_EQ(reply["data"]["success"], true);
}

TEST_F(BridgeLifecycle, WebPagesCannotDriveTheBridgeWithoutAnOrigin) {
    const std::uint16_t port = start(0);
    envelope(raw_exchange(port, post(port, "/api/ps/register", "")));
    RawConnection page(port);
    ASSERT_TRUE(page.send(get(port, "/api/ps/get-selection")));
    wait_until_queued(1);
    // What a browser sends for <img src="http://127.0.0.1:PORT/api/ps/...">.
    const std::string marks = "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n";
    for (const char* path : {"/api/ps/poll", "/api/ps/get-selection", "/api/ps/status"}) {
        auto refused = raw_exchange(port, get(port, path, marks));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403) << path;
        EXPECT_EQ(refused->body, "CORS request forbidden: origin not allowed") << path;
    }
    // The command is still there for the plug-in, and nothing new was queued.
    ASSERT_EQ(fixture::queued(state).size(), 1u);
    const Json polled = envelope(raw_exchange(port, get(port, "/api/ps/poll")));
    const Json answer = {{"requestId", polled["data"]["command"]["requestId"]}, {"selection", "none"}};
    envelope(raw_exchange(port, post(port, "/api/ps/response", answer.dump())));
    EXPECT_EQ(envelope(page.read(30s))["data"], answer);
}

TEST_F(BridgeLifecycle, UnsolicitedAnswersAreNotKept) {
    const std::uint16_t port = start(0);
    RawConnection plugin(port);
    const std::string filler(1024 * 1024, 'a');
    for (int i = 0; i < 40; ++i) {
        const std::string body = R"({"requestId":")" + std::to_string(i) + R"(","data":")" + filler + "\"}";
        ASSERT_TRUE(plugin.send(post(port, "/api/ps/response", body)));
        EXPECT_EQ(envelope(plugin.read())["data"], Json({{"received", true}})) << i;
    }
    EXPECT_EQ(fixture::waiting_ids(state), 0u);
    EXPECT_EQ(fixture::stored_responses(state), 0u);
    EXPECT_TRUE(held_becomes(0));
}

TEST_F(BridgeLifecycle, BodiesHeldAtOnceAreBoundedInTotal) {
    constexpr std::size_t kBody = 1024 * 1024;
    const std::uint16_t port = start(0, 4 * kBody);
    const std::string head = "POST /api/ps/image HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBody) +
                             "\r\n\r\n";
    const std::string start_of_body = R"({"base64":")";
    // Four slow senders hold the whole bound.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(slow.back()->send(head + start_of_body));
    }
    ASSERT_TRUE(held_becomes(4 * kBody));
    // A fifth is refused before its body is read.
    RawConnection fifth(port);
    ASSERT_TRUE(fifth.send(head));
    auto busy = fifth.read();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->body, "Too many request bodies at once: try again later");
    EXPECT_TRUE(fifth.closed_by_server());
    EXPECT_EQ(held_body_bytes(), 4 * kBody);
    // A finished body is served and its share given back; so is the share
    // of a sender that goes away.
    ASSERT_TRUE(slow[0]->send(std::string(kBody - start_of_body.size() - 2, 'A') + "\"}"));
    EXPECT_EQ(envelope(slow[0]->read())["success"], true);
    EXPECT_TRUE(held_becomes(3 * kBody));
    slow.clear();
    EXPECT_TRUE(held_becomes(0));
}

// A posted image is counted in the memory budget from its body until the
// page's reader has its event, or the plug-in has its command: the answer to
// the poster does not end the count of what is still kept. The share shrinks
// to what is kept once the body and its parse are gone.
TEST_F(BridgeLifecycle, PostedImagesStayCountedWhileTheirTextIsKept) {
    constexpr std::uint64_t kImage = 4 * 1024 * 1024;
    const std::uint16_t port = start(0);
    // A reader of the page's lines that keeps what it takes, counted as the
    // core's readers count it.
    std::mutex mutex;
    std::vector<std::shared_ptr<base::MemoryShare>> kept;
    using Delivery = desktop::HeadlessShell::Delivery;
    const int reader = host.shell.add_listener(
        {.on_event = {},
         .on_channel = {},
         .on_event_when_room = [&](std::string_view, std::string_view, std::string_view payload,
                                   const std::shared_ptr<base::MemoryShare>& share,
                                   std::chrono::steady_clock::time_point, std::chrono::milliseconds, std::stop_token) {
             EXPECT_TRUE(share);
             if (!share || !share->try_grow_to(share->bytes() + payload.size())) return Delivery::NoRoom;
             std::lock_guard lock(mutex);
             kept.push_back(share);
             return Delivery::Taken;
         }});
    const std::uint64_t before = base::memory_budget_held();
    const auto counted = [&] { return base::memory_budget_held() - before; };
    const std::string body = R"({"base64":")" + std::string(kImage, 'A') + R"("})";

    // An image for the page, answered while the reader still keeps its line.
    RawConnection poster(port);
    ASSERT_TRUE(poster.send(post(port, "/api/ps/image", body)));
    EXPECT_EQ(envelope(poster.read(30s))["success"], true);
    EXPECT_TRUE(test::within(10s, [&] { return counted() < 2 * kImage; })) << counted();
    EXPECT_GE(counted(), kImage);
    {
        std::lock_guard lock(mutex);
        kept.clear();
    }
    EXPECT_TRUE(test::within(10s, [&] { return counted() == 0; })) << counted();

    // An image for the plug-in, whose sender left before the plug-in polled.
    fixture::set_connected(state, true);
    {
        RawConnection sender(port);
        ASSERT_TRUE(sender.send(post(port, "/api/ps/send-image", body)));
        wait_until_queued(1);
    }
    EXPECT_TRUE(test::within(10s, [&] { return fixture::waiting_ids(state) == 0; }));
    EXPECT_GE(counted(), kImage);
    RawConnection plugin(port);
    ASSERT_TRUE(plugin.send(get(port, "/api/ps/poll")));
    EXPECT_EQ(envelope(plugin.read(30s))["data"]["command"]["data"]["base64"].get<std::string>().size(), kImage);
    EXPECT_TRUE(test::within(10s, [&] { return counted() == 0; })) << counted();
    host.shell.remove_listener(reader);
}

}  // namespace
}  // namespace quorvane::editor_bridge
