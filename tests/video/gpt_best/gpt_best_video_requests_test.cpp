/*
 * Checks the registry that tracks video requests by id and the runner that claims an id, executes
 * work under a time limit and releases the id again. A claim hands out a cancel signal. A cancel
 * either trips the signal of a running entry or leaves an idle, already cancelled entry that stops
 * the next run with that id. The registry tests call claim, cancel and release directly. The run
 * tests go through the runner and look at the registry afterwards, and the last ones put runs and
 * cancels on several threads.
 */
#include "video/gpt_best/gpt_best_video_requests.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/uuid.hpp"

namespace quorvane::video::gpt_best {
namespace {

using namespace std::chrono_literals;

const std::string kId = "123e4567-e89b-12d3-a456-426614174000";

// A clock that moves only when told to.
struct FakeClock {
    // Starts at the clock's epoch. The function from fn() captures this object by address, so
    // tests declare the clock before the registry, which makes it outlive the registry.
    std::chrono::steady_clock::time_point now{};
    VideoRequestRegistry::Clock fn() {
        return [this] { return now; };
    }
};

base::Result<std::string> run_text(VideoRequestRegistry& registry, std::optional<std::string> id,
                                   std::function<base::Result<std::string>(const VideoWork&)> work,
                                   std::chrono::milliseconds limit = 5s) {
    return run_gpt_best_video_request<std::string>(registry, id, limit, work);
}

base::Result<std::string> done(const VideoWork&) {
    return std::string("done");
}

// Waits for the run's cancel, as a transfer in flight does.
base::Result<std::string> until_dropped(const VideoWork& work) {
    // Ends at the cancel or after 10 s, whichever comes first. The 10 s bound keeps a test from
    // hanging if no cancel arrives.
    work.cancel.wait_for(10s);
    return std::string("finished");
}

// The four forms are 32 bare hex digits, the hyphenated form, that form in braces and that form
// after "urn:uuid:". Hex digits may be in either case.
TEST(VideoRequestIdTest, AcceptsTheFourUuidFormsOnly) {
    for (std::string_view ok :
         {"123e4567e89b12d3a456426614174000", "123E4567-E89B-12D3-A456-426614174000",
          "{123e4567-e89b-12d3-a456-426614174000}", "urn:uuid:123e4567-e89b-12d3-a456-426614174000"})
        EXPECT_TRUE(base::is_uuid_text(ok)) << ok;
    // Near misses: empty, a leading blank, a non-hex last digit, the first hyphen missing, braces
    // around the unhyphenated form, and one digit too many.
    for (std::string_view bad : {"", " 123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-42661417400g",
                                 "123e4567e89b-12d3-a456-426614174000", "{123e4567e89b12d3a456426614174000}",
                                 "123e4567-e89b-12d3-a456-4266141740000"})
        EXPECT_FALSE(base::is_uuid_text(bad)) << bad;
}

// The rows share one registry, and each starts from the state the previous row left, so their
// order matters. The two numbers in a row are the counts expected after its action.
TEST(VideoRequestRegistryTest, StateTable) {
    FakeClock clock;
    VideoRequestRegistry registry(clock.fn());
    const struct {
        const char* event;
        std::function<void()> act;
        std::size_t running;
        std::size_t idle;
    } steps[] = {
        {"a run claims an absent id", [&] { ASSERT_TRUE(registry.claim(kId)); }, 1, 0},
        {"a second run is refused", [&] { EXPECT_EQ(registry.claim(kId).error(), kVideoRequestAlreadyRunning); }, 1, 0},
        {"a cancel leaves the running entry", [&] { ASSERT_TRUE(registry.cancel(kId)); }, 1, 0},
        {"the run's release removes it", [&] { registry.release(kId); }, 0, 0},
        {"a cancel of an absent id keeps it idle and cancelled", [&] { ASSERT_TRUE(registry.cancel(kId)); }, 0, 1},
        {"a second cancel changes nothing", [&] { ASSERT_TRUE(registry.cancel(kId)); }, 0, 1},
        {"a run on the idle id gets a cancelled signal",
         [&] {
             auto signal = registry.claim(kId);
             // A failed ASSERT leaves just this lambda, so the counts below are still compared for
             // the step.
             ASSERT_TRUE(signal);
             EXPECT_TRUE(signal->cancelled());
         },
         1, 0},
        {"its release frees the id", [&] { registry.release(kId); }, 0, 0},
        {"a fresh run is not cancelled",
         [&] {
             auto signal = registry.claim(kId);
             ASSERT_TRUE(signal);
             EXPECT_FALSE(signal->cancelled());
             registry.release(kId);
         },
         0, 0},
        {"a malformed id is refused by the cancel",
         [&] { EXPECT_EQ(registry.cancel(" " + kId).error(), kInvalidVideoRequestId); }, 0, 0},
    };
    // Checking both counts after each step also catches an entry that moves to the wrong state,
    // such as a cancelled running entry being counted as idle.
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(registry.running_count(), step.running) << step.event;
        EXPECT_EQ(registry.idle_count(), step.idle) << step.event;
    }
}

TEST(VideoRequestRegistryTest, KeepsAtMost128IdleEntriesEvictingTheOldest) {
    FakeClock clock;
    VideoRequestRegistry registry(clock.fn());
    ASSERT_TRUE(registry.claim(kId));  // running entries are not counted
    std::vector<std::string> ids;
    for (int i = 0; i < 127; ++i) {
        // One second between cancels gives the idle entries distinct ages, so which one is the
        // oldest is never a tie.
        clock.now += 1s;
        ids.push_back(base::new_uuid_v4());
        ASSERT_TRUE(registry.cancel(ids.back()));
    }
    EXPECT_EQ(registry.idle_count(), 127u);
    clock.now += 1s;
    ids.push_back(base::new_uuid_v4());
    // The 128th idle entry: 127 were there, one more reaches the cap exactly, and the first id
    // must still be held.
    ASSERT_TRUE(registry.cancel(ids.back()));
    EXPECT_EQ(registry.idle_count(), 128u) << "with 127 idle nothing is evicted";
    EXPECT_TRUE(registry.holds(ids.front()));

    clock.now += 1s;
    // The 129th cancel would exceed the cap, so one entry has to go and the count stays at 128.
    ASSERT_TRUE(registry.cancel(base::new_uuid_v4()));
    EXPECT_EQ(registry.idle_count(), 128u);
    EXPECT_FALSE(registry.holds(ids.front())) << "the oldest idle entry went";
    // The second oldest stays, which shows that a single entry was evicted. The running kId was
    // claimed before all of them and stays too, since eviction passes over running entries.
    EXPECT_TRUE(registry.holds(ids[1]));
    EXPECT_TRUE(registry.holds(kId));
}

TEST(VideoRequestRunTest, OutcomesTable) {
    const struct {
        const char* name;
        std::optional<std::string> id;
        // When true, an idle cancelled entry for kId is in the registry before the run claims it.
        bool cancel_before;
        std::function<base::Result<std::string>(const VideoWork&)> work;
        std::chrono::milliseconds limit;
        std::string expected;  // the value, or the error text
    } cases[] = {
        {"the work's value", kId, false, done, 5s, "done"},
        {"the work's error", kId, false,
         [](const VideoWork&) -> base::Result<std::string> { return base::fail("bad"); }, 5s, "bad"},
        {"no id runs under a fresh one", std::nullopt, false, done, 5s, "done"},
        {"an empty id", std::string(), false, done, 5s, std::string(kInvalidVideoRequestId)},
        {"an id with a blank", " " + kId, false, done, 5s, std::string(kInvalidVideoRequestId)},
        {"a cancel before the run", kId, true,
         [](const VideoWork&) -> base::Result<std::string> {
             // The claim returns a signal that is already cancelled, and the runner has to answer
             // from that without calling the work.
             ADD_FAILURE() << "the work must not start";
             return std::string("ran");
         },
         5s, std::string(kVideoRequestStopped)},
        {"the time limit", kId, false, until_dropped, 50ms, std::string(kVideoRequestTimeout)},
    };
    for (const auto& c : cases) {
        // A fresh registry per case, so that a leftover entry of one case cannot stop or refuse
        // the run of the next, as most cases use the same id.
        VideoRequestRegistry registry;
        if (c.cancel_before) {
            ASSERT_TRUE(registry.cancel(kId));
        }
        // In the time limit case the work would wait 10 s but the limit is 50 ms. The answer must
        // be the timeout text and not the "finished" that the work returns once its wait is over.
        auto outcome = run_text(registry, c.id, c.work, c.limit);
        EXPECT_EQ(outcome ? *outcome : outcome.error(), c.expected) << c.name;
        // No case may leave an entry behind: a refused id never enters, a finished run is
        // released, and a run that meets an idle cancelled entry uses it up.
        EXPECT_EQ(registry.running_count() + registry.idle_count(), 0u) << c.name;
    }
}

TEST(VideoRequestRunTest, CancelStopsARunningWorkAndAReusedIdRunsAgain) {
    VideoRequestRegistry registry;
    // Both flags are set on the work's side and read by the test's thread, hence the atomics.
    std::atomic<bool> started{false};
    std::atomic<bool> saw_stop{false};
    // The future is declared after the registry and the flags, so on an early return its
    // destructor waits for the run while they still exist.
    auto running = std::async(std::launch::async, [&] {
        return run_text(registry, kId, [&](const VideoWork& work) -> base::Result<std::string> {
            started = true;
            work.cancel.wait_for(10s);
            // Read after the wait has ended, so it records whether the stop token was set as well
            // as the cancel signal.
            saw_stop = work.stop.stop_requested();
            return std::string("finished");
        });
    });
    // Waits for the work itself: the id counts as running from its claim, and
    // a cancel that comes before the work starts rightly keeps it from starting.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // On a failure here the work still ends by itself within its own 10 s wait.
    ASSERT_TRUE(started) << "the work never started";
    ASSERT_EQ(registry.running_count(), 1u);
    // The refused second run must not release the id it failed to claim. The cancel below still
    // has to reach the first run.
    EXPECT_EQ(run_text(registry, kId, done).error(), kVideoRequestAlreadyRunning);
    ASSERT_TRUE(registry.cancel(kId));
    auto outcome = running.get();
    EXPECT_EQ(outcome.error(), kVideoRequestStopped);
    EXPECT_TRUE(saw_stop) << "the work was told to stop";
    EXPECT_FALSE(registry.holds(kId)) << "released before the answer";
    EXPECT_EQ(run_text(registry, kId, done).value(), "done");

    // A cancel after the run has ended stops the next run with that id.
    ASSERT_TRUE(registry.cancel(kId));
    EXPECT_EQ(run_text(registry, kId, done).error(), kVideoRequestStopped);
}

TEST(VideoRequestRunTest, OneUuidInTwoCasesIsTwoIds) {
    VideoRequestRegistry registry;
    std::string upper = kId;
    // Both spellings are valid ids of the same UUID, but the registry compares them as text. The
    // cancel of the upper-case form therefore leaves the lower-case run alone.
    std::ranges::transform(upper, upper.begin(), [](char c) { return char(std::toupper(c)); });
    ASSERT_TRUE(registry.cancel(upper));
    EXPECT_EQ(run_text(registry, kId, done).value(), "done");
}

// Runs, cancels and runs again from several threads: the registry ends with
// nothing but idle cancelled entries, never more than the cap, and no run
// outlives its limit by much.
TEST(VideoRequestRunTest, StressOfRunsAndCancelsFromSeveralThreads) {
    VideoRequestRegistry registry;
    std::vector<std::string> ids;
    for (int i = 0; i < 200; ++i) ids.push_back(base::new_uuid_v4());
    std::atomic<int> overlong{0};
    std::atomic<int> answered{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // Seeding with the thread's index gives the threads different starting sequences.
            std::mt19937 random(static_cast<unsigned>(t));
            std::uniform_int_distribution<std::size_t> pick(0, ids.size() - 1);
            for (int i = 0; i < 60; ++i) {
                const std::string& id = ids[pick(random)];
                // About one step in three is a cancel, so cancels meet ids that are absent, idle
                // or running.
                if (random() % 3 == 0) {
                    EXPECT_TRUE(registry.cancel(id));
                    continue;
                }
                const auto started = std::chrono::steady_clock::now();
                auto outcome = run_text(
                    registry, id,
                    [&](const VideoWork& work) -> base::Result<std::string> {
                        // Waits 0 to 19 ms against a limit of 10 ms, so some runs can finish by
                        // themselves and others reach the limit.
                        work.cancel.wait_for(std::chrono::milliseconds(random() % 20));
                        return std::string("done");
                    },
                    10ms);
                // The 2 s bound is 200 times the limit, so ordinary scheduling delays do not count
                // as overlong.
                if (std::chrono::steady_clock::now() - started > 2s) ++overlong;
                ++answered;
            }
        });
    }
    // Destroying a jthread joins it, so the counters and the registry are read after the last run
    // and cancel have returned.
    threads.clear();
    // Guards against a vacuous pass in which no run took place.
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(overlong.load(), 0);
    EXPECT_EQ(registry.running_count(), 0u);
    EXPECT_LE(registry.idle_count(), kMaxIdleVideoRequests);
}

}  // namespace
}  // namespace quorvane::video::gpt_best
