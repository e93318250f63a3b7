#pragma once
// The one waiter for every job that runs at its service under a known task
// id. Each such job has a due time here; when it comes, one poll of its task
// goes out on the waits lane and what it shows is stored, and the next due
// time follows from the provider's pause, doubled while the task stays
// running (2 s, 4 s, ... up to 30 s; after a poll that told nothing, 2 s
// doubled up to 30 s). Between polls a job holds no thread, at most
// kMaxPollsInFlight polls are out at once, and one service (the job's
// provider) sees at most kMaxPollsPerSecond polls in any one second from
// all processes on the data folder, the page's status requests included:
// each poll holds one of that many places from when it is handed out until
// a second after it ends (shared through the data folder, poll_places.hpp),
// and a job due while its service's places are held waits for one. A job leaves once its
// row no longer runs: the service's verdict, or "unknown" at its deadline (a
// status request then asks the service again). Only this process's rows are
// followed, and rows whose owner is gone (looked for every few seconds),
// each claimed by its poll before the service is asked.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "net/cancel_token.hpp"
#include "shell/shell.hpp"

namespace quorvane::generation {

// One poll of a running job by the scheduler. `cancel` is raised by the
// scheduler at `limit` or at a stop; `stopping` tells a stop, after which
// nothing is written.
struct ScheduledPoll {
    net::CancelToken cancel;
    std::chrono::steady_clock::time_point limit;
    std::function<bool()> stopping;
};

// What the scheduler does next with a job after one poll.
struct ScheduledPollOutcome {
    enum class Next {
        Again,  // still running: asked again after a pause doubling from the provider's
        Retry,  // no answer that tells: asked again after a growing pause
        Busy,   // a status request of the page holds the job: asked later
        Leave,  // no longer running (a verdict, unknown, gone) or a stop
    };
    Next next = Next::Leave;
    std::chrono::milliseconds pause{0};
};

using ScheduledPollRun = std::function<ScheduledPollOutcome(const shell::AppHandle& app, std::string_view job_id,
                                                            const ScheduledPoll& poll)>;

// As many as the submissions out at once: the waits lane is never flooded.
inline constexpr std::size_t kMaxPollsInFlight = 8;
// A service sees a steady trickle however many jobs wait on it.
inline constexpr std::size_t kMaxPollsPerSecond = 20;

class JobPollScheduler {
public:
    explicit JobPollScheduler(std::size_t max_in_flight);
    // Stops the scheduler and waits for its polls.
    ~JobPollScheduler();
    JobPollScheduler(const JobPollScheduler&) = delete;
    JobPollScheduler& operator=(const JobPollScheduler&) = delete;

    // Starts the scheduler's thread with the jobs the store holds as running
    // under a task id; their polls are due at once. Each poll is made by
    // `poll` and bounded by `poll_limit`. No-op while it runs.
    void start(const shell::AppHandle& app, ScheduledPollRun poll, std::chrono::milliseconds poll_limit);
    // Follows a job whose task id was just stored: its first poll is due
    // after `pause`. `service` names whose rate its polls count in. Ignored
    // unless the scheduler runs.
    void follow(std::string job_id, std::string service, std::chrono::milliseconds pause);
    // A turn for one poll of `service` made outside the scheduler (a status
    // request of the page): when it may go out, no later than `latest`, and
    // then counted; nothing (and nothing counted) when no turn is free by then.
    std::optional<std::chrono::steady_clock::time_point> reserve_poll(std::string_view service,
                                                                      std::chrono::steady_clock::time_point latest);
    // Takes one of the service's kMaxPollsPerSecond places for a poll made
    // outside the scheduler, held from now until a second after
    // end_poll_place: nothing when taken, else when to try again. While the
    // scheduler runs, its thread takes the shared place that a first look
    // asks for, so the caller never waits on the data folder's file.
    std::optional<std::chrono::steady_clock::time_point> hold_poll_place(std::string_view service);
    void end_poll_place(std::string_view service);
    // Ends the scheduler: no poll starts any more, the polls under way are
    // cancelled (their rows keep their state and task id) and waited for
    // until `deadline`. Answers whether they all ended by then.
    bool stop(std::chrono::steady_clock::time_point deadline);

    bool running() const;
    // How many jobs it follows, and how many polls are out.
    std::size_t followed() const;
    std::size_t polls_out() const;

    // What the scheduler's thread and its polls share (job_scheduler.cpp).
    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// The core's one scheduler, of kMaxPollsInFlight polls.
JobPollScheduler& job_poll_scheduler();

}  // namespace quorvane::generation
