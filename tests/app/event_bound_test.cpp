// A text stream reaches a reader that falls behind whole, with its final
// event, while the core holds no more than a bound of it: an `/events`
// reader that pauses, a `--stdio` host that reads nothing for a while. A
// posted image past the bound is refused, never queued without end.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "app/event_queue.hpp"
#include "app/http_bridge.hpp"
#include "base/memory_budget.hpp"
#include "codec/value.hpp"
#include "core_lines.hpp"
#include "editor_bridge/lifecycle.hpp"
#include "process.hpp"
#include "support/captured_records.hpp"
#include "support/command_host.hpp"
#include "support/fake_http_server.hpp"
#include "support/service_overrides.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quorvane::app::event_bound {
namespace {

using namespace std::chrono_literals;
using testing::Bridge;
using testing::Child;
using testing::read_bridge;

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A chat service on 127.0.0.1 that answers one request with `events`
// chunks of `content` each, as fast as the reader takes them, then the
// stop chunk and [DONE], and closes.
class SseFirehose {
public:
    SseFirehose(std::size_t events, std::string content) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("the fake service could not listen");
        port_ = ntohs(address.sin_port);
        server_ = std::thread([this, events, content = std::move(content)] { serve(events, content); });
    }
    ~SseFirehose() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        server_.join();
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/"; }

    static std::string chunk(std::string_view content, std::string_view finish = "null") {
        return R"(data: {"id":"c1","model":"m","choices":[{"index":0,"delta":{"content":")" + std::string(content) +
               R"("},"finish_reason":)" + std::string(finish) + "}]}\n\n";
    }

private:
    void serve(std::size_t events, const std::string& content) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        // The request: its head, then as many body bytes as it announces.
        std::string request;
        char buffer[65536];
        std::size_t wanted = std::string::npos;
        while (wanted == std::string::npos || request.size() < wanted) {
            const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
            const auto head_end = request.find("\r\n\r\n");
            if (wanted == std::string::npos && head_end != std::string::npos) {
                const auto length = request.find("Content-Length: ");
                wanted = head_end + 4 + (length < head_end ? std::stoul(request.substr(length + 16)) : 0);
            }
        }
        std::string block;
        constexpr std::size_t kBlockEvents = 512;
        for (std::size_t i = 0; i < kBlockEvents; ++i) block += chunk(content);
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        bool open = send_all(connection, out);
        for (std::size_t sent = 0; open && sent < events; sent += kBlockEvents) {
            const std::size_t count = std::min(kBlockEvents, events - sent);
            open = send_all(connection, std::string_view(block).substr(0, count * block.size() / kBlockEvents));
        }
        if (open) send_all(connection, chunk("", "\"stop\"") + "data: [DONE]\n\n");
        ::close(connection);
    }
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread server_;
};

codec::Json text_stream_args(std::string_view endpoint, std::uint32_t channel) {
    codec::Json request = {{"prompt", "a scene"},
                           {"model", "deepseek/deepseek-chat"},
                           {"provider", "deepseek"},
                           {"api_key", "sk-event-bound"},
                           {"extra_params",
                            {{"compatible_config",
                              {{"api_format", "openai-chat"},
                               {"endpoint_url", std::string(endpoint)},
                               {"request_model", "deepseek-chat"}}}}}};
    return {{"requestId", "big"}, {"request", request}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}};
}

// What the reader put together from the lines of one channel: the deltas'
// text (as written in JSON; the test's texts need no escapes) and the final event.
struct Gathered {
    std::size_t delta_lines = 0;
    std::size_t text_bytes = 0;
    std::optional<codec::Json> final_event;

    // One line (without "data: " or its line end); true once the final event came.
    bool take(std::string_view line) {
        if (auto delta = split_delta_line(line)) {
            ++delta_lines;
            text_bytes += delta->body.size();
            return false;
        }
        if (!line.starts_with("{\"channel\":")) return false;
        auto value = codec::parse_json(line);
        if (!value) return false;
        const std::string type = value->at("message").value("type", std::string());
        if (type != "completed" && type != "incomplete" && type != "failed" && type != "cancelled") return false;
        final_event = value->at("message");
        return true;
    }
};

