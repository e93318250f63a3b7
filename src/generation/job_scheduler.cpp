#include "generation/job_scheduler.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "base/worker_pool.hpp"
#include "generation/job_owner.hpp"
#include "generation/job_store.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/cancel_token.hpp"

namespace quorvane::generation {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = log::targets::kCommandsAi;
constexpr std::chrono::milliseconds kFirstRetryPause{2000};
constexpr std::chrono::milliseconds kMaxRetryPause{30000};
constexpr std::chrono::milliseconds kMaxRunningPause{30000};
// How often the rows are looked through for jobs whose owner died.
constexpr std::chrono::seconds kOwnerSweepPeriod{3};
constexpr auto kPollSpacing =
    std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / static_cast<Clock::rep>(kMaxPollsPerSecond);

}  // namespace

struct JobPollScheduler::State {
    // What a job carries from one poll to the next.
    struct Pauses {
        std::string service;
        std::chrono::milliseconds retry{0};    // the last pause after a poll that told nothing
        std::chrono::milliseconds running{0};  // the last pause after a poll that found it running
    };
    struct Waiting {
        Clock::time_point due;
        Pauses pauses;
        bool turn = false;  // its due time is a turn of its service's rate already counted
    };
    struct Out {
        net::CancelToken cancel;
        Clock::time_point limit;
        Pauses pauses;
    };

    explicit State(std::size_t max) : max_in_flight(max) {}

    mutable std::mutex mutex;
    std::condition_variable wake;  // the scheduler's thread: a due time or a free slot
    std::condition_variable idle;  // a stop: the last poll ended
    const std::size_t max_in_flight;
    bool running = false;
    // Raised by a stop; a new start counts a new run, so that a poll of an
    // earlier run never comes back into this one.
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> run{0};
    std::optional<shell::AppHandle> app;
    std::shared_ptr<const ScheduledPollRun> poll;
    std::chrono::milliseconds poll_limit{0};
    std::map<std::string, Waiting, std::less<>> waiting;
    std::set<std::pair<Clock::time_point, std::string>> due;
    std::map<std::string, Out, std::less<>> out;
    std::size_t runners = 0;  // on the waits lane, each with at most one poll out
    // Each service's next free turn.
    std::map<std::string, Clock::time_point, std::less<>> next_turn;
    // The places each service's polls hold: a poll reaches its service at
    // some moment between being handed out and ending, so one that holds its
    // place from the hand-out until a second after its end is counted in
    // every one-second window in which the service may see it.
    struct Places {
        std::size_t out = 0;
        std::deque<Clock::time_point> ended;
    };
    std::map<std::string, Places, std::less<>> places;

    // Under the mutex.
    void enqueue(std::string job_id, Waiting next) {
        due.emplace(next.due, job_id);
        waiting.emplace(std::move(job_id), std::move(next));
    }
    // The first turn of `service` at or after `at`, counted. Under the mutex.
    Clock::time_point take_turn(std::string_view service, Clock::time_point at) {
        auto found = next_turn.find(service);
        if (found == next_turn.end()) found = next_turn.emplace(std::string(service), at).first;
        const Clock::time_point turn = std::max(found->second, at);
        found->second = turn + kPollSpacing;
        return turn;
    }
    // Takes a place for a poll of `service` handed out at `now`, unless its
    // kMaxPollsPerSecond places are held: then nothing is taken and the
    // answer is when to look again. Under the mutex.
    std::optional<Clock::time_point> hold_place(std::string_view service, Clock::time_point now) {
        auto found = places.find(service);
        if (found == places.end()) found = places.emplace(std::string(service), Places{}).first;
        Places& held = found->second;
        while (!held.ended.empty() && now - held.ended.front() >= std::chrono::seconds(1)) held.ended.pop_front();
        if (held.out + held.ended.size() < kMaxPollsPerSecond) {
            ++held.out;
            return std::nullopt;
        }
        // All out: one frees a second after it ends, seen at a later look.
        if (held.ended.empty()) return now + kPollSpacing;
        return held.ended.front() + std::chrono::seconds(1);
    }
    // The poll of a place ended at `now`. Under the mutex.
    void end_place(std::string_view service, Clock::time_point now) {
        auto found = places.find(service);
        if (found == places.end() || found->second.out == 0) return;
        --found->second.out;
        found->second.ended.push_back(now);
    }
    bool followed(std::string_view job_id) const { return waiting.contains(job_id) || out.contains(job_id); }
};

