#pragma once
// The outcome of work that goes on after the call that started it returned,
// without a thread waiting for it (a command queued behind another): the
// starter hands it back at once, and whoever ends the work settles it, from
// any thread. The first settle counts; the one taker gets it once.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.hpp"

namespace quorvane::base {

template <class T>
class LaterAnswer {
public:
    using Taker = std::function<void(Result<T>)>;

    LaterAnswer() : state_(std::make_shared<State>()) {}

    void settle(Result<T> result) const {
        Taker taker;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->settled) return;
            state_->settled = true;
            if (!state_->taker) {
                state_->result = std::move(result);
                return;
            }
            taker = std::move(state_->taker);
        }
        taker(std::move(result));
    }
    // `taker` gets the outcome once: now, when it is settled already.
    // Work left for this moment (run_when_taken) runs then, on this thread.
    void on_settled(Taker taker) const {
        std::optional<Result<T>> result;
        std::function<void()> work;
        {
            std::lock_guard lock(state_->mutex);
            work = std::exchange(state_->work, nullptr);
            if (!state_->result) {
                state_->taker = std::move(taker);
            } else {
                result = std::move(state_->result);
                state_->result.reset();
            }
        }
        if (result) taker(std::move(*result));
        if (work) work();
    }
    // Runs `work` once someone takes the outcome: work that settles it and
    // goes on with more then answers without waiting for that more.
    void run_when_taken(std::function<void()> work) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->taker && !state_->settled) {
                state_->work = std::move(work);
                return;
            }
        }
        work();
    }

private:
    struct State {
        std::mutex mutex;
        bool settled = false;
        std::optional<Result<T>> result;  // settled before a taker came
        Taker taker;
        std::function<void()> work;  // left for when the taker comes
    };
    std::shared_ptr<State> state_;
};

}  // namespace quorvane::base