// The peak of the child's resident memory, in bytes, as its /proc says.
std::size_t peak_memory(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

class EventBound : public ::testing::Test {
protected:
    EventBound() { testing::make_child_home(root.path()); }
    std::unique_ptr<Child> start(std::vector<std::string> args) {
        args.insert(args.begin(), QUORVANE_BINARY);
        return std::make_unique<Child>(std::move(args), testing::child_home_env(root.path()));
    }
    test::TempDir root;
};

// A plain connection to the bridge; a small receive window keeps the
// kernel from holding much of what a reader leaves unread.
int connect_to(int port, std::optional<int> receive_buffer = std::nullopt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof(*receive_buffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads from `fd` until `done(received)` or the time runs out.
template <class Done>
bool read_until(int fd, std::string& received, std::chrono::milliseconds limit, Done done) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    char chunk[1 << 16];
    while (!done(received)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return done(received);
        received.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

TEST_F(EventBound, EventsReaderThatPausesGetsTheWholeTextAndTheFinalEvent) {
    constexpr std::size_t kDeltas = 30'000;
    const std::string content = "word word ";
    SseFirehose service(kDeltas, content);
    auto child = start({});
    const Bridge bridge = read_bridge(*child);
    ASSERT_NE(bridge.port, 0);
    const std::string host =
        "Host: 127.0.0.1:" + std::to_string(bridge.port) + "\r\nAuthorization: Bearer " + bridge.token + "\r\n";

    const int events = connect_to(bridge.port);
    ASSERT_GE(events, 0);
    const std::string subscribe = "GET /events HTTP/1.1\r\n" + host + "\r\n";
    ASSERT_EQ(::send(events, subscribe.data(), subscribe.size(), MSG_NOSIGNAL), static_cast<ssize_t>(subscribe.size()));
    std::string received;
    ASSERT_TRUE(read_until(events, received, 10s, [](const std::string& r) { return r.find("\r\n\r\n") != r.npos; }));

    const int call = connect_to(bridge.port);
    ASSERT_GE(call, 0);
    const std::string body = codec::write_json(text_stream_args(service.endpoint(), 7));
    const std::string post =
        "POST /ipc/start_text_stream HTTP/1.1\r\n" + host +
        "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    ASSERT_EQ(::send(call, post.data(), post.size(), MSG_NOSIGNAL), static_cast<ssize_t>(post.size()));

    // The reader looks away while the stream runs.
    std::this_thread::sleep_for(5s);

    Gathered gathered;
    std::size_t parsed = received.find("\r\n\r\n") + 4;
    const bool ended = read_until(events, received, 60s, [&](const std::string& r) {
        for (auto end = r.find("\n\n", parsed); end != std::string::npos; end = r.find("\n\n", parsed)) {
            std::string_view event = std::string_view(r).substr(parsed, end - parsed);
            parsed = end + 2;
            if (event.starts_with("data: ") && gathered.take(event.substr(6))) return true;
        }
        return false;
    });
    ASSERT_TRUE(ended) << "no final event; deltas seen: " << gathered.delta_lines;
    EXPECT_EQ(gathered.final_event->value("type", std::string()), "completed") << *gathered.final_event;
    EXPECT_EQ(gathered.text_bytes, kDeltas * content.size());
    EXPECT_EQ(gathered.final_event->value("text", std::string()).size(), kDeltas * content.size());
    std::string answer;
    EXPECT_TRUE(read_until(call, answer, 30s, [](const std::string&) { return false; }) || !answer.empty());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
    ::close(call);
    ::close(events);
    ::kill(child->pid(), SIGTERM);
    EXPECT_TRUE(child->wait(30s));
}

TEST_F(EventBound, StdioHostThatReadsNothingForAWhileGetsEverythingWithinTheMemoryBound) {
    // About 200 MB of events whose text stays well under the stream's cap.
    const std::string content = "abcdefgh";
    const std::size_t events = 200'000'000 / SseFirehose::chunk(content).size();
    SseFirehose service(events, content);
    auto child = start({"--stdio"});
    const std::string call = R"({"id":1,"cmd":"start_text_stream","args":)" +
                             codec::write_json(text_stream_args(service.endpoint(), 9)) + "}\n";
    child->write(call);

    std::this_thread::sleep_for(20s);
    const std::size_t peak_while_stalled = peak_memory(child->pid());

    Gathered gathered;
    bool answered = false;
    const auto give_up = std::chrono::steady_clock::now() + 180s;
    while (!(answered && gathered.final_event) && std::chrono::steady_clock::now() < give_up) {
        const auto line = child->read_line(30s);
        if (!line) break;
        if (line->starts_with(R"({"id":1,)")) {
            EXPECT_EQ(*line, R"({"id":1,"ok":true,"value":null})");
            answered = true;
            continue;
        }
        gathered.take(*line);
    }
    const std::size_t peak = peak_memory(child->pid());
    ASSERT_TRUE(gathered.final_event) << "deltas seen: " << gathered.delta_lines;
    EXPECT_TRUE(answered);
    EXPECT_EQ(gathered.final_event->value("type", std::string()), "completed");
    EXPECT_EQ(gathered.text_bytes, events * content.size());
    EXPECT_EQ(gathered.final_event->value("text", std::string()).size(), events * content.size());
#ifdef QUORVANE_SANITIZE_BUILD
    // The sanitizers' allocator adds redzones and shadow to every block and
    // holds freed blocks in a quarantine (256 MiB by default) before reuse.
    constexpr std::size_t kBound = 3 * std::size_t{300} * 1024 * 1024 + (std::size_t{256} << 20);
#else
    constexpr std::size_t kBound = std::size_t{300} * 1024 * 1024;
#endif
    EXPECT_LT(peak_while_stalled, kBound);
    EXPECT_LT(peak, kBound);
    // The host fell behind: deltas were joined, none lost.
    EXPECT_LT(gathered.delta_lines, events);
    child->close_input();
    EXPECT_TRUE(child->wait(30s));
}

// A --stdio host that pauses while paid images complete and a stream runs
// past the bound: one-shot comfly images of 2 MiB each, a stream of 24 MiB of
// text, the time after which the core notes the stalled host shortened to
// 2 s. A core with that service and that stream.
class PausingHost : public ::testing::Test {
protected:
    static constexpr std::size_t kImages = 5;
    static constexpr std::size_t kImageBase64 = 2 * 1024 * 1024;
    static constexpr std::size_t kDeltas = 24'000;
    static constexpr std::uint32_t kChannel = 9;

    PausingHost() {
        testing::make_child_home(home.path());
        comfly.on("POST", "/v1/images/generations", [this](const test::RecordedRequest&) {
            return test::Reply::json(R"({"task_id":"cmf-)" + std::to_string(++created) + R"("})");
        });
        // Task n's image is base64 of one letter, 'A' for the first.
        comfly.on("GET", "/v1/images/tasks/*", [this](const test::RecordedRequest& request) {
            const char fill = static_cast<char>('A' + std::stoi(request.path.substr(request.path.rfind('-') + 1)) - 1);
            ++finished;
            return test::Reply::json(R"({"status":"SUCCESS","data":{"data":[{"b64_json":")" +
                                     std::string(kImageBase64, fill) + R"("}]}})");
        });
        overrides = test::write_service_overrides(home.path(), {{"https://api.comfly.example", &comfly}});
        std::vector<std::string> env = overrides.env_entries();
        env.push_back("QUORVANE_HOST_STALL_SECONDS=2");
        core = std::make_unique<testing::CoreLines>(home.path(), std::move(env));
    }

    // The key set, then the stream and the images asked for; the host then
    // reads nothing until the images are made and the core has noted that
    // the host reads nothing while the stream waits.
    void start_and_pause() {
        const int key = core->send("set_api_key", codec::Json{{"provider", "comfly"}, {"apiKey", "sk-pause-key"}});
        ASSERT_TRUE(core->pump_until([&] { return core->answered(key); }, 30s));
        stream = core->send("start_text_stream", text_stream_args(stream_service.endpoint(), kChannel));
        const codec::Json request{
            {"request",
             {{"prompt", "a cat"}, {"model", "comfly/nano-banana-pro"}, {"size", "1K"}, {"aspect_ratio", "1:1"}}}};
        for (std::size_t i = 0; i < kImages; ++i) images.push_back(core->send("generate_image", request));
        ASSERT_TRUE(test::within(60s, [&] { return finished.load() >= static_cast<int>(kImages); }))
            << finished.load() << " images made";
        ASSERT_TRUE(test::within(60s, [&] { return logs().contains("the host has read nothing for 2 s"); })) << logs();
    }

    std::string logs() const {
        std::string text = test::read_file(home.path() / "core-stderr.txt");
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(home.path() / "tmp/quorvane/logs", error))
            text += test::read_file(entry.path());
        return text;
    }

    // The stream's final event, once it came.
    std::optional<codec::Json> stream_end() {
        for (const codec::Json& message : core->messages(kChannel)) {
            const std::string type = message.value("type", std::string());
            if (type == "completed" || type == "incomplete" || type == "failed" || type == "cancelled") return message;
        }
        return std::nullopt;
    }

    const std::string content = std::string(1024, 'w');
    SseFirehose stream_service{kDeltas, content};
    test::FakeHttpServer comfly;
    std::atomic<int> created = 0;
    std::atomic<int> finished = 0;
    test::TempDir home;
    test::ServiceOverridesFile overrides;
    std::unique_ptr<testing::CoreLines> core;
    int stream = 0;
    std::vector<int> images;
};

