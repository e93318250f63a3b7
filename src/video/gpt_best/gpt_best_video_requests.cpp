#include "video/gpt_best/gpt_best_video_requests.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <stop_token>

#include "base/fiber.hpp"
#include "base/uuid.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/paid_create.hpp"
#include "net/shutdown_token.hpp"

namespace quorvane::video::gpt_best {

std::string video_create_may_have_been_taken(std::string_view why) {
    return net::create_may_have_been_taken("Third-party video create task", why);
}

VideoRequestRegistry::VideoRequestRegistry(Clock clock) : clock_(std::move(clock)) {}

base::Result<net::CancelToken> VideoRequestRegistry::claim(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto [at, inserted] = entries_.try_emplace(id);
    if (inserted) at->second.created = clock_();
    if (at->second.running) return base::fail(std::string(kVideoRequestAlreadyRunning));
    at->second.running = true;
    return at->second.signal;
}

void VideoRequestRegistry::release(const std::string& id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

void VideoRequestRegistry::evict_oldest_idle_if_full() {
    std::size_t idle = 0;
    auto oldest = entries_.end();
    for (auto at = entries_.begin(); at != entries_.end(); ++at) {
        if (at->second.running) continue;
        ++idle;
        if (oldest == entries_.end() || at->second.created < oldest->second.created) oldest = at;
    }
    if (idle >= kMaxIdleVideoRequests) entries_.erase(oldest);
}

base::Status VideoRequestRegistry::cancel(std::string_view id) {
    if (!base::is_uuid_text(id)) return base::fail(std::string(kInvalidVideoRequestId));
    std::lock_guard lock(mutex_);
    if (auto at = entries_.find(id); at != entries_.end()) {
        at->second.signal.cancel();
        return {};
    }
    evict_oldest_idle_if_full();
    Entry entry;
    entry.signal.cancel();
    entry.created = clock_();
    entries_.emplace(std::string(id), std::move(entry));
    return {};
}

std::size_t VideoRequestRegistry::idle_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(entries_, [](const auto& e) { return !e.second.running; }));
}

std::size_t VideoRequestRegistry::running_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(entries_, [](const auto& e) { return e.second.running; }));
}

bool VideoRequestRegistry::holds(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return entries_.find(id) != entries_.end();
}

VideoRequestRegistry& video_request_registry() {
    static VideoRequestRegistry registry;
    return registry;
}

namespace {

// Frees the id on every way out of a run.
class ReleaseGuard {
public:
    ReleaseGuard(VideoRequestRegistry& registry, std::string id) : registry_(registry), id_(std::move(id)) {}
    ReleaseGuard(const ReleaseGuard&) = delete;
    ReleaseGuard& operator=(const ReleaseGuard&) = delete;
    ~ReleaseGuard() { registry_.release(id_); }

private:
    VideoRequestRegistry& registry_;
    std::string id_;
};

}  // namespace

base::Status run_guarded_video_request(VideoRequestRegistry& registry, const std::optional<std::string>& request_id,
                                       std::chrono::milliseconds limit,
                                       const std::function<void(const VideoWork&)>& work, VideoStopRoad road) {
    const bool paid = road == VideoStopRoad::RunsThroughDrain;
    if (paid && net::process_stop_token().cancelled()) return base::fail(std::string(kVideoCreateNotSent));
    const std::string id = request_id ? *request_id : base::new_uuid_v4();
    if (!base::is_uuid_text(id)) return base::fail(std::string(kInvalidVideoRequestId));
    ASSIGN_OR_RETURN(net::CancelToken signal, registry.claim(id));
    ReleaseGuard guard(registry, id);
    // A cancel that came before the run: the work never starts.
    if (signal.cancelled()) return base::fail(std::string(kVideoRequestStopped));

    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A waiter rather than a condition variable: on a fiber, the wait yields its carrier.
    base::Waiter waiter;
    std::atomic<bool> finished = false;
    net::CancelToken work_cancel;
    auto subscription = signal.on_cancel([&] { waiter.wake(); });
    // The core's stop ends the run as the page's cancel does: its answer goes
    // only to the page, and a silent service must not hold the stop. A paid
    // create runs on through the stop's drain, cut only just before the
    // drain ends: its answer names a task the user pays for.
    const net::CancelToken process_stop = paid ? net::paid_request_token() : net::process_stop_token();
    auto on_stop = process_stop.on_cancel([&] { waiter.wake(); });
    // Beside this run: a fiber when the run is one, so neither holds a thread.
    std::stop_source work_stop;
    std::optional<base::Companion> worker;
    worker.emplace([&, stop = work_stop.get_token()] {
        work(VideoWork{work_cancel, stop});
        finished = true;
        waiter.wake();
    });

    while (!signal.cancelled() && !process_stop.cancelled() && !finished) {
        if (waiter.wait(deadline) == base::Waiter::End::TimedOut) break;
    }
    // The cancel wins over a work that ended at the same moment; a work that
    // ended wins over the core's stop and a deadline that passed with it.
    std::string dropped_with;
    bool may_have_been_taken = false;
    if (signal.cancelled()) {
        dropped_with = kVideoRequestStopped;
    } else if (!finished && process_stop.cancelled()) {
        may_have_been_taken = paid;
        dropped_with = paid ? video_create_may_have_been_taken() : std::string(kVideoRequestStopped);
    } else if (!finished) {
        dropped_with = kVideoRequestTimeout;
    }
    if (!dropped_with.empty()) {
        // Stop first: a work woken by the cancel must already see the stop.
        work_stop.request_stop();
        work_cancel.cancel();
    }
    worker.reset();  // waits for the work to end
    subscription = {};
    on_stop = {};
    if (may_have_been_taken) log::warn(log::targets::kCommandsAi, "video create request {}: {}", id, dropped_with);
    if (!dropped_with.empty()) return base::fail(std::move(dropped_with));
    return {};
}

}  // namespace quorvane::video::gpt_best
