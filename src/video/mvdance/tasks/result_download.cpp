#include "video/mvdance/tasks/result_download.hpp"

#include <fcntl.h>

#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "file/file_descriptor.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "file/writer_temporary.hpp"
#include "net/body_limit.hpp"
#include "net/file_download.hpp"
#include "net/shutdown_token.hpp"
#include "shell/shell.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"
#include "storage/references.hpp"
#include "video/mvdance/media/result_probe.hpp"
#include "video/mvdance/tasks/running_downloads.hpp"
#include "video/mvdance/tasks/task_answers.hpp"
#include "video/mvdance/tasks/task_failure_patches.hpp"
#include "video/mvdance/tasks/task_record_commands.hpp"
#include "video/mvdance/tasks/task_transitions.hpp"

namespace quorvane::video::mvdance {
namespace fs = std::filesystem;
namespace {

// How often a download moves its lease's end on, well inside its length.
constexpr std::chrono::seconds kLeaseExtendEvery{60};

// Large reads from the connection: a result video runs to hundreds of MiB.
constexpr std::size_t kReceiveBufferBytes = std::size_t{256} << 10;

MvdanceError download_failed(std::optional<std::uint16_t> status = std::nullopt) {
    return mvdance_error_recovery_message("download_failed", status);
}

MvdanceError transfer_failed(const net::HttpError& error) {
    return mvdance_error_recovery_message(error.is_timeout() ? "download_timeout" : "download_transport_error");
}

MvdanceError stored_failure(const net::FileDownloadError& error) {
    switch (error.failure) {
        case net::FileDownloadFailure::Status: return download_failed(error.status);
        case net::FileDownloadFailure::Transfer: return transfer_failed(error.http);
        default: return download_failed();
    }
}

// What names the content a part was cut from: a next try appends only to
// the same URL's content, of the same total, unchanged by its validators.
struct KeptValidators {
    std::string url;
    std::string etag;  // strong only
    std::string last_modified;
    std::optional<std::uint64_t> total;
};

std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string header_text(const net::HttpResponseHead& head, std::string_view name) {
    const std::string* value = head.header(name);
    return value ? std::string(base::trim_unicode_white_space(*value)) : std::string();
}

KeptValidators validators_of(const net::HttpResponseHead& head, std::string url) {
    KeptValidators validators{std::move(url), header_text(head, "ETag"), header_text(head, "Last-Modified"),
                              net::declared_content_length(head)};
    // A weak tag cannot vouch for the bytes of a range.
    if (validators.etag.starts_with("W/")) validators.etag.clear();
    return validators;
}

// One value a line: url, tag, date, total (empty when unknown).
bool write_kept_validators(const fs::path& path, const KeptValidators& validators) {
    const std::string text = validators.url + "\n" + validators.etag + "\n" + validators.last_modified + "\n" +
                             (validators.total ? std::to_string(*validators.total) : std::string()) + "\n";
    file::ReplaceOptions replace;
    replace.new_file_mode = 0600;
    return file::replace_file_durably(path, text, replace).has_value();
}

std::optional<KeptValidators> read_kept_validators(const fs::path& path) {
    auto text = file::read_file_bytes(path, 64 << 10);
    if (!text) return std::nullopt;
    std::vector<std::string> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    if (lines.size() != 4) return std::nullopt;
    KeptValidators validators{lines[0], lines[1], lines[2], parse_count(lines[3])};
    return validators;
}

// The size of the kept part, 0 when there is none or it is no regular file.
std::uint64_t kept_size(const fs::path& part) {
    std::error_code error;
    const fs::file_status status = file::symlink_status(part, error);
    if (error || !file::is_regular_file(status)) return 0;
    const std::uintmax_t size = file::file_size(part, error);
    return error ? 0 : size;
}

std::optional<std::string> if_range_of(const KeptValidators& validators) {
    if (!validators.etag.empty()) return validators.etag;
    if (!validators.last_modified.empty()) return validators.last_modified;
    return std::nullopt;
}

// Whether the answer names the content the kept bytes were cut from: the
// same strong tag, or with no tag kept the same date. A service that ignores
// If-Range answers a changed content with a 206 all the same; with nothing
// to compare, the bytes cannot be vouched for.
bool same_content(const net::HttpResponseHead& head, const KeptValidators& validators) {
    if (!validators.etag.empty()) return header_text(head, "ETag") == validators.etag;
    if (!validators.last_modified.empty()) return header_text(head, "Last-Modified") == validators.last_modified;
    return false;
}

// A 206 that is the rest of the kept bytes: "bytes <kept>-<total-1>/<total>"
// of the total and the content the kept part belongs to.
bool continues_kept(const net::HttpResponseHead& head, std::uint64_t kept, const KeptValidators& validators) {
    if (!same_content(head, validators)) return false;
    const std::string range_text = header_text(head, "Content-Range");
    std::string_view range = range_text;
    if (!range.starts_with("bytes ")) return false;
    range.remove_prefix(6);
    const std::size_t dash = range.find('-');
    const std::size_t slash = range.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return false;
    const auto first = parse_count(range.substr(0, dash));
    const auto last = parse_count(range.substr(dash + 1, slash - dash - 1));
    const auto total = parse_count(range.substr(slash + 1));
    return first == kept && total && total == validators.total && last && *last + 1 == *total &&
           *total <= kMaxResultVideoBytes;
}

// Streams the body into the part, after what it keeps or in place of it,
// synced on the way; what arrived before a cut stays written.
std::expected<void, file::FileError> append_to_part(const fs::path& part, bool append,
                                                    const file::ByteProducer& produce) {
    auto fd = file::open_regular_file_for_write(part, O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
    if (!fd) return std::unexpected(fd.error());
    file::DurableBodyFile body(fd->get());
    std::optional<file::FileError> write_error;
    const bool whole = produce([&](std::string_view piece) {
        if (auto added = body.add(piece); !added) {
            write_error = added.error();
            return false;
        }
        return true;
    });
    auto finished = body.finish();
    if (write_error) return std::unexpected(*write_error);
    if (!finished) return std::unexpected(finished.error());
    if (!whole) return std::unexpected(file::FileError{file::FileStep::Abandoned, 0});
    return {};
}

// An attempt holds a marker named after its id (see WriterMarker) while it
// may have files in the folder; the folder's clean-up removes an attempt's
// files only when that marker is gone or dead.
constexpr std::string_view kAttemptSuffix = ".attempt";
constexpr std::string_view kVideoSuffix = ".video.tmp";
constexpr std::string_view kPosterSuffix = ".cover.tmp.png";

std::string attempt_marker_name(std::string_view id) {
    return "." + std::string(id) + std::string(kAttemptSuffix);
}

// The attempt id of an attempt's own entry ".<id><suffix>"; empty otherwise.
std::string_view attempt_id_of(std::string_view name, std::string_view suffix) {
    if (name.size() <= suffix.size() + 1 || name.front() != '.' || !name.ends_with(suffix)) return {};
    return name.substr(1, name.size() - suffix.size() - 1);
}

}  // namespace

void clear_mvdance_result_leftovers(const fs::path& results_dir, const KeptPartWanted& wanted) {
    file::clear_dead_marked_entries(results_dir, [](std::string_view name) -> std::optional<std::string> {
        std::string_view id = attempt_id_of(name, kVideoSuffix);
        if (id.empty()) id = attempt_id_of(name, kPosterSuffix);
        if (id.empty()) return std::nullopt;
        return attempt_marker_name(id);
    });
    clear_mvdance_kept_parts(results_dir, wanted);
}

void clear_mvdance_result_leftovers_at_startup(const shell::AppHandle& app) {
    auto root = storage::resolve_storage_root(app);
    if (!root) return;
    const KeptPartWanted wanted = mvdance_kept_parts_wanted_by_store(app);
    for (const file::FolderEntry& entry : file::list_folder_entries(*root / "projects").entries) {
        const fs::path results = entry.path / "mvdance" / kResultsFolder;
        std::error_code ignored;
        if (file::is_directory(file::symlink_status(results, ignored))) clear_mvdance_result_leftovers(results, wanted);
    }
}

MvdanceResult<void> fetch_mvdance_result_content(const net::HttpClient& client, const net::WebUrl& url,
                                                 std::string_view api_key, const fs::path& destination,
                                                 std::optional<std::string>& request_id,
                                                 const ResultFetchOptions& options, const net::CancelToken& cancel) {
    const bool keep = options.kept_part.has_value();
    const fs::path part = keep ? *options.kept_part : fs::path(destination.string() + std::string(kKeptPartSuffix));
    const fs::path validators_path = mvdance_kept_part_validators(part);
    const auto drop_part = [&] {
        std::error_code ignored;
        file::remove(part, ignored);
        file::remove(validators_path, ignored);
    };
    // What is kept counts only when its validators name this very content.
    std::optional<KeptValidators> kept_validators;
    std::uint64_t kept = 0;
    if (keep) {
        kept_validators = read_kept_validators(validators_path);
        if (kept_validators && kept_validators->url == url.text()) kept = kept_size(part);
        if (kept == 0 || !kept_validators->total || kept >= *kept_validators->total) {
            kept = 0;
            kept_validators.reset();
        }
    }
    if (kept == 0) drop_part();

    // At most two requests: one for the rest, and one from the start when
    // the service could not give the rest.
    for (;;) {
        net::HttpRequest request;
        request.url = url.text();
        request.header("Authorization", "Bearer " + std::string(api_key));
        if (kept > 0) {
            request.header("Range", "bytes=" + std::to_string(kept) + "-");
            if (const auto condition = if_range_of(*kept_validators)) request.header("If-Range", *condition);
        }
        request.receive_buffer_bytes = kReceiveBufferBytes;
        auto response = client.open(request, cancel);
        RETURN_IF_ERROR_WITH(response, transfer_failed);
        const net::HttpResponseHead& head = response->head();
        std::optional<std::string> answer_id = read_mvdance_request_id_header(head, api_key);
        const auto with_id = [&](MvdanceError error) {
            return std::unexpected(attach_mvdance_request_id(std::move(error), answer_id));
        };
        const bool appends = kept > 0 && head.status == 206;
        std::optional<KeptValidators> written_validators = appends ? kept_validators : std::nullopt;
        if (appends && !continues_kept(head, kept, *kept_validators)) {
            // Not the rest of what is kept: the part goes and the whole is asked for.
            drop_part();
            kept = 0;
            continue;
        }
        if (kept > 0 && head.status == 416) {
            drop_part();
            kept = 0;
            continue;
        }
        if (!appends && head.is_success()) {
            // A whole answer replaces whatever was kept.
            if (kept > 0) drop_part();
            kept = 0;
            if (keep) {
                KeptValidators fresh = validators_of(head, url.text());
                if (write_kept_validators(validators_path, fresh)) written_validators = std::move(fresh);
            }
        }
        // Any other answer (a CDN's passing 503, say) leaves the kept bytes
        // as they are for the next try.
        const bool kept_untouched = kept > 0 && !appends;
        // Only a whole 2xx body of at most the limit is a result; it goes to
        // a private file, never held in memory whole.
        net::FileDownloadOptions download;
        download.max_bytes = kMaxResultVideoBytes - kept;
        download.refused = net::RefusedStatuses::AllButSuccess;
        download.require_whole_body = true;
        download.piece_timeout = options.idle_limit;
        if (options.progress)
            download.progress = [&](std::uint64_t, std::optional<std::uint64_t>) { options.progress(); };
        auto stored = net::download_through(*response, download, [&](const file::ByteProducer& produce) {
            return append_to_part(part, appends, produce);
        });
        if (!stored) {
            // A cut or a silence keeps what arrived for the next try.
            // Only bytes of a known total can be asked for again.
            const bool resumable = keep && written_validators && written_validators->total && kept_size(part) > 0 &&
                                   (stored.error().failure == net::FileDownloadFailure::Transfer ||
                                    stored.error().failure == net::FileDownloadFailure::Incomplete);
            if (!resumable && !kept_untouched) drop_part();
            return with_id(stored_failure(stored.error()));
        }
        std::error_code moved;
        file::rename(part, destination, moved);
        std::error_code ignored;
        file::remove(validators_path, ignored);
        if (moved) {
            drop_part();
            return with_id(download_failed());
        }
        request_id = std::move(answer_id);
        return {};
    }
}

MvdanceResultFiles::MvdanceResultFiles(const fs::path& results_dir, const std::string& id)
    : temporary_video_(results_dir / ("." + id + std::string(kVideoSuffix))),
      temporary_poster_(results_dir / ("." + id + std::string(kPosterSuffix))),
      final_video_(results_dir / ("mvdance-" + id + ".mp4")),
      final_poster_(results_dir / ("mvdance-" + id + ".png")) {}

MvdanceResultFiles::~MvdanceResultFiles() {
    std::error_code ignored;
    file::remove(temporary_video_, ignored);
    file::remove(temporary_poster_, ignored);
    if (kept_) return;
    if (video_moved_) file::remove(final_video_, ignored);
    if (poster_moved_) file::remove(final_poster_, ignored);
}

MvdanceResult<void> MvdanceResultFiles::move(const fs::path& from, const fs::path& to, bool& moved) {
    std::error_code error;
    file::rename(from, to, error);
    if (error) return std::unexpected(download_failed());
    moved = true;
    return {};
}

MvdanceResult<TaskRecord> download_mvdance_result_video(const shell::AppHandle& app, TaskLease& lease,
                                                        const MvdanceStorageContext& context,
                                                        std::string_view site_root, std::string_view api_key,
                                                        const net::HttpClient& client,
                                                        std::optional<std::string>& request_id,
                                                        const net::CancelToken& cancel) {
    const fs::path results_dir = context.project_dir / "mvdance" / kResultsFolder;
    std::error_code created;
    file::create_directories(results_dir, created);
    if (created || !file::is_directory(results_dir)) return std::unexpected(download_failed());
    clear_mvdance_result_leftovers(results_dir, mvdance_kept_parts_wanted_by_store(app));

    const std::string id = base::new_uuid_v4();
    auto marker = file::WriterMarker::create(results_dir, attempt_marker_name(id));
    if (!marker) return std::unexpected(download_failed());
    MvdanceResultFiles files(results_dir, id);
    const std::string key(base::trim_unicode_white_space(api_key));
    if (!lease.record.task_id) return std::unexpected(mvdance_error_recovery_message("task_requires_id"));
    ASSIGN_OR_RETURN(const net::WebUrl url,
                     build_mvdance_task_url(site_root, "videos", *lease.record.task_id, "content"));
    ResultFetchOptions fetch;
    fetch.kept_part = mvdance_kept_result_part(results_dir, lease.record.attempt_id);
    // The lease would end long before a large result at a slow rate: while
    // bytes arrive its end moves on. A lost lease shows at the check below.
    auto extended_at = std::chrono::steady_clock::now();
    fetch.progress = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - extended_at < kLeaseExtendEvery) return;
        extended_at = now;
        if (auto db = verify_mvdance_storage_context(context, app))
            (void)extend_mvdance_task_lease(*db, lease, current_unix_millis(), kDownloadLeaseMillis);
    };
    RETURN_IF_ERROR(fetch_mvdance_result_content(client, url, key, files.temporary_video(), request_id, fetch, cancel));
    ASSIGN_OR_RETURN(const MvdanceResultProbe probe,
                     probe_mvdance_result_and_poster(app, files.temporary_video(), files.temporary_poster()));

