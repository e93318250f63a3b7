// The scheduler that waits for every running job: polls by due time with no
// status request, a bound on polls out at once, a stop that writes nothing,
// and the page's status request beside a scheduled poll.
#include "generation/job_scheduler.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>

#include "base/wait_condition.hpp"
#include "generation/job_query.hpp"
#include "generation/poll_places.hpp"
#include "jobs_fixture.hpp"
#include "storage/config.hpp"
#include "support/wait.hpp"

namespace quorvane::generation::job_scheduler_test {
namespace {

using namespace std::chrono_literals;
using State = ai::ResumableTaskPoll::State;
using PollResult = ai::Result<ai::ResumableTaskPoll>;

class JobSchedulerTest : public testing::JobsTest {
protected:
    JobSchedulerTest() {
        fake->pause = 20ms;
        fake->on_submit = [](const ai::GenerateRequestDto& request) {
            return ai::ResumableTaskSubmission::submitted("t-" + request.prompt);
        };
    }
    ~JobSchedulerTest() override { (void)job_poll_scheduler().stop(std::chrono::steady_clock::now() + 30s); }
    // Stops the scheduler before the test's own objects go: a poll still out
    // would call into them after they were gone. Declared after what the
    // test's polls use.
    struct StopAtEnd {
        StopAtEnd() = default;
        StopAtEnd(const StopAtEnd&) = delete;
        StopAtEnd& operator=(const StopAtEnd&) = delete;
        ~StopAtEnd() { (void)job_poll_scheduler().stop(std::chrono::steady_clock::now() + 30s); }
    };
    // The scheduler runs with this test's providers.
    void start_scheduler() {
        (void)calls();
        start_generation_job_polling(app(), settings);
    }
};

// A poll that holds until released, counting how many are out at once.
class HeldPolls {
public:
    PollResult poll(const net::CancelToken& cancel) {
        const int now = ++out_;
        for (int most = most_.load(); now > most && !most_.compare_exchange_weak(most, now);) {
        }
        ++polls_;
        std::unique_lock lock(mutex_);
        // The cancel token wakes nobody here: it is looked at every 10 ms.
        // Polls run on fibers: the wait yields the carrier.
        while (!released && !cancel.cancelled()) released_.wait_until(lock, std::chrono::steady_clock::now() + 10ms);
        --out_;
        if (!released) return std::unexpected(ai::AiError::network({net::HttpErrorKind::Cancelled, "cancelled"}));
        return ai::ResumableTaskPoll{State::Succeeded, "https://cdn.example/done.png", {}};
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released = true;
        }
        released_.notify_all();
    }
    int most_at_once() const { return most_; }
    int polls() const { return polls_; }

    bool released = false;

private:
    std::mutex mutex_;
    base::WaitCondition released_;
    std::atomic<int> out_{0};
    std::atomic<int> most_{0};
    std::atomic<int> polls_{0};
};

TEST_F(JobSchedulerTest, AJobNobodyAsksAboutReachesItsVerdict) {
    std::atomic<bool> done{false};
    const StopAtEnd stop_at_end;
    fake->on_poll = [&](const std::string& task_id, const std::optional<codec::Json>&,
                        const net::CancelToken&) -> PollResult {
        if (!done) return ai::ResumableTaskPoll{};
        if (task_id == "t-bad") return ai::ResumableTaskPoll{State::Failed, {}, "content refused"};
        return ai::ResumableTaskPoll{State::Succeeded, "https://cdn.example/" + task_id + ".png", {}};
    };
    start_scheduler();
    const std::string good = submit(request("good"));
    const std::string bad = submit(request("bad"));
    ASSERT_TRUE(test::within(10s, [&] { return fake->poll_calls >= 4; }));
    EXPECT_EQ(row(good), "running|NULL|NULL");
    done = true;
    ASSERT_TRUE(test::within(10s, [&] { return job_poll_scheduler().followed() == 0; }));
    EXPECT_EQ(row(good), "succeeded|https://cdn.example/t-good.png|NULL");
    EXPECT_EQ(row(bad), "failed|NULL|content refused");
    // Both left the scheduler: no poll after the verdict.
    const int polls = fake->poll_calls;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fake->poll_calls, polls);
}