// The host reads nothing well past the time noted, writing more calls
// meanwhile: no answer is dropped and the core does not stop. Once it reads,
// every image, the whole text with its final event and every later call
// arrive, a call after that is answered, and the session ends in order.
TEST_F(PausingHost, GetsEveryAnswerOnceItReadsAgainAndTheSessionGoesOn) {
    start_and_pause();
    std::vector<int> later;
    for (int i = 0; i < 15; ++i) later.push_back(core->send("frontend_ready", codec::Json::object()));
    std::this_thread::sleep_for(4s);

    const auto all_answered = [&](const std::vector<int>& calls) {
        return std::ranges::all_of(calls, [&](int call) { return core->answered(call); });
    };
    ASSERT_TRUE(core->pump_until(
        [&] { return all_answered(images) && all_answered(later) && core->answered(stream) && stream_end(); }, 120s))
        << logs();
    // Each task's image whole, to one call each (the tasks are made in any order).
    std::set<char> fills;
    for (const int call : images) {
        const codec::Json& answer = core->answer(call);
        ASSERT_TRUE(answer.value("ok", false)) << answer.dump().substr(0, 300);
        const std::string value = answer["value"].is_string() ? answer["value"].get<std::string>() : answer.dump();
        const std::string_view base64 = std::string_view(value).substr(value.find(',') + 1);
        ASSERT_EQ(base64.size(), kImageBase64) << value.substr(0, 300);
        EXPECT_EQ(base64.find_first_not_of(base64[0]), std::string_view::npos);
        fills.insert(base64[0]);
    }
    EXPECT_EQ(fills, (std::set<char>{'A', 'B', 'C', 'D', 'E'}));
    for (const int call : later) EXPECT_TRUE(core->answer(call).value("ok", false)) << core->answer(call).dump();
    EXPECT_TRUE(core->answer(stream).value("ok", false)) << core->answer(stream).dump();
    EXPECT_EQ(stream_end()->value("type", std::string()), "completed") << stream_end()->dump().substr(0, 300);
    EXPECT_EQ(stream_end()->value("text", std::string()).size(), kDeltas * content.size());
    std::size_t streamed = 0;
    for (const codec::Json& message : core->messages(kChannel))
        if (message.value("type", std::string()) == "delta") streamed += message.value("delta", std::string()).size();
    EXPECT_EQ(streamed, kDeltas * content.size());
    EXPECT_EQ(created.load(), static_cast<int>(kImages));

    const int after = core->send("frontend_ready", codec::Json::object());
    ASSERT_TRUE(core->pump_until([&] { return core->answered(after); }, 30s));
    EXPECT_EQ(logs().find("sk-pause-key"), std::string::npos);
    core->child().close_input();
    core->pump_until([] { return false; }, 45s);
    EXPECT_EQ(core->child().wait(5s), 0) << logs();
}