namespace {

using State = JobPollScheduler::State;

bool stopped_for(const State& state, std::uint64_t run) {
    return state.stopping.load() || state.run.load() != run;
}

// The poll ended: the job goes back into the queue unless it left.
// Under the mutex.
void poll_ended(State& state, const std::string& job_id, std::uint64_t run, ScheduledPollOutcome outcome) {
    using Next = ScheduledPollOutcome::Next;
    auto ended = state.out.extract(job_id);
    if (ended) state.end_place(ended.mapped().pauses.service, Clock::now());
    if (!ended || stopped_for(state, run) || outcome.next == Next::Leave) return;
    State::Waiting next{Clock::now(), std::move(ended.mapped().pauses)};
    std::chrono::milliseconds& retry = next.pauses.retry;
    std::chrono::milliseconds& running = next.pauses.running;
    switch (outcome.next) {
        case Next::Again:
            // The longer a task runs, the less often it is asked.
            retry = {};
            running = running.count() == 0 ? outcome.pause : std::min(running * 2, kMaxRunningPause);
            running = std::max(running, outcome.pause);
            next.due += running;
            break;
        case Next::Busy: next.due += outcome.pause; break;
        case Next::Retry:
            retry = retry.count() == 0 ? kFirstRetryPause : std::min(retry * 2, kMaxRetryPause);
            next.due += retry;
            break;
        case Next::Leave: break;
    }
    state.enqueue(job_id, std::move(next));
}

// Takes the first job that is due and whose service has a turn free, if
// any, and marks its poll out; a due job whose service's rate is spent is
// moved to its service's next turn, which it keeps. Under the mutex.
std::optional<std::pair<std::string, State::Out>> take_due(State& state) {
    const Clock::time_point now = Clock::now();
    while (!state.due.empty() && state.due.begin()->first <= now) {
        std::string job_id = state.due.begin()->second;
        state.due.erase(state.due.begin());
        auto waiting = state.waiting.extract(job_id);
        if (!waiting) continue;
        State::Waiting& job = waiting.mapped();
        if (!job.turn) {
            const Clock::time_point turn = state.take_turn(job.pauses.service, now);
            if (turn > now) {
                job.due = turn;
                job.turn = true;
                state.enqueue(std::move(job_id), std::move(job));
                continue;
            }
        }
        if (auto later = state.hold_place(job.pauses.service, now)) {
            job.due = std::max(*later, now + kPollSpacing);
            job.turn = true;
            state.enqueue(std::move(job_id), std::move(job));
            continue;
        }
        State::Out out{net::CancelToken{}, now + state.poll_limit, std::move(job.pauses)};
        state.out.emplace(job_id, out);
        return std::pair{std::move(job_id), std::move(out)};
    }
    return std::nullopt;
}

// One runner on the waits lane: polls due jobs one after another while
// there are any, then ends. Runners, not polls, take the lane's threads, so
// a steady stream of polls reuses the same few.
void run_polls(const std::shared_ptr<State>& state, std::uint64_t run) {
    std::unique_lock lock(state->mutex);
    while (!stopped_for(*state, run)) {
        auto taken = take_due(*state);
        if (!taken) break;
        const shell::AppHandle app = *state->app;
        const std::shared_ptr<const ScheduledPollRun> run_poll = state->poll;
        lock.unlock();
        // The scheduler's thread watches the poll's limit from now on.
        state->wake.notify_all();
        const auto& [job_id, out] = *taken;
        const ScheduledPoll poll{out.cancel, out.limit, [state, run] { return stopped_for(*state, run); }};
        ScheduledPollOutcome outcome{ScheduledPollOutcome::Next::Retry, {}};
        try {
            outcome = (*run_poll)(app, job_id, poll);
        } catch (const std::exception& e) {
            log::error(kTarget, "Poll of generation job {} failed: {}", job_id, e.what());
        }
        lock.lock();
        poll_ended(*state, job_id, run, outcome);
    }
    --state->runners;
    state->wake.notify_all();
    state->idle.notify_all();
}

// Whether this process may follow a running job: its own, or one whose
// owner is gone (or unnamed, in rows of earlier versions). The poll claims
// it before it asks the service.
bool may_follow(const shell::AppHandle& app, const FollowedGenerationJob& job) {
    return !job.owner || generation_owner_state(app, *job.owner) != OwnerState::Alive;
}

// The running jobs of the store this process may follow; none when the
// store cannot be read (logged).
std::vector<FollowedGenerationJob> followable_jobs(const shell::AppHandle& app) {
    auto followed = list_followed_generation_jobs(app);
    if (!followed) {
        log::error(kTarget, "Running generation jobs are not polled: {}", followed.error());
        return {};
    }
    std::erase_if(*followed, [&](const FollowedGenerationJob& job) { return !may_follow(app, job); });
    return std::move(*followed);
}

// Takes up the running jobs whose owner died since the last look (and any of
// its own the scheduler lost track of). Called with the lock held; reads the
// store without it.
void sweep_owners(State& state, std::unique_lock<std::mutex>& lock) {
    const shell::AppHandle app = *state.app;
    lock.unlock();
    std::vector<FollowedGenerationJob> found = followable_jobs(app);
    lock.lock();
    if (state.stopping.load()) return;
    std::size_t taken = 0;
    for (FollowedGenerationJob& job : found) {
        if (state.followed(job.job_id)) continue;
        state.enqueue(std::move(job.job_id), {Clock::now(), {std::move(job.provider_id)}});
        ++taken;
    }
    if (taken > 0) log::info(kTarget, "Taking up {} running generation jobs", taken);
}

// Hands a runner to the waits lane; false when no thread took it.
bool launch_runner(const std::shared_ptr<State>& state) {
    const std::uint64_t run = state->run.load();
    try {
        state->app->shell().workers().spawn_waiting(base::WaitLane::Network, [state, run] { run_polls(state, run); });
        return true;
    } catch (const std::exception& e) {
        log::error(kTarget, "Generation job polls could not start: {}", e.what());
    }
    return false;
}

// The scheduler's thread: raises the polls past their limit, starts runners
// while jobs are due and fewer than the bound run, and sleeps until the next
// due time or limit.
void run_scheduler(const std::shared_ptr<State>& state) {
    pthread_setname_np(pthread_self(), "quorvane-polls");
    std::unique_lock lock(state->mutex);
    Clock::time_point next_sweep = Clock::now() + kOwnerSweepPeriod;
    while (!state->stopping.load()) {
        if (Clock::now() >= next_sweep) {
            sweep_owners(*state, lock);
            next_sweep = Clock::now() + kOwnerSweepPeriod;
            continue;
        }
        const Clock::time_point now = Clock::now();
        Clock::time_point next = next_sweep;
        for (auto& [job_id, out] : state->out) {
            if (out.limit <= now)
                out.cancel.cancel();
            else
                next = std::min(next, out.limit);
        }
        // Each runner takes one due job at once, so no more start than due.
        std::size_t due_now = 0;
        for (auto it = state->due.begin(); it != state->due.end() && it->first <= now; ++it) ++due_now;
        while (state->runners < state->max_in_flight && due_now > 0) {
            if (!launch_runner(state)) break;
            ++state->runners;
            --due_now;
        }
        if (state->runners < state->max_in_flight && !state->due.empty())
            next = std::min(next, std::max(state->due.begin()->first, now + std::chrono::milliseconds(1)));
        const base::ScopedBlockingCall blocking("the scheduler's wait");
        state->wake.wait_until(lock, next);
    }
}

}  // namespace

