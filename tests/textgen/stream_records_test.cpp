#include "textgen/stream_records.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "desktop/headless_shell.hpp"
#include "support/scripted_shell.hpp"

namespace quorvane::textgen::stream_records_test {
namespace {

TEST(StreamStartResponse, CarriesTheIdExactlyUnderASnakeCaseKey) {
    EXPECT_EQ(codec::to_text(write_stream_start_response(" Run-1\t")), R"({"request_id":" Run-1\t"})");
    EXPECT_EQ(codec::to_text(write_stream_start_response("")), R"({"request_id":""})");
}

struct StopSetOps {
    const char* name;
    bool (*is_cancelled)(std::string_view);
    void (*mark)(std::string_view);
    void (*clear)(std::string_view);
};

const StopSetOps kSets[] = {
    {"director", is_director_stream_cancelled, mark_director_stream_cancelled, clear_director_stream_cancellation},
    {"commerce-ad", is_commerce_ad_stream_cancelled, mark_commerce_ad_stream_cancelled,
     clear_commerce_ad_stream_cancellation},
};

TEST(StreamStopSets, MarkTwiceClearOnceAndClearOfAnAbsentIdChangesNothing) {
    for (const StopSetOps& set : kSets) {
        const std::string id = std::string("twice-") + set.name;
        EXPECT_FALSE(set.is_cancelled(id)) << set.name;
        set.clear(id);
        EXPECT_FALSE(set.is_cancelled(id)) << set.name;
        set.mark(id);
        set.mark(id);
        EXPECT_TRUE(set.is_cancelled(id)) << set.name;
        set.clear(id);
        EXPECT_FALSE(set.is_cancelled(id)) << set.name << ": a double mark is still one entry";
    }
}

TEST(StreamStopSets, IdsCompareByteForByte) {
    for (const StopSetOps& set : kSets) {
        const std::string id = std::string("Case-") + set.name;
        set.mark(id);
        for (std::string other : {std::string("case-") + set.name, " " + id, id + " ", id + "\xe3\x80\x80"})
            EXPECT_FALSE(set.is_cancelled(other)) << set.name << " [" << other << "]";
        EXPECT_TRUE(set.is_cancelled(id));
        set.clear(" " + id);
        EXPECT_TRUE(set.is_cancelled(id)) << "clearing a near-match leaves the id";
        set.clear(id);
    }
}

TEST(StreamStopSets, TheTwoStreamsNeverSeeEachOthersIds) {
    mark_director_stream_cancelled("shared-id");
    EXPECT_FALSE(is_commerce_ad_stream_cancelled("shared-id"));
    mark_commerce_ad_stream_cancelled("shared-id");
    clear_director_stream_cancellation("shared-id");
    EXPECT_FALSE(is_director_stream_cancelled("shared-id"));
    EXPECT_TRUE(is_commerce_ad_stream_cancelled("shared-id"));
    clear_commerce_ad_stream_cancellation("shared-id");
}

TEST(StreamStopSets, HoldUnderMarksClearsAndReadsSideBySide) {
    constexpr int kThreads = 8;
    constexpr int kIds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kIds; ++i) {
                const std::string id = "par-" + std::to_string(i);
                if (t % 2 == 0) mark_director_stream_cancelled(id);
                (void)is_director_stream_cancelled(id);
                if (t == 1) clear_director_stream_cancellation("par-gone-" + std::to_string(i));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kIds; ++i) {
        const std::string id = "par-" + std::to_string(i);
        EXPECT_TRUE(is_director_stream_cancelled(id)) << id;
        clear_director_stream_cancellation(id);
        EXPECT_FALSE(is_director_stream_cancelled(id)) << id;
    }
}

struct EmittedEvent {
    std::string name;
    std::string payload;
};

class StreamEmitters : public ::testing::Test {
protected:
    StreamEmitters() {
        shell.add_listener({[this](std::string_view, std::string_view event, std::string_view payload) {
                                events.push_back({std::string(event), std::string(payload)});
                            },
                            nullptr});
    }
    test_support::ScriptedShell shell;
    shell::AppHandle app{shell};
    std::vector<EmittedEvent> events;
};

TEST_F(StreamEmitters, CancelledPayloadsAreKeyOrderedUnderTheirStreamsEventName) {
    ASSERT_TRUE(emit_director_stream_cancelled(app, "r-1"));
    ASSERT_TRUE(emit_commerce_ad_stream_cancelled(app, "r-2"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "script-director-storyboard-stream");
    EXPECT_EQ(events[0].payload,
              R"({"message":"已取消本次导演分镜生成。","requestId":"r-1","type":"stream_cancelled"})");
    EXPECT_EQ(events[1].name, "commerce-ad-agent-stream");
    EXPECT_EQ(events[1].payload, R"({"message":"已停止生成。","requestId":"r-2","type":"stream_cancelled"})");
}

TEST_F(StreamEmitters, AFailedEmitAnswersTheShellsText) {
    shell.fail_operation("emit script-director-storyboard-stream", "page gone");
    EXPECT_EQ(emit_director_stream_cancelled(app, "r").error(), "page gone");
    EXPECT_EQ(emit_director_storyboard_event(app, codec::Json{{"type", "x"}}).error(), "page gone");
    ASSERT_TRUE(emit_commerce_ad_agent_event(app, codec::Json{{"type", "x"}, {"requestId", "r"}}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, R"({"requestId":"r","type":"x"})");
}

}  // namespace
}  // namespace quorvane::textgen::stream_records_test
