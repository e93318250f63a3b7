#include "app/event_queue.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/transport_lines.hpp"
#include "base/fiber.hpp"
#include "support/wait.hpp"

namespace quorvane::app::event_queue {
namespace {

using namespace std::chrono_literals;

std::string delta_message(std::string_view id, std::string_view text, bool replace = false) {
    return R"({"type":"delta","requestId":")" + std::string(id) + R"(","delta":")" + std::string(text) +
           R"(","outputIndex":0,"contentIndex":0,"replace":)" + (replace ? "true" : "false") + "}";
}

void push_channel(EventQueue& queue, std::uint32_t channel, std::string_view message) {
    std::string line = channel_line(channel, message);
    if (auto delta = split_delta_line(line)) return queue.push_delta(channel, std::move(*delta));
    queue.push({.head = std::move(line), .body = {}, .tail = {}, .ends_call = false});
}

// Every line queued, as written out, and the queue emptied.
std::vector<std::string> drain(EventQueue& queue) {
    std::vector<std::string> out;
    while (queue.begin_write(1000, 1 << 30,
                             [&out](const QueuedLine& line) { out.push_back(line.head + line.body + line.tail); }) > 0)
        (void)queue.end_write();
    return out;
}

TEST(SplitDeltaLine, OnlyAnAppendingDeltaSplitsAroundItsText) {
    const auto split = split_delta_line(channel_line(3, delta_message(R"(a\"b)", R"(x\"y\\)")));
    ASSERT_TRUE(split);
    EXPECT_EQ(split->head, R"({"channel":3,"message":{"type":"delta","requestId":"a\"b","delta":")");
    EXPECT_EQ(split->body, R"(x\"y\\)");
    EXPECT_EQ(split->tail, R"(","outputIndex":0,"contentIndex":0,"replace":false}})");
    for (const std::string& other : {
             channel_line(3, delta_message("a", "x", true)),
             channel_line(3, R"({"type":"completed","requestId":"a","text":"x"})"),
             event_line("", "delta", R"({"type":"delta"})"),
             channel_line(3, R"({"type":"delta","requestId":"a","delta":"unclosed)"),
         })
        EXPECT_FALSE(split_delta_line(other)) << other;
}

TEST(EventQueue, DeltasJoinWhileQueuedAndTheFinalEventStaysBehindThem) {
    EventQueue queue({});
    push_channel(queue, 1, delta_message("r", "He"));
    push_channel(queue, 2, delta_message("s", "A"));
    push_channel(queue, 1, delta_message("r", "l"));
    push_channel(queue, 1, delta_message("r", "x", true));  // replaces: starts a line of its own
    push_channel(queue, 1, delta_message("r", "lo"));
    push_channel(queue, 2, delta_message("s", "B"));
    push_channel(queue, 1, R"({"type":"completed","requestId":"r","text":"xlo"})");
    push_channel(queue, 1, delta_message("r", "late"));  // after the final event: never joined before it
    EXPECT_EQ(drain(queue), (std::vector<std::string>{
                                channel_line(1, delta_message("r", "Hel")),
                                channel_line(2, delta_message("s", "AB")),
                                channel_line(1, delta_message("r", "x", true)),
                                channel_line(1, delta_message("r", "lo")),
                                channel_line(1, R"({"type":"completed","requestId":"r","text":"xlo"})"),
                                channel_line(1, delta_message("r", "late")),
                            }));
    EXPECT_EQ(queue.bytes(), 0u);
}

TEST(EventQueue, ALineBeingWrittenTakesNothingMore) {
    EventQueue queue({});
    push_channel(queue, 1, delta_message("r", "a"));
    std::vector<std::string> first;
    ASSERT_EQ(queue.begin_write(10, 1 << 20, [&](const QueuedLine& l) { first.push_back(l.head + l.body + l.tail); }),
              1u);
    push_channel(queue, 1, delta_message("r", "b"));
    push_channel(queue, 1, delta_message("r", "c"));
    EXPECT_EQ(first, std::vector<std::string>{channel_line(1, delta_message("r", "a"))});
    (void)queue.end_write();
    EXPECT_EQ(drain(queue), std::vector<std::string>{channel_line(1, delta_message("r", "bc"))});
}

