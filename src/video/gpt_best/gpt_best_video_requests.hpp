#pragma once
// The video requests in flight of the gpt_best_video commands, by the id the
// page gives each call, so that the page can stop one; and the guarded run
// that every one of those commands goes through: id check and claim, the race
// of the work against a cancel and a time limit, and the release however the
// run ends.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/cancel_token.hpp"

namespace quorvane::video::gpt_best {

inline constexpr std::string_view kInvalidVideoRequestId = "Invalid video request id";
inline constexpr std::string_view kVideoRequestAlreadyRunning = "Video request is already running";
inline constexpr std::string_view kVideoRequestStopped = "GROK_REQUEST_STOPPED";
inline constexpr std::string_view kVideoRequestTimeout = "GROK_REQUEST_TIMEOUT";
// What a create answers when the service may hold the task (and charge for
// it) under an id that never arrived; by default, one still unanswered at the
// stop drain's end.
std::string video_create_may_have_been_taken(std::string_view why = "the app stopped before the service answered");
// A paid create whose run would begin once the app's stop had begun.
inline constexpr std::string_view kVideoCreateNotSent = "GROK_REQUEST_STOPPED: not sent, the app is stopping";
// Ids cancelled with no run to stop are kept (to stop a later run) up to this many.
inline constexpr std::size_t kMaxIdleVideoRequests = 128;

class VideoRequestRegistry {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit VideoRequestRegistry(Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Marks `id` running and gives its cancel signal; "Video request is
    // already running" when a run owns it. The id must already be checked.
    [[nodiscard]] base::Result<net::CancelToken> claim(const std::string& id);
    // Forgets `id` whatever its state.
    void release(const std::string& id);
    // Cancels the run of `id`, or keeps a cancelled idle entry that stops a
    // later run with that id.
    [[nodiscard]] base::Status cancel(std::string_view id);

    std::size_t idle_count() const;
    std::size_t running_count() const;
    bool holds(std::string_view id) const;

private:
    struct Entry {
        net::CancelToken signal;
        std::chrono::steady_clock::time_point created;
        bool running = false;
    };
    void evict_oldest_idle_if_full();

    Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

// The process's one registry.
VideoRequestRegistry& video_request_registry();

// What the work of a run is handed: both are set when the run drops it, so a
// transfer in flight aborts and a child process is killed.
struct VideoWork {
    net::CancelToken cancel;
    std::stop_token stop;
};

// What the core's stop does to a run.
enum class VideoStopRoad {
    // Ends it at once ("GROK_REQUEST_STOPPED"): its answer goes only to the
    // page and loses nothing by ending.
    EndsAtStop,
    // A paid create: runs on through the stop's drain, so that the task id
    // the service answers reaches the host; none starts once the stop began,
    // and one still out at the drain's end is answered
    // video_create_may_have_been_taken().
    RunsThroughDrain,
};

// Runs `work` on its own thread and waits for the first of: the id's cancel
// or the core's stop ("GROK_REQUEST_STOPPED"; for a paid create, the stop
// drain's end), the work's end (the work stored its outcome itself), `limit`
// ("GROK_REQUEST_TIMEOUT"). A dropped work is stopped and waited for before
// this returns, and the id is free again on return.
[[nodiscard]] base::Status run_guarded_video_request(VideoRequestRegistry& registry,
                                                     const std::optional<std::string>& request_id,
                                                     std::chrono::milliseconds limit,
                                                     const std::function<void(const VideoWork&)>& work,
                                                     VideoStopRoad road = VideoStopRoad::EndsAtStop);

template <class T>
[[nodiscard]] base::Result<T> run_gpt_best_video_request(VideoRequestRegistry& registry,
                                                         const std::optional<std::string>& request_id,
                                                         std::chrono::milliseconds limit,
                                                         const std::function<base::Result<T>(const VideoWork&)>& work,
                                                         VideoStopRoad road = VideoStopRoad::EndsAtStop) {
    std::optional<base::Result<T>> outcome;
    RETURN_IF_ERROR(run_guarded_video_request(
        registry, request_id, limit, [&](const VideoWork& handed) { outcome.emplace(work(handed)); }, road));
    return std::move(*outcome);
}

}  // namespace quorvane::video::gpt_best
