/*
 * Checks the records that keep track of running streams and the events that announce their
 * cancellation. A claim reserves an id in the table of one stream kind and hands back a shared
 * run; a mark asks that run to stop, and releasing the run frees the id along with its stop
 * request. The tables outlive a single test, so the tests rely on runs being released when their
 * pointers go. The emitter tests send through a scripted shell and read the events back from a
 * listener.
 */
#include "textgen/stream_records.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "desktop/headless_shell.hpp"
#include "support/scripted_shell.hpp"

namespace quorvane::textgen::stream_records_test {
namespace {

// The id is echoed with its spaces and tab, since later lookups compare it byte for byte. An empty
// id is written too, not refused.
TEST(StreamStartResponse, CarriesTheIdExactlyUnderASnakeCaseKey) {
    EXPECT_EQ(codec::to_text(write_stream_start_response(" Run-1\t")), R"({"request_id":" Run-1\t"})");
    EXPECT_EQ(codec::to_text(write_stream_start_response("")), R"({"request_id":""})");
}

// Holds the functions of one stream kind, so the same steps can run against both tables and differ
// only in the wording of the refusal.
struct RunTableOps {
    const char* name;
    base::Result<std::shared_ptr<StreamRun>> (*claim)(std::string_view);
    bool (*is_running)(std::string_view);
    bool (*is_cancelled)(std::string_view);
    void (*mark)(std::string_view);
    const char* refusal;  // for the id "busy"
};

const RunTableOps kTables[] = {
    {"director", claim_director_stream, is_director_stream_running, is_director_stream_cancelled,
     mark_director_stream_cancelled, "A director storyboard stream with request id 'busy' is already running"},
    {"commerce-ad", claim_commerce_ad_stream, is_commerce_ad_stream_running, is_commerce_ad_stream_cancelled,
     mark_commerce_ad_stream_cancelled, "A commerce-ad agent stream with request id 'busy' is already running"},
};

TEST(StreamRunTables, OneRunPerIdItsStopGoesWithIt) {
    for (const RunTableOps& table : kTables) {
        // A mark on an idle id must leave no trace. If it did, the claim that follows would start
        // out already stopped.
        table.mark("busy");
        EXPECT_FALSE(table.is_cancelled("busy")) << table.name << ": no run, nothing to stop";
        auto first = table.claim("busy");
        ASSERT_TRUE(first) << table.name;
        EXPECT_TRUE(table.is_running("busy"));
        EXPECT_FALSE((*first)->stop_requested()) << table.name << ": an earlier cancel is not kept";
        auto second = table.claim("busy");
        ASSERT_FALSE(second) << table.name;
        EXPECT_EQ(second.error(), table.refusal);
        // Marking twice checks that a repeated cancel changes nothing further.
        table.mark("busy");
        table.mark("busy");
        EXPECT_TRUE((*first)->stop_requested()) << table.name;
        EXPECT_TRUE(table.is_cancelled("busy")) << table.name;
        // Dropping the pointer is what ends the run: the id becomes free and its stop request is
        // gone. A caller therefore has to hold the pointer for as long as its stream is working.
        first->reset();
        EXPECT_FALSE(table.is_running("busy")) << table.name;
        EXPECT_FALSE(table.is_cancelled("busy")) << table.name;
        auto again = table.claim("busy");
        ASSERT_TRUE(again) << table.name;
        EXPECT_FALSE((*again)->stop_requested()) << table.name;
    }
}

TEST(StreamRunTables, IdsCompareByteForByteAndTheTwoStreamsAreApart) {
    auto run = claim_director_stream("Case-1");
    ASSERT_TRUE(run);
    // Case, a leading or trailing space and a trailing U+3000 each make a different id. Nothing is
    // trimmed or folded, so a cancel must repeat the id exactly.
    for (std::string other : {"case-1", " Case-1", "Case-1 ", "Case-1\xe3\x80\x80"}) {
        mark_director_stream_cancelled(other);
        EXPECT_FALSE((*run)->stop_requested()) << "[" << other << "]";
        // The granted run is a temporary that dies at the end of this statement, so none of these
        // ids stays claimed.
        EXPECT_TRUE(claim_director_stream(other)) << "[" << other << "]";
    }
    auto commerce = claim_commerce_ad_stream("Case-1");
    ASSERT_TRUE(commerce) << "the commerce-ad table never sees director ids";
    mark_commerce_ad_stream_cancelled("Case-1");
    EXPECT_FALSE((*run)->stop_requested());
    EXPECT_TRUE((*commerce)->stop_requested());
}

TEST(StreamRunTables, HoldUnderClaimsMarksAndReleasesSideBySide) {
    constexpr int kThreads = 8;
    constexpr int kIds = 200;
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &granted] {
            for (int i = 0; i < kIds; ++i) {
                const std::string id = "par-" + std::to_string(i);
                // Even threads claim and odd threads mark the same ids. A run may be marked by
                // another thread before its own mark arrives, but either way it must report the
                // stop while it is held.
                if (t % 2 == 0) {
                    if (auto run = claim_director_stream(id)) {
                        ++granted;
                        mark_director_stream_cancelled(id);
                        EXPECT_TRUE((*run)->stop_requested()) << id;
                    }
                } else {
                    mark_director_stream_cancelled(id);
                    (void)is_director_stream_cancelled(id);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // A claim is refused only while another thread holds the id, so each id is granted at least
    // once: 200 or more grants, and at most 4 * 200 = 800.
    EXPECT_GE(granted.load(), kIds);
    for (int i = 0; i < kIds; ++i) EXPECT_FALSE(is_director_stream_running("par-" + std::to_string(i)));
}

struct EmittedEvent {
    std::string name;
    std::string payload;
};

class StreamEmitters : public ::testing::Test {
protected:
    // The listener captures this and fills events, which is ready by then because the constructor
    // body runs after the members are built. The views are copied into strings, as a view does not
    // keep its text alive.
    StreamEmitters() {
        shell.add_listener({[this](std::string_view, std::string_view event, std::string_view payload) {
                                events.push_back({std::string(event), std::string(payload)});
                            },
                            nullptr});
    }
    test_support::ScriptedShell shell;
    // Refers to shell, so it has to be declared after it.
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
    // The operation name includes the event name, so only the director stream's emits fail. The
    // commerce-ad emit still goes through, and it is the one event the listener records.
    shell.fail_operation("emit script-director-storyboard-stream", "page gone");
    EXPECT_EQ(emit_director_stream_cancelled(app, "r").error(), "page gone");
    EXPECT_EQ(emit_director_storyboard_event(app, codec::Json{{"type", "x"}}).error(), "page gone");
    ASSERT_TRUE(emit_commerce_ad_agent_event(app, codec::Json{{"type", "x"}, {"requestId", "r"}}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, R"({"requestId":"r","type":"x"})");
}

}  // namespace
}  // namespace quorvane::textgen::stream_records_test