// Paused the same way, the host then closes its end of the output: that is
// the host gone, and the core stops in order.
TEST_F(PausingHost, ThatClosesItsOutputEndsTheCoreInOrder) {
    start_and_pause();
    core->child().close_output();
    EXPECT_EQ(core->child().wait(45s), 0) << logs();
}

// Images another program posts to the image-editor bridge reach the page's
// `/events` reader as events whose size the poster decides: a reader that
// stops reading holds the core to its queue's bound, later images are
// refused (the poster is told) and none of those queued is lost.
constexpr std::size_t kImageBytes = 8 * 1024 * 1024;
constexpr std::string_view kRefusal =
    R"({"success":false,"data":null,"error":"The page is not taking images now: try again later"})";

struct Answer {
    int status = 0;
    std::string body;
};

// One image posted the way the plug-in posts it, on a connection of its own.
Answer post_image(int port, char fill) {
    const std::string body = R"({"base64":")" + std::string(kImageBytes, fill) + R"(","width":1,"height":1})";
    const int fd = connect_to(port);
    if (fd < 0) return {};
    const std::string head =
        "POST /api/ps/image HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    std::string received;
    if (send_all(fd, head) && send_all(fd, body))
        (void)read_until(fd, received, 60s, [](const std::string&) { return false; });
    ::close(fd);
    const auto end = received.find("\r\n\r\n");
    if (!received.starts_with("HTTP/1.1 ") || end == std::string::npos) return {};
    return {std::stoi(received.substr(9, 3)), received.substr(end + 4)};
}

