#include "base/worker_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/blocking.hpp"
#include "base/fiber.hpp"
#include "base/shortened_wait.hpp"
#include "base/wait_condition.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::base {
namespace {

// A fiber keeps its own: it may resume on another carrier.
WorkerPool*& current_pool() {
    return task_local<WorkerPool*>();
}

// How long an idle thread of a growing lane waits for more work before it
// ends: 10 s, which tests of the threads ending shorten
// (QUORVANE_IDLE_THREAD_SECONDS).
// Read on first use: a pool made during static initialisation still gets it.
std::chrono::seconds idle_linger() {
    static const std::chrono::seconds linger = shortened_wait("QUORVANE_IDLE_THREAD_SECONDS", std::chrono::seconds(10));
    return linger;
}

void run_guarded(WorkerPool* pool, const std::function<void()>& task) {
    current_pool() = pool;
    run_logging_failures(task);
}

// A lane that starts a thread for each task while fewer than `max` run, and
// queues the rest. Its threads hold the state, so the last one out may
// outlive the lane's owner by a moment.
class GrowingLane {
public:
    GrowingLane(WorkerPool* pool, std::size_t max) : state_(std::make_shared<State>(pool, max)) {}
    GrowingLane(const GrowingLane&) = delete;
    GrowingLane& operator=(const GrowingLane&) = delete;

    void spawn(std::function<void()> task) { (void)spawn_within(std::move(task), SIZE_MAX); }

    // False, the task dropped, when every thread is taken and `max_queued`
    // tasks already wait for one.
    bool spawn_within(std::function<void()> task, std::size_t max_queued) {
        std::unique_lock lock(state_->mutex);
        if (state_->stopping) return true;
        // Queued work past what the lane's threads not yet running a task
        // will take (a thread just started has not reached its wait yet).
        const std::size_t free = state_->threads - state_->busy;
        const std::size_t waiting = state_->queue.size() > free ? state_->queue.size() - free : 0;
        if (state_->threads >= state_->max && waiting >= max_queued) return false;
        state_->queue.push_back(std::move(task));
        if (state_->queue.size() > state_->idle && state_->threads < state_->max) {
            ++state_->threads;
            try {
                std::thread([state = state_] { work(state); }).detach();
            } catch (const std::system_error& e) {
                // The task stays queued for a thread that runs now.
                --state_->threads;
                log::error(log::targets::kRoot, "failed to start a worker thread: {}", e.what());
            }
        }
        state_->wake.notify_one();
        return true;
    }

    // Drops what has not started and waits for what runs.
    void stop() {
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        state_->queue.clear();
        state_->wake.notify_all();
        state_->done.wait(lock, [&] { return state_->threads == 0; });
    }

private:
    struct State {
        State(WorkerPool* p, std::size_t m) : pool(p), max(m) {}
        WorkerPool* pool;
        const std::size_t max;
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable done;
        std::deque<std::function<void()>> queue;
        std::size_t threads = 0;
        std::size_t idle = 0;
        std::size_t busy = 0;  // threads running a task
        bool stopping = false;
    };

    static void work(const std::shared_ptr<State>& state) {
        std::unique_lock lock(state->mutex);
        for (;;) {
            ++state->idle;
            const bool woken =
                state->wake.wait_for(lock, idle_linger(), [&] { return state->stopping || !state->queue.empty(); });
            --state->idle;
            if (!woken || state->stopping) break;
            std::function<void()> task = std::move(state->queue.front());
            state->queue.pop_front();
            ++state->busy;
            lock.unlock();
            run_guarded(state->pool, task);
            task = nullptr;  // what the task holds goes before the lane may end
            lock.lock();
            --state->busy;
        }
        --state->threads;
        state->done.notify_all();
    }