JobPollScheduler::JobPollScheduler(std::size_t max_in_flight) : state_(std::make_shared<State>(max_in_flight)) {}

JobPollScheduler::~JobPollScheduler() {
    (void)stop(Clock::now() + std::chrono::seconds(30));
}

void JobPollScheduler::start(const shell::AppHandle& app, ScheduledPollRun poll, std::chrono::milliseconds poll_limit) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running) return;
    }
    if (thread_.joinable()) thread_.join();
    // Jobs left running by an earlier process go on where they are; those
    // of another live process stay its own.
    std::vector<FollowedGenerationJob> followed = followable_jobs(app);
    {
        std::lock_guard lock(state_->mutex);
        state_->running = true;
        state_->stopping = false;
        ++state_->run;
        state_->app = app;
        state_->poll = std::make_shared<const ScheduledPollRun>(std::move(poll));
        state_->poll_limit = poll_limit;
        state_->waiting.clear();
        state_->due.clear();
        // Turns held by the jobs of an earlier run went with them.
        state_->next_turn.clear();
        state_->places.clear();
        const Clock::time_point now = Clock::now();
        for (FollowedGenerationJob& job : followed)
            state_->enqueue(std::move(job.job_id), {now, {std::move(job.provider_id)}});
        if (!followed.empty()) log::info(kTarget, "Polling {} running generation jobs", followed.size());
    }
    thread_ = std::thread(run_scheduler, state_);
}