// The images' fill characters and ids, in the order the reader got them.
struct Received {
    std::vector<char> fills;
    std::vector<std::string> ids;

    // One line the page got; false when it is no image.
    bool take(std::string_view text) {
        auto line = codec::parse_json(text);
        if (!line || line->value("event", std::string()) != "ps:image-received") return false;
        const auto& payload = line->at("payload");
        const std::string base64 = payload.value("base64", std::string());
        const bool whole = base64.size() == kImageBytes && base64.find_first_not_of(base64[0]) == std::string::npos;
        fills.push_back(whole ? base64[0] : '?');
        ids.push_back(payload.value("id", std::string()));
        return true;
    }
};

// One `/events` connection of the page and what it read so far.
struct PageStream {
    int fd = -1;
    std::string bytes;
    std::size_t parsed = 0;
    ~PageStream() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

class ImageEventBound : public ::testing::Test {
public:
    void SetUp() override {
        auto started = HttpBridge::start(host.shell, new_bridge_token());
        ASSERT_TRUE(started) << started.error();
        bridge = std::move(*started);
    }
    void TearDown() override {
        page.close();
        editor_bridge::stop_ps_server(state);
        bridge.reset();
    }

    std::uint16_t start_plugin_bridge(std::chrono::milliseconds patience) {
        auto port = editor_bridge::start_ps_server(state, host.app(), 0, editor_bridge::kMaxHeldBodyBytes, patience);
        EXPECT_TRUE(port) << port.error();
        return port.value_or(0);
    }

