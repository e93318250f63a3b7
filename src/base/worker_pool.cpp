#include "base/worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::base {
namespace {

thread_local const WorkerPool* current_pool = nullptr;

}  // namespace

struct WorkerPool::Impl {
    explicit Impl(std::size_t threads) : pool(threads) {}
    boost::asio::thread_pool pool;
};

WorkerPool::WorkerPool(std::size_t threads) : impl_(std::make_unique<Impl>(std::max<std::size_t>(threads, 1))) {}

WorkerPool::~WorkerPool() {
    impl_->pool.stop();
    impl_->pool.join();
}

std::size_t WorkerPool::default_threads() {
    // Wide on purpose: streams, polls and child processes block their thread.
    return std::max<std::size_t>(32, 4 * std::thread::hardware_concurrency());
}

void WorkerPool::spawn(std::function<void()> task) {
    boost::asio::post(impl_->pool, [this, task = std::move(task)] {
        current_pool = this;
        try {
            task();
        } catch (const std::exception& e) {
            // A task must never take the process down with it.
            log::error(log::targets::kRoot, "background task failed: {}", e.what());
        } catch (...) {
            log::error(log::targets::kRoot, "background task failed");
        }
    });
}

void WorkerPool::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
    auto timer = std::make_shared<boost::asio::steady_timer>(impl_->pool, delay);
    timer->async_wait([this, timer, task = std::move(task)](const boost::system::error_code& error) mutable {
        if (error) return;  // the pool is stopping
        spawn(std::move(task));
    });
}

bool WorkerPool::on_worker() const {
    return current_pool == this;
}

}  // namespace quorvane::base