TEST(EventQueue, ADeltaWaitsPastTheBoundUntilTheReaderTakesLinesButOtherLinesNever) {
    EventQueue queue({.max_bytes = 1024, .stall_limit = 60s, .on_stalled = {}});
    for (std::uint32_t channel = 0; queue.bytes() < 1024; ++channel)
        push_channel(queue, channel, delta_message("r", "x"));
    std::atomic<bool> pushed = false;
    std::thread producer([&] {
        push_channel(queue, 100, delta_message("q", "waits"));
        pushed = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(pushed);
    // A final event goes in at once, past the bound.
    const std::string final_line = channel_line(101, R"({"type":"failed","requestId":"q","text":"","message":"m"})");
    push_channel(queue, 101, R"({"type":"failed","requestId":"q","text":"","message":"m"})");
    std::string last;
    ASSERT_GT(queue.begin_write(1000, 1 << 20, [&](const QueuedLine& l) { last = l.head + l.body + l.tail; }), 0u);
    EXPECT_EQ(last, final_line);
    EXPECT_FALSE(pushed);
    (void)queue.end_write();
    producer.join();
    EXPECT_EQ(drain(queue), std::vector<std::string>{channel_line(100, delta_message("q", "waits"))});
}

TEST(EventQueue, AReaderThatTakesNothingIsCutOffAfterTheStallLimit) {
    std::promise<void> stalled;
    EventQueue queue({.max_bytes = 256, .stall_limit = 300ms, .on_stalled = [&] { stalled.set_value(); }});
    push_channel(queue, 1, delta_message("r", std::string(300, 'x')));
    const auto started = std::chrono::steady_clock::now();
    push_channel(queue, 2, delta_message("s", "dropped"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_EQ(stalled.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(queue.closed());
    EXPECT_FALSE(queue.push({.head = "after", .body = {}, .tail = {}, .ends_call = false}));
    // What was queued before the cut is still there for a writer.
    EXPECT_EQ(drain(queue).size(), 1u);
}

// A reader whose going is seen otherwise (a pipe that closes) is kept
// however long it takes nothing: its stall is told once, the queue stays
// open, answers still go in, and the waiting delta goes in once the reader
// takes lines. A later stall is told again.
TEST(EventQueue, AKeptReaderIsToldOfOnceAStallAndLosesNothing) {
    std::atomic<int> told = 0;
    EventQueue queue(
        {.max_bytes = 256, .stall_limit = 200ms, .on_stalled = [&] { ++told; }, .cut_off_when_stalled = false});
    push_channel(queue, 1, delta_message("r", std::string(300, 'x')));
    std::atomic<bool> pushed = false;
    std::thread producer([&] {
        push_channel(queue, 2, delta_message("s", "waits"));
        pushed = true;
    });
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(told.load(), 1);
    EXPECT_FALSE(pushed);
    EXPECT_FALSE(queue.closed());
    EXPECT_TRUE(queue.push({.head = "answer", .body = {}, .tail = {}, .ends_call = true}));
    std::vector<std::string> first;
    (void)queue.begin_write(1000, 1 << 30, [&](const QueuedLine& line) { first.push_back(line.head + line.body); });
    (void)queue.end_write();
    producer.join();
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(drain(queue), std::vector<std::string>{channel_line(2, delta_message("s", "waits"))});

    push_channel(queue, 1, delta_message("r", std::string(300, 'y')));
    std::thread again([&] { push_channel(queue, 3, delta_message("t", "waits too")); });
    EXPECT_TRUE(test::within(10s, [&] { return told.load() == 2; }));
    queue.close();
    again.join();
}

TEST(EventQueue, CloseReleasesAWaitingDelta) {
    EventQueue queue({.max_bytes = 16, .stall_limit = 60s, .on_stalled = {}});
    push_channel(queue, 1, delta_message("r", "fills"));
    auto waiting = std::async(std::launch::async, [&] { push_channel(queue, 2, delta_message("s", "x")); });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    queue.close();
    EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
}

// Streams on fibers whose deltas wait for a slow reader yield their carrier:
// on one carrier, other work runs meanwhile, and the deltas go in once the
// reader takes lines.
TEST(EventQueue, DeltasWaitingOnFibersHoldNoCarrier) {
    constexpr std::uint32_t kStreams = 50;
    EventQueue queue({.max_bytes = 1024, .stall_limit = 60s, .on_stalled = {}});
    for (std::uint32_t channel = 0; queue.bytes() < 1024; ++channel)
        push_channel(queue, channel, delta_message("r", "x"));
    std::atomic<std::uint32_t> pushed = 0;
    base::FiberScheduler fibers(1);
    for (std::uint32_t stream = 0; stream < kStreams; ++stream) {
        fibers.spawn([&, stream] {
            push_channel(queue, 1000 + stream, delta_message("q", "waits"));
            ++pushed;
        });
    }
    std::promise<void> ran;
    fibers.spawn([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pushed.load(), 0u);
    (void)drain(queue);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pushed.load() < kStreams && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(2ms);
        (void)drain(queue);
    }
    EXPECT_EQ(pushed.load(), kStreams);
}

QueuedLine plain_line(std::string text) {
    return {.head = std::move(text), .body = {}, .tail = {}, .ends_call = false};
}

// A line whose size outside input decides goes in only within the bound;
// with a reader that takes nothing it is refused, not queued, and the reader
// keeps what it had.
TEST(EventQueue, ALineOfferedWhenRoomIsRefusedOnceTheReaderTookNothingForThePatience) {
    bool stalled = false;
    EventQueue queue({.max_bytes = 1024, .stall_limit = 200ms, .on_stalled = [&] { stalled = true; }});
    const auto now = std::chrono::steady_clock::now;
    EXPECT_EQ(queue.push_when_room(plain_line("small"), now(), 0ms), EventQueue::Offered::Queued);
    // Within the bound, a line of any size goes in whole.
    EXPECT_EQ(queue.push_when_room(plain_line(std::string(4000, 'a')), now(), 0ms), EventQueue::Offered::Queued);
    const auto started = now();
    EXPECT_EQ(queue.push_when_room(plain_line("refused"), started, 300ms), EventQueue::Offered::NoRoom);
    EXPECT_GE(now() - started, 290ms);
    // Answers and small events still go in at once.
    EXPECT_TRUE(queue.push(plain_line("answer")));
    EXPECT_FALSE(queue.closed());
    EXPECT_FALSE(stalled);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"small", std::string(4000, 'a'), "answer"}));
    EXPECT_EQ(queue.push_when_room(plain_line("after"), now(), 0ms), EventQueue::Offered::Queued);
    queue.close();
    EXPECT_EQ(queue.push_when_room(plain_line("closed"), now(), 0ms), EventQueue::Offered::Closed);
}

// Waiting on a fiber, an offered line holds no carrier and goes in, in
// order, once the reader takes lines.
TEST(EventQueue, AnOfferWaitingOnAFiberGoesInOnceTheReaderTakesLines) {
    EventQueue queue({.max_bytes = 1024, .stall_limit = 60s, .on_stalled = {}});
    ASSERT_EQ(queue.push_when_room(plain_line(std::string(2000, 'a')), std::chrono::steady_clock::now(), 0ms),
              EventQueue::Offered::Queued);
    std::promise<EventQueue::Offered> offered;
    base::FiberScheduler fibers(1);
    fibers.spawn(
        [&] { offered.set_value(queue.push_when_room(plain_line("waits"), std::chrono::steady_clock::now(), 60s)); });
    std::promise<void> ran;
    fibers.spawn([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    auto result = offered.get_future();
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(drain(queue), std::vector<std::string>{std::string(2000, 'a')});
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), EventQueue::Offered::Queued);
    EXPECT_EQ(drain(queue), std::vector<std::string>{"waits"});
}

// The patience counts from the reader's last take: a reader that takes
// slowly but steadily gets the line, however long the whole wait.
TEST(EventQueue, AReaderThatKeepsTakingLinesIsNeverRefused) {
    EventQueue queue({.max_bytes = 1024, .stall_limit = 60s, .on_stalled = {}});
    for (int i = 0; i < 20; ++i) queue.push(plain_line(std::string(200, static_cast<char>('a' + i))));
    auto offered = std::async(std::launch::async, [&] {
        return queue.push_when_room(plain_line("last"), std::chrono::steady_clock::now(), 1000ms);
    });
    std::vector<std::string> read;
    const auto started = std::chrono::steady_clock::now();
    while (offered.wait_for(100ms) == std::future_status::timeout) {
        (void)queue.begin_write(1, 1 << 20, [&](const QueuedLine& l) { read.push_back(l.head); });
        (void)queue.end_write();
    }
    EXPECT_EQ(offered.get(), EventQueue::Offered::Queued);
    EXPECT_GT(std::chrono::steady_clock::now() - started, 1000ms);
    for (std::string& line : drain(queue)) read.push_back(std::move(line));
    ASSERT_EQ(read.size(), 21u);
    EXPECT_EQ(read.back(), "last");
}

// Closing the queue (the reader went) releases a waiting offer.
TEST(EventQueue, CloseReleasesAWaitingOffer) {
    EventQueue queue({.max_bytes = 16, .stall_limit = 60s, .on_stalled = {}});
    queue.push(plain_line("fills the bound"));
    auto waiting = std::async(std::launch::async, [&] {
        return queue.push_when_room(plain_line("x"), std::chrono::steady_clock::now(), 60s);
    });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    queue.close();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), EventQueue::Offered::Closed);
}

