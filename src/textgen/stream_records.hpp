#pragma once
// What the two detached text streams (the director storyboard table and the
// commerce-ad agent) share: the start answer, the per-stream sets of request
// ids asked to stop, and the emitters of their events. A start command spawns
// the run and answers at once; a cancel reaches the run only through its set.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "codec/record.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::textgen {

inline constexpr std::string_view kDirectorStoryboardEvent = "script-director-storyboard-stream";
inline constexpr std::string_view kCommerceAdAgentEvent = "commerce-ad-agent-stream";
inline constexpr std::string_view kDirectorCancelledMessage = "已取消本次导演分镜生成。";
inline constexpr std::string_view kCommerceAdCancelledMessage = "已停止生成。";

// The answer of both start commands: the id exactly as it arrived.
struct StreamStartResponse {
    std::string request_id;
};

StreamStartResponse write_stream_start_response(std::string request_id);

// The stop sets record stop requests, not running streams: an id enters only
// through its stream's cancel and leaves only through a clear. Ids compare
// byte for byte; the two sets never see each other's ids.
[[nodiscard]] bool is_director_stream_cancelled(std::string_view request_id);
void mark_director_stream_cancelled(std::string_view request_id);
void clear_director_stream_cancellation(std::string_view request_id);
[[nodiscard]] bool is_commerce_ad_stream_cancelled(std::string_view request_id);
void mark_commerce_ad_stream_cancelled(std::string_view request_id);
void clear_commerce_ad_stream_cancellation(std::string_view request_id);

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
