#include "textgen/stream_records.hpp"

#include <mutex>
#include <set>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace quorvane::textgen {
namespace {

// One lock per set, held for a single set operation and never together with
// another lock, so a cancel never waits on a running model call.
class StopSet {
public:
    bool contains(std::string_view id) const {
        std::shared_lock lock(mutex_);
        if (ids_.empty()) return false;
        return ids_.find(id) != ids_.end();
    }
    void insert(std::string_view id) {
        std::unique_lock lock(mutex_);
        ids_.emplace(id);
    }
    void erase(std::string_view id) {
        std::unique_lock lock(mutex_);
        if (auto found = ids_.find(id); found != ids_.end()) ids_.erase(found);
    }

private:
    mutable std::shared_mutex mutex_;
    std::set<std::string, std::less<>> ids_;
};

// Process-wide, created on first use; never destroyed so a detached run that
// outlives main still finds it.
StopSet& director_stops() {
    static auto* set = new StopSet();
    return *set;
}

StopSet& commerce_ad_stops() {
    static auto* set = new StopSet();
    return *set;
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

bool is_director_stream_cancelled(std::string_view request_id) {
    return director_stops().contains(request_id);
}
void mark_director_stream_cancelled(std::string_view request_id) {
    director_stops().insert(request_id);
}
void clear_director_stream_cancellation(std::string_view request_id) {
    director_stops().erase(request_id);
}
bool is_commerce_ad_stream_cancelled(std::string_view request_id) {
    return commerce_ad_stops().contains(request_id);
}
void mark_commerce_ad_stream_cancelled(std::string_view request_id) {
    commerce_ad_stops().insert(request_id);
}
void clear_commerce_ad_stream_cancellation(std::string_view request_id) {
    commerce_ad_stops().erase(request_id);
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

base::Status emit_director_stream_cancelled(const shell::AppHandle& app, std::string_view request_id) {
    return emit_director_storyboard_event(app, director_stream_cancelled_payload(request_id));
}
base::Status emit_commerce_ad_stream_cancelled(const shell::AppHandle& app, std::string_view request_id) {
    return emit_commerce_ad_agent_event(app, commerce_ad_stream_cancelled_payload(request_id));
}

}  // namespace quorvane::textgen
