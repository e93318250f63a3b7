// What the doors take in is counted in the memory budget from its first byte
// until the call's answer is out: many large calls queued behind a held lane
// hold no more than the room there is (the stdio reader stops reading and
// goes on once room comes back), a bridge body's share lives while its call
// runs, and under a tiny budget small calls still answer while one that
// could never fit is refused by name.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/http_bridge.hpp"
#include "app/stdio_transport.hpp"
#include "app/transport_lines.hpp"
#include "base/memory_budget.hpp"
#include "codec/tree_bound.hpp"
#include "codec/value.hpp"
#include "http_server/raw_client.hpp"
#include "process.hpp"
#include "support/command_host.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace quorvane::app::door_memory {
namespace {

using codec::Json;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A lane that holds every call it is handed until the test lets it move;
// from then on each call is answered as it comes.
class HeldLane {
public:
    explicit HeldLane(desktop::HeadlessShell& shell) {
        shell.set_invoke_handler([this](shell::Invocation& call) {
            std::lock_guard lock(mutex_);
            if (moving_) {
                call.responder.ok("null");
                return true;
            }
            held_.push_back(std::move(call));
            // What the calls queued here hold must be counted while they wait.
            arrivals_.push_back({held_.size(), call_input_memory().held()});
            return true;
        });
    }
    struct Arrival {
        std::size_t queued = 0;
        std::uint64_t counted = 0;
    };
    std::size_t held() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    std::vector<Arrival> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    std::uint64_t args_bytes(std::size_t index) {
        std::lock_guard lock(mutex_);
        return held_.at(index).args.dump().size();
    }
    void move() {
        std::vector<shell::Invocation> calls;
        {
            std::lock_guard lock(mutex_);
            moving_ = true;
            calls.swap(held_);
        }
        for (auto& call : calls) call.responder.ok("null");
    }

private:
    std::mutex mutex_;
    bool moving_ = false;
    std::vector<shell::Invocation> held_;
    std::vector<Arrival> arrivals_;
};

// Holds all of the budget but `room`: the doors have only that to take calls in.
base::MemoryShare leave_room(std::uint64_t room) {
    auto filler = base::try_reserve_memory(base::memory_budget_bytes() - base::memory_budget_held() - room);
    EXPECT_TRUE(filler.has_value());
    return filler ? std::move(*filler) : base::MemoryShare();
}

TEST(DoorMemory, StdioCallsQueuedBehindAHeldLaneStayWithinTheRoomAndAllAnswerOnceItMoves) {
    constexpr std::uint64_t kRoom = 16 * kMiB;
    constexpr std::uint64_t kArgBytes = 2 * kMiB;
    constexpr int kCalls = 20;  // 40 MiB of arguments in all, past the room
    ipc::CommandHost host;
    host.client();  // runs the main loop
    HeldLane lane(host.shell);
    int input[2];
    int output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    std::FILE* out = ::fdopen(output[1], "w");
    ASSERT_NE(out, nullptr);
    base::MemoryShare filler = leave_room(kRoom);
    std::atomic<int> answered = 0;
    std::jthread answers([fd = output[0], &answered] {
        std::string seen;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof(chunk));
            if (n <= 0) return;
            seen.append(chunk, static_cast<std::size_t>(n));
            for (auto end = seen.find('\n'); end != std::string::npos; end = seen.find('\n')) {
                const std::string_view line(seen.data(), end);
                if (line.starts_with("{\"id\":") && line.find("\"ok\":true") != std::string_view::npos) ++answered;
                seen.erase(0, end + 1);
            }
        }
    });
    // As in the app, the transport lives as long as the process: its writer
    // waits on it until then. The reader is waited for, since it touches
    // this test's own flag.
    static auto* const kept = new std::vector<std::unique_ptr<StdioTransport>>;
    auto reader_ended = std::make_shared<std::atomic<bool>>(false);
    {
        StdioTransport& transport = *kept->emplace_back(
            std::make_unique<StdioTransport>(host.shell, input[0], out, [reader_ended] { *reader_ended = true; }));
        transport.start();
        // The host writes every call at once; its writes wait while the
        // reader has no room.
        std::jthread host_writes([fd = input[1], kArgBytes] {
            for (int i = 1; i <= kCalls; ++i) {
                const std::string line = "{\"id\":" + std::to_string(i) + ",\"cmd\":\"held\",\"args\":{\"text\":\"" +
                                         std::string(kArgBytes, 'a') + "\"}}\n";
                std::string_view rest = line;
                while (!rest.empty()) {
                    const ssize_t n = ::write(fd, rest.data(), rest.size());
                    if (n <= 0) return;
                    rest.remove_prefix(static_cast<std::size_t>(n));
                }
            }
        });
        // Until every call is queued, or the room has none left for another.
        ASSERT_TRUE(test::within(60s, [&] {
            return lane.held() == static_cast<std::size_t>(kCalls) ||
                   call_input_memory().held() + 2 * kArgBytes > kRoom;
        }));
        for (const auto& arrival : lane.arrivals()) {
            // Each call queued holds its arguments counted, and together
            // they never pass the room.
            EXPECT_GE(arrival.counted, arrival.queued * kArgBytes) << arrival.queued;
            EXPECT_LE(arrival.queued * kArgBytes, kRoom) << arrival.queued;
        }
        EXPECT_LT(lane.held(), static_cast<std::size_t>(kCalls));
        EXPECT_LE(base::memory_budget_held(), base::memory_budget_bytes());

        lane.move();
        ASSERT_TRUE(test::within(120s, [&] { return answered.load() == kCalls; })) << answered.load();
        host_writes.join();
        // Each share went back with its answer.
        EXPECT_TRUE(test::within(10s, [] { return call_input_memory().held() == 0; })) << call_input_memory().held();
        ::close(input[1]);
        ASSERT_TRUE(test::within(30s, [&] { return reader_ended->load(); }));
        EXPECT_TRUE(transport.stop_and_drain(30s));
    }
    std::fclose(out);
    answers.join();
    ::close(output[0]);
    ::close(input[0]);
}