    // Nothing becomes visible unless the lease and the storage still hold.
    {
        ASSIGN_OR_RETURN(sqlite::Database db, verify_mvdance_storage_context(context, app));
        RETURN_IF_ERROR(read_mvdance_task_for_lease(db, lease, current_unix_millis()));
    }
    RETURN_IF_ERROR(files.move_video());
    RETURN_IF_ERROR(files.move_poster());

    TaskRecordPatch patch;
    patch.local_state = std::string(local_state::kCompleted);
    // Stored as storage references like every media path of a task; the
    // answer turns them back into absolute paths.
    const auto root = storage::resolve_storage_root(app);
    const auto stored_form = [&](const fs::path& path) {
        const std::string text = storage::path_text(path);
        return root ? storage::path_to_storage_uri(*root, text) : text;
    };
    patch.video_url = stored_form(files.final_video());
    patch.preview_image_url = stored_form(files.final_poster());
    patch.video_file_name = "mvdance-" + id + ".mp4";
    patch.duration = probe.duration;
    patch.width = probe.width;
    patch.height = probe.height;
    patch.download_request_id = request_id;
    ASSIGN_OR_RETURN(sqlite::Database db, verify_mvdance_storage_context(context, app));
    ASSIGN_OR_RETURN(TaskRecord saved, apply_mvdance_task_result(db, lease, std::move(patch), current_unix_millis()));
    files.keep();
    return saved;
}