    std::shared_ptr<State> state_;
};

// A lane whose tasks run as fibers, up to `max` at once; the rest queue
// behind their own kind. A fiber that could not be made (no memory for its
// stack) runs on the lane's threads instead.
class FiberLane {
public:
    FiberLane(WorkerPool* pool, FiberScheduler& fibers, GrowingLane& fallback, std::size_t max)
        : state_(std::make_shared<State>(pool, fibers, fallback, max)) {}
    FiberLane(const FiberLane&) = delete;
    FiberLane& operator=(const FiberLane&) = delete;

    void spawn(std::function<void()> task) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->stopping) return;
            if (state_->running >= state_->max) {
                state_->queue.push_back(std::move(task));
                return;
            }
            ++state_->running;
        }
        start(state_, std::move(task));
    }

    // Drops what has not started; the scheduler waits for what runs.
    void stop() {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->queue.clear();
    }

private:
    struct State {
        State(WorkerPool* p, FiberScheduler& f, GrowingLane& b, std::size_t m)
            : pool(p), fibers(f), fallback(b), max(m) {}
        WorkerPool* pool;
        FiberScheduler& fibers;
        GrowingLane& fallback;
        const std::size_t max;
        std::mutex mutex;
        std::deque<std::function<void()>> queue;
        std::size_t running = 0;
        bool stopping = false;
    };

    // Runs `task`, then whatever queued meanwhile, on one fiber.
    static void start(const std::shared_ptr<State>& state, std::function<void()> task) {
        auto body = [state, task = std::move(task)]() mutable {
            for (;;) {
                run_guarded(state->pool, task);
                task = nullptr;
                std::lock_guard lock(state->mutex);
                if (state->queue.empty() || state->stopping) {
                    --state->running;
                    return;
                }
                task = std::move(state->queue.front());
                state->queue.pop_front();
            }
        };
        try {
            state->fibers.spawn(body);
        } catch (const std::system_error& e) {
            log::error(log::targets::kRoot, "failed to start a fiber: {}", e.what());
            state->fallback.spawn(std::move(body));
        }
    }

    std::shared_ptr<State> state_;
};

// Tasks ordered by the sequences they name: a task starts once it is first
// in the queue of each of them, and its end lets the next of each go. Tasks
// are queued in all their sequences at once, so every task waits only for
// tasks given before it and no two can wait for each other.
class Sequences {
public:
    Sequences(WorkerPool* pool, std::size_t max) : lane_(pool, max), state_(std::make_shared<State>()) {}
    Sequences(const Sequences&) = delete;
    Sequences& operator=(const Sequences&) = delete;

    void spawn(std::vector<std::string> names, std::function<void()> task) {
        std::ranges::sort(names);
        const auto [duplicates, end] = std::ranges::unique(names);
        names.erase(duplicates, end);
        auto pending = std::make_shared<Pending>(std::move(task), std::move(names));
        {
            std::lock_guard lock(state_->mutex);
            if (!queue_locked(pending)) return;
        }
        start(pending);
    }

    // After every task queued so far, whatever its sequences.
    void spawn_after_all(std::function<void()> task) {
        auto pending = std::make_shared<Pending>(std::move(task), std::vector<std::string>{});
        {
            std::lock_guard lock(state_->mutex);
            for (const auto& [name, queue] : state_->queues) pending->names.push_back(name);
            if (!queue_locked(pending)) return;
        }
        start(pending);
    }

    WorkerPool::SequenceMark mark(const std::vector<std::string>& names) {
        WorkerPool::SequenceMark mark;
        std::lock_guard lock(state_->mutex);
        for (const std::string& name : names) {
            auto found = state_->counts.find(name);
            if (found != state_->counts.end() && found->second.ended < found->second.given)
                mark.given.emplace_back(name, found->second.given);
        }
        return mark;
    }

