#include "generation/job_scheduler.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "base/wait_condition.hpp"
#include "base/worker_pool.hpp"
#include "generation/job_owner.hpp"
#include "generation/job_store.hpp"
#include "generation/poll_places.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/cancel_token.hpp"
#include "storage/config.hpp"
#include "storage/process_owner.hpp"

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
// A shared place taken for a poll that never went out goes back after this.
constexpr std::chrono::seconds kSpareHold{1};
// A place taken for the page, which asks again each spacing while it waits.
constexpr auto kPageSpareWait = 2 * kPollSpacing;
// Past its limit a poll is cancelled, and ends soon after: its shared place
// frees by itself this long after the limit, should its process be gone.
constexpr std::chrono::seconds kLateEnd{2};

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
    base::WaitCondition wake;  // the scheduler's thread: a due time or a free slot
    base::WaitCondition idle;  // a stop: the last poll ended
    const std::size_t max_in_flight;
    bool running = false;
    // Raised by a stop; a new start counts a new run, so that a poll of an
    // earlier run never comes back into this one.
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> run{0};
    std::uint64_t ended_run = 0;  // the last run whose scheduler's thread ended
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
    //
    // With the data folder's shared places (every process's polls of the
    // service), a poll also needs one of those. The scheduler's thread takes
    // them ahead for the polls about to go out (`spare`: the jobs' due now,
    // and apart the page's asks, which due jobs would take first) and gives back
    // those that ended (`give_backs`): the file's lock and I/O never happen
    // on a poll's fiber nor under the mutex.
    struct Places {
        std::size_t out = 0;
        std::deque<Clock::time_point> ended;
        using Spare = std::vector<std::pair<std::uint64_t, Clock::time_point>>;  // token, when taken
        Spare spare;
        Spare page_spare;
        std::vector<std::uint64_t> held;  // of the polls out
        // When page requests found no spare place: each asks again a
        // spacing later while it waits, so the asks of the last spacing
        // and a half are about one per waiting request.
        std::deque<Clock::time_point> asks;
        Clock::time_point full_until{};  // every shared place held until then
        // Its places' file failed: this service's rate is this process's own
        // until the next start. Other services still share theirs.
        bool unshared = false;
        bool locked_out = false;  // at the last look, another process kept its file locked
    };
    std::map<std::string, Places, std::less<>> places;
    std::shared_ptr<SharedPollPlaces> shared;
    // From a start until its thread found the shared places: no poll goes
    // out meanwhile, or it would count in this process's rate only.
    bool sharing_pending = false;
    struct GiveBack {
        std::string service;
        std::uint64_t token;
        Clock::time_point free_at;
    };
    std::vector<GiveBack> give_backs;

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
    std::optional<Clock::time_point> hold_place(std::string_view service, Clock::time_point now, bool page) {
        auto found = places.find(service);
        if (found == places.end()) found = places.emplace(std::string(service), Places{}).first;
        Places& held = found->second;
        while (!held.ended.empty() && now - held.ended.front() >= std::chrono::seconds(1)) held.ended.pop_front();
        if (sharing_pending) return now + kPollSpacing;
        if (held.out + held.ended.size() < kMaxPollsPerSecond) {
            if (shared && !held.unshared) {
                Places::Spare& spare = page ? held.page_spare : held.spare;
                if (spare.empty()) {
                    // The scheduler's thread takes one for it.
                    if (page) held.asks.push_back(now);
                    // A place the page did not come for soon goes to a job.
                    if (!page && !held.page_spare.empty() && now - held.page_spare.front().second >= kPageSpareWait) {
                        held.held.push_back(held.page_spare.front().first);
                        held.page_spare.erase(held.page_spare.begin());
                        ++held.out;
                        return std::nullopt;
                    }
                    return std::max(now + kPollSpacing, held.full_until);
                }
                held.held.push_back(spare.back().first);
                spare.pop_back();
            }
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
        if (!found->second.held.empty()) {
            give_backs.push_back({found->first, found->second.held.back(), now + std::chrono::seconds(1)});
            found->second.held.pop_back();
        }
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
        if (auto later = state.hold_place(job.pauses.service, now, false)) {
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
    return !job.owner || generation_owner_state(app, *job.owner) != storage::OwnerState::Alive;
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
void sweep_owners(State& state, std::unique_lock<std::mutex>& lock, std::uint64_t run) {
    const shell::AppHandle app = *state.app;
    lock.unlock();
    std::vector<FollowedGenerationJob> found = followable_jobs(app);
    lock.lock();
    if (stopped_for(state, run)) return;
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

// The shared places of the data folder's rate, made by the scheduler's
// thread (the folder may be made). Nothing when there is no data folder:
// the rate is then this process's own.
std::shared_ptr<SharedPollPlaces> shared_places_of(const shell::AppHandle& app) {
    auto data = storage::ensure_app_data_dir(app);
    if (!data) {
        log::warn(kTarget, "Poll rate kept per process: {}", data.error());
        return nullptr;
    }
    return std::make_shared<SharedPollPlaces>(*data / kPollPlacesFolder, kMaxPollsPerSecond);
}

// Answers those whose file stayed locked by another holder, to give back
// at a later look.
std::vector<State::GiveBack> give_back_shared(SharedPollPlaces& shared, std::vector<State::GiveBack> give_backs,
                                              const std::function<bool()>& stopped) {
    std::vector<State::GiveBack> left;
    for (State::GiveBack& back : give_backs) {
        if (auto given = shared.give_back(back.service, back.token, back.free_at, stopped); !given)
            log::warn(kTarget, "A poll place of {} frees by itself: {}", back.service, given.error());
        else if (!*given)
            left.push_back(std::move(back));
    }
    return left;
}

// Gives back the places the scheduler took: those its polls ended and the
// spare ones, all at once (a stop). Without the lock.
void give_back_all(State& state) {
    std::shared_ptr<SharedPollPlaces> shared;
    std::vector<State::GiveBack> give_backs;
    {
        std::lock_guard lock(state.mutex);
        shared = std::move(state.shared);
        state.shared = nullptr;
        give_backs = std::exchange(state.give_backs, {});
        const Clock::time_point now = Clock::now();
        for (auto& [service, places] : state.places) {
            for (State::Places::Spare* spares : {&places.spare, &places.page_spare}) {
                for (const auto& spare : *spares) give_backs.push_back({service, spare.first, now});
                spares->clear();
            }
        }
    }
    // At the stop a file still locked is left: its places free by time.
    if (shared && !give_backs.empty()) {
        const std::vector<State::GiveBack> left = give_back_shared(*shared, std::move(give_backs), {});
        if (!left.empty())
            log::warn(kTarget, "{} poll places free by themselves: their file stays locked", left.size());
    }
}

// Takes from the shared file the places the polls about to go out need, the
// page's included, and gives back those that ended or sat unused. Called
// with the lock held; works on the file without it. Answers when a service
// whose shared places are all held frees one, if a poll waits for it.
Clock::time_point trade_shared_places(State& state, std::unique_lock<std::mutex>& lock, std::uint64_t run) {
    Clock::time_point next = Clock::time_point::max();
    const std::shared_ptr<SharedPollPlaces> shared = state.shared;
    if (!shared) return next;
    const Clock::time_point now = Clock::now();
    // Per service: how many the due jobs want, and the page.
    std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> wanted;
    // A job that found no place is due again a spacing later.
    for (auto it = state.due.begin(); it != state.due.end() && it->first <= now + 2 * kPollSpacing; ++it)
        if (auto job = state.waiting.find(it->second); job != state.waiting.end())
            ++wanted[job->second.pauses.service].first;
    std::vector<State::GiveBack> give_backs = std::exchange(state.give_backs, {});
    for (auto& [service, places] : state.places) {
        while (!places.asks.empty() && now - places.asks.front() > kPollSpacing * 3 / 2) places.asks.pop_front();
        if (places.asks.size() > places.page_spare.size())
            wanted[service].second += places.asks.size() - places.page_spare.size();
        for (State::Places::Spare* spares : {&places.spare, &places.page_spare})
            std::erase_if(*spares, [&](const auto& spare) {
                if (now - spare.second < kSpareHold) return false;
                give_backs.push_back({service, spare.first, now});
                return true;
            });
    }
    struct Take {
        std::string service;
        std::size_t jobs = 0;
        std::size_t page = 0;
    };
    std::vector<Take> takes;
    for (auto& [service, counts] : wanted) {
        State::Places& places = state.places[service];
        if (places.unshared) continue;
        while (!places.ended.empty() && now - places.ended.front() >= std::chrono::seconds(1)) places.ended.pop_front();
        // No more than this process's own places leave free.
        const std::size_t used = places.out + places.ended.size() + places.spare.size() + places.page_spare.size();
        std::size_t free_here = kMaxPollsPerSecond - std::min(used, kMaxPollsPerSecond);
        // The page first: its request waits for the answer, a job only
        // for its next turn.
        const std::size_t page = std::min(counts.second, free_here);
        free_here -= page;
        const std::size_t jobs = std::min(counts.first, free_here);
        if (page + jobs == 0) continue;
        if (places.full_until > now) {
            next = std::min(next, places.full_until);
            continue;
        }
        takes.push_back({service, jobs, page});
    }
    if (takes.empty() && give_backs.empty()) return next;
    // Held from its taking until a second after its poll's end, whose
    // hand-out, limit and late end bound it.
    const Clock::duration hold_at_most = kSpareHold + state.poll_limit + kLateEnd + std::chrono::seconds(1);
    struct Took {
        std::string service;
        State::Places::Spare tokens;
        std::size_t page = 0;  // the first of the tokens are the page's
        Clock::time_point full_until{};
        bool failed = false;
        bool locked_out = false;
    };
    std::vector<Took> took;
    const auto stopped = [&state, run] { return stopped_for(state, run); };
    lock.unlock();
    std::vector<State::GiveBack> still_held = give_back_shared(*shared, std::move(give_backs), stopped);
    for (const Take& take : takes) {
        if (stopped()) break;
        Took& into = took.emplace_back(Took{take.service, {}, take.page, {}});
        for (std::size_t i = 0; i < take.page + take.jobs && !into.failed; ++i) {
            const Clock::time_point at = Clock::now();
            auto taking = shared->take(take.service, at, hold_at_most, stopped);
            if (!taking) {
                // Polls never wait on a file that cannot be used.
                log::error(kTarget, "Poll rate of {} kept per process: {}", take.service, taking.error());
                into.failed = true;
            } else if (taking->locked_out) {
                // Another process keeps the file locked: this service
                // waits for a later look, the others go on.
                into.locked_out = true;
                into.full_until = taking->free_at;
                break;
            } else if (!taking->taken) {
                // Its holders give places back before their bound, as
                // their polls end: looked at again soon.
                into.full_until = std::min(taking->free_at, at + kPollSpacing);
                break;
            } else {
                into.tokens.emplace_back(taking->token, at);
            }
        }
    }
    lock.lock();
    // A stop or a new start while the lock was let go: these places are no
    // longer this run's to hand out.
    const bool same_run = state.shared == shared;
    if (same_run)
        state.give_backs.insert(state.give_backs.end(), std::make_move_iterator(still_held.begin()),
                                std::make_move_iterator(still_held.end()));
    for (Took& into : took) {
        State::Places& places = state.places[into.service];
        if (into.failed && same_run) {
            places.unshared = true;
            places.spare.clear();
            places.page_spare.clear();
            // What it took before the failure goes back as soon as it may.
            for (const auto& token : into.tokens) state.give_backs.push_back({into.service, token.first, Clock::now()});
            continue;
        }
        const auto page_end =
            into.tokens.begin() + static_cast<std::ptrdiff_t>(std::min(into.page, into.tokens.size()));
        places.page_spare.insert(places.page_spare.end(), into.tokens.begin(), page_end);
        for (auto given = into.tokens.begin(); given != page_end && !places.asks.empty(); ++given)
            places.asks.pop_front();
        places.spare.insert(places.spare.end(), page_end, into.tokens.end());
        places.full_until = into.full_until;
        // Told once while it lasts: it is looked at again every few tenths.
        if (into.locked_out && !places.locked_out && same_run && !stopped_for(state, run))
            log::warn(kTarget, "Poll places of {} stay locked by another process", into.service);
        places.locked_out = into.locked_out;
        if (into.full_until > Clock::now()) next = std::min(next, into.full_until);
    }
    return next;
}

// The scheduler's thread: raises the polls past their limit, starts runners
// while jobs are due and fewer than the bound run, and sleeps until the next
// due time or limit.
void run_scheduler_loop(const std::shared_ptr<State>& state, std::uint64_t run, std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<SharedPollPlaces> shared = shared_places_of(*state->app);
    lock.lock();
    if (stopped_for(*state, run)) return;
    state->shared = std::move(shared);
    state->sharing_pending = false;
    Clock::time_point next_sweep = Clock::now() + kOwnerSweepPeriod;
    while (!stopped_for(*state, run)) {
        if (Clock::now() >= next_sweep) {
            sweep_owners(*state, lock, run);
            next_sweep = Clock::now() + kOwnerSweepPeriod;
            continue;
        }
        Clock::time_point next = std::min(next_sweep, trade_shared_places(*state, lock, run));
        if (stopped_for(*state, run)) break;
        const Clock::time_point now = Clock::now();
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
        state->wake.wait_until(lock, next);
    }
}

// The thread of one run: a stop that gave up waiting for it leaves it to
// end by itself, after which it touches nothing of a later run.
void run_scheduler(const std::shared_ptr<State>& state, std::uint64_t run) {
    pthread_setname_np(pthread_self(), "quorvane-polls");
    std::unique_lock lock(state->mutex, std::defer_lock);
    run_scheduler_loop(state, run, lock);
    if (!lock.owns_lock()) lock.lock();
    state->ended_run = std::max(state->ended_run, run);
    lock.unlock();
    state->idle.notify_all();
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
        state_->sharing_pending = true;
        const Clock::time_point now = Clock::now();
        for (FollowedGenerationJob& job : followed)
            state_->enqueue(std::move(job.job_id), {now, {std::move(job.provider_id)}});
        if (!followed.empty()) log::info(kTarget, "Polling {} running generation jobs", followed.size());
    }
    thread_ = std::thread(run_scheduler, state_, state_->run.load());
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
    std::optional<Clock::time_point> later;
    {
        std::lock_guard lock(state_->mutex);
        later = state_->hold_place(service, Clock::now(), true);
    }
    // A shared place is taken, or given back, by the scheduler's thread.
    state_->wake.notify_all();
    return later;
}

void JobPollScheduler::end_poll_place(std::string_view service) {
    {
        std::lock_guard lock(state_->mutex);
        state_->end_place(service, Clock::now());
    }
    // A job waiting for the place looks again at its own time.
    state_->wake.notify_all();
}

bool JobPollScheduler::stop(std::chrono::steady_clock::time_point deadline) {
    bool ended = true;
    bool thread_ended = true;
    {
        std::unique_lock lock(state_->mutex);
        if (state_->running) {
            state_->stopping = true;
            state_->waiting.clear();
            state_->due.clear();
            for (auto& [job_id, out] : state_->out) out.cancel.cancel();
            state_->wake.notify_all();
            ended = state_->idle.wait_until(lock, deadline, [&] { return state_->runners == 0; });
            if (!ended) log::warn(kTarget, "{} generation job polls still out at the stop", state_->out.size());
            state_->running = false;
        }
        const std::uint64_t run = state_->run.load();
        if (thread_.joinable())
            thread_ended = state_->idle.wait_until(lock, deadline, [&] { return state_->ended_run >= run; });
    }
    // A thread still held in a file past the deadline is let go: it holds
    // its own share of the state and ends by itself at its next look.
    if (thread_.joinable()) {
        if (thread_ended) {
            thread_.join();
        } else {
            log::warn(kTarget, "The generation poll scheduler did not end by the stop's deadline");
            thread_.detach();
            ended = false;
        }
    }
    give_back_all(*state_);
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
