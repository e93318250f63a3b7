/*
 * Runs spawned tasks on stacks of their own, using swapcontext to move between a task's stack and
 * that of a carrier thread. A carrier takes a fiber from the shared ready queue and runs it until
 * it ends or parks in a Waiter. A parked fiber returns to the queue when wake() is called, or when
 * the reactor thread sees a descriptor event or a passed deadline. Locks nest in one order: the
 * reactor's mutex, then a waiter's, then the scheduler's. Polling, pausing and companions build on
 * Waiter, and fall back to blocking calls or a thread when off a fiber.
 */
#include "base/fiber.hpp"

#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>

#include "base/blocking.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define QUORVANE_FIBER_ASAN 1
#endif

namespace quorvane::base {

namespace {

using Clock = std::chrono::steady_clock;

// Only the pages a fiber touches are resident; the sanitizer build's frames
// are several times larger.
#if defined(QUORVANE_FIBER_ASAN)
constexpr std::size_t kStackBytes = 2 << 20;
#else
constexpr std::size_t kStackBytes = 512 << 10;
#endif

// Tells AddressSanitizer which stack is entered next; it must come right before swapcontext. A
// null `fake_stack` means the stack being left will not be used again. Without the sanitizer this
// does nothing.
void start_switch([[maybe_unused]] void** fake_stack, [[maybe_unused]] const void* bottom,
                  [[maybe_unused]] std::size_t size) {
#if defined(QUORVANE_FIBER_ASAN)
    __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#endif
}

// The other half of start_switch, called first thing on the stack just entered, with the value
// saved when that stack was last left.
void finish_switch([[maybe_unused]] void* fake_stack) {
#if defined(QUORVANE_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
}

// A carrier thread's side of a switch: its context is saved here while a fiber runs, and the stack
// bounds are what the sanitizer is told when a fiber switches back.
struct Carrier {
    ucontext_t context{};
    void* fake_stack = nullptr;
    void* stack_bottom = nullptr;
    std::size_t stack_bytes = 0;
};

}  // namespace

struct Fiber {
    Fiber() = default;
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;
    ~Fiber() {
        // Unmaps the guard page along with the stack, so this must not run on the fiber's own
        // stack; run() destroys ended fibers from the carrier's.
        if (mapping != nullptr) ::munmap(mapping, mapping_bytes);
    }

    ucontext_t context{};
    void* mapping = nullptr;
    std::size_t mapping_bytes = 0;
    void* stack_bottom = nullptr;
    std::size_t stack_bytes = 0;
    std::function<void()> task;
    FiberScheduler::Impl* scheduler = nullptr;
    // Set by fiber_entry just before its last switch, and tells run() to free the fiber instead of
    // leaving it parked.
    bool done = false;
    // Held by the fiber when it parked; its carrier lets go of it once the
    // fiber's context is saved, so no one resumes a fiber still switching out.
    std::mutex* unlock_after_switch = nullptr;
    void* fake_stack = nullptr;
    std::vector<std::pair<const void*, std::shared_ptr<void>>> locals;
    // Nothing may block a carrier: the fiber's marks go with it from
    // carrier to carrier, an allowing scope it is inside of included.
    BlockingMarks blocking{1, 0, 0};
};

namespace {

thread_local Carrier* t_carrier = nullptr;
thread_local Fiber* t_fiber = nullptr;

// A fiber may resume on another carrier: these are never inlined, so no
// thread-local address is kept across a switch.
[[gnu::noinline]] Carrier* current_carrier() {
    // The empty asm counts as a side effect, so the compiler cannot merge two calls into one and
    // reuse a pointer read before a switch.
    asm volatile("");
    return t_carrier;
}
[[gnu::noinline]] Fiber* current_fiber() {
    asm volatile("");
    return t_fiber;
}
[[gnu::noinline]] void set_current_fiber(Fiber* fiber) {
    asm volatile("");
    t_fiber = fiber;
}

// Switches from the running fiber to its carrier; `held` is unlocked once
// the switch is done. Answers on whichever carrier resumed the fiber.
void switch_to_carrier(Fiber* self, std::mutex* held) {
    self->unlock_after_switch = held;
    Carrier* carrier = current_carrier();
    // An ended fiber passes null so that the sanitizer frees its fake frames, as no later switch
    // comes back for them.
    start_switch(self->done ? nullptr : &self->fake_stack, carrier->stack_bottom, carrier->stack_bytes);
    ::swapcontext(&self->context, &carrier->context);
    finish_switch(self->fake_stack);
}

// The first code on a new fiber's stack. It must not return, because uc_link is null and returning
// would end the carrier thread; the last switch leaves for good.
void fiber_entry() {
    finish_switch(nullptr);
    Fiber* self = current_fiber();
    run_logging_failures(self->task);
    // The task's captures and the fiber's locals are destroyed while still on the fiber, so their
    // destructors run with it as the current fiber.
    self->task = nullptr;
    self->locals.clear();
    self->done = true;
    switch_to_carrier(self, nullptr);
}

}  // namespace

// The one thread that waits for fibers' descriptors and deadlines.
class Reactor {
public:
    // What one wait registered, kept so that withdraw() can remove exactly that.
    struct Enrolment {
        std::optional<std::pair<Clock::time_point, std::uint64_t>> timer;
        std::vector<std::uint64_t> watches;
    };

