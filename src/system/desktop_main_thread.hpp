#pragma once
// Handing desktop work to the main thread and waiting for its one result:
// at once when the caller is the main thread, else posted to the event loop.
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/blocking.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

namespace quorvane::system {

// `schedule_error` begins the text of a refused hand-over (the shell's text
// follows); `closed_error` is the answer when the task went without a result.
template <class T>
[[nodiscard]] base::Result<T> run_on_main_thread_for_result(shell::Shell& shell, std::function<base::Result<T>()> work,
                                                            std::string_view schedule_error,
                                                            std::string_view closed_error) {
    // The task alone owns the sending end, so a task dropped unrun breaks the
    // promise and the wait below ends.
    auto slot = std::make_shared<std::promise<base::Result<T>>>();
    std::future<base::Result<T>> result = slot->get_future();
    auto task = [slot = std::move(slot), work = std::move(work)] {
        try {
            slot->set_value(work());
        } catch (...) {
            // Leaves the promise unset: the waiter sees the channel closed.
        }
    };
    try {
        if (shell.on_main_thread()) {
            auto run_here = std::move(task);  // gone at the end of this block, as a posted task would be
            run_here();
        } else {
            shell.post_to_main(std::move(task));
        }
    } catch (const std::exception& error) {
        return base::fail(std::string(schedule_error) + error.what());
    }
    try {
        const base::ScopedBlockingCall blocking("the main thread's result");
        return result.get();
    } catch (const std::future_error&) {
        return base::fail(std::string(closed_error));
    }
}

}  // namespace quorvane::system
