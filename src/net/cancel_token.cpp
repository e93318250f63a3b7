#include "net/cancel_token.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace quorvane::net {

struct CancelToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> wakers;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() {
    std::lock_guard guard(state_->mutex);
    if (state_->cancelled.exchange(true)) return;
    // Wakers run under the lock so a subscription cannot be destroyed (and
    // its transfer freed) while its waker runs.
    for (auto& [id, wake] : state_->wakers) wake();
    state_->changed.notify_all();
}

bool CancelToken::cancelled() const {
    return state_->cancelled.load(std::memory_order_acquire);
}

void CancelToken::close() {
    std::lock_guard guard(state_->mutex);
    state_->closed = true;
    state_->changed.notify_all();
}

bool CancelToken::closed() const {
    std::lock_guard guard(state_->mutex);
    return state_->closed;
}

bool CancelToken::wait() const {
    std::unique_lock guard(state_->mutex);
    state_->changed.wait(guard, [&] { return state_->cancelled.load() || state_->closed; });
    return state_->cancelled.load();
}

bool CancelToken::wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock guard(state_->mutex);
    state_->changed.wait_for(guard, limit, [&] { return state_->cancelled.load() || state_->closed; });
    return state_->cancelled.load();
}

CancelToken::Subscription CancelToken::on_cancel(std::function<void()> wake) const {
    Subscription sub;
    std::lock_guard guard(state_->mutex);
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
    Subscription ended(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
    return *this;
}

CancelToken::Subscription::~Subscription() {
    if (!state_) return;
    std::lock_guard guard(state_->mutex);
    state_->wakers.erase(id_);
}

}  // namespace quorvane::net