    Reactor() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || event_ < 0) throw std::system_error(errno, std::generic_category(), "fiber reactor");
        epoll_event ev{};
        ev.events = EPOLLIN;
        // Id 0 marks the reactor's own eventfd; watches take their ids from next_id_, which starts
        // at 1.
        ev.data.u64 = 0;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, event_, &ev);
    }
    ~Reactor() {
        ::close(event_);
        ::close(epoll_);
    }

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        {
            // The flag is set before the poke, so a reactor woken by it sees the flag at the top
            // of its loop. A poke sent before epoll_wait starts is not lost, as the eventfd stays
            // readable until read.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        poke();
        if (thread_.joinable()) thread_.join();
    }

    Enrolment enrol(const std::shared_ptr<Waiter::State>& state, std::uint64_t generation,
                    std::span<const FdInterest> fds, Waiter::Deadline deadline);
    void withdraw(const Enrolment& enrolment, std::vector<FdReadiness>* ready);

private:
    // One registered timer or descriptor. Timers use just the state and generation; `events`
    // gathers what epoll reported until withdraw() collects it.
    struct Entry {
        std::shared_ptr<Waiter::State> state;
        std::uint64_t generation = 0;
        int fd = -1;
        std::uint32_t events = 0;
        bool added = false;
    };

    // Makes epoll_wait return so that the loop looks again at the stop flag and the earliest
    // deadline. Several pokes add up in the counter and are drained by one read.
    void poke() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(event_, &one, sizeof one);
    }
    void run();

    int epoll_ = -1;
    int event_ = -1;
    std::mutex mutex_;
    bool stopping_ = false;
    std::uint64_t next_id_ = 1;
    // Ordered by deadline, so begin() is the next to expire; the id keeps two waits with the same
    // deadline apart.
    std::map<std::pair<Clock::time_point, std::uint64_t>, Entry> timers_;
    std::unordered_map<std::uint64_t, Entry> watches_;
    std::thread thread_;
};

// Shared between the Waiter and the reactor's entries, so an entry keeps it alive. Its mutex
// guards the other fields.
struct Waiter::State {
    std::mutex mutex;
    std::condition_variable changed;
    // A wake that found no parked fiber, kept until a wait consumes it; several such wakes count
    // as one.
    bool woken = false;
    // Whoever exchanges this for null under the mutex is the one that resumes the fiber, so it is
    // queued once per park.
    Fiber* parked = nullptr;
    // Numbers the waits made by wait_fds, so that an event meant for an earlier wait can be told
    // apart and dropped.
    std::uint64_t generation = 0;
    // An end the reactor reported after enrolment but before the fiber parked.
    std::optional<End> pending;
    End end = End::Woken;

    // An end the reactor saw for the wait of `for_generation`.
    void end_wait(std::uint64_t for_generation, End why);
    void resume(Fiber* fiber);
};

struct FiberScheduler::Impl {
    explicit Impl(std::size_t count) : carrier_count(count) {}