    bool wait(const WorkerPool::SequenceMark& mark, std::chrono::steady_clock::time_point deadline) {
        if (mark.given.empty()) return true;
        auto ended = [&] {
            return std::ranges::all_of(mark.given, [&](const auto& given) {
                auto found = state_->counts.find(given.first);
                return found != state_->counts.end() && found->second.ended >= given.second;
            });
        };
        std::unique_lock lock(state_->mutex);
        state_->ended.wait(
            lock, std::stop_token(), [&] { return state_->stopping || ended(); }, deadline);
        return ended();
    }

    // Drops what has not started and waits for what runs.
    void stop() {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
            state_->queues.clear();
        }
        state_->ended.notify_all();
        lane_.stop();
    }

private:
    struct Pending {
        Pending(std::function<void()> t, std::vector<std::string> n) : task(std::move(t)), names(std::move(n)) {}
        std::function<void()> task;
        std::vector<std::string> names;
        // Tasks still ahead of this one in its sequences.
        std::size_t ahead = 0;
    };
    struct Counts {
        std::uint64_t given = 0;
        std::uint64_t ended = 0;
    };
    struct State {
        std::mutex mutex;
        WaitCondition ended;
        // The tasks of each sequence with work, the running one first; a
        // sequence with none has no entry.
        std::map<std::string, std::deque<std::shared_ptr<Pending>>, std::less<>> queues;
        // Every sequence ever named: a few dozen names, kept for the marks.
        std::map<std::string, Counts, std::less<>> counts;
        bool stopping = false;
    };

    // Queues the task in each of its sequences; true when it may start now.
    bool queue_locked(const std::shared_ptr<Pending>& task) {
        if (state_->stopping) return false;
        for (const std::string& name : task->names) {
            auto& queue = state_->queues[name];
            if (!queue.empty()) ++task->ahead;
            queue.push_back(task);
            ++state_->counts[name].given;
        }
        return task->ahead == 0;
    }

    void start(std::shared_ptr<Pending> pending) {
        lane_.spawn([this, pending = std::move(pending)]() mutable {
            // The next task its end lets go runs on this same thread: a
            // sequence with a queue keeps one thread busy rather than handing
            // each task to a new one, so it drains as fast as one lane did.
            while (pending) {
                {
                    // A wait without end here would hold every later task
                    // of its sequences: the check fails one.
                    const ScopedRequireDeadlines serving;
                    run_logging_failures(pending->task);
                }
                pending->task = nullptr;
                pending = end(pending);
            }
        });
    }

    // Lets the next tasks of its sequences go: the others start on threads
    // of their own, the first is returned for the caller's thread.
    std::shared_ptr<Pending> end(const std::shared_ptr<Pending>& ended) {
        std::vector<std::shared_ptr<Pending>> ready;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->stopping) return nullptr;
            for (const std::string& name : ended->names) {
                ++state_->counts[name].ended;
                auto queue = state_->queues.find(name);
                if (queue == state_->queues.end()) continue;
                queue->second.pop_front();
                if (queue->second.empty()) {
                    state_->queues.erase(queue);
                    continue;
                }
                const std::shared_ptr<Pending>& next = queue->second.front();
                if (--next->ahead == 0) ready.push_back(next);
            }
        }
        state_->ended.notify_all();
        if (ready.empty()) return nullptr;
        for (std::size_t i = 1; i < ready.size(); ++i) start(ready[i]);
        return ready.front();
    }

    GrowingLane lane_;
    std::shared_ptr<State> state_;
};

constexpr std::size_t kWaitLanes = 5;

std::size_t lane_index(WaitLane lane) {
    const auto index = static_cast<std::size_t>(lane);
    return index < kWaitLanes ? index : 0;
}

}  // namespace

