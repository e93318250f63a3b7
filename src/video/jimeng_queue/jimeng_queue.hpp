#pragma once
// The page's Jimeng video queue, kept in projects.db. The page runs the
// queue; this store only writes, lists and deletes its jobs, turning the
// media paths inside a job's payload into storage references on the way in
// and back into local paths on the way out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "codec/kinds.hpp"
#include "codec/record.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::video::jimeng_queue {

struct JimengVideoQueueJobRecord {
    std::string job_id;
    std::string project_id;
    std::string source_node_id;
    std::string result_node_id;
    std::string title;
    std::string status;
    std::optional<std::int64_t> scheduled_at;
    std::optional<std::string> submit_id;
    std::string payload_json;
    std::int64_t attempt_count = 0;
    std::int64_t max_attempts = 0;
    std::optional<std::string> last_error;
    std::string warnings_json;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> next_retry_at;
    std::optional<std::int64_t> completed_at;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    friend bool operator==(const JimengVideoQueueJobRecord&, const JimengVideoQueueJobRecord&) = default;
};

// projects.db under the storage root, without claiming the storage session,
// with the queue table in place.
[[nodiscard]] base::Result<sqlite::Database> open_jimeng_queue_database(const shell::AppHandle& app);
[[nodiscard]] base::Status init_jimeng_video_queue_table(sqlite::Database& db);

[[nodiscard]] base::Status upsert_jimeng_video_queue_job(const shell::AppHandle& app, JimengVideoQueueJobRecord record);
[[nodiscard]] base::Result<std::vector<JimengVideoQueueJobRecord>> list_jimeng_video_queue_jobs(
    const shell::AppHandle& app, const std::string& project_id);
[[nodiscard]] base::Result<std::vector<JimengVideoQueueJobRecord>> list_all_jimeng_video_queue_jobs(
    const shell::AppHandle& app);
[[nodiscard]] base::Status delete_jimeng_video_queue_job(const shell::AppHandle& app, const std::string& job_id);

}  // namespace quorvane::video::jimeng_queue

namespace quorvane::codec {

template <>
struct Declaration<video::jimeng_queue::JimengVideoQueueJobRecord> {
    using R = video::jimeng_queue::JimengVideoQueueJobRecord;
    static constexpr auto value = record<R>(
        "JimengVideoQueueJobRecord", req("jobId", &R::job_id), req("projectId", &R::project_id),
        req("sourceNodeId", &R::source_node_id), req("resultNodeId", &R::result_node_id), req("title", &R::title),
        req("status", &R::status), opt("scheduledAt", &R::scheduled_at), opt("submitId", &R::submit_id),
        req("payloadJson", &R::payload_json), req("attemptCount", &R::attempt_count),
        req("maxAttempts", &R::max_attempts), opt("lastError", &R::last_error), req("warningsJson", &R::warnings_json),
        opt("startedAt", &R::started_at), opt("nextRetryAt", &R::next_retry_at), opt("completedAt", &R::completed_at),
        req("createdAt", &R::created_at), req("updatedAt", &R::updated_at));
};

}  // namespace quorvane::codec
