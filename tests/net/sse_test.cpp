#include "net/sse.hpp"

#include <algorithm>
#include <random>
#include <span>

#include <gtest/gtest.h>

#include "net/sse_scan.hpp"
#include "support/each_path.hpp"
#include "support/sse_reference.hpp"

namespace quorvane::net::sse_test {
namespace {

using Events = std::vector<SseEvent>;
using detail::SseScanPath;

// Every test runs on each way the decoder can read its chunks, where the
// processor has it.
class SseDecoderPaths
    : public test_support::EachPathTest<SseScanPath, &detail::sse_scan_path, &detail::use_sse_scan_path> {};

INSTANTIATE_TEST_SUITE_P(EachPath, SseDecoderPaths,
                         testing::Values(SseScanPath::Plain, SseScanPath::Avx2, SseScanPath::Avx512),
                         test_support::path_param_name<SseScanPath>);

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

TEST_P(SseDecoderPaths, TableInOneChunk) {
    for (const Case& c : cases()) {
        auto events = decode({c.input});
        ASSERT_TRUE(events) << c.input;
        EXPECT_EQ(*events, c.expected) << c.input;
    }
}

TEST_P(SseDecoderPaths, SplittingAtAnyByteGivesTheSameEvents) {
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
TEST_P(SseDecoderPaths, ReusedBatchGivesTheSameEvents) {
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
TEST_P(SseDecoderPaths, FirstFailingLineGivesTheReason) {
    const std::string huge = "data: " + std::string(kMaxSseEventBytes, 'x') + "\n";
    const std::string bad = "data: \xFF\n";
    EXPECT_EQ(decode({huge + bad}).error(), "Provider error: Copilot event exceeds size limit");
    EXPECT_EQ(decode({bad + huge}).error(), "Provider error: invalid UTF-8 in Copilot stream");
    EXPECT_EQ(decode({"data: ok\n\n" + huge}).error(), "Provider error: Copilot event exceeds size limit");
}

TEST_P(SseDecoderPaths, InvalidUtf8FailsEvenInIgnoredLines) {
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

TEST_P(SseDecoderPaths, EventSizeLimitCountsLinesAndTheUnfinishedLine) {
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

// Longer streams go through the wide reader, which takes whole 64-byte
// blocks; each is held to the byte-at-a-time reference decoder, cut the
// same way: the same events, or the same failure.
using Decoded = std::expected<Events, std::string>;

template <class Decoder>
Decoded decode_cut(std::string_view text, const std::vector<std::size_t>& cuts) {
    Decoder decoder;
    Events all;
    std::size_t at = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
        auto events = decoder.feed(text.substr(at, to - at));
        if (!events) return std::unexpected(std::string(events.error()));
        all.insert(all.end(), events->begin(), events->end());
        at = to;
    }
    return all;
}

void expect_as_reference(std::string_view text, const std::vector<std::size_t>& cuts, std::string_view what) {
    const Decoded expected = decode_cut<test_support::ReferenceSseDecoder>(text, cuts);
    const Decoded got = decode_cut<SseDecoder>(text, cuts);
    ASSERT_EQ(got.has_value(), expected.has_value()) << what << (got ? "" : got.error());
    if (got) {
        EXPECT_EQ(*got, *expected) << what;
    } else {
        EXPECT_EQ(got.error(), expected.error()) << what;
    }
}

// Event shapes, each with the payload where it has "%".
const std::vector<std::string_view> kShapes = {
    "data: %\n\n",
    "data: %\r\n\r\n",
    "data:%\n\r\n",
    "data: %\r\n\n",
    "data: %\n",  // a data line whose event goes on
    ":keep-alive %\n\n",
    "event: delta\ndata: %\n\n",
    "event:\ndata: %\n\n",
    "id: 42\nretry: 100\ndata: %\n\n",
    "data: a\ndata: %\n\n",
    "data\n\ndata:\n\n",
    "event: only %\n\n",
    "data: %\rnot a line end\n\n",
    "\xEF\xBB\xBF"
    "data: %\n\n",
    "field without colon %\ndata: x\n\n",
    "data: %\nid: 1\n\n",
    "Data: %\n\n",
    "data: %\n\n\n\n",
    "\n",
    "\r\n",
};

std::string payload(std::mt19937& random) {
    static const std::vector<std::string_view> words = {
        "the ", "scene ", "\xE9\x95\x9C\xE5\xA4\xB4 ", "caf\xC3\xA9 ", "\xF0\x9F\x98\x80", "x", "{\"a\":1}", "    "};
    std::string out;
    for (std::size_t n = random() % 40; n > 0; --n) out += words[random() % words.size()];
    return out;
}

std::string random_stream(std::mt19937& random, std::size_t size) {
    std::string out;
    while (out.size() < size) {
        std::string_view shape = kShapes[random() % kShapes.size()];
        const std::size_t hole = shape.find('%');
        if (hole == std::string_view::npos) {
            out += shape;
        } else {
            out.append(shape.substr(0, hole)).append(payload(random)).append(shape.substr(hole + 1));
        }
    }
    return out;
}

TEST_P(SseDecoderPaths, LongStreamsAsTheReferenceWhereverCut) {
    std::mt19937 random(5);
    for (int round = 0; round < 60; ++round) {
        // Past one window of the wide reader (2 KiB) and into the next ones.
        const std::string text = random_stream(random, 200 + random() % 9000);
        expect_as_reference(text, {}, "whole");
        std::vector<std::size_t> cuts;
        for (std::size_t at = random() % 300; at < text.size(); at += 1 + random() % 700) cuts.push_back(at);
        expect_as_reference(text, cuts, "cut");
    }
    // Every split into two of a stream a few blocks long, and byte by byte.
    const std::string text = random_stream(random, 400);
    for (std::size_t a = 0; a <= text.size(); ++a) expect_as_reference(text, {a}, "split");
    std::vector<std::size_t> bytes;
    for (std::size_t i = 1; i < text.size(); ++i) bytes.push_back(i);
    expect_as_reference(text, bytes, "byte by byte");
}

// Fed with a sink, the decoder gives the same events and failures, and the
// sink sees them as they come: each call a longer run of the batch's first
// events, the same views in the same order.
TEST_P(SseDecoderPaths, ASinkSeesTheBatchGrowInOrder) {
    struct Recorder final : SseEventSink {
        std::vector<std::vector<SseEventView>> calls;
        void take(std::span<const SseEventView> so_far) override { calls.emplace_back(so_far.begin(), so_far.end()); }
    };
    std::mt19937 random(9);
    for (int round = 0; round < 40; ++round) {
        std::string text = random_stream(random, 200 + random() % 9000);
        // Now and then a bad byte late in a chunk, after events the sink took.
        if (round % 4 == 3) text.insert(text.size() - text.size() / 5, "\xFF");
        std::vector<std::size_t> cuts;
        for (std::size_t at = random() % 3000; at < text.size(); at += 1 + random() % 5000) cuts.push_back(at);
        SseDecoder plain;
        SseDecoder with_sink;
        SseEventBatch plain_batch;
        SseEventBatch batch;
        std::size_t at = 0;
        for (std::size_t i = 0; i <= cuts.size(); ++i) {
            const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
            const std::string_view chunk = std::string_view(text).substr(at, to - at);
            at = to;
            Recorder recorder;
            auto expected = plain.feed(chunk, plain_batch);
            auto got = with_sink.feed(chunk, batch, recorder);
            ASSERT_EQ(got.has_value(), expected.has_value()) << "round " << round;
            if (!got) {
                EXPECT_EQ(got.error(), expected.error());
                break;
            }
            ASSERT_EQ(std::vector<SseEventView>(batch.begin(), batch.end()),
                      std::vector<SseEventView>(plain_batch.begin(), plain_batch.end()));
            std::size_t seen = 0;
            for (const auto& call : recorder.calls) {
                EXPECT_GT(call.size(), seen);
                ASSERT_LE(call.size(), batch.size());
                EXPECT_TRUE(std::equal(call.begin(), call.end(), batch.begin()));
                seen = call.size();
            }
        }
    }
}

// Each bad sequence, and each well-formed one near the limits of the forms,
// at every position of a stream of several blocks: wherever it falls (in an
// ASCII block, across a block or window edge, in the unfinished last line),
// the reference decides whether and where it fails.
TEST_P(SseDecoderPaths, Utf8AtEveryPositionAsTheReference) {
    std::string base;
    // Mostly ASCII, so that most blocks are, as in a usual stream.
    for (int i = 0; i < 48; ++i) {
        base += "data: {\"content\":\"the scene " + std::to_string(i) + (i % 8 == 3 ? " \xE4\xB8\xAD" : " pans") +
                " slowly\"}\n\n";
    }
    base += "data: unfinished";
    ASSERT_GT(base.size(), 2048u + 64);  // past the wide reader's first window
    const std::vector<std::string_view> sequences = {
        "\xFF", "\x80", "\xC3(", "\xC3", "\xE9\x95", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "\xC1\xBF",
        "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xF0\x9F\x98", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80",
        "\xE4\xB8\xAD\x80",
        // well-formed
        "\xC3\xA9", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF",
        "\xF0\x90\x80\x80", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"};
    for (std::string_view sequence : sequences) {
        for (std::size_t at = 0; at <= base.size(); ++at) {
            // Every position in the first blocks, then those near each 16-byte step.
            if (at > 260 && (at + 4) % 16 > 8) continue;
            std::string text = base;
            text.insert(at, sequence);
            const std::string what = "at " + std::to_string(at);
            expect_as_reference(text, {}, what);
            expect_as_reference(text, {at / 2, at + 1}, what + " cut");
        }
    }
}

// The usual event read straight through counts toward the size limit like
// any other: the lines before it in the event, its carriage return not.
TEST_P(SseDecoderPaths, SizeLimitOnTheUsualEvent) {
    constexpr std::size_t kLimit = kMaxSseEventBytes;
    struct Limit {
        std::string before;  // lines of the same event before its data line
        std::size_t data;    // bytes of the data line, "data:" included
        std::string_view end;
        bool fits;
    };
    const std::vector<Limit> limits = {
        {"", kLimit, "\n\n", true},
        {"", kLimit, "\r\n\r\n", true},
        {"", kLimit + 1, "\n\n", false},
        {"", kLimit + 1, "\r\n\n", false},
        {": note\n", kLimit - 6, "\n\n", true},
        {": note\n", kLimit - 5, "\n\n", false},
        {"id: 1\r\n", kLimit - 5, "\n\n", true},
        {"id: 1\r\n", kLimit - 4, "\n\n", false},
    };
    for (const Limit& limit : limits) {
        const std::string text = "data: ok\n\n" + limit.before + "data:" + std::string(limit.data - 5, 'x') +
                                 std::string(limit.end) + "data: after\n\n";
        auto events = decode({text});
        ASSERT_EQ(events.has_value(), limit.fits) << limit.before << limit.data;
        if (events) {
            ASSERT_EQ(events->size(), 3u);
            EXPECT_EQ((*events)[1].data.size(), limit.data - 5);
        } else {
            EXPECT_EQ(events.error(), "Provider error: Copilot event exceeds size limit");
        }
        expect_as_reference(text, {text.size() / 2}, limit.before);
    }
}

}  // namespace
}  // namespace quorvane::net::sse_test