struct WorkerPool::Impl {
    Impl(WorkerPool* owner, std::size_t threads, std::size_t max_waiting, std::size_t max_fibers)
        : pool(threads),
          waiting{GrowingLane(owner, max_waiting), GrowingLane(owner, max_waiting), GrowingLane(owner, max_waiting),
                  GrowingLane(owner, max_waiting), GrowingLane(owner, max_waiting)},
          control(owner, kMaxControl),
          sequences(owner, kMaxSequenceThreads),
          fibers(FiberScheduler::default_carriers()),
          network(owner, fibers, waiting[lane_index(WaitLane::Network)], max_fibers),
          peer(owner, fibers, waiting[lane_index(WaitLane::Peer)], max_fibers),
          file_system_max(max_waiting) {}
    // The process whose threads these lanes hold: a forked copy of it (a
    // test's death test) has none of them.
    const pid_t pid = ::getpid();
    boost::asio::thread_pool pool;
    std::array<GrowingLane, kWaitLanes> waiting;
    GrowingLane control;
    Sequences sequences;
    FiberScheduler fibers;
    FiberLane network;
    FiberLane peer;
    // One lane per file system, made on first use and kept: a mount table
    // is short.
    const std::size_t file_system_max;
    std::mutex file_systems_mutex;
    std::map<std::string, std::unique_ptr<GrowingLane>, std::less<>> file_systems;
    bool stopping = false;  // under file_systems_mutex

    GrowingLane* file_system_lane(WorkerPool* owner, const std::string& name) {
        std::lock_guard lock(file_systems_mutex);
        if (stopping) return nullptr;
        auto found = file_systems.find(name);
        if (found == file_systems.end())
            found = file_systems.emplace(name, std::make_unique<GrowingLane>(owner, file_system_max)).first;
        return found->second.get();
    }
};

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_waiting, std::size_t max_fibers)
    : impl_(std::make_unique<Impl>(this, std::max<std::size_t>(threads, 1), std::max<std::size_t>(max_waiting, 1),
                                   std::max<std::size_t>(max_fibers, 1))) {}

WorkerPool::~WorkerPool() {
    // First: a sequence's task may wait on work of the other lanes.
    impl_->sequences.stop();
    impl_->pool.stop();
    impl_->control.stop();
    impl_->network.stop();
    impl_->peer.stop();
    for (GrowingLane& lane : impl_->waiting) lane.stop();
    {
        std::lock_guard lock(impl_->file_systems_mutex);
        impl_->stopping = true;
    }
    for (auto& [name, lane] : impl_->file_systems) lane->stop();
    // While the pool is still whole: a fiber that ends may hand work to a
    // lane (which, stopped, drops it).
    impl_->fibers.wait_for_fibers();
    // Its last tasks end here, while every lane is still whole to refuse
    // what they hand on.
    impl_->pool.join();
    impl_.reset();
}

std::size_t WorkerPool::default_threads() {
    // Short work only: what waits has a lane of its own.
    return std::max<std::size_t>(32, 4 * std::thread::hardware_concurrency());
}

void WorkerPool::spawn(std::function<void()> task) {
    boost::asio::post(impl_->pool, [this, task = std::move(task)] { run_guarded(this, task); });
}

namespace {

// In a forked copy of the process the lanes' threads are gone: work that
// waits gets a thread of its own there, so a bounded wait for it still ends
// with its work rather than at its bound.
bool ran_in_forked_copy(pid_t owner, std::function<void()>& task) {
    if (::getpid() == owner) return false;
    std::thread(std::move(task)).detach();
    return true;
}

}  // namespace

void WorkerPool::spawn_waiting(WaitLane lane, std::function<void()> task) {
    if (ran_in_forked_copy(impl_->pid, task)) return;
    if (lane == WaitLane::Network) return impl_->network.spawn(std::move(task));
    if (lane == WaitLane::Peer) return impl_->peer.spawn(std::move(task));
    impl_->waiting[lane_index(lane)].spawn(std::move(task));
}

bool WorkerPool::try_spawn_on_file_system(const std::string& file_system, std::function<void()> task) {
    if (ran_in_forked_copy(impl_->pid, task)) return true;
    GrowingLane* lane = impl_->file_system_lane(this, file_system);
    // A pool that stops drops its work as every lane does.
    return lane == nullptr || lane->spawn_within(std::move(task), impl_->file_system_max);
}