    // Nothing blocks a carrier (a fiber hands blocking work to a lane that
    // may block), so a fixed few carry every fiber whatever the machine's speed.
    void start() {
        reactor.start();
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < carrier_count; ++i) {
            Carrier* carrier = carriers.emplace_back(std::make_unique<Carrier>()).get();
            threads.emplace_back([this, carrier] { carry(carrier); });
        }
    }

    // A waiter's lock is held by the caller, which means the fiber's context is already saved:
    // run() lets go of that lock only after the switch.
    void make_ready(Fiber* fiber) {
        std::lock_guard lock(mutex);
        ready.push_back(fiber);
        ready_changed.notify_one();
    }

    // A carrier's main loop. It returns only when stopping and the queue is empty, so fibers
    // already queued still get run.
    void carry(Carrier* carrier) {
        t_carrier = carrier;
        pthread_attr_t attributes;
        if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
            ::pthread_attr_getstack(&attributes, &carrier->stack_bottom, &carrier->stack_bytes);
            ::pthread_attr_destroy(&attributes);
        }
        std::unique_lock lock(mutex);
        for (;;) {
            ready_changed.wait(lock, [&] { return !ready.empty() || carriers_stopping; });
            if (ready.empty()) return;
            Fiber* fiber = ready.front();
            ready.pop_front();
            // Released while the fiber runs, since the fiber may itself spawn or wake others,
            // which takes this mutex.
            lock.unlock();
            run(carrier, fiber);
            lock.lock();
        }
    }

    // Runs the fiber until it next parks or ends, then finishes on the carrier what could not be
    // done on the fiber's own stack: unlocking its waiter and freeing it.
    void run(Carrier* carrier, Fiber* fiber) {
        set_current_fiber(fiber);
        // The fiber's marks are put in place for its turn and the carrier's set aside; the
        // exchange after the switch saves whatever the fiber changed and restores the carrier's.
        const BlockingMarks carrier_marks = exchange_blocking_marks(fiber->blocking);
        start_switch(&carrier->fake_stack, fiber->stack_bottom, fiber->stack_bytes);
        ::swapcontext(&carrier->context, &fiber->context);
        finish_switch(carrier->fake_stack);
        fiber->blocking = exchange_blocking_marks(carrier_marks);
        set_current_fiber(nullptr);
        // Read before the unlock: once a parked fiber's lock is let go, a
        // waker may hand it to another carrier, which may run it to its end
        // and free it while this one still looks.
        const bool done = fiber->done;
        // The fiber locked this mutex on this same thread and has not moved since, so the unlock
        // comes from the owning thread, as std::mutex requires.
        if (std::mutex* held = std::exchange(fiber->unlock_after_switch, nullptr)) held->unlock();
        if (!done) return;
        std::unique_ptr<Fiber> ended(fiber);
        ended.reset();
        // Counted down only after the fiber is freed, so whoever sees `live` at zero knows the
        // stacks are unmapped too.
        std::lock_guard lock(mutex);
        if (--live == 0) all_ended.notify_all();
    }

    // Builds the stack and context before taking the lock. Until the fiber is queued the
    // unique_ptr owns it, so a throw for a missing stack or guard page unmaps what was mapped.
    void spawn(std::function<void()> task) {
        auto fiber = std::make_unique<Fiber>();
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // With 4 KiB pages and the 512 KiB stack, 516 KiB are mapped and the usable stack begins 4
        // KiB in.
        fiber->mapping_bytes = kStackBytes + page;
        fiber->mapping = ::mmap(nullptr, fiber->mapping_bytes, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (fiber->mapping == MAP_FAILED) {
            // MAP_FAILED is not null, so without this the destructor would try to unmap it.
            fiber->mapping = nullptr;
            throw std::system_error(errno, std::generic_category(), "no stack for a fiber");
        }
        // The lowest page is the guard: an overflow faults instead of writing
        // into a neighbour's stack.
        if (::mprotect(fiber->mapping, page, PROT_NONE) != 0)
            throw std::system_error(errno, std::generic_category(), "no guard page for a fiber");
        fiber->stack_bottom = static_cast<char*>(fiber->mapping) + page;
        fiber->stack_bytes = kStackBytes;
        fiber->task = std::move(task);
        fiber->scheduler = this;
        ::getcontext(&fiber->context);
        fiber->context.uc_stack.ss_sp = fiber->stack_bottom;
        fiber->context.uc_stack.ss_size = fiber->stack_bytes;
        fiber->context.uc_link = nullptr;
        ::makecontext(&fiber->context, fiber_entry, 0);
        std::lock_guard lock(mutex);
        // Counted under the same lock as the queueing, so a fiber is never queued without being
        // counted as live.
        ++live;
        ready.push_back(fiber.release());
        ready_changed.notify_one();
    }

    const std::size_t carrier_count;
    mutable std::mutex mutex;
    std::condition_variable ready_changed;
    std::condition_variable all_ended;
    std::deque<Fiber*> ready;
    // Fibers queued, running or parked, not just those ready to run.
    std::size_t live = 0;
    bool carriers_stopping = false;
    std::vector<std::unique_ptr<Carrier>> carriers;
    std::vector<std::thread> threads;
    Reactor reactor;
};