// A stop (the sender's side is going) releases a waiting offer at once,
// on a thread and on a fiber: nothing is queued, and the reader keeps its
// queue and what it holds.
TEST(EventQueue, AStopReleasesAWaitingOffer) {
    for (const bool on_fiber : {false, true}) {
        SCOPED_TRACE(on_fiber ? "on a fiber" : "on a thread");
        EventQueue queue({.max_bytes = 16, .stall_limit = 60s, .on_stalled = {}});
        queue.push(plain_line("fills the bound"));
        std::stop_source stop;
        std::promise<EventQueue::Offered> offered;
        const auto offer = [&] {
            offered.set_value(
                queue.push_when_room(plain_line("x"), std::chrono::steady_clock::now(), 60s, stop.get_token()));
        };
        base::FiberScheduler fibers(1);
        std::thread thread;
        if (on_fiber) {
            fibers.spawn(offer);
        } else {
            thread = std::thread(offer);
        }
        auto result = offered.get_future();
        EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
        stop.request_stop();
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get(), EventQueue::Offered::NoRoom);
        if (thread.joinable()) thread.join();
        EXPECT_FALSE(queue.closed());
        EXPECT_EQ(drain(queue), std::vector<std::string>{"fills the bound"});
    }
}

}  // namespace
}  // namespace quorvane::app::event_queue