void JobPollScheduler::follow(std::string job_id, std::string service, std::chrono::milliseconds pause) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->running || state_->stopping.load() || state_->followed(job_id)) return;
        state_->enqueue(std::move(job_id), {Clock::now() + pause, {std::move(service)}});
    }
    state_->wake.notify_all();
}

std::optional<Clock::time_point> JobPollScheduler::reserve_poll(std::string_view service, Clock::time_point latest) {
    std::lock_guard lock(state_->mutex);
    const Clock::time_point now = Clock::now();
    auto found = state_->next_turn.find(service);
    if (found != state_->next_turn.end() && found->second > latest) return std::nullopt;
    return state_->take_turn(service, now);
}

std::optional<Clock::time_point> JobPollScheduler::hold_poll_place(std::string_view service) {
    std::lock_guard lock(state_->mutex);
    return state_->hold_place(service, Clock::now());
}

void JobPollScheduler::end_poll_place(std::string_view service) {
    {
        std::lock_guard lock(state_->mutex);
        state_->end_place(service, Clock::now());
    }
    // A job waiting for the place looks again at its own time.
}

bool JobPollScheduler::stop(std::chrono::steady_clock::time_point deadline) {
    bool ended = true;
    {
        std::unique_lock lock(state_->mutex);
        if (state_->running) {
            state_->stopping = true;
            state_->waiting.clear();
            state_->due.clear();
            for (auto& [job_id, out] : state_->out) out.cancel.cancel();
            state_->wake.notify_all();
            const base::ScopedBlockingCall blocking("the scheduler's stop");
            ended = state_->idle.wait_until(lock, deadline, [&] { return state_->runners == 0; });
            if (!ended) log::warn(kTarget, "{} generation job polls still out at the stop", state_->out.size());
            state_->running = false;
        }
    }
    if (thread_.joinable()) thread_.join();
    return ended;
}

bool JobPollScheduler::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

std::size_t JobPollScheduler::followed() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size() + state_->out.size();
}

std::size_t JobPollScheduler::polls_out() const {
    std::lock_guard lock(state_->mutex);
    return state_->out.size();
}

JobPollScheduler& job_poll_scheduler() {
    static JobPollScheduler scheduler(kMaxPollsInFlight);
    return scheduler;
}

}  // namespace quorvane::generation
