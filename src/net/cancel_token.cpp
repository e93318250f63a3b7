/*
 * Implements the shared state behind every copy of a token. One mutex orders cancelling, closing,
 * subscribing and unsubscribing, while the cancelled flag is also atomic so it can be polled
 * without the lock. Cancelling runs the subscribed wakers and then wakes the waiting threads and
 * fibers; closing wakes only the waiters. Because wakers run with the mutex held, a waker must not
 * call anything that locks the same token again, such as closed() or the end of its own
 * subscription.
 */
#include "net/cancel_token.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "base/blocking.hpp"
#include "base/fiber.hpp"
#include "base/wait_condition.hpp"

namespace quorvane::net {

struct CancelToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    base::WaitCondition changed;
    bool closed = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> wakers;
    // Fibers waiting: they wait on a Waiter, not on `changed`.
    std::set<base::Waiter*> fibers;

    // Under `mutex`.
    void wake_all() {
        changed.notify_all();
        for (base::Waiter* waiter : fibers) waiter->wake();
    }
    bool over() const { return cancelled.load() || closed; }

    // A fiber's wait: it yields its carrier until the token is cancelled or
    // closed, or the deadline passes.
    bool wait_on_fiber(base::Waiter::Deadline deadline) {
        base::Waiter waiter;
        std::unique_lock guard(mutex);
        // Registered under the mutex, so a cancel or close from here on finds this waiter, even in
        // the gap where the lock is released below.
        fibers.insert(&waiter);
        while (!over()) {
            guard.unlock();
            const base::Waiter::End end = waiter.wait(deadline);
            guard.lock();
            if (end == base::Waiter::End::TimedOut) break;
        }
        // The waiter lives on this stack frame, so it has to leave the set before the function
        // returns, or wake_all would touch a dead object.
        fibers.erase(&waiter);
        // Reads the flag again, so a cancel that arrives together with the time-out still counts.
        return cancelled.load();
    }
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() {
    (void)cancel_counting();
}

std::size_t CancelToken::cancel_counting() {
    std::lock_guard guard(state_->mutex);
    // Only the first cancel gets past this line, so each waker runs at most once.
    if (state_->cancelled.exchange(true)) return 0;
    // Wakers run under the lock so a subscription cannot be destroyed (and
    // its transfer freed) while its waker runs.
    for (auto& [id, wake] : state_->wakers) wake();
    state_->wake_all();
    // Counts subscriptions only; waiting threads and fibers are not included.
    return state_->wakers.size();
}

bool CancelToken::cancelled() const {
    // Takes no lock, so it can already be true while the wakers are still running.
    return state_->cancelled.load(std::memory_order_acquire);
}

void CancelToken::close() {
    std::lock_guard guard(state_->mutex);
    // Wakers stay registered and do not run; a later cancel still runs them.
    state_->closed = true;
    state_->wake_all();
}

bool CancelToken::closed() const {
    std::lock_guard guard(state_->mutex);
    return state_->closed;
}

bool CancelToken::wait() const {
    if (base::on_fiber()) return state_->wait_on_fiber(std::nullopt);
    std::unique_lock guard(state_->mutex);
    const base::ScopedBlockingCall blocking("a cancel token's wait");
    state_->changed.wait(guard, [&] { return state_->cancelled.load() || state_->closed; });
    return state_->cancelled.load();
}

bool CancelToken::wait_for(std::chrono::milliseconds limit) const {
    // The limit becomes a fixed point in time, so waking early and waiting again does not lengthen
    // the wait. False means either that time ran out or that the token was closed.
    if (base::on_fiber()) return state_->wait_on_fiber(std::chrono::steady_clock::now() + limit);
    std::unique_lock guard(state_->mutex);
    const base::ScopedBlockingCall blocking("a cancel token's wait");
    state_->changed.wait_for(guard, limit, [&] { return state_->cancelled.load() || state_->closed; });
    return state_->cancelled.load();
}

CancelToken::Subscription CancelToken::on_cancel(std::function<void()> wake) const {
    Subscription sub;
    std::lock_guard guard(state_->mutex);
    // Check and insertion share one lock, so a concurrent cancel either finds the waker in the map
    // or is seen here. In the second case the returned subscription is empty and has nothing to
    // remove.
    if (state_->cancelled.load()) {
        wake();
        return sub;
    }
    sub.id_ = state_->next_id++;
    state_->wakers.emplace(sub.id_, std::move(wake));
    sub.state_ = state_;
    return sub;
}

CancelToken::Subscription& CancelToken::Subscription::operator=(Subscription&& other) noexcept {
    if (this == &other) return *this;
    // Takes over the old registration and removes it when this function returns; `other` is left
    // without a state, so its destructor does nothing.
    Subscription ended(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
    return *this;
}

CancelToken::Subscription::~Subscription() {
    if (!state_) return;
    // Waits for a cancel in progress to finish its wakers, so what a waker captured may be freed
    // once this destructor is done.
    std::lock_guard guard(state_->mutex);
    state_->wakers.erase(id_);
}

}  // namespace quorvane::net