MvdanceResult<TaskRecord> download_mvdance_result_command(const shell::AppHandle& app,
                                                          const TaskCredentialsPayload& payload,
                                                          const MvdanceClientBuilder& builder) {
    RETURN_IF_ERROR(open_mvdance_task_context(app, payload.attempt_id, app.window_label()));
    TaskRecord record;
    {
        ASSIGN_OR_RETURN(sqlite::Database db, open_mvdance_task_store(app));
        ASSIGN_OR_RETURN(TaskRow row, load_mvdance_task_row(db, payload.attempt_id));
        record = std::move(row.record);
    }
    ASSIGN_OR_RETURN(const std::string site_root,
                     verify_mvdance_task_credentials(record, payload.base_url, payload.api_key));
    if (record.local_state == local_state::kCompleted) return task_record_to_json_value(app, std::move(record));
    if (record.upstream_status != "completed")
        return std::unexpected(mvdance_error_new("result_not_ready", kMvdanceGeneralFailure));
    if (!record.task_id) return std::unexpected(mvdance_error_recovery_message("task_requires_id"));

    ASSIGN_OR_RETURN(const MvdanceStorageContext context, resolve_mvdance_storage_context(app, record.project_id));
    ASSIGN_OR_RETURN(const net::HttpClient client, build_mvdance_http_client(kMvdanceNoTotalTimeout, builder));
    // Never two transfers of one task: the lease alone ends with a pause.
    const RunningMvdanceDownload running(record.attempt_id);
    if (!running.started()) return std::unexpected(mvdance_error(MvdanceErrorCode::TaskConflict));
    TaskLease lease;
    {
        ASSIGN_OR_RETURN(sqlite::Database db, verify_mvdance_storage_context(context, app));
        ASSIGN_OR_RETURN(lease, acquire_mvdance_task_lease(db, record.attempt_id, record.revision,
                                                           TaskLeaseKind::Download, current_unix_millis(),
                                                           kDownloadLeaseMillis, mvdance_task_lease_holder(app)));
    }

    std::optional<std::string> request_id;
    auto downloaded = download_mvdance_result_video(app, lease, context, site_root, payload.api_key, client, request_id,
                                                    running.cancel());
    if (downloaded) return task_record_to_json_value(app, std::move(*downloaded));

    // The failure is saved into the task; the page reads it from `lastError`.
    TaskRecordPatch patch = mvdance_download_failure_patch(std::move(downloaded.error()), request_id);
    const std::optional<std::string> kept_request_id = patch.download_request_id;
    auto saved = [&]() -> MvdanceResult<TaskRecord> {
        ASSIGN_OR_RETURN(sqlite::Database db, verify_mvdance_storage_context(context, app));
        return apply_mvdance_task_result(db, lease, std::move(patch), current_unix_millis());
    }();
    if (!saved) return std::unexpected(attach_mvdance_request_id(std::move(saved.error()), kept_request_id));
    return task_record_to_json_value(app, std::move(*saved));
}

}  // namespace quorvane::video::mvdance
