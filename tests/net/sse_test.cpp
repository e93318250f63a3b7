#include "net/sse.hpp"

#include <gtest/gtest.h>

namespace quorvane::net::sse_test {
namespace {

using Events = std::vector<SseEvent>;

// Feeds the chunks in order; the events of all calls, or the first failure.
std::expected<Events, std::string> decode(const std::vector<std::string_view>& chunks) {
    SseDecoder decoder;
    Events all;
    for (std::string_view chunk : chunks) {
        auto events = decoder.feed(chunk);
        if (!events) return std::unexpected(events.error());
        all.insert(all.end(), events->begin(), events->end());
    }
    return all;
}

struct Case {
    std::string input;
    Events expected;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"data: a\r\n\r\n", {{"", "a"}}},
        {"data: a\ndata: b\n\n", {{"", "a\nb"}}},
        {"data:  a\n\n", {{"", " a"}}},
        {"data:a\n\n", {{"", "a"}}},
        {"data\n\n", {{"", ""}}},
        {"data:\n\n", {{"", ""}}},
        {"event: x\n\ndata: y\n\n", {{"", "y"}}},
        {":keep-alive\n\n", {}},
        {"event: a\nevent: b\ndata: 1\n\n", {{"b", "1"}}},
        {"Data: x\n\n", {}},
        {"id: 7\nretry: 10\ndata: z\n\n", {{"", "z"}}},
        {"data: x\r\r", {}},
        {"data: x\r\n\n", {{"", "x"}}},
        {"data: open event\n", {}},  // nothing at the end of the body
        {"data: caf\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80\n\n", {{"", "caf\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80"}}},
        {"data: [DONE]\n\nevent: error\ndata: {}\n\n", {{"", "[DONE]"}, {"error", "{}"}}},
        {"data: a\rb\n\n", {{"", "a\rb"}}},  // a lone CR does not end a line
        // Each event keeps its own name and data while later lines replace them.
        {"event: a\ndata: 1\n\nevent: b\ndata: 2\ndata: 3\n\ndata: 4\n\n", {{"a", "1"}, {"b", "2\n3"}, {"", "4"}}},
    };
    return table;
}

TEST(SseDecoder, TableInOneChunk) {
    for (const Case& c : cases()) {
        auto events = decode({c.input});
        ASSERT_TRUE(events) << c.input;
        EXPECT_EQ(*events, c.expected) << c.input;
    }
}

TEST(SseDecoder, SplittingAtAnyByteGivesTheSameEvents) {
    for (const Case& c : cases()) {
        for (std::size_t a = 0; a <= c.input.size(); ++a) {
            std::string_view whole = c.input;
            auto two = decode({whole.substr(0, a), whole.substr(a)});
            ASSERT_TRUE(two) << c.input << " split at " << a;
            EXPECT_EQ(*two, c.expected) << c.input << " split at " << a;
        }
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < c.input.size(); ++i) bytes.push_back(std::string_view(c.input).substr(i, 1));
        auto one_by_one = decode(bytes);
        ASSERT_TRUE(one_by_one);
        EXPECT_EQ(*one_by_one, c.expected) << c.input;
    }
}

// One batch serves every call, as a stream reader keeps it: events left in
// it by earlier calls must neither leak into nor spoil later ones.
TEST(SseDecoder, ReusedBatchGivesTheSameEvents) {
    for (const Case& c : cases()) {
        for (std::size_t step : {std::size_t{1}, std::size_t{3}, c.input.size() + 1}) {
            SseDecoder decoder;
            SseEventBatch batch;
            Events all;
            for (std::size_t at = 0; at < c.input.size(); at += step) {
                ASSERT_TRUE(decoder.feed(std::string_view(c.input).substr(at, step), batch)) << c.input;
                // Every line was checked as UTF-8, which readers may rely on.
                for (const SseEventView& event : batch) EXPECT_TRUE(event.utf8_checked);
                for (const SseEventView& event : batch) all.emplace_back(event);
            }
            EXPECT_EQ(all, c.expected) << c.input << " in pieces of " << step;
        }
    }
    // Many events through one batch, then fewer: only the last call's show.
    SseDecoder decoder;
    SseEventBatch batch;
    ASSERT_TRUE(decoder.feed("data: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4", batch));
    EXPECT_EQ(Events(batch.begin(), batch.end()), (Events{{"", "1"}, {"", "2"}, {"", "3"}}));
    ASSERT_TRUE(decoder.feed("\n\n", batch));
    EXPECT_EQ(Events(batch.begin(), batch.end()), (Events{{"", "4"}}));
    // A failing call leaves no events behind.
    EXPECT_FALSE(decoder.feed("data: 5\n\n\xFF\n", batch));
    EXPECT_TRUE(batch.empty());
}