    // A page's event stream, its head read.
    void subscribe(PageStream& stream, std::optional<int> receive_buffer = std::nullopt) {
        stream.fd = connect_to(bridge->port(), receive_buffer);
        ASSERT_GE(stream.fd, 0);
        ASSERT_TRUE(send_all(stream.fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge->port()) +
                                            "\r\nAuthorization: Bearer " + bridge->token() + "\r\n\r\n"));
        ASSERT_TRUE(read_until(stream.fd, stream.bytes, 10s,
                               [](const std::string& r) { return r.find("\r\n\r\n") != r.npos; }));
        stream.parsed = stream.bytes.find("\r\n\r\n") + 4;
    }
    void subscribe(std::optional<int> receive_buffer = std::nullopt) { subscribe(page, receive_buffer); }

    // Reads the stream until `count` images came (or the time ran out).
    static Received read_images(PageStream& stream, std::size_t count, Received got = {}) {
        (void)read_until(stream.fd, stream.bytes, 60s, [&](const std::string& r) {
            for (auto end = r.find("\n\n", stream.parsed); end != std::string::npos;
                 end = r.find("\n\n", stream.parsed)) {
                const std::string_view piece = std::string_view(r).substr(stream.parsed, end - stream.parsed);
                stream.parsed = end + 2;
                if (piece.starts_with("data: ")) got.take(piece.substr(6));
            }
            if (stream.parsed > (1u << 20)) {
                stream.bytes.erase(0, stream.parsed);
                stream.parsed = 0;
            }
            return got.fills.size() >= count;
        });
        return got;
    }
    Received read_images(std::size_t count, Received got = {}) { return read_images(page, count, std::move(got)); }

    ipc::CommandHost host;
    editor_bridge::PsBridgeState state;
    std::unique_ptr<HttpBridge> bridge;
    PageStream page;
};

std::string id_of(const Answer& answer) {
    auto value = codec::parse_json(answer.body);
    if (!value || !value->is_object() || !value->contains("data") || !value->at("data").is_object()) return {};
    return value->at("data").value("id", std::string());
}

TEST_F(ImageEventBound, AReaderThatStopsReadingHoldsTheCoreToItsBoundAndLosesNothingQueued) {
    constexpr int kPosts = 30;
    const std::uint16_t plugin = start_plugin_bridge(200ms);
    subscribe(4096);
    // Only what the images bring is counted from here: the peak starts again
    // at what is resident now.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::size_t before = peak_memory(::getpid());

    std::vector<Answer> answers;
    std::size_t peak_early = 0;
    for (int i = 0; i < kPosts; ++i) {
        answers.push_back(post_image(plugin, static_cast<char>('A' + i % 26)));
        if (i + 1 == kPosts / 3) peak_early = peak_memory(::getpid());
    }
    const std::size_t peak = peak_memory(::getpid());

    // The first images went in at once; once past the bound, each was
    // refused after the wait, the page never having read.
    std::vector<std::string> taken;
    for (int i = 0; i < kPosts; ++i) {
        if (answers[i].status == 200 && taken.size() == static_cast<std::size_t>(i)) {
            taken.push_back(id_of(answers[i]));
            continue;
        }
        EXPECT_EQ(answers[i].status, 503) << "post " << i << ": " << answers[i].body;
        EXPECT_EQ(answers[i].body, kRefusal) << "post " << i;
    }
    ASSERT_GE(taken.size(), 1u);
    EXPECT_LE(taken.size(), 4u);
    // Each image queued would add its size and more; the later two thirds
    // of the posts add next to nothing, and all of them far less than their sum.
#ifdef QUORVANE_SANITIZE_BUILD
    // The sanitizers' allocator holds freed blocks in a quarantine.
    constexpr std::size_t kLaterBound = 3 * 4 * kImageBytes + (std::size_t{256} << 20);
    constexpr std::size_t kBound = 3 * 24 * kImageBytes + (std::size_t{256} << 20);
#else
    constexpr std::size_t kLaterBound = 4 * kImageBytes;
    constexpr std::size_t kBound = 24 * kImageBytes;
#endif
    EXPECT_LT(peak - peak_early, kLaterBound) << "peak " << peak << ", after a third " << peak_early;
    EXPECT_LT(peak - std::min(peak, before), kBound) << "peak " << peak << ", before " << before;

    // Reading again, the page gets every image that was taken, in order.
    const Received got = read_images(taken.size());
    EXPECT_EQ(got.ids, taken);
    for (std::size_t i = 0; i < got.fills.size(); ++i) EXPECT_EQ(got.fills[i], static_cast<char>('A' + i));
    // And the next image is taken again.
    const Answer after = post_image(plugin, 'z');
    ASSERT_EQ(after.status, 200) << after.body;
    const Received next = read_images(1);
    ASSERT_EQ(next.ids.size(), 1u);
    EXPECT_EQ(next.ids[0], id_of(after));
    EXPECT_EQ(next.fills[0], 'z');
}

