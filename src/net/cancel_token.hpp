#pragma once
// A shared cancel flag with change notification. Copies share one state: one
// side cancels (or closes, when it goes away), transfers and waiters observe.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

namespace quorvane::net {

class CancelToken {
public:
    struct State;

    CancelToken();

    void cancel();
    // As cancel(); answers how many subscriptions it woke (none when the
    // token was cancelled already).
    std::size_t cancel_counting();
    bool cancelled() const;
    // The cancelling side is gone; waiters wake up without a cancel.
    void close();
    bool closed() const;

    // Blocks until the token is cancelled or closed; answers cancelled().
    bool wait() const;
    // As wait(), but gives up after `limit`.
    bool wait_for(std::chrono::milliseconds limit) const;

    // Runs `wake` (on the cancelling thread) when cancel() is called, or at
    // once when the token is already cancelled, until the subscription dies.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        // Ends the subscription held before: a waker left behind would run
        // at a later cancel with whatever it captured long gone.
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription();

    private:
        friend class CancelToken;
        std::shared_ptr<CancelToken::State> state_;
        std::uint64_t id_ = 0;
    };
    Subscription on_cancel(std::function<void()> wake) const;

private:
    std::shared_ptr<State> state_;
};

// A std::stop_token that a token's cancel requests, for as long as this
// lives: for waits that take a stop (a share of the memory budget).
class CancelStop {
public:
    explicit CancelStop(const CancelToken& cancel)
        : on_cancel_(cancel.on_cancel([source = source_]() mutable { source.request_stop(); })) {}
    CancelStop(const CancelStop&) = delete;
    CancelStop& operator=(const CancelStop&) = delete;
    std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;
    CancelToken::Subscription on_cancel_;
};

}  // namespace quorvane::net