void Waiter::State::resume(Fiber* fiber) {
    fiber->scheduler->make_ready(fiber);
}

// Resumes the fiber if it is parked, else leaves the end for wait_fds to find before it parks. The
// first end is kept: a timeout after a readiness does not replace it. An end for wait 3 arriving
// during wait 4 is dropped.
void Waiter::State::end_wait(std::uint64_t for_generation, End why) {
    std::lock_guard lock(mutex);
    if (for_generation != generation) return;
    if (Fiber* fiber = std::exchange(parked, nullptr)) {
        end = why;
        resume(fiber);
        return;
    }
    if (!pending) pending = why;
}

// Registers one wait's deadline and descriptors under a single lock, so the reactor handles none
// of them until all are in. The caller must not hold the waiter's mutex, which end_wait takes.
Reactor::Enrolment Reactor::enrol(const std::shared_ptr<Waiter::State>& state, std::uint64_t generation,
                                  std::span<const FdInterest> fds, Waiter::Deadline deadline) {
    Enrolment enrolment;
    bool at_once = false;
    std::lock_guard lock(mutex_);
    if (deadline) {
        const auto key = std::make_pair(*deadline, next_id_++);
        const bool earliest = timers_.empty() || key < timers_.begin()->first;
        timers_.emplace(key, Entry{state, generation});
        enrolment.timer = key;
        // The reactor may be asleep with a timeout for a later deadline, or none. New descriptors
        // need no poke, since epoll notices them during a wait.
        if (earliest) poke();
    }
    for (const FdInterest& interest : fds) {
        const std::uint64_t id = next_id_++;
        Entry entry{state, generation, interest.fd};
        epoll_event ev{};
        // One report per enrolment: a descriptor that stays ready would otherwise make epoll_wait
        // return again and again until the fiber withdrew it.
        ev.events = EPOLLONESHOT | (interest.read ? EPOLLIN : 0u) | (interest.write ? EPOLLOUT : 0u);
        ev.data.u64 = id;
        entry.added = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, interest.fd, &ev) == 0;
        if (!entry.added) {
            // Nothing to watch it with: its owner finds out by trying it.
            entry.events = EPOLLERR;
            at_once = true;
        }
        watches_.emplace(id, std::move(entry));
        enrolment.watches.push_back(id);
    }
    // The fiber is still running here, so this becomes a pending end and wait_fds returns without
    // parking.
    if (at_once) state->end_wait(generation, Waiter::End::Ready);
    return enrolment;
}

// Removes what a wait registered and appends the descriptors that had events to `ready`, when
// given. Once it returns, the reactor holds nothing of that wait. A timer that already fired is
// gone, and erasing its key does nothing.
void Reactor::withdraw(const Enrolment& enrolment, std::vector<FdReadiness>* ready) {
    std::lock_guard lock(mutex_);
    if (enrolment.timer) timers_.erase(*enrolment.timer);
    for (const std::uint64_t id : enrolment.watches) {
        auto found = watches_.find(id);
        if (found == watches_.end()) continue;
        const Entry& entry = found->second;
        if (entry.added) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, entry.fd, nullptr);
        if (ready != nullptr && entry.events != 0) {
            // A hang-up counts as readable, so that the owner reads and meets the end of the
            // stream.
            ready->push_back({entry.fd, (entry.events & (EPOLLIN | EPOLLHUP)) != 0, (entry.events & EPOLLOUT) != 0,
                              (entry.events & EPOLLERR) != 0});
        }
        watches_.erase(found);
    }
}

