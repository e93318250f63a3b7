// One poll rate per service from every process on a data folder: the shared
// places (taken, given back, freed by time when their holder is gone) and
// several schedulers on one folder with the page's polls among theirs.
#include "generation/poll_places.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "generation/job_scheduler.hpp"
#include "jobs_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::generation::poll_places_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPlaces = 4;

// Two processes' views of one folder, on a clock of the test's own.
class SharedPlacesTest : public ::testing::Test {
protected:
    std::uint64_t take(SharedPollPlaces& places, Clock::duration at, Clock::duration hold = 10s) {
        auto taking = places.take("svc", t0 + at, hold);
        EXPECT_TRUE(taking) << taking.error();
        EXPECT_TRUE(taking && taking->taken);
        return taking ? taking->token : 0;
    }
    // When the first place frees, if none is free at `at`.
    std::optional<Clock::time_point> full_at(SharedPollPlaces& places, Clock::duration at, Clock::duration hold = 10s) {
        auto taking = places.take("svc", t0 + at, hold);
        EXPECT_TRUE(taking) << taking.error();
        if (!taking || taking->taken) return std::nullopt;
        return taking->free_at;
    }

    test::TempDir dir;
    const Clock::time_point t0 = Clock::now() + 1h;
    SharedPollPlaces one{dir.path() / "places", kPlaces};
    SharedPollPlaces other{dir.path() / "places", kPlaces};
};

TEST_F(SharedPlacesTest, PlacesHeldByEitherProcessCountForBoth) {
    std::vector<std::uint64_t> tokens;
    for (std::size_t i = 0; i < kPlaces; ++i) tokens.push_back(take(i % 2 ? one : other, i * 10ms));
    EXPECT_EQ(std::ranges::count(tokens, tokens[0]), 1);
    EXPECT_EQ(full_at(one, 50ms), t0 + 10s);
    // The poll of the second place ended at 0.5 s: free a second later.
    ASSERT_TRUE(other.give_back("svc", tokens[1], t0 + 1500ms));
    EXPECT_EQ(full_at(one, 1499ms), t0 + 1500ms);
    (void)take(one, 1500ms);
    // Another service's places are its own.
    auto elsewhere = other.take("other-svc", t0 + 1500ms, 10s);
    ASSERT_TRUE(elsewhere);
    EXPECT_TRUE(elsewhere->taken);
}

// A process that died holding its places holds them only until the bound it
// took them with; a place from before the machine started (a later time
// than any bound) is free.
TEST_F(SharedPlacesTest, PlacesOfAGoneHolderFreeByTime) {
    for (std::size_t i = 0; i < kPlaces; ++i) (void)take(one, 0ms, 3s);
    EXPECT_EQ(full_at(other, 2999ms), t0 + 3s);
    for (std::size_t i = 0; i < kPlaces; ++i) (void)take(other, 3s, 3s);
    // Seen from a clock an hour earlier, every slot lies past any bound.
    auto rebooted = other.take("svc", t0 - 1h, 3s);
    ASSERT_TRUE(rebooted);
    EXPECT_TRUE(rebooted->taken);
}

// A poll that ended after its place freed by time does not free the place
// of the poll that took it since.
TEST_F(SharedPlacesTest, ALateGiveBackLeavesTheNewHolder) {
    std::vector<std::uint64_t> late;
    for (std::size_t i = 0; i < kPlaces; ++i) late.push_back(take(one, 0ms, 1s));
    for (std::size_t i = 0; i < kPlaces; ++i) (void)take(other, 1s, 10s);
    for (std::uint64_t token : late) ASSERT_TRUE(one.give_back("svc", token, t0 + 1100ms));
    EXPECT_EQ(full_at(one, 1200ms), t0 + 11s);
}

TEST(PollPlacesFileName, NoServiceIdLeadsOutOfTheFolder) {
    const struct {
        std::string_view service;
        std::string_view file;
    } cases[] = {
        {"fake", "fake.places"},
        {"Kling_v2-pro", "Kling_v2-pro.places"},
        {"../x", "2e2e2f78.hex.places"},
        {"a.places", "612e706c61636573.hex.places"},
        {"", ".hex.places"},
    };
    for (const auto& c : cases) EXPECT_EQ(poll_places_file_name(c.service), c.file) << c.service;
}

// Polls of one service seen from its side, with the time each came.
class ServiceSide {
public:
    void polled() {
        std::lock_guard lock(mutex_);
        times_.push_back(Clock::now());
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return times_.size();
    }
    std::size_t most_in_a_second() const {
        std::lock_guard lock(mutex_);
        return testing::most_within_a_second(times_);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> times_;
};

class SharedRateTest : public testing::JobsTest, public ::testing::WithParamInterface<int> {};

// Each scheduler stands for a process on the data folder with 200 jobs
// waiting on one service, asked again at once after each poll, and the page
// asking beside them: the service sees no more than the one bound.
TEST_P(SharedRateTest, ProcessesOnOneDataFolderShareTheServicesRate) {
    const int processes = GetParam();
    ServiceSide service;
    std::vector<std::unique_ptr<JobPollScheduler>> schedulers;
    const ScheduledPollRun poll = [&](const shell::AppHandle&, std::string_view, const ScheduledPoll&) {
        service.polled();
        std::this_thread::sleep_for(5ms);
        return ScheduledPollOutcome{ScheduledPollOutcome::Next::Busy, 0ms};
    };
    for (int p = 0; p < processes; ++p) {
        schedulers.push_back(std::make_unique<JobPollScheduler>(kMaxPollsInFlight));
        schedulers.back()->start(app(), poll, 5s);
        for (int job = 0; job < 200; ++job) schedulers.back()->follow(fmt::format("p{}-j{}", p, job), "svc", 0ms);
    }
    std::atomic<bool> asking{true};
    std::atomic<int> page_polls{0};
    std::thread page([&] {
        while (asking) {
            if (auto later = schedulers.back()->hold_poll_place("svc")) {
                std::this_thread::sleep_until(std::min(*later, Clock::now() + 100ms));
                continue;
            }
            service.polled();
            ++page_polls;
            schedulers.back()->end_poll_place("svc");
        }
    });
    std::this_thread::sleep_for(3s);
    asking = false;
    page.join();
    for (auto& scheduler : schedulers) EXPECT_TRUE(scheduler->stop(Clock::now() + 10s));
    EXPECT_LE(service.most_in_a_second(), kMaxPollsPerSecond);
    EXPECT_GE(service.count(), 2 * kMaxPollsPerSecond) << "the service was not polled steadily";
    EXPECT_GT(page_polls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(TwoAndThree, SharedRateTest, ::testing::Values(2, 3));

}  // namespace
}  // namespace quorvane::generation::poll_places_test