// What a stalled reader keeps of the images it took stays counted in the
// memory budget after their posters have their answers, and is given back
// once the reader has read it.
TEST_F(ImageEventBound, ImagesAStalledReaderKeepsStayCountedUntilItReadsThem) {
    const std::uint16_t plugin = start_plugin_bridge(200ms);
    subscribe(4096);
    const std::uint64_t before = base::memory_budget_held();
    const auto counted = [&] { return base::memory_budget_held() - std::min(before, base::memory_budget_held()); };
    std::vector<Answer> answers;
    while (answers.size() < 8 && (answers.empty() || answers.back().status == 200))
        answers.push_back(post_image(plugin, static_cast<char>('A' + answers.size())));
    const auto taken = static_cast<std::size_t>(
        std::ranges::count_if(answers, [](const Answer& answer) { return answer.status == 200; }));
    ASSERT_GE(taken, 1u);
    EXPECT_GE(counted(), taken * kImageBytes);
    EXPECT_EQ(read_images(taken).fills.size(), taken);
    EXPECT_TRUE(test::within(10s, [&] { return counted() == 0; })) << counted();
}

// `posts` images posted one after another while the page's stream reads:
// each is answered as taken, and the stream gets each once, in order.
void expect_the_page_gets_every_image(ImageEventBound& test, std::uint16_t plugin, std::size_t posts) {
    Received got;
    std::jthread reader([&] { got = test.read_images(posts); });
    std::vector<std::string> taken;
    for (std::size_t i = 0; i < posts; ++i) {
        const Answer answer = post_image(plugin, static_cast<char>('a' + i));
        EXPECT_EQ(answer.status, 200) << "post " << i << ": " << answer.body;
        taken.push_back(id_of(answer));
    }
    reader.join();
    EXPECT_EQ(got.ids, taken);
    for (std::size_t i = 0; i < got.fills.size(); ++i) EXPECT_EQ(got.fills[i], static_cast<char>('a' + i));
}

TEST_F(ImageEventBound, AReaderThatReadsGetsEveryImage) {
    const std::uint16_t plugin = start_plugin_bridge(editor_bridge::kImageRoomWait);
    subscribe();
    expect_the_page_gets_every_image(*this, plugin, 20);
}

