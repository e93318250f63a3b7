#pragma once
// What the two detached text streams (the director storyboard table and the
// commerce-ad agent) share: the start answer, the per-stream tables of
// running request ids with their stop marks, and the emitters of their
// events. A start command claims its id, spawns the run and answers at once;
// a cancel reaches the run only through its table.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "codec/record.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::textgen {

class StreamRunTable;

inline constexpr std::string_view kDirectorStoryboardEvent = "script-director-storyboard-stream";
inline constexpr std::string_view kCommerceAdAgentEvent = "commerce-ad-agent-stream";
inline constexpr std::string_view kDirectorCancelledMessage = "已取消本次导演分镜生成。";
inline constexpr std::string_view kCommerceAdCancelledMessage = "已停止生成。";

// The answer of both start commands: the id exactly as it arrived.
struct StreamStartResponse {
    std::string request_id;
};

StreamStartResponse write_stream_start_response(std::string request_id);

// One run per request id in each stream: a start whose id is running is
// refused, so a stop mark belongs to exactly the run it was asked of and
// goes with it. Ids compare byte for byte; the two streams never see each
// other's ids.
class StreamRun {
public:
    // Made only by the table that holds the id (claim_* below).
    StreamRun(StreamRunTable& table, std::string request_id) : table_(table), request_id_(std::move(request_id)) {}
    StreamRun(const StreamRun&) = delete;
    StreamRun& operator=(const StreamRun&) = delete;
    ~StreamRun();  // the id is free again

    const std::string& request_id() const { return request_id_; }
    bool stop_requested() const { return stop_.load(std::memory_order_acquire); }

private:
    friend class StreamRunTable;

    StreamRunTable& table_;
    std::string request_id_;
    std::atomic<bool> stop_{false};
};

// Holds the id for the run until the last copy goes; the error names the id
// when a run of it is still going.
[[nodiscard]] base::Result<std::shared_ptr<StreamRun>> claim_director_stream(std::string_view request_id);
[[nodiscard]] base::Result<std::shared_ptr<StreamRun>> claim_commerce_ad_stream(std::string_view request_id);
// Marks the stop on the run holding the id; nothing when none runs.
void mark_director_stream_cancelled(std::string_view request_id);
void mark_commerce_ad_stream_cancelled(std::string_view request_id);
// Whether a run holds the id, and whether it was asked to stop.
[[nodiscard]] bool is_director_stream_running(std::string_view request_id);
[[nodiscard]] bool is_director_stream_cancelled(std::string_view request_id);
[[nodiscard]] bool is_commerce_ad_stream_running(std::string_view request_id);
[[nodiscard]] bool is_commerce_ad_stream_cancelled(std::string_view request_id);

// Emit `payload` to every page under the stream's event name; the error is
// the shell's emit text.
[[nodiscard]] base::Status emit_director_storyboard_event(const shell::AppHandle& app, const codec::Json& payload);
[[nodiscard]] base::Status emit_commerce_ad_agent_event(const shell::AppHandle& app, const codec::Json& payload);

// The "stream_cancelled" payloads: type, requestId and the stream's message.
codec::Json director_stream_cancelled_payload(std::string_view request_id);
codec::Json commerce_ad_stream_cancelled_payload(std::string_view request_id);
[[nodiscard]] base::Status emit_director_stream_cancelled(const shell::AppHandle& app, std::string_view request_id);
[[nodiscard]] base::Status emit_commerce_ad_stream_cancelled(const shell::AppHandle& app, std::string_view request_id);

}  // namespace quorvane::textgen

namespace quorvane::codec {

template <>
struct Declaration<textgen::StreamStartResponse> {
    using T = textgen::StreamStartResponse;
    static constexpr auto value = record<T>("StreamStartResponse", req("request_id", &T::request_id));
};

}  // namespace quorvane::codec
