/*
 * Tracks which director storyboard and commerce-ad streams are running, passes cancel marks to
 * them and sends their events to the app shell. A claim registers a run under its request id and
 * the run's destructor takes it out again, so an id counts as running for as long as someone holds
 * the run. Cancelling only sets a flag, which the run has to look at itself. Each kind of stream
 * has its own table, so one id may be in use in both at once.
 */
#include "textgen/stream_records.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace quorvane::textgen {

// One lock per table, held for a single lookup and never together with
// another lock, so a cancel never waits on a running model call.
class StreamRunTable {
public:
    explicit StreamRunTable(std::string_view stream_name) : stream_name_(stream_name) {}

    base::Result<std::shared_ptr<StreamRun>> claim(std::string_view id) {
        // The check and the insert share one exclusive lock, so of two claims racing for the same
        // id only one succeeds.
        std::unique_lock lock(mutex_);
        if (runs_.contains(id))
            return base::fail(fmt::format("A {} with request id '{}' is already running", stream_name_, id));
        auto run = std::make_shared<StreamRun>(*this, std::string(id));
        // The table keeps a raw pointer and no ownership. A shared pointer here would keep the run
        // alive, its destructor would not run and the id would stay taken.
        runs_.emplace(run->request_id(), run.get());
        return run;
    }
    void release(const StreamRun& run) {
        std::unique_lock lock(mutex_);
        // The pointer is compared as well as the id, so a run can remove only its own entry.
        if (auto found = runs_.find(run.request_id()); found != runs_.end() && found->second == &run)
            runs_.erase(found);
    }
    void mark(std::string_view id) {
        std::unique_lock lock(mutex_);
        // An unknown id is ignored and not remembered, so a cancel that comes before the claim
        // does not stop the later run. The pointer stays valid under the lock because a dying run
        // must first pass through release.
        if (auto found = runs_.find(id); found != runs_.end())
            found->second->stop_.store(true, std::memory_order_release);
    }
    // Null when no run holds the id, else whether its stop is marked.
    std::optional<bool> state(std::string_view id) const {
        // Shared, so lookups do not hold each other up, yet a run cannot leave the table while its
        // flag is being read.
        std::shared_lock lock(mutex_);
        auto found = runs_.find(id);
        if (found == runs_.end()) return std::nullopt;
        return found->second->stop_requested();
    }

private:
    // Only a view, so the name must outlive the table; both tables are given string literals.
    std::string_view stream_name_;
    mutable std::shared_mutex mutex_;
    // std::less<> lets a string_view be looked up without first building a std::string.
    std::map<std::string, StreamRun*, std::less<>> runs_;
};

// Tying the release to destruction frees the id however the run ends, once its last owner lets go.
StreamRun::~StreamRun() {
    table_.release(*this);
}

namespace {

// Process-wide, created on first use; never destroyed so a detached run that
// outlives main still finds it.
StreamRunTable& director_runs() {
    static auto* table = new StreamRunTable("director storyboard stream");
    return *table;
}

StreamRunTable& commerce_ad_runs() {
    static auto* table = new StreamRunTable("commerce-ad agent stream");
    return *table;
}

base::Status emit_event(const shell::AppHandle& app, std::string_view event, const codec::Json& payload) {
    return app.shell().emit(event, payload);
}

codec::Json cancelled_payload(std::string_view request_id, std::string_view message) {
    return codec::Json{{"type", "stream_cancelled"}, {"requestId", request_id}, {"message", message}};
}

}  // namespace

StreamStartResponse write_stream_start_response(std::string request_id) {
    return StreamStartResponse{std::move(request_id)};
}

// The caller must hold the returned run for as long as the stream works; dropping it frees the id
// at once.
base::Result<std::shared_ptr<StreamRun>> claim_director_stream(std::string_view request_id) {
    return director_runs().claim(request_id);
}
base::Result<std::shared_ptr<StreamRun>> claim_commerce_ad_stream(std::string_view request_id) {
    return commerce_ad_runs().claim(request_id);
}
void mark_director_stream_cancelled(std::string_view request_id) {
    director_runs().mark(request_id);
}
void mark_commerce_ad_stream_cancelled(std::string_view request_id) {
    commerce_ad_runs().mark(request_id);
}
bool is_director_stream_running(std::string_view request_id) {
    return director_runs().state(request_id).has_value();
}
// An id without a run reads as not cancelled, so the answer falls back to false once a cancelled
// run is gone.
bool is_director_stream_cancelled(std::string_view request_id) {
    return director_runs().state(request_id).value_or(false);
}
bool is_commerce_ad_stream_running(std::string_view request_id) {
    return commerce_ad_runs().state(request_id).has_value();
}
bool is_commerce_ad_stream_cancelled(std::string_view request_id) {
    return commerce_ad_runs().state(request_id).value_or(false);
}

base::Status emit_director_storyboard_event(const shell::AppHandle& app, const codec::Json& payload) {
    return emit_event(app, kDirectorStoryboardEvent, payload);
}
base::Status emit_commerce_ad_agent_event(const shell::AppHandle& app, const codec::Json& payload) {
    return emit_event(app, kCommerceAdAgentEvent, payload);
}

codec::Json director_stream_cancelled_payload(std::string_view request_id) {
    return cancelled_payload(request_id, kDirectorCancelledMessage);
}
codec::Json commerce_ad_stream_cancelled_payload(std::string_view request_id) {
    return cancelled_payload(request_id, kCommerceAdCancelledMessage);
}

// Only tells the page; marking the run as stopped is a separate call.
base::Status emit_director_stream_cancelled(const shell::AppHandle& app, std::string_view request_id) {
    return emit_director_storyboard_event(app, director_stream_cancelled_payload(request_id));
}
base::Status emit_commerce_ad_stream_cancelled(const shell::AppHandle& app, std::string_view request_id) {
    return emit_commerce_ad_agent_event(app, commerce_ad_stream_cancelled_payload(request_id));
}

}  // namespace quorvane::textgen
