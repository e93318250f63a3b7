#pragma once
// Fetching a finished video into the project's folder: the service's content
// is streamed to a private temporary file, proven to be an MP4 video, given a
// poster frame, moved to its final name and recorded in the task under the
// task's download lease. An attempt leaves either both final files and the
// completed record, or nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "net/shutdown_token.hpp"
#include "net/web_url.hpp"
#include "video/mvdance/client/service_client.hpp"
#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/payload_records.hpp"
#include "video/mvdance/tasks/kept_result_parts.hpp"
#include "video/mvdance/tasks/task_context.hpp"
#include "video/mvdance/tasks/task_record.hpp"
#include "video/mvdance/tasks/task_rows.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::video::mvdance {

// A result download is cut only when no byte arrives for this long, never
// for its length while it moves: a 2 GiB result fits at any steady rate.
inline constexpr std::chrono::seconds kMvdanceDownloadIdleLimit{60};
// 2 GiB exactly is still accepted.
inline constexpr std::uint64_t kMaxResultVideoBytes = std::uint64_t{1} << 31;

// The four files of one attempt, named after one fresh UUID. Released on
// every way out: the temporary files always go, the final ones too unless the
// completed record was saved.
class MvdanceResultFiles {
public:
    MvdanceResultFiles(const std::filesystem::path& results_dir, const std::string& id);
    ~MvdanceResultFiles();
    MvdanceResultFiles(const MvdanceResultFiles&) = delete;
    MvdanceResultFiles& operator=(const MvdanceResultFiles&) = delete;

    const std::filesystem::path& temporary_video() const { return temporary_video_; }
    const std::filesystem::path& temporary_poster() const { return temporary_poster_; }
    const std::filesystem::path& final_video() const { return final_video_; }
    const std::filesystem::path& final_poster() const { return final_poster_; }

    // Each moves its temporary file to the final name; "download_failed".
    MvdanceResult<void> move_video() { return move(temporary_video_, final_video_, video_moved_); }
    MvdanceResult<void> move_poster() { return move(temporary_poster_, final_poster_, poster_moved_); }
    // The completed record is saved: the final files stay.
    void keep() { kept_ = true; }

private:
    static MvdanceResult<void> move(const std::filesystem::path& from, const std::filesystem::path& to, bool& moved);

    std::filesystem::path temporary_video_;
    std::filesystem::path temporary_poster_;
    std::filesystem::path final_video_;
    std::filesystem::path final_poster_;
    bool video_moved_ = false;
    bool poster_moved_ = false;
    bool kept_ = false;
};

struct ResultFetchOptions {
    // Where the bytes of a cut try are kept for the next one (with their
    // validators beside it, the same name + ".json"); none: a cut try keeps
    // nothing.
    std::optional<std::filesystem::path> kept_part;
    // No byte for this long ends the try.
    std::chrono::milliseconds idle_limit = kMvdanceDownloadIdleLimit;
    // Called after each piece is stored.
    std::function<void()> progress;
};

// GET of the content with only the key as bearer token, no redirect; the body
// streamed into a file of mode 0600, under the size limit and the declared
// length, synced and renamed to `destination` once whole. With a kept part of
// the same content the request asks only for the rest (Range, with If-Range
// on its validators): a 206 whose Content-Range starts at the kept size and
// ends at the known total is appended; any other answer starts over.
// `request_id` receives the answer's request id once the body is whole.
MvdanceResult<void> fetch_mvdance_result_content(const net::HttpClient& client, const net::WebUrl& url,
                                                 std::string_view api_key, const std::filesystem::path& destination,
                                                 std::optional<std::string>& request_id,
                                                 const ResultFetchOptions& options = {},
                                                 const net::CancelToken& cancel = net::process_shutdown_token());

// The body of the download under a lease already taken, whose end it moves
// on while bytes arrive. `request_id` is the slot that receives the content
// response's request id.
MvdanceResult<TaskRecord> download_mvdance_result_video(const shell::AppHandle& app, TaskLease& lease,
                                                        const MvdanceStorageContext& context,
                                                        std::string_view site_root, std::string_view api_key,
                                                        const net::HttpClient& client,
                                                        std::optional<std::string>& request_id,
                                                        const net::CancelToken& cancel = net::process_shutdown_token());

// Removes what killed attempts left in a results folder: their cut
// downloads and whole temporaries, never a file of an attempt still running,
// and the kept parts of tasks `wanted` says no longer download.
void clear_mvdance_result_leftovers(const std::filesystem::path& results_dir, const KeptPartWanted& wanted);
// The same in every project's results folder under the storage root.
void clear_mvdance_result_leftovers_at_startup(const shell::AppHandle& app);

MvdanceResult<TaskRecord> download_mvdance_result_command(const shell::AppHandle& app,
                                                          const TaskCredentialsPayload& payload,
                                                          const MvdanceClientBuilder& builder = {});

}  // namespace quorvane::video::mvdance