// With two page readers, one stalled: every image the other takes is
// answered as taken, and that reader gets each once (the plug-in, told it
// failed, would post it again); the stalled one misses those it had no
// room for. Once the other stalls too, the plug-in is refused.
TEST_F(ImageEventBound, AStalledReaderMissesTheImagesAnotherReaderGetsOnce) {
    // The other reader takes each image well within the patience.
    const std::uint16_t plugin = start_plugin_bridge(1s);
    PageStream stalled;
    subscribe(stalled, 4096);
    subscribe();
    expect_the_page_gets_every_image(*this, plugin, 6);

    // Neither reads now: once both queues are past their bound, refused.
    std::vector<Answer> later;
    while (later.size() < 12 && (later.empty() || later.back().status == 200))
        later.push_back(post_image(plugin, static_cast<char>('A' + later.size())));
    ASSERT_EQ(later.back().status, 503) << later.back().body;
    EXPECT_EQ(later.back().body, kRefusal);
}

// An image waiting for a stalled reader's room ends when the plug-in's
// bridge stops, not when its patience runs out: the stop returns and the
// post's handler has ended (its last line logged) while the patience has
// most of its time left.
TEST_F(ImageEventBound, AnImageWaitingForRoomEndsWhenTheBridgeStops) {
    const log::CapturedRecords records;
    const std::uint16_t plugin = start_plugin_bridge(60s);
    subscribe(4096);
    // Two images fill the stalled reader's bound; the third waits.
    ASSERT_EQ(post_image(plugin, 'A').status, 200);
    ASSERT_EQ(post_image(plugin, 'B').status, 200);
    const auto emits = [this] {
        const auto operations = host.shell.operations();
        return std::count(operations.begin(), operations.end(), "emit ps:image-received");
    };
    ASSERT_EQ(emits(), 2);
    // Joined however the test ends.
    std::jthread poster([&] { (void)post_image(plugin, 'C'); });
    ASSERT_TRUE(test::within(20s, [&] { return emits() == 3; }));
    editor_bridge::stop_ps_server(state);
    const bool ended = records.wait_until(
        [](const std::vector<log::Record>& logged) {
            return std::ranges::any_of(logged, [](const log::Record& record) {
                return record.message.starts_with("Image from Photoshop not handed to the page: the bridge stops");
            });
        },
        20s);
    EXPECT_TRUE(ended);
    poster.join();
}

TEST_F(EventBound, StdioHostThatReadsNothingGetsTheImagesWithinTheBoundAndTheLaterOnesAreRefused) {
    auto child = start({"--stdio"});
    child->write(R"({"id":1,"cmd":"start_ps_server","args":{"port":0}})"
                 "\n");
    const auto started = child->read_line(30s);
    ASSERT_TRUE(started && started->starts_with(R"({"id":1,"ok":true,"value":)")) << started.value_or("");
    const int plugin = static_cast<int>(codec::parse_json(*started)->at("value").get<std::int64_t>());

    // The host reads nothing now: two images fill its queue's bound, the
    // third waits for the host the bridge's ten seconds and is refused.
    std::vector<Answer> answers;
    for (char fill : {'A', 'B', 'C'}) answers.push_back(post_image(plugin, fill));
    ASSERT_EQ(answers[0].status, 200) << answers[0].body;
    ASSERT_EQ(answers[1].status, 200) << answers[1].body;
    EXPECT_EQ(answers[2].status, 503);
    EXPECT_EQ(answers[2].body, kRefusal);

    // Reading again, the host gets the two images taken, in order, and the
    // next image is taken again.
    Received got;
    const auto read_images = [&](std::size_t count) {
        while (got.ids.size() < count) {
            const auto line = child->read_line(30s);
            if (!line) return;
            (void)got.take(*line);
        }
    };
    read_images(2);
    const Answer after = post_image(plugin, 'D');
    ASSERT_EQ(after.status, 200) << after.body;
    read_images(3);
    EXPECT_EQ(got.ids, (std::vector<std::string>{id_of(answers[0]), id_of(answers[1]), id_of(after)}));
    EXPECT_EQ(got.fills, (std::vector<char>{'A', 'B', 'D'}));
    child->close_input();
    EXPECT_TRUE(child->wait(30s));
}

}  // namespace
}  // namespace quorvane::app::event_bound
