#pragma once
// The video service gpt_best_video: task creation (through the HTTP client,
// or curl for large bodies), task query and content download, each run under
// the registry of requests in flight so that the page can stop it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "codec/json.hpp"
#include "net/http_client.hpp"
#include "video/gpt_best/gpt_best_video_records.hpp"
#include "video/gpt_best/gpt_best_video_requests.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::video::gpt_best {

inline constexpr std::string_view kServedVideoProvider = "mirevo";
inline constexpr std::string_view kVideoProviderUnavailable = "This video provider is no longer available";
inline constexpr std::string_view kCurlUnavailable = "GROK_CURL_UNAVAILABLE";
inline constexpr std::size_t kVideoCurlBodyBytes = 65536;
inline constexpr std::size_t kVideoAnswerMaxBytes = std::size_t{16} << 20;
inline constexpr std::size_t kVideoContentMaxBytes = std::size_t{1} << 30;

// The time limits of the three commands: the defaults are the product's, the
// command wiring hands them in (tests shorten them).
struct GptBestVideoLimits {
    std::chrono::milliseconds create{std::chrono::seconds(600)};
    std::chrono::milliseconds query{std::chrono::seconds(30)};
    std::chrono::milliseconds download{std::chrono::seconds(180)};
};

// The pointer lists shared by creation and query.
extern const std::span<const std::string_view> video_task_status_pointers;
extern const std::span<const std::string_view> video_task_model_pointers;
extern const std::span<const std::string_view> video_task_cover_url_pointers;
extern const std::span<const std::string_view> video_task_output_url_pointers;
extern const std::span<const std::string_view> video_task_size_pointers;
extern const std::span<const std::string_view> video_error_message_pointers;
extern const std::span<const std::string_view> video_task_created_at_pointers;
extern const std::span<const std::string_view> video_task_updated_at_pointers;

bool is_served_video_provider(std::string_view provider_id);
[[nodiscard]] base::Result<std::string> validate_video_base_url(std::string_view base_url);
std::string third_party_video_api_root(std::string_view base_url);
std::string third_party_video_create_url(std::string_view base_url);
// The task id goes in as one escaped path segment.
[[nodiscard]] base::Result<std::string> gpt_best_video_content_url(std::string_view base_url,
                                                                   std::string_view provider_id,
                                                                   std::string_view task_id);
[[nodiscard]] base::Result<net::HttpClient> build_gpt_best_video_http_client();

std::optional<std::int64_t> first_json_integer_at(const codec::Json& value, std::span<const std::string_view> pointers);

// These error texts quote the service's answer short and with `key` redacted:
// services echo keys back, and the texts reach the page and the log.
[[nodiscard]] base::Result<codec::Json> parse_gpt_best_video_json(std::string_view body, std::string_view label,
                                                                  std::string_view key = {});
std::string gpt_best_video_http_error_message(std::string_view body, std::string_view label, std::uint16_t status,
                                              std::string_view url, std::string_view key = {});
// The text of a non-2xx content answer (bytes decoded leniently).
std::string gpt_best_video_bytes_error_message(std::string_view bytes, std::string_view label, std::uint16_t status,
                                               std::string_view key = {});
std::string video_extension_for_content_type(const std::optional<std::string>& content_type);
std::optional<std::string> reference_image_url_from_json(const codec::Json& value);
codec::Json build_third_party_video_request_body(std::string_view model, std::string_view prompt, std::int32_t seconds,
                                                 std::string_view size, const std::optional<std::string>& aspect_ratio,
                                                 std::string_view resolution,
                                                 const std::optional<std::string>& image_url);

struct VideoHttpAnswer {
    std::uint16_t status = 0;
    std::string body;
    base::MemoryShare share = {};  // what the answer holds of the memory budget
};

// The create request sent by curl with the body on its standard input.
[[nodiscard]] base::Result<VideoHttpAnswer> run_video_curl_transport(const std::string& url, const std::string& api_key,
                                                                     const std::string& body, std::stop_token stop);
std::string gpt_best_video_user_agent();

[[nodiscard]] base::Result<CreateGptBestVideoTaskResult> create_gpt_best_video_task_core(
    const CreateGptBestVideoTaskPayload& payload, const VideoWork& work);
[[nodiscard]] base::Result<GetGptBestVideoTaskResult> query_gpt_best_video_task(
    const GetGptBestVideoTaskPayload& payload, const VideoWork& work);
[[nodiscard]] base::Result<DownloadGptBestVideoContentResult> download_gpt_best_video_content_core(
    const shell::AppHandle& app, const DownloadGptBestVideoContentPayload& payload, const VideoWork& work);

// The commands: the work above under the process's registry.
[[nodiscard]] base::Result<CreateGptBestVideoTaskResult> create_gpt_best_video_task(
    const CreateGptBestVideoTaskPayload& payload, const GptBestVideoLimits& limits);
[[nodiscard]] base::Result<GetGptBestVideoTaskResult> get_gpt_best_video_task(const GetGptBestVideoTaskPayload& payload,
                                                                              const GptBestVideoLimits& limits);
[[nodiscard]] base::Result<DownloadGptBestVideoContentResult> download_gpt_best_video_content(
    const shell::AppHandle& app, const DownloadGptBestVideoContentPayload& payload, const GptBestVideoLimits& limits);

}  // namespace quorvane::video::gpt_best