// Within one chunk the first failing line gives the reason, whichever
// failure comes later.
TEST(SseDecoder, FirstFailingLineGivesTheReason) {
    const std::string huge = "data: " + std::string(kMaxSseEventBytes, 'x') + "\n";
    const std::string bad = "data: \xFF\n";
    EXPECT_EQ(decode({huge + bad}).error(), "Provider error: Copilot event exceeds size limit");
    EXPECT_EQ(decode({bad + huge}).error(), "Provider error: invalid UTF-8 in Copilot stream");
    EXPECT_EQ(decode({"data: ok\n\n" + huge}).error(), "Provider error: Copilot event exceeds size limit");
}

TEST(SseDecoder, InvalidUtf8FailsEvenInIgnoredLines) {
    for (std::string_view input : {"data: \xFF\n", ": comment \xC3\n", "id: \xED\xA0\x80\n", "data: \xC0\xAF\n\n"}) {
        auto events = decode({input});
        ASSERT_FALSE(events) << input;
        EXPECT_EQ(events.error(), "Provider error: invalid UTF-8 in Copilot stream");
    }
    // Events completed earlier in the failing call are dropped with it.
    auto dropped = decode({"data: ok\n\ndata: \xFF\n"});
    ASSERT_FALSE(dropped);
    // Wherever the chunks cut a line, a bad sequence in it fails once the line
    // is complete, and a good one cut in two does not.
    for (std::string_view input : {"data: a\xE9\x95\n\n", "data: \xF0\x9F\x98\n", "event: \xED\xA0\x80x\n"}) {
        for (std::size_t a = 0; a <= input.size(); ++a) {
            auto events = decode({input.substr(0, a), input.substr(a)});
            ASSERT_FALSE(events) << input << " split at " << a;
            EXPECT_EQ(events.error(), "Provider error: invalid UTF-8 in Copilot stream");
        }
    }
    EXPECT_TRUE(decode({"data: \xE9\x95", "\x9C\n\n"}));
    // Bytes after the last line feed are not judged before their line ends.
    EXPECT_TRUE(decode({"data: 1\n\ndata: \xFF"}));
}

TEST(SseDecoder, EventSizeLimitCountsLinesAndTheUnfinishedLine) {
    constexpr std::size_t kLimit = kMaxSseEventBytes;
    const std::string prefix = "data:";
    // Lines of exactly the limit (terminators not counted) pass.
    std::string exact = prefix + std::string(kLimit - prefix.size(), 'x') + "\n\n";
    auto ok = decode({exact});
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ((*ok)[0].data.size(), kLimit - prefix.size());

    std::string over = prefix + std::string(kLimit - prefix.size() + 1, 'x') + "\n\n";
    EXPECT_EQ(decode({over}).error(), "Provider error: Copilot event exceeds size limit");

    // Two lines of one event add up; the excess may still be unfinished.
    std::string first = "data: " + std::string(kLimit / 2, 'a') + "\n";
    std::string unfinished = "data: " + std::string(kLimit / 2, 'b');
    EXPECT_EQ(decode({first, unfinished}).error(), "Provider error: Copilot event exceeds size limit");
    // A peer that never sends a line feed cannot grow the buffer past the limit.
    std::string piece(1 << 20, 'c');
    SseDecoder decoder;
    std::size_t fed = 0;
    for (;;) {
        auto events = decoder.feed(piece);
        fed += piece.size();
        if (!events) break;
        ASSERT_LE(fed, kLimit);
    }
    EXPECT_EQ(fed, kLimit + piece.size());
}

}  // namespace
}  // namespace quorvane::net::sse_test