// Each round sleeps until the next deadline or event, then reports descriptors before deadlines,
// so a wait for which both came in the same round ends as Ready.
void Reactor::run() {
    std::array<epoll_event, 256> events{};
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (!timers_.empty()) {
                const auto left = timers_.begin()->first.first - Clock::now();
                // Rounded up: a wake before the deadline would only spin.
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
                // With 1.2 ms left the timeout is 2 ms; an overdue deadline gives a negative
                // count, clamped to 0 so that epoll_wait returns at once. With no timers it stays
                // -1, without limit.
                timeout = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
            }
        }
        // The mutex is free during the sleep so that fibers can enrol. On an interrupted call the
        // count is -1: the event loop is skipped and deadlines are still checked.
        const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
        {
            std::lock_guard lock(mutex_);
            for (int i = 0; i < count; ++i) {
                const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
                if (id == 0) {
                    std::uint64_t drained = 0;
                    [[maybe_unused]] auto read = ::read(event_, &drained, sizeof drained);
                    continue;
                }
                auto found = watches_.find(id);
                // The wait may have withdrawn between epoll_wait returning and the lock. Ids are
                // not reused, so a stale event cannot hit a newer watch, even on the same
                // descriptor number.
                if (found == watches_.end()) continue;
                // Recorded before the fiber is resumed; its withdraw() needs mutex_, so it
                // collects all the events of this batch.
                found->second.events |= events[static_cast<std::size_t>(i)].events;
                found->second.state->end_wait(found->second.generation, Waiter::End::Ready);
            }
            const auto now = Clock::now();
            while (!timers_.empty() && timers_.begin()->first.first <= now) {
                auto first = timers_.begin();
                first->second.state->end_wait(first->second.generation, Waiter::End::TimedOut);
                timers_.erase(first);
            }
        }
    }
}

FiberScheduler::FiberScheduler(std::size_t carriers)
    : impl_(std::make_shared<Impl>(std::max<std::size_t>(carriers, 1))) {
    impl_->start();
}

// The order matters: parked fibers need the reactor and the carriers to reach their end, so both
// keep going until none lives. The reactor stops last.
FiberScheduler::~FiberScheduler() {
    std::unique_lock lock(impl_->mutex);
    impl_->all_ended.wait(lock, [&] { return impl_->live == 0; });
    impl_->carriers_stopping = true;
    impl_->ready_changed.notify_all();
    lock.unlock();
    for (std::thread& thread : impl_->threads) thread.join();
    impl_->reactor.stop();
}

std::size_t FiberScheduler::default_carriers() {
    // Half the hardware threads, within 2 to 4: 6 give 3, 16 give 4, and an unknown count of 0
    // gives 2.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
}

void FiberScheduler::spawn(std::function<void()> task) {
    impl_->spawn(std::move(task));
}

// For threads outside the scheduler: a fiber calling this would count itself as live and wait for
// its own end.
void FiberScheduler::wait_for_fibers() {
    std::unique_lock lock(impl_->mutex);
    impl_->all_ended.wait(lock, [&] { return impl_->live == 0; });
}

std::size_t FiberScheduler::carrier_threads() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->carriers.size();
}

std::size_t FiberScheduler::live_fibers() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->live;
}

bool on_fiber() {
    return current_fiber() != nullptr;
}

Waiter::Waiter() : state_(std::make_shared<State>()) {}
Waiter::~Waiter() = default;

// A parked fiber is queued directly and `woken` stays false, so the same wake does not also end
// the next wait.
void Waiter::wake() {
    std::lock_guard lock(state_->mutex);
    if (Fiber* fiber = std::exchange(state_->parked, nullptr)) {
        state_->end = End::Woken;
        state_->resume(fiber);
        return;
    }
    state_->woken = true;
    state_->changed.notify_all();
}

Waiter::End Waiter::wait(Deadline deadline) {
    if (on_fiber()) {
        std::vector<FdReadiness> none;
        return wait_fds({}, deadline, none);
    }
    const ScopedBlockingCall blocking("a thread's wait");
    std::unique_lock lock(state_->mutex);
    // As the wait's predicate this covers spurious wake-ups and a wake() that came before the wait
    // began.
    const auto woken = [&] { return state_->woken; };
    if (!deadline) {
        const ScopedUnboundedWait unbounded("a thread's wait without a deadline");
        state_->changed.wait(lock, woken);
    } else if (!state_->changed.wait_until(lock, *deadline, woken)) {
        return End::TimedOut;
    }
    // Consumes the wake so that the next wait starts afresh.
    state_->woken = false;
    return End::Woken;
}

// Waits in three steps: opens a new generation, enrols with the reactor without holding the
// waiter's lock, then parks unless an end arrived meanwhile. A wake already waiting returns at
// once and leaves `ready` untouched.
Waiter::End Waiter::wait_fds(std::span<const FdInterest> fds, Deadline deadline, std::vector<FdReadiness>& ready) {
    Fiber* self = current_fiber();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (std::exchange(state_->woken, false)) return End::Woken;
        generation = ++state_->generation;
        state_->pending.reset();
    }
    Reactor& reactor = self->scheduler->reactor;
    const Reactor::Enrolment enrolment = reactor.enrol(state_, generation, fds, deadline);
    End end = End::Woken;
    {
        std::unique_lock lock(state_->mutex);
        if (std::exchange(state_->woken, false)) {
            end = End::Woken;
        } else if (state_->pending) {
            end = *state_->pending;
        } else {
            state_->parked = self;
            // release() hands over the mutex still locked, and the carrier unlocks it after the
            // switch. Until then no waker can see `parked`, so none is missed and none resumes the
            // fiber too early.
            switch_to_carrier(self, lock.release());
            std::lock_guard after(state_->mutex);
            end = state_->end;
        }
    }
    // Done after the waiter's lock is let go: the reactor takes its own mutex first and a waiter's
    // second, so the reverse order here could deadlock.
    reactor.withdraw(enrolment, &ready);
    return end;
}