class BridgeMemory : public ::testing::Test {
protected:
    void SetUp() override {
        host.client();
        auto started = HttpBridge::start(host.shell, new_bridge_token());
        ASSERT_TRUE(started) << started.error();
        bridge = std::move(*started);
    }
    std::string post(std::string_view command, std::string_view body) const {
        return "POST /ipc/" + std::string(command) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge->port()) +
               "\r\nAuthorization: Bearer " + bridge->token() +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               std::string(body);
    }
    std::string page() const {
        return "GET /?token=" + bridge->token() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge->port()) +
               "\r\n\r\n";
    }

    ipc::CommandHost host;
    HeldLane lane{host.shell};
    std::unique_ptr<HttpBridge> bridge;
};

TEST_F(BridgeMemory, ABodysShareIsHeldWhileItsCallRunsAndGivenBackAfter) {
    const std::string body = "{\"text\":\"" + std::string(3 * kMiB, 'b') + "\"}";
    test::RawConnection call(bridge->port());
    ASSERT_TRUE(call.send(post("held", body)));
    ASSERT_TRUE(test::within(30s, [&] { return lane.held() == 1; }));
    // The arguments' tree is counted while the call runs; the text is gone.
    EXPECT_GE(call_input_memory().held(), lane.args_bytes(0));
    EXPECT_LT(call_input_memory().held(), 2 * body.size());
    lane.move();
    auto answer = call.read(30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(test::within(10s, [] { return call_input_memory().held() == 0; })) << call_input_memory().held();
}

TEST_F(BridgeMemory, ABodyWithNoRoomWaitsOnItsOwnConnectionWhileOthersAreAnswered) {
    const std::string body = "{\"text\":\"" + std::string(kMiB, 'c') + "\"}";
    base::MemoryShare filler = leave_room(64 * 1024);
    test::RawConnection call(bridge->port());
    ASSERT_TRUE(call.send(post("held", body)));
    // The loop goes on: another connection is answered meanwhile.
    test::RawConnection other(bridge->port());
    ASSERT_TRUE(other.send(page()));
    auto served = other.read(30s);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(lane.held(), 0u);
    // Room comes back: the body is read and its call runs.
    filler = {};
    ASSERT_TRUE(test::within(60s, [&] { return lane.held() == 1; }));
    lane.move();
    auto answer = call.read(30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

// A body of many small values builds a tree far larger than its text. With
// room for it, the tree is counted while the call runs; with room for the
// text only, the call is refused as busy at once, holding nothing (a body
// that waited for its tree's room would sit uncounted meanwhile).
TEST_F(BridgeMemory, ABodysTreeIsCountedOrTheCallIsRefusedAtOnce) {
    std::string body = "{\"v\":[0";
    for (int i = 0; i < 64 * 1024; ++i) body += ",0";
    body += "]}";
    const std::uint64_t tree = codec::scan_text_shape(body).tree_bytes();
    ASSERT_GT(tree, 8 * body.size());
    struct Case {
        const char* what;
        std::uint64_t room;
        int status;
    };
    const Case cases[] = {
        {"room for the tree", 2 * tree, 200},
        {"room for twice the text only", 4 * body.size(), 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        base::MemoryShare filler = leave_room(c.room);
        test::RawConnection call(bridge->port());
        ASSERT_TRUE(call.send(post("held", body)));
        if (c.status == 200) {
            ASSERT_TRUE(test::within(30s, [&] { return lane.held() == 1; }));
            EXPECT_GE(call_input_memory().held(), tree);
            lane.move();
        }
        auto answer = call.read(30s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << answer->body;
        if (c.status == 503) {
            EXPECT_NE(answer->body.find("found no room"), std::string::npos) << answer->body;
            EXPECT_EQ(lane.held(), 0u);
        }
        EXPECT_TRUE(test::within(10s, [] { return call_input_memory().held() == 0; })) << call_input_memory().held();
    }
}

TEST_F(BridgeMemory, ABodyThatCouldNeverFitKeepsTheTooLargeAnswer) {
    // Past the bridge's bound on a body, refused from its declared length.
    const std::string head =
        "POST /ipc/held HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge->port()) + "\r\nAuthorization: Bearer " +
        bridge->token() +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kMaxRequestBytes + 1) + "\r\n\r\n";
    test::RawConnection call(bridge->port());
    ASSERT_TRUE(call.send(head));
    auto answer = call.read(30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    EXPECT_EQ(answer->body, "request body too large");
    EXPECT_EQ(lane.held(), 0u);
}

// A `--stdio` transport on pipes, in this process: the test is its host.
struct StdioOnPipes {
    StdioOnPipes() {
        host.client();
        EXPECT_EQ(::pipe(input), 0);
        EXPECT_EQ(::pipe(output), 0);
        out = ::fdopen(output[1], "w");
        // As in the app, the transport lives as long as the process.
        static auto* const kept = new std::vector<std::unique_ptr<StdioTransport>>;
        transport = kept->emplace_back(std::make_unique<StdioTransport>(host.shell, input[0], out,
                                                                        [ended = reader_ended] { *ended = true; }))
                        .get();
        transport->start();
    }
    ~StdioOnPipes() {
        ::close(input[1]);
        EXPECT_TRUE(test::within(30s, [&] { return reader_ended->load(); }));
        EXPECT_TRUE(transport->stop_and_drain(30s));
        std::fclose(out);
        ::close(output[0]);
        ::close(input[0]);
    }
    void write(std::string_view line) const {
        while (!line.empty()) {
            const ssize_t n = ::write(input[1], line.data(), line.size());
            if (n <= 0) return;
            line.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Reads what the transport wrote until a whole line holds `part`.
    std::string read_line_with(std::string_view part) {
        char chunk[65536];
        for (;;) {
            for (auto end = seen.find('\n'); end != std::string::npos; end = seen.find('\n')) {
                std::string line = seen.substr(0, end);
                seen.erase(0, end + 1);
                if (line.find(part) != std::string::npos) return line;
            }
            const ssize_t n = ::read(output[0], chunk, sizeof(chunk));
            if (n <= 0) return {};
            seen.append(chunk, static_cast<std::size_t>(n));
        }
    }

    ipc::CommandHost host;
    int input[2]{-1, -1};
    int output[2]{-1, -1};
    std::FILE* out = nullptr;
    std::shared_ptr<std::atomic<bool>> reader_ended = std::make_shared<std::atomic<bool>>(false);
    StdioTransport* transport = nullptr;
    std::string seen;
};

// Texts whose size outside input decides stay counted while a host that
// reads nothing keeps them queued, and are given back once written: an
// event (an image another program posted), and an answer written as text
// (the pixels of a kept image).
TEST(DoorMemory, AStdioHostKeepsLargeTextsCountedUntilTheyAreWritten) {
    constexpr std::uint64_t kImage = 4 * kMiB;
    StdioOnPipes stdio;
    const std::uint64_t start = base::memory_budget_held();
    std::uint64_t before = start;
    const auto counted = [&] { return base::memory_budget_held() - std::min(before, base::memory_budget_held()); };
    {
        auto share = std::make_shared<base::MemoryShare>();
        auto emitted = stdio.host.shell.emit_when_room(
            "ps:image-received",
            shell::Payload::counted_json_text("{\"base64\":\"" + std::string(kImage, 'x') + "\"}", share), 10s, {});
        ASSERT_TRUE(emitted && *emitted);
    }
    // The pipe takes a little of the line; the host reads nothing yet.
    EXPECT_GE(counted(), kImage);
    EXPECT_GT(stdio.read_line_with("ps:image-received").size(), kImage);
    EXPECT_TRUE(test::within(10s, [&] { return counted() == 0; })) << counted();

    constexpr int kSide = 512;
    stdio.write(R"({"id":1,"cmd":"plugin:image|new","args":{"rgba":)" +
                codec::write_json(Json(std::vector<std::uint8_t>(kSide * kSide * 4, 200))) +
                R"(,"width":512,"height":512}})" + std::string("\n"));
    const auto made = codec::parse_json(stdio.read_line_with(R"("id":1)"));
    ASSERT_TRUE(made && made->value("ok", false)) << (made ? made->dump() : "");
    // The call's line and tree are given back just after its answer is
    // written; only the kept pixels stay. Measure from there, not from a
    // moment that still holds the line.
    const std::uint64_t pixels = std::uint64_t{kSide} * kSide * 4;
    EXPECT_TRUE(test::within(10s, [&] { return base::memory_budget_held() <= start + pixels; }))
        << base::memory_budget_held() - start;
    before = base::memory_budget_held();
    // "200," for each byte.
    const std::uint64_t text = 4ull * kSide * kSide * 4;
    stdio.write(R"({"id":2,"cmd":"plugin:image|rgba","args":{"rid":)" + made->at("value").dump() + "}}\n");
    EXPECT_TRUE(test::within(30s, [&] { return counted() >= text; })) << counted();
    EXPECT_GE(stdio.read_line_with(R"("id":2)").size(), text);
    EXPECT_TRUE(test::within(10s, [&] { return counted() == 0; })) << counted();
}

// Every call answered with a text of control characters, each written
// \u00XX: the answer is six times its value, counted by the answer.
void answer_control_characters(desktop::HeadlessShell& shell, std::size_t bytes) {
    shell.set_invoke_handler([bytes](shell::Invocation& call) {
        call.responder.answer(shell::Answer::quoted(std::string(bytes, '\x02')));
        return true;
    });
}

// An answer's share goes with its text to the door that writes it, and back
// only once the text is written: while the host reads nothing the answer
// stays counted, written size and all.
TEST(DoorMemory, AnAnswersShareTravelsWithItsTextUntilEitherDoorHasWrittenIt) {
    // Past what a pipe or the loopback's socket buffers take in.
    constexpr std::size_t kPipeValue = kMiB;
    constexpr std::size_t kSocketValue = 8 * kMiB;
    StdioOnPipes stdio;
    answer_control_characters(stdio.host.shell, kPipeValue);
    ipc::CommandHost bridge_host;
    bridge_host.client();
    answer_control_characters(bridge_host.shell, kSocketValue);
    auto bridge = HttpBridge::start(bridge_host.shell, new_bridge_token());
    ASSERT_TRUE(bridge) << bridge.error();
    test::RawConnection connection((*bridge)->port());
    struct Door {
        const char* name;
        std::size_t value;
        std::function<void()> send;
        std::function<std::string()> read;  // the answer's value as written
    };
    const Door doors[] = {
        {"stdio", kPipeValue, [&] { stdio.write("{\"id\":1,\"cmd\":\"large\",\"args\":{}}\n"); },
         [&] {
             const std::string head = "{\"id\":1,\"ok\":true,\"value\":";
             const std::string line = stdio.read_line_with("\"id\":1");
             if (!line.starts_with(head) || !line.ends_with('}')) return line.substr(0, 200);
             return line.substr(head.size(), line.size() - head.size() - 1);
         }},
        {"HTTP bridge", kSocketValue,
         [&] {
             const std::string request =
                 "POST /ipc/large HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string((*bridge)->port()) +
                 "\r\nAuthorization: Bearer " + (*bridge)->token() +
                 "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
             EXPECT_TRUE(connection.send(request));
         },
         [&] {
             auto answer = connection.read(60s);
             if (!answer) return std::string("no answer");
             EXPECT_EQ(answer->status, 200);
             return answer->body;
         }},
    };
    for (const Door& door : doors) {
        SCOPED_TRACE(door.name);
        const std::string expected = codec::write_json(Json(std::string(door.value, '\x02')));
        const std::uint64_t before = base::memory_budget_held();
        const auto counted = [&] { return base::memory_budget_held() - std::min(before, base::memory_budget_held()); };
        door.send();
        ASSERT_TRUE(test::within(30s, [&] { return counted() >= expected.size(); })) << counted();
        // Nobody reads: the text waits at the door, counted.
        std::this_thread::sleep_for(300ms);
        EXPECT_GE(counted(), expected.size());
        EXPECT_EQ(door.read(), expected);
        EXPECT_TRUE(test::within(10s, [&] { return counted() == 0; })) << counted();
    }
}

// A remote text of control characters is counted as its answer is written,
// six times its size: one whose answer could never fit the budget is refused
// by name, whatever its body's share allowed.
TEST(DoorMemory, ARemoteTextIsAnsweredWithinTheBudgetOrRefusedByName) {
    constexpr std::uint64_t kBudget = 32 * kMiB;
    constexpr std::uint64_t kSmall = 256 * 1024;
    constexpr std::uint64_t kLarge = 8 * kMiB;
    test::FakeHttpServer site;
    site.on("GET", "/small", test::Reply::bytes(std::string(kSmall, '\x01'), "text/plain"));
    site.on("GET", "/large", test::Reply::bytes(std::string(kLarge, '\x01'), "text/plain"));
    test::TempDir root;
    testing::make_child_home(root.path());
    auto env = testing::child_home_env(root.path());
    env.push_back("QUORVANE_MEMORY_BUDGET_BYTES=" + std::to_string(kBudget));
    testing::Child core({QUORVANE_BINARY, "--stdio"}, env);
    const struct {
        const char* path;
        std::string error;  // empty: answered with the text
    } cases[] = {
        {"/small", ""},
        // The text and its written form are held together as it is written.
        {"/large", "the answer needs " + std::to_string(7 * kLarge + 2) + " bytes, more than the memory budget of " +
                       std::to_string(kBudget) + " bytes"},
        {"/small", ""},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ++id;
        core.write("{\"id\":" + std::to_string(id) + ",\"cmd\":\"fetch_remote_text\",\"args\":{\"url\":" +
                   codec::write_json(Json(site.url(c.path))) + "}}\n");
        std::optional<std::string> answer;
        do {
            answer = core.read_line(60s);
        } while (answer && !answer->starts_with("{\"id\":" + std::to_string(id) + ","));
        ASSERT_TRUE(answer);
        auto parsed = codec::parse_json(*answer);
        ASSERT_TRUE(parsed) << answer->substr(0, 200);
        if (c.error.empty()) {
            ASSERT_TRUE(parsed->value("ok", false)) << answer->substr(0, 200);
            EXPECT_EQ(parsed->at("value"), std::string(kSmall, '\x01'));
        } else {
            EXPECT_FALSE(parsed->value("ok", true));
            EXPECT_EQ(parsed->at("error"), c.error);
        }
    }
    core.close_input();
    EXPECT_EQ(core.wait(30s), 0);
}

// The core on --stdio under a budget that leaves its calls 4 MiB.
TEST(DoorMemory, UnderATinyBudgetSmallCallsAnswerAndOnesThatCannotFitAreRefusedByName) {
    constexpr std::uint64_t kBudget = 8 * kMiB;
    test::TempDir root;
    testing::make_child_home(root.path());
    auto env = testing::child_home_env(root.path());
    env.push_back("QUORVANE_MEMORY_BUDGET_BYTES=" + std::to_string(kBudget));
    testing::Child core({QUORVANE_BINARY, "--stdio"}, env);
    const auto small = [](int id) {
        return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"list_project_summaries\",\"args\":{}}\n";
    };
    const auto large = [](std::size_t bytes) {
        return "{\"id\":9,\"cmd\":\"list_project_summaries\",\"args\":{\"padding\":\"" + std::string(bytes, 'x') +
               "\"}}\n";
    };
    // A line that fits as text but whose tree never would: refused once
    // whole, with its own id.
    std::string dense = "{\"id\":7,\"cmd\":\"list_project_summaries\",\"args\":{\"v\":[0";
    for (int i = 0; i < 256 * 1024; ++i) dense += ",0";
    dense += "]}}";
    const std::uint64_t dense_bytes = dense.size() + codec::scan_text_shape(dense).tree_bytes();
    struct Case {
        std::string line;
        std::string error;  // of the refusal; empty: none
        std::string id = "null";
    };
    const Case cases[] = {
        {small(1), ""},
        {large(6 * kMiB), "invalid request: a call needs " + std::to_string(large(6 * kMiB).size() - 1) +
                              " bytes, more than the 4194304 bytes the memory budget leaves the page's calls"},
        {small(2), ""},
        {dense + "\n",
         "invalid request: a call needs " + std::to_string(dense_bytes) +
             " bytes, more than the 4194304 bytes the memory budget leaves the page's calls",
         "7"},
        // Past the bound on a line, whatever the budget: the error it always had.
        {large(kMaxRequestBytes), "invalid request: the line is larger than 134217728 bytes"},
        {small(3), ""},
    };
    for (const auto& row : cases) {
        core.write(row.line);
        std::optional<std::string> answer;
        do {
            answer = core.read_line(60s);
        } while (answer && answer->starts_with("{\"event\""));
        ASSERT_TRUE(answer) << row.line.substr(0, 80);
        if (row.error.empty()) {
            EXPECT_TRUE(answer->find("\"ok\":true") != std::string::npos) << *answer;
            continue;
        }
        auto parsed = codec::parse_json(*answer);
        ASSERT_TRUE(parsed) << *answer;
        EXPECT_EQ(codec::write_json(parsed->at("id")), row.id) << *answer;
        EXPECT_EQ(parsed->at("error"), row.error);
    }
    core.close_input();
    EXPECT_EQ(core.wait(30s), 0);
}

}  // namespace
}  // namespace quorvane::app::door_memory
