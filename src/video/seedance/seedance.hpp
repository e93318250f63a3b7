#pragma once
// Seedance video tasks on Volcengine Ark: creation (with one retry, and
// through curl first for large bodies) and the task query.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "log/targets.hpp"
#include "net/cancel_token.hpp"
#include "video/seedance/seedance_curl.hpp"
#include "video/seedance/seedance_records.hpp"

namespace quorvane::net {
class HttpStream;
}

namespace quorvane::video::seedance {

inline constexpr std::string_view kSeedanceLogTarget = log::targets::kCommandsSeedance;
inline constexpr std::string_view kSeedanceCreateNotSent = "Seedance create task not sent: the app is stopping";
inline constexpr std::size_t kSeedanceCurlPreferredBodyBytes = 65536;
inline constexpr std::chrono::milliseconds kSeedanceRetryWait{2000};
inline constexpr std::chrono::seconds kSeedanceRequestTimeout{1000};

// What a creation uses of the world; tests replace the wait and the curl run.
struct SeedanceRuntime {
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<base::Expected<SeedanceCurlResponse, SeedanceCurlError>(const std::string& key,
                                                                          const std::string& body)>
        run_curl;
    static SeedanceRuntime real();
};

struct SeedanceJsonAnswer {
    std::uint16_t status = 0;
    codec::Json value;
};

// The body, decoded by the charset its Content-Type names, parsed as JSON.
[[nodiscard]] base::Result<SeedanceJsonAnswer> read_seedance_json_response(net::HttpStream& response,
                                                                           const net::CancelToken& cancel);
[[nodiscard]] base::Result<codec::Json> parse_seedance_json_text(std::string_view text);
std::optional<std::string> extract_seedance_error_message(const codec::Json& value);
bool is_retryable_seedance_status(std::uint16_t status, std::string_view text);

// The request body: compact, members in byte order at every level.
[[nodiscard]] base::Result<std::string> build_seedance_request_body(const CreateSeedanceVideoTaskPayload& payload);

[[nodiscard]] base::Result<CreateSeedanceVideoTaskResponse> create_seedance_video_task(
    const CreateSeedanceVideoTaskPayload& payload, const SeedanceRuntime& runtime);
[[nodiscard]] base::Result<GetSeedanceVideoTaskResponse> get_seedance_video_task(
    const GetSeedanceVideoTaskPayload& payload);

}  // namespace quorvane::video::seedance