// On a fiber, turns the pollfds into interests, parks, and writes the readiness back as revents.
// As with poll, the answer is the number of entries with any, so 0 after a timeout.
int poll_yielding(std::span<pollfd> fds, int timeout_ms) {
    if (!on_fiber()) {
        const ScopedBlockingCall blocking("poll");
        return ::poll(fds.data(), fds.size(), timeout_ms);
    }
    std::vector<FdInterest> interests;
    for (const pollfd& fd : fds) interests.push_back({fd.fd, (fd.events & POLLIN) != 0, (fd.events & POLLOUT) != 0});
    Waiter waiter;
    std::vector<FdReadiness> ready;
    const Waiter::Deadline deadline =
        timeout_ms < 0 ? Waiter::Deadline() : Clock::now() + std::chrono::milliseconds(timeout_ms);
    waiter.wait_fds(interests, deadline, ready);
    int count = 0;
    for (pollfd& fd : fds) {
        fd.revents = 0;
        for (const FdReadiness& seen : ready) {
            if (seen.fd != fd.fd) continue;
            fd.revents =
                static_cast<short>((seen.read ? POLLIN : 0) | (seen.write ? POLLOUT : 0) | (seen.error ? POLLERR : 0));
        }
        if (fd.revents != 0) ++count;
    }
    return count;
}

void run_logging_failures(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        log::error(log::targets::kRoot, "background task failed: {}", e.what());
    } catch (...) {
        log::error(log::targets::kRoot, "background task failed");
    }
}

void pause_for(std::chrono::milliseconds duration) {
    if (!on_fiber()) {
        const ScopedBlockingCall blocking("a thread's pause");
        std::this_thread::sleep_for(duration);
        return;
    }
    Waiter pause;
    while (pause.wait(Clock::now() + duration) != Waiter::End::TimedOut) {
    }
}

// Shared by the companion and its task: the destructor may see `done` and return before the task
// has called wake(), and `joiner` must still exist then.
struct Companion::State {
    std::mutex mutex;
    bool done = false;
    Waiter joiner;
};

Companion::Companion(std::function<void()> task) : state_(std::make_shared<State>()) {
    auto run = [state = state_, task = std::move(task)] {
        run_logging_failures(task);
        {
            std::lock_guard lock(state->mutex);
            state->done = true;
        }
        state->joiner.wake();
    };
    // `run` is copied into the fiber, not moved, so that it is still whole for the thread below if
    // no stack could be had.
    if (Fiber* fiber = current_fiber()) {
        try {
            fiber->scheduler->spawn(run);
            return;
        } catch (const std::system_error& e) {
            log::error(log::targets::kRoot, "failed to start a fiber: {}", e.what());
        }
    }
    thread_ = std::thread(std::move(run));
}

// A joinable thread_ means the task got a thread; otherwise it is on a fiber and `done` tells when
// it ended.
Companion::~Companion() {
    if (thread_.joinable()) {
        const ScopedBlockingCall blocking("a companion's join");
        thread_.join();
        return;
    }
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->done) return;
        }
        // If the task ends between the check and this wait, the waiter remembers the wake and
        // returns at once; the loop then sees `done`.
        state_->joiner.wait(std::nullopt);
    }
}

// Finds the running fiber's value by the address of `key`, making it on first use. Null off a
// fiber sends task_local to its thread_local. The shared_ptr keeps the value in place when the
// vector grows, and fiber_entry drops it at the end.
void* fiber_local(const void* key, std::shared_ptr<void> (*make)()) {
    Fiber* fiber = current_fiber();
    if (fiber == nullptr) return nullptr;
    for (auto& [held, value] : fiber->locals)
        if (held == key) return value.get();
    return fiber->locals.emplace_back(key, make()).second.get();
}

}  // namespace quorvane::base