void WorkerPool::spawn_waiting(const ThreadLane& lane, std::function<void()> task) {
    if (lane.file_system.empty()) return spawn_waiting(lane.lane, std::move(task));
    if (ran_in_forked_copy(impl_->pid, task)) return;
    if (GrowingLane* own = impl_->file_system_lane(this, lane.file_system)) own->spawn(std::move(task));
}

void WorkerPool::spawn_control(std::function<void()> task) {
    impl_->control.spawn(std::move(task));
}

void WorkerPool::spawn_in_sequence(std::vector<std::string> sequences, std::function<void()> task) {
    impl_->sequences.spawn(std::move(sequences), std::move(task));
}

void WorkerPool::spawn_in_order(std::function<void()> task) {
    impl_->sequences.spawn_after_all(std::move(task));
}

WorkerPool::SequenceMark WorkerPool::mark_sequences(const std::vector<std::string>& sequences) {
    return impl_->sequences.mark(sequences);
}

bool WorkerPool::wait_for_mark(const SequenceMark& mark, std::chrono::steady_clock::time_point deadline) {
    return impl_->sequences.wait(mark, deadline);
}

void WorkerPool::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
    auto timer = std::make_shared<boost::asio::steady_timer>(impl_->pool, delay);
    timer->async_wait([this, timer, task = std::move(task)](const boost::system::error_code& error) mutable {
        if (error) return;  // the pool is stopping
        spawn(std::move(task));
    });
}

bool WorkerPool::on_worker() const {
    return current_pool() == this;
}

namespace {

// One piece of work handed off a fiber, and its end.
struct HandedOff {
    std::mutex mutex;
    bool ended = false;
    bool ran = false;
    std::exception_ptr error;
    Waiter ending;
};

// Ends the fiber's wait when the task goes, run or dropped by a lane that
// stops.
struct EndOfHandOff {
    explicit EndOfHandOff(std::shared_ptr<HandedOff> ending) : handed(std::move(ending)) {}
    EndOfHandOff(const EndOfHandOff&) = delete;
    EndOfHandOff& operator=(const EndOfHandOff&) = delete;
    std::shared_ptr<HandedOff> handed;
    ~EndOfHandOff() {
        {
            std::lock_guard lock(handed->mutex);
            handed->ended = true;
        }
        handed->ending.wake();
    }
};

}  // namespace

void run_off_fiber(const std::function<void()>& work, const ThreadLane& asked) {
    ThreadLane lane = asked;
    // Only lanes of threads may block; a fiber lane would block a carrier.
    if (lane.lane == WaitLane::Network || lane.lane == WaitLane::Peer) lane.lane = WaitLane::Files;
    if (!on_fiber()) {
        work();
        return;
    }
    auto handed = std::make_shared<HandedOff>();
    // The fiber waits until the task is gone, so `work` outlives every use.
    auto task = [handed, &work, end = std::make_shared<EndOfHandOff>(handed)] {
        try {
            work();
        } catch (...) {
            handed->error = std::current_exception();
        }
        handed->ran = true;
    };
    if (WorkerPool* pool = current_pool()) {
        pool->spawn_waiting(lane, std::move(task));
    } else {
        std::thread(std::move(task)).detach();
    }
    for (;;) {
        {
            std::lock_guard lock(handed->mutex);
            if (handed->ended) break;
        }
        handed->ending.wait(std::nullopt);
    }
    if (!handed->ran) {
        // The pool stops and dropped it: the work still owes its caller.
        const ScopedAllowBlocking stopping("the pool stops; no lane takes work any more");
        work();
        return;
    }
    if (handed->error) std::rethrow_exception(handed->error);
}

}  // namespace quorvane::base