TEST_F(JobSchedulerTest, RowsLeftRunningByAnEarlierProcessArePolledAtStart) {
    fake->on_poll = [](const std::string& task_id, const std::optional<codec::Json>&, const net::CancelToken&) {
        return PollResult(ai::ResumableTaskPoll{State::Succeeded, "https://cdn.example/" + task_id + ".png", {}});
    };
    insert_row(NewGenerationJob::running_task("left", "fake", "c-1", std::nullopt));
    // Rows of an earlier version kept "queued" with their task id.
    insert_row({"older", "fake", job_state::kQueued, true, "c-2", std::nullopt, std::nullopt, std::nullopt});
    insert_row(
        {"never-sent", "fake", job_state::kQueued, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    insert_row(NewGenerationJob::submitting("no-answer", "fake", "{}"));
    start_scheduler();
    ASSERT_TRUE(test::within(10s, [&] { return job_poll_scheduler().followed() == 0; }));
    EXPECT_EQ(row("left"), "succeeded|https://cdn.example/c-1.png|NULL");
    EXPECT_EQ(row("older"), "succeeded|https://cdn.example/c-2.png|NULL");
    // Rows without a task id are the status query's to judge.
    EXPECT_EQ(row("never-sent"), "queued|NULL|NULL");
    EXPECT_EQ(row("no-answer"), "submitting|NULL|NULL");
    EXPECT_EQ(fake->poll_calls, 2);
}

TEST_F(JobSchedulerTest, AtMostEightPollsAreOutAtOnce) {
    HeldPolls held;
    const StopAtEnd stop_at_end;
    fake->on_poll = [&](const std::string&, const std::optional<codec::Json>&, const net::CancelToken& cancel) {
        return held.poll(cancel);
    };
    for (int job = 0; job < 40; ++job)
        insert_row(NewGenerationJob::running_task(fmt::format("j-{}", job), "fake", "t", std::nullopt));
    start_scheduler();
    ASSERT_TRUE(test::within(10s, [&] { return held.polls() == 8; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(held.polls(), 8);
    EXPECT_EQ(job_poll_scheduler().polls_out(), kMaxPollsInFlight);
    held.release();
    ASSERT_TRUE(test::within(30s, [&] { return job_poll_scheduler().followed() == 0; }));
    EXPECT_EQ(held.polls(), 40);
    EXPECT_LE(held.most_at_once(), 8);
    for (int job = 0; job < 40; ++job)
        EXPECT_EQ(row(fmt::format("j-{}", job)), "succeeded|https://cdn.example/done.png|NULL") << job;
}

// Polls a still running task answers, with the time each went out.
class PollTimes {
public:
    PollResult poll() {
        std::lock_guard lock(mutex_);
        times_.push_back(std::chrono::steady_clock::now());
        return ai::ResumableTaskPoll{};
    }
    std::vector<std::chrono::steady_clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    // The most polls that went out within any one second.
    std::size_t most_in_a_second() const { return testing::most_within_a_second(times()); }

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

// However many jobs wait on one service, it is sent a steady trickle of at
// most kMaxPollsPerSecond polls a second, the page's status requests
// counted in the same rate.
TEST_F(JobSchedulerTest, OneServiceIsPolledAtABoundedRateHoweverManyJobsWait) {
    constexpr int kJobs = 300;
    PollTimes polls;
    const StopAtEnd stop_at_end;
    fake->on_poll = [&](const std::string&, const std::optional<codec::Json>&, const net::CancelToken&) {
        return polls.poll();
    };
    for (int job = 0; job < kJobs; ++job)
        insert_row(NewGenerationJob::running_task(fmt::format("j-{}", job), "fake", "t", std::nullopt));
    start_scheduler();
    std::atomic<bool> asking{true};
    std::atomic<int> page_answers{0};
    std::vector<std::thread> page;
    for (int t = 0; t < 4; ++t)
        page.emplace_back([&, t] {
            for (int i = t; asking; i += 4) {
                const codec::Json answer = status(fmt::format("j-{}", i % kJobs));
                page_answers += answer["status"] == "running";
            }
        });
    std::this_thread::sleep_for(3s);
    asking = false;
    for (std::thread& thread : page) thread.join();
    (void)job_poll_scheduler().stop(std::chrono::steady_clock::now() + 10s);
    // A poll whose turn came while the lane's threads were busy may start a
    // little late, beside the next: a few over the bound at most.
    EXPECT_LE(polls.most_in_a_second(), kMaxPollsPerSecond + 3);
    EXPECT_GE(polls.times().size(), 2 * kMaxPollsPerSecond) << "the service was not polled steadily";
    EXPECT_GT(page_answers.load(), 0);
}

// Two services, "fake" and "other", each counting its polls.
class TwoServicesTest : public JobSchedulerTest {
protected:
    TwoServicesTest() {
        other->pause = 20ms;
        more_providers.push_back(other);
        fake->on_poll = [this](const std::string&, const std::optional<codec::Json>&, const net::CancelToken&) {
            return fake_polls.poll();
        };
        other->on_poll = [this](const std::string&, const std::optional<codec::Json>&, const net::CancelToken&) {
            return other_polls.poll();
        };
    }
    // The data folder's shared places; empty when it cannot be had.
    std::filesystem::path places_folder() {
        const auto data = storage::ensure_app_data_dir(app());
        EXPECT_TRUE(data);
        return data ? *data / kPollPlacesFolder : std::filesystem::path();
    }

    std::shared_ptr<ai::testing::FakeProvider> other =
        std::make_shared<ai::testing::FakeProvider>("other", std::vector<std::string>{"other-model"});
    PollTimes fake_polls;
    PollTimes other_polls;
    const StopAtEnd stop_at_end;  // before the counts go
};

// One service's places file that cannot be used leaves only that service
// to this process's own rate: another service still counts the places
// other processes hold in its file.
TEST_F(TwoServicesTest, APlacesFileThatFailsUnsharesOnlyItsOwnService) {
    // Places held past a poll's longest bound read as left from before the
    // machine started: the other process's stay well within it.
    settings.provider_poll_limit = 60s;
    const std::filesystem::path places_dir = places_folder();
    ASSERT_FALSE(places_dir.empty());
    // A folder where "other"'s file belongs: every take of it fails.
    std::filesystem::create_directories(places_dir / poll_places_file_name("other"));
    // Another process holds every place of "fake".
    SharedPollPlaces elsewhere(places_dir, kMaxPollsPerSecond);
    std::vector<std::uint64_t> held;
    for (std::size_t i = 0; i < kMaxPollsPerSecond; ++i) {
        auto taken = elsewhere.take("fake", std::chrono::steady_clock::now(), 30s);
        ASSERT_TRUE(taken && taken->taken);
        held.push_back(taken->token);
    }
    insert_row(NewGenerationJob::running_task("j-fake", "fake", "t", std::nullopt));
    insert_row(NewGenerationJob::running_task("j-other", "other", "t", std::nullopt));
    start_scheduler();
    ASSERT_TRUE(test::within(10s, [&] { return other_polls.times().size() >= 2; }));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(fake_polls.times().empty()) << "polled past the places other processes hold";
    for (const std::uint64_t token : held)
        ASSERT_TRUE(elsewhere.give_back("fake", token, std::chrono::steady_clock::now()));
    EXPECT_TRUE(test::within(10s, [&] { return !fake_polls.times().empty(); }));
}

// Another process that holds one file's lock: forked, it locks the file,
// says so, and keeps the lock until it is killed.
class LockHolder {
public:
    explicit LockHolder(const std::filesystem::path& path) {
        int said[2];
        if (::pipe(said) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(said[0]);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            const char byte = 1;
            if (::write(said[1], &byte, 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(said[1]);
        char byte = 0;
        holding_ = pid_ > 0 && ::read(said[0], &byte, 1) == 1;
        ::close(said[0]);
    }
    ~LockHolder() { release(); }
    bool holding() const { return holding_; }
    void release() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool holding_ = false;
};

// One service's places file locked by another process (alive or stopped
// while holding it) holds only that service: the others are polled, the
// stop ends in order, and the service is polled once the lock is let go.
TEST_F(TwoServicesTest, APlacesFileLockedElsewhereHoldsOnlyItsOwnService) {
    const std::filesystem::path places_dir = places_folder();
    ASSERT_FALSE(places_dir.empty());
    std::filesystem::create_directories(places_dir);
    LockHolder holder(places_dir / poll_places_file_name("fake"));
    ASSERT_TRUE(holder.holding());
    insert_row(NewGenerationJob::running_task("j-fake", "fake", "t", std::nullopt));
    insert_row(NewGenerationJob::running_task("j-other", "other", "t", std::nullopt));
    start_scheduler();
    ASSERT_TRUE(test::within(10s, [&] { return other_polls.times().size() >= 3; }))
        << "a locked file of one service held the polls of another";
    EXPECT_TRUE(fake_polls.times().empty()) << "polled without its shared place";

    holder.release();
    EXPECT_TRUE(test::within(10s, [&] { return !fake_polls.times().empty(); }));

    // Locked again: the stop still ends by its deadline, in order.
    LockHolder again(places_dir / poll_places_file_name("fake"));
    ASSERT_TRUE(again.holding());
    EXPECT_TRUE(job_poll_scheduler().stop(std::chrono::steady_clock::now() + 10s));
    EXPECT_FALSE(job_poll_scheduler().running());
}

// A task that stays running is asked less and less often: its pause doubles
// from the provider's.
TEST_F(JobSchedulerTest, AJobsPauseGrowsWhileItsTaskRuns) {
    fake->pause = 40ms;
    PollTimes polls;
    const StopAtEnd stop_at_end;
    fake->on_poll = [&](const std::string&, const std::optional<codec::Json>&, const net::CancelToken&) {
        return polls.poll();
    };
    insert_row(NewGenerationJob::running_task("long", "fake", "t", std::nullopt));
    start_scheduler();
    ASSERT_TRUE(test::within(30s, [&] { return polls.times().size() >= 6; }));
    const auto times = polls.times();
    auto pause = fake->pause;
    for (std::size_t i = 1; i < 6; ++i, pause *= 2) {
        EXPECT_GE(times[i] - times[i - 1], pause * 9 / 10) << i;
        EXPECT_LT(times[i] - times[i - 1], pause + 2s) << i;
    }
}

// A stop cancels the polls under way and writes nothing, even for a job
// past its deadline: the rows keep their state and task id.
TEST_F(JobSchedulerTest, AStopCancelsThePollsAndLeavesTheRows) {
    HeldPolls held;
    fake->deadline = 1ms;
    const StopAtEnd stop_at_end;
    fake->on_poll = [&](const std::string&, const std::optional<codec::Json>&, const net::CancelToken& cancel) {
        return held.poll(cancel);
    };
    for (int job = 0; job < 12; ++job)
        insert_row(NewGenerationJob::running_task(fmt::format("j-{}", job), "fake", "t", std::nullopt));
    start_scheduler();
    ASSERT_TRUE(test::within(10s, [&] { return held.polls() == 8; }));
    EXPECT_TRUE(job_poll_scheduler().stop(std::chrono::steady_clock::now() + 10s));
    EXPECT_FALSE(job_poll_scheduler().running());
    for (int job = 0; job < 12; ++job) EXPECT_EQ(task_row(fmt::format("j-{}", job)), "running|t|NULL") << job;
    // Nothing is followed after the stop, a job stored meanwhile neither.
    (void)submit(request("late"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(held.polls(), 8);
}

// A poll that never answers ends at its own limit; past the job's deadline
// the job is "unknown" with its id and leaves the scheduler.
TEST_F(JobSchedulerTest, AHangingPollEndsAtItsLimitAndTheDeadlineMakesTheJobUnknown) {
    fake->deadline = 300ms;
    settings.provider_poll_limit = 100ms;
    fake->on_poll = [](const std::string&, const std::optional<codec::Json>&, const net::CancelToken& cancel) {
        cancel.wait();
        return PollResult(std::unexpected(ai::AiError::network({net::HttpErrorKind::Cancelled, "cancelled"})));
    };
    start_scheduler();
    const std::string id = submit(request("slow"));
    ASSERT_TRUE(test::within(30s, [&] { return task_row(id).starts_with("unknown|"); }));
    EXPECT_EQ(task_row(id),
              "unknown|t-slow|no verdict from the service within 0 seconds; the task is asked again at each status "
              "request (last poll: query_timeout: status request exceeded 30 seconds)");
    EXPECT_TRUE(test::within(10s, [&] { return job_poll_scheduler().followed() == 0; }));
}

// The page asking while the scheduler polls waits for that poll and reads
// its outcome: one poll, one writer.
TEST_F(JobSchedulerTest, AStatusRequestDuringAScheduledPollJoinsIt) {
    HeldPolls held;
    HeldPolls again;
    const StopAtEnd stop_at_end;
    fake->on_poll = [&](const std::string&, const std::optional<codec::Json>&, const net::CancelToken& cancel) {
        return held.poll(cancel);
    };
    insert_row(NewGenerationJob::running_task("j", "fake", "t", std::nullopt));
    start_scheduler();
    ASSERT_TRUE(test::within(10s, [&] { return held.polls() == 1; }));
    auto asked = std::async(std::launch::async, [&] { return status("j"); });
    EXPECT_EQ(asked.wait_for(300ms), std::future_status::timeout);
    held.release();
    const codec::Json answer = asked.get();
    EXPECT_EQ(answer["status"], "succeeded") << answer;
    EXPECT_EQ(answer["result"], "https://cdn.example/done.png");
    EXPECT_EQ(held.polls(), 1);

    // Within a shorter budget, the row as it stands.
    fake->on_poll = [&](const std::string&, const std::optional<codec::Json>&, const net::CancelToken& cancel) {
        return again.poll(cancel);
    };
    insert_row(NewGenerationJob::running_task("k", "fake", "u", std::nullopt));
    (void)job_poll_scheduler().stop(std::chrono::steady_clock::now() + 10s);
    start_scheduler();
    ASSERT_TRUE(test::within(10s, [&] { return again.polls() == 1; }));
    EXPECT_EQ(status("k", {{"timeoutMs", 100}})["status"], "running");
    again.release();
}

// A poll that failed without a verdict (the service rejecting the query, no
// key) tells the page why the job does not move, whoever made it: a status
// request that joined it carries its error, until a later poll clears it.
TEST_F(JobSchedulerTest, AJoinedPollAnswersWithItsErrorUntilALaterPollClearsIt) {
    fake->pause = 10s;
    std::mutex mutex;
    base::WaitCondition wake;
    int released = 0;
    std::atomic<int> polls{0};
    fake->on_poll = [&](const std::string&, const std::optional<codec::Json>&,
                        const net::CancelToken& cancel) -> PollResult {
        const int n = polls++;
        std::unique_lock lock(mutex);
        while (released <= n && !cancel.cancelled()) wake.wait_until(lock, std::chrono::steady_clock::now() + 10ms);
        if (released <= n) return std::unexpected(ai::AiError::network({net::HttpErrorKind::Cancelled, "cancelled"}));
        if (n == 0) return std::unexpected(ai::AiError::provider("KIE task query rejected: bad key").answered(200));
        return ai::ResumableTaskPoll{};
    };
    const auto release = [&] {
        {
            std::lock_guard lock(mutex);
            ++released;
        }
        wake.notify_all();
    };
    const StopAtEnd stop_at_end;
    insert_row(NewGenerationJob::running_task("j", "fake", "t", std::nullopt));
    start_scheduler();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(test::within(30s, [&] { return polls.load() == round + 1; }));
        auto asked = std::async(std::launch::async, [&] { return status("j"); });
        EXPECT_EQ(asked.wait_for(300ms), std::future_status::timeout);
        release();
        const codec::Json answer = asked.get();
        EXPECT_EQ(answer["status"], "running") << answer;
        if (round == 0) {
            EXPECT_EQ(answer["error"], "Provider error: KIE task query rejected: bad key") << answer;
        } else {
            EXPECT_TRUE(answer["error"].is_null()) << answer;
        }
    }
    EXPECT_EQ(polls.load(), 2);
    EXPECT_EQ(task_row("j"), "running|t|NULL");
}

}  // namespace
}  // namespace quorvane::generation::job_scheduler_test
