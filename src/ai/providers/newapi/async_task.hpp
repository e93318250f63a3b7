#pragma once
// A gateway image request run as an asynchronous task: the reading of the
// submission answer into a task id and a task meta (everything a later poll
// needs, so polls keep no state of their own), and the poll that asks the
// task's status URL and downloads the finished image as a data URL.
// Blocking; run off the main thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ai/ai_error.hpp"
#include "ai/provider.hpp"
#include "ai/providers/newapi/config.hpp"
#include "codec/json.hpp"
#include "codec/record.hpp"
#include "net/cancel_token.hpp"
#include "net/http_client.hpp"

namespace quorvane::ai::newapi {

// A task answer: the submission answer and every status answer.
struct AsyncImageTaskPayload {
    std::string status;
    std::string status_url;
    std::string content_url;
    std::int64_t expires_at = 0;
    std::optional<codec::Json> error;
};

// Status answers are read up to this size, downloaded images up to this one.
inline constexpr std::uint64_t kMaxAsyncTaskStatusBytes = 16ULL * 1024 * 1024;
inline constexpr std::uint64_t kMaxAsyncTaskContentBytes = 512ULL * 1024 * 1024;

// Steps after the submission request: a task when the configuration asks for
// one and the answer names a non-blank string task_id, else the answer read
// as a direct generation reads it. Texts from the answer have the key redacted.
Result<ResumableTaskSubmission> read_async_image_submission(const NewApiConfig& config, codec::Json answer,
                                                            std::string_view api_key);

// The poll after the API key was read.
Result<ResumableTaskPoll> poll_async_image_task(const net::HttpClient& client, std::string_view api_key,
                                                std::string_view task_id, const std::optional<codec::Json>& meta,
                                                const net::CancelToken& cancel = {});

// What a status answer says: still running, failed (with the message), or
// succeeded with the content URL to download.
struct AsyncTaskContentUrl {
    std::string url;
};
using AsyncTaskStatus = std::variant<ResumableTaskPoll, AsyncTaskContentUrl>;
Result<AsyncTaskStatus> map_async_image_task_status(const codec::Json& answer, const AsyncImageTaskPayload& payload,
                                                    const codec::Json& meta, std::string_view endpoint_url,
                                                    std::string_view task_id);

// "NewAPI async image task <id> <status>"; an empty status reads "failed".
std::string async_image_task_failure_text(std::string_view task_id, std::string_view status);
// The image MIME type from the Content-Type, else from the leading bytes.
Result<std::string> resolve_async_task_content_mime(const std::optional<std::string>& content_type,
                                                    std::span<const std::uint8_t> bytes);

}  // namespace quorvane::ai::newapi

namespace quorvane::codec {

template <>
struct Declaration<ai::newapi::AsyncImageTaskPayload> {
    using P = ai::newapi::AsyncImageTaskPayload;
    static constexpr auto value = record<P>("AsyncImageTaskPayload", dflt("status", &P::status),
                                            dflt("status_url", &P::status_url), dflt("content_url", &P::content_url),
                                            dflt("expires_at", &P::expires_at), opt_dflt("error", &P::error));
};

}  // namespace quorvane::codec
