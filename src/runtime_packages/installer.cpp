/*
 * Installs a package from the server: it reads the index, downloads the archive for this platform,
 * checks its digest, unpacks it into a staging folder and rotates that into "current". Work
 * happens inside the package's own folder under a lock file, which start-up recovery takes as
 * well, so leftovers are cleared by whoever holds the lock. An installation first waits for that
 * recovery to end. Failures come back as text, and the working entries are removed on the way out.
 * The old installation stays in place until the new one is complete and flushed.
 */
#include "runtime_packages/installer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>
#include <memory>
#include <stop_token>
#include <vector>

#include <sys/file.h>
#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/sha256_digest.hpp"
#include "base/text.hpp"
#include "base/worker_pool.hpp"
#include "codec/codec.hpp"
#include "file/file_digest.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/file_download.hpp"
#include "net/http_client.hpp"
#include "net/service_origins.hpp"
#include "net/shutdown_token.hpp"
#include "net/status_reason.hpp"
#include "runtime_packages/extract.hpp"
#include "runtime_packages/layout.hpp"
#include "runtime_packages/startup_recovery.hpp"
#include "runtime_packages/status.hpp"
#include "storage/path_text.hpp"

namespace quorvane::runtime_packages {
namespace {

namespace fs = std::filesystem;

std::string status_text(std::uint16_t status, std::string_view url) {
    return "HTTP status " + net::status_with_reason(status) + " for " + std::string(url);
}

// The id names a folder, so it must be one plain name.
bool is_plain_name(std::string_view id) {
    // The length 3 is given because the set contains a NUL, where a plain literal would end;
    // without it a NUL in the id would pass.
    return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == id.npos;
}

base::Result<net::HttpClient> package_client(const InstallOptions& options) {
    net::HttpClientSettings settings;
    settings.connect_timeout = options.connect_timeout;
    // The index names the digests of programs that run later: https only,
    // redirects included.
    settings.https_only = true;
    return net::build_policy_free_http_client(settings);
}

// Limited by index_timeout and kMaxIndexBytes. It stops on the process shutdown token, while
// options.cancel takes effect from the download onwards.
base::Result<RuntimePackageManifest> fetch_index(const net::HttpClient& client, const InstallOptions& options) {
    net::HttpRequest request;
    request.url = runtime_package_base_url() + "/manifest.json";
    request.timeout = options.index_timeout;
    auto stream = client.open(request, net::process_shutdown_token());
    if (!stream) return std::unexpected("failed to fetch runtime package manifest: " + stream.error().message);
    if (stream->head().is_error())
        return std::unexpected("runtime package manifest request failed: " +
                               status_text(stream->status(), request.url));
    auto body = stream->read_capped(kMaxIndexBytes);
    if (!body) {
        // An index over the limit gets its own text, so the message can name the limit.
        if (body.error().kind == net::HttpErrorKind::TooLarge)
            return std::unexpected("failed to decode runtime package manifest: response larger than " +
                                   std::to_string(kMaxIndexBytes) + " bytes");
        return std::unexpected("failed to decode runtime package manifest: " + body.error().message);
    }
    auto index = codec::from_text<RuntimePackageManifest>(*body);
    if (!index) return std::unexpected("failed to decode runtime package manifest: " + index.error().text());
    return std::move(*index);
}

// Holds "<package>/.install.lock" so one installation of a package runs at a
// time, from any process; the lock ends with the descriptor.
base::Result<file::FileDescriptor> lock_package(const fs::path& package_dir, std::string_view id) {
    // The lock file stays after the installation. Removing it would let one process hold a lock on
    // the deleted file while another locks a new one of the same name.
    const fs::path lock_path = package_dir / ".install.lock";
    auto opened = file::open_regular_file_for_write(lock_path, O_CREAT, 0600);
    if (!opened)
        return std::unexpected("failed to prepare runtime package dir: " + storage::path_text(lock_path) + ": " +
                               opened.error().text());
    file::FileDescriptor lock = std::move(*opened);
    // Tries once without waiting: a second installation is refused at once and not queued behind
    // the first.
    if (auto locked = file::try_lock_file(lock.get(), /*exclusive=*/true); !locked) {
        if (locked.error().error_number == EWOULDBLOCK)
            return std::unexpected("runtime package " + std::string(id) + " is already being installed");
        return std::unexpected("failed to prepare runtime package dir: " + storage::path_text(lock_path) + ": " +
                               base::os_error_text(locked.error().error_number));
    }
    return lock;
}

// The time in a "previous-<ms>" name. The whole text must be a number that fits: "1700" gives
// 1700, while "1700x", an empty text or an overflow gives 0, which ranks the folder behind any
// with a later time.
std::uint64_t name_time(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() ? value : 0;
}

// What a killed installation left: its staging folder, download and, when it
// died inside the rotation, the old installation under "previous-". With
// "current" gone the newest previous folder goes back first, so the package
// is the old one or the new one, never a mix or none. Best effort.
void recover_interrupted_install(const fs::path& package_dir, const FolderOps& ops) {
    // The caller must hold the package's lock, or the entries of a running installation would be
    // taken for leftovers. For example, with previous-100, previous-200 and no "current",
    // previous-200 is renamed to "current" and previous-100 is removed; with "current" present
    // both are removed.
    std::vector<fs::path> leftovers;
    std::optional<std::pair<std::uint64_t, fs::path>> newest_previous;
    for (const file::FolderEntry& entry : file::list_folder_entries(package_dir).entries) {
        const std::string name = entry.path.filename().string();
        if (name.starts_with("previous-")) {
            // 9 is the length of "previous-".
            const std::uint64_t time = name_time(std::string_view(name).substr(9));
            if (!newest_previous || time >= newest_previous->first) newest_previous.emplace(time, entry.path);
            leftovers.push_back(entry.path);
        } else if (name.starts_with("staging-") || name.ends_with(".download") ||
                   name.find(".download.tmp-") != name.npos) {
            leftovers.push_back(entry.path);
        }
    }
    std::error_code error;
    const fs::path current = package_dir / kCurrentFolderName;
    // Asked without following links, so a "current" that is a link counts as present even when its
    // target is gone.
    if (newest_previous && !file::exists(file::symlink_status(current, error))) {
        if (rename_with_retry(newest_previous->second, current, ops)) std::erase(leftovers, newest_previous->second);
    }
    for (const fs::path& path : leftovers) {
        // Also asked without following links: a link among the leftovers is removed as a link, and
        // the folder it points to is not emptied.
        if (file::is_directory(file::symlink_status(path, error))) {
            (void)remove_dir_all_with_retry(path, ops);
        } else {
            (void)file::remove_file_if_exists(path);
        }
    }
}

// The final clean-up: the download and the staging folder go on every path
// once the staging folder exists.
class WorkingEntries {
public:
    // Keeps a reference to ops, which must outlive this object; the installer passes the one in
    // its caller's options.
    WorkingEntries(fs::path download, fs::path staging, const FolderOps& ops)
        : download_(std::move(download)), staging_(std::move(staging)), ops_(ops) {}
    // A copy going out of scope would delete the entries while the installation still uses them.
    WorkingEntries(const WorkingEntries&) = delete;
    WorkingEntries& operator=(const WorkingEntries&) = delete;
    // After a rotation by rename the staging folder is gone and its removal does nothing; after
    // the fallback copy it is still there and goes here.
    ~WorkingEntries() {
        (void)file::remove_file_if_exists(download_);
        (void)remove_dir_all_with_retry(staging_, ops_);
    }

private:
    fs::path download_;
    fs::path staging_;
    const FolderOps& ops_;
};

// What download_archive needs from the installation, held by reference and view. It is valid only
// while the installing call's own variables live.
struct Download {
    const net::HttpClient& client;
    const InstallOptions& options;
    const ProgressSink& progress;
    std::string_view id;
    std::optional<std::uint64_t> size;
};

// Picks the text by where the download failed. A 302, for instance, gets the note about a
// redirect, since without it the status alone would not explain why there is no archive. File
// errors leave the switch and are told apart by step below.
std::string download_failure_text(const net::FileDownloadError& error, std::string_view url, std::uint64_t limit) {
    switch (error.failure) {
        case net::FileDownloadFailure::Status:
            return "runtime package download failed: " + status_text(error.status, url) +
                   (error.status >= 300 && error.status <= 399 ? " (a redirect that was not followed)" : "");
        case net::FileDownloadFailure::TooLarge:
            return "failed to read runtime package chunk: response larger than " + std::to_string(limit) + " bytes";
        case net::FileDownloadFailure::Incomplete:
        case net::FileDownloadFailure::Transfer: return "failed to read runtime package chunk: " + error.http.message;
        case net::FileDownloadFailure::File: break;
    }
    // Failing to create the file and failing to write a piece of it have different texts; file
    // steps other than Create count as writing.
    if (error.file.step == file::FileStep::Create)
        return "failed to create runtime package download: " + error.file.text();
    return "failed to write runtime package chunk: " + error.file.text();
}

base::Status download_archive(const Download& job, const std::string& url, const fs::path& file_path) {
    // Plain http would let anyone on the way swap the programs (and the
    // digest beside them is only as good as the index it came from).
    if (!url.starts_with("https://"))
        return std::unexpected("failed to download runtime package: only https addresses are allowed");
    net::HttpRequest request;
    request.url = url;
    // Covers the transfer as a whole and grows with the size in the index; chunk_timeout further
    // down is a separate limit.
    request.timeout = runtime_package_download_deadline(job.size, job.options);
    auto stream = job.client.open(request, job.options.cancel);
    if (!stream) return std::unexpected("failed to download runtime package: " + stream.error().message);
    net::FileDownloadOptions download;
    download.max_bytes = job.options.max_archive_bytes;
    // Only a 2xx body is the archive: a redirect not followed has a body
    // too, and it must not reach the digest check as if it were the package.
    download.refused = net::RefusedStatuses::AllButSuccess;
    // Only the bytes that arrive count, each reported as it lands.
    download.refuse_declared_over_limit = false;
    download.piece_timeout = job.options.chunk_timeout;
    download.file.new_file_mode = 0600;
    // Captures job by reference, so the callback must not be kept beyond this call.
    download.progress = [&job](std::uint64_t received, std::optional<std::uint64_t> declared) {
        // The size the server declares for this response comes first, then the one from the index.
        // With neither, the progress has no total and no percent.
        const std::optional<std::uint64_t> total = declared.or_else([&] { return job.size; });
        job.progress(make_runtime_package_progress(job.id, "downloading", received, total, std::nullopt));
    };
    auto stored = net::download_to_file(*stream, file_path, download);
    if (!stored) return std::unexpected(download_failure_text(stored.error(), url, download.max_bytes));
    return {};
}

// Runs after unpacking, so O_TRUNC also replaces a file of the marker's name that came out of the
// archive.
base::Status write_marker(const fs::path& staging, const InstalledRuntimePackageManifest& marker) {
    const std::string text = runtime_package_marker_text(marker);
    const fs::path path = staging / kMarkerFileName;
    auto opened = file::open_regular_file_for_write(path, O_CREAT | O_TRUNC, 0644);
    if (!opened) return std::unexpected("failed to write runtime package manifest: " + opened.error().text());
    file::FileDescriptor file = std::move(*opened);
    if (auto written = file::write_all(file.get(), text); !written)
        return std::unexpected("failed to write runtime package manifest: " + written.error().text());
    // Closed by hand because an error at closing can mean the text was not stored; left to the
    // descriptor's own clean-up it would go unreported.
    if (auto closed = file.close(); !closed)
        return std::unexpected("failed to write runtime package manifest: " + closed.error().text());
    return {};
}

// Flushes the staging folder's file system, so after a power loss "current"
// never holds truncated programs. Best effort.
void flush_staging(const fs::path& staging) {
    // One syncfs covers the unpacked files together, where fsync would need a call for each file
    // and folder.
    const auto folder = file::open_folder(staging);
    if (!folder) return;
    (void)::syncfs(folder->get());
}

}  // namespace

// The larger of the fixed deadline and the time the declared size needs at the assumed rate. With
// a fixed deadline of 600,000 ms and 1,000,000 bytes per second, an archive of 1,000,000,000 bytes
// needs 1000 s and gets 1,000,000 ms; one of 5,000,000 bytes needs 5 s and keeps 600,000 ms.
std::chrono::milliseconds runtime_package_download_deadline(std::optional<std::uint64_t> declared_size,
                                                            const InstallOptions& options) {
    std::chrono::milliseconds deadline = options.download_deadline;
    // A rate of 0 turns the size rule off, which also keeps the division below from dividing by
    // zero.
    if (declared_size && options.deadline_bytes_per_second > 0) {
        const std::uint64_t seconds = *declared_size / options.deadline_bytes_per_second;
        // The seconds are capped at the 32-bit maximum before the multiplication, so a huge size
        // in the index cannot overflow the milliseconds.
        const auto by_size = std::chrono::milliseconds(
            std::min<std::uint64_t>(seconds, std::numeric_limits<std::uint32_t>::max()) * 1000);
        deadline = std::max(deadline, by_size);
    }
    return deadline;
}

void recover_interrupted_runtime_package_installs(const shell::AppHandle& app, const FolderOps& ops) {
    // Looked at, never made: a start with no packages leaves no folder.
    auto data = app.paths().app_data_dir();
    // Without a data folder there is nothing to put back, and a start should not fail over it.
    if (!data) return;
    for (const file::FolderEntry& entry : file::list_folder_entries(*data / kRootFolderName).entries) {
        // Links and stray files are passed over, as are entries whose type the listing could not
        // tell.
        if (entry.type != fs::file_type::directory) continue;
        const std::string id = entry.path.filename().string();
        // A package being installed keeps its lock, and its working entries.
        auto lock = lock_package(entry.path, id);
        // The lock lasts for this turn of the loop, so one package is held at a time. A package
        // that cannot be locked, for whatever reason, is left as it is.
        if (lock) recover_interrupted_install(entry.path, ops);
    }
}

void start_runtime_package_recovery(const shell::AppHandle& app, const FolderOps& ops) {
    // Called before the work is queued, not inside it: an installation asked for right after this
    // function returns must already find the recovery pending.
    begin_runtime_package_recovery();
    // The packages live in the data folder: the core's own lane.
    app.shell().workers().spawn_waiting(base::WaitLane::Store, [app, ops] {
        // Nothing may escape this block, or the end below would be missed and installations
        // waiting for the recovery would not learn that it is over.
        try {
            recover_interrupted_runtime_package_installs(app, ops);
        } catch (const std::exception& e) {
            log::warn(log::targets::kRoot, "putting back interrupted runtime package installations failed: {}",
                      e.what());
        } catch (...) {
            log::warn(log::targets::kRoot, "putting back interrupted runtime package installations failed");
        }
        // Reached after success and failure alike, so a failed recovery does not block
        // installations.
        end_runtime_package_recovery();
    });
}

// Callers add the "/" and the name that follows.
std::string runtime_package_base_url() {
    return std::string(net::service_origin::runtime_packages.origin) + std::string(kPackagesPath);
}

std::string resolve_runtime_package_download_url(std::string_view url) {
    const std::string_view trimmed = base::trim_unicode_white_space(url);
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return std::string(trimmed);
    const std::size_t start = trimmed.find_first_not_of('/');
    // A text that is empty or just slashes has no first other character, and substr would throw
    // for npos.
    const std::string_view rest = start == trimmed.npos ? std::string_view() : trimmed.substr(start);
    return runtime_package_base_url() + "/" + std::string(rest);
}

// Follows a link at the end of the path. The installation itself hashes an open descriptor
// instead, so that it unpacks the same bytes it checked.
base::Result<std::string> compute_file_sha256_hex(const fs::path& path) {
    auto digest = file::sha256_of_file(path, {.refuse_final_link = false});
    if (!digest &&
        (digest.error().step == file::FileStep::Open || digest.error().step == file::FileStep::NotRegularFile))
        return std::unexpected("failed to open package archive: " + digest.error().text());
    if (!digest) return std::unexpected("failed to read package archive: " + digest.error().text());
    return std::move(digest->sha256_hex);
}

RuntimePackageProgress make_runtime_package_progress(std::string_view id, std::string_view phase,
                                                     std::uint64_t downloaded, std::optional<std::uint64_t> total,
                                                     std::optional<std::string> message) {
    RuntimePackageProgress progress;
    progress.package_id = std::string(id);
    progress.phase = std::string(phase);
    progress.downloaded_bytes = downloaded;
    progress.total_bytes = total;
    if (total && *total > 0)
        progress.percent = std::min(1.0, static_cast<double>(downloaded) / static_cast<double>(*total));
    progress.message = std::move(message);
    return progress;
}

// A failed emit is dropped: losing a progress message is no reason to stop the work it reports on.
void emit_runtime_package_progress(const shell::AppHandle& app, const RuntimePackageProgress& progress) {
    (void)app.shell().emit(kProgressEvent, shell::Payload::json_text(codec::to_text(progress)));
}

base::Result<RuntimePackageInstallResult> install_runtime_package_from_server(const shell::AppHandle& app,
                                                                              std::string_view package_id,
                                                                              const ProgressSink& progress,
                                                                              const InstallOptions& options) {
    // Trimmed once here, so the lookup, the folder name, the marker and the messages use the same
    // id.
    const std::string id = base::trimmed_copy(package_id);
    // Start-up's recovery holds each package's lock while it puts it back:
    // an installation asked meanwhile would be refused as one already running.
    RETURN_IF_ERROR(wait_for_runtime_package_recovery());
    ASSIGN_OR_RETURN(net::HttpClient client, package_client(options));
    ASSIGN_OR_RETURN(RuntimePackageManifest index, fetch_index(client, options));
    // An exact match, done before any folder is made: an id missing from the index or a platform
    // without an artifact leaves nothing on disk.
    auto item = std::ranges::find(index.packages, id, &RuntimePackageManifestItem::id);
    if (item == index.packages.end()) return std::unexpected("runtime package not found in manifest: " + id);
    auto platform = item->platforms.find(std::string(kPlatformKey));
    if (platform == item->platforms.end())
        return std::unexpected("runtime package " + id + " does not support " + std::string(kPlatformKey));
    const RuntimePackagePlatformArtifact artifact = platform->second;
    // The id becomes a folder name below; anything but one plain name would
    // put it elsewhere.
    if (!is_plain_name(id)) return std::unexpected("unknown runtime package id: " + id);

    ASSIGN_OR_RETURN(fs::path root, runtime_packages_root_dir(app));
    const fs::path package_dir = root / id;
    RETURN_IF_ERROR_WITH(create_dir_all_with_retry(package_dir, options.ops),
                         base::prefixed("failed to prepare runtime package dir: "));
    // Held until this function returns. It is declared before the clean-up object and so is
    // released after it, which keeps the next installation out until the working entries are gone.
    ASSIGN_OR_RETURN(file::FileDescriptor lock, lock_package(package_dir, id));
    // Must come after the lock and before the new staging folder is made, whose name matches what
    // this call deletes. It also puts an old installation back first, so a failure further on
    // still leaves that one in place.
    recover_interrupted_install(package_dir, options.ops);

    // The "staging-" start and the ".download" ending are what the recovery looks for; a new name
    // here needs a matching change there. The time keeps the names apart from earlier attempts.
    const fs::path staging = package_dir / ("staging-" + std::to_string(unix_timestamp_millis()));
    const fs::path download = package_dir / (std::to_string(unix_timestamp_millis()) + ".download");
    RETURN_IF_ERROR_WITH(create_dir_all_with_retry(staging, options.ops),
                         base::prefixed("failed to create runtime package staging dir: "));
    // Made right after the staging folder, so the returns below clean up without doing so
    // themselves.
    WorkingEntries cleanup(download, staging, options.ops);

    const std::optional<std::uint64_t> size = artifact.size;
    progress(make_runtime_package_progress(id, "preparing", 0, size, item->display_name.value_or(id)));
    const Download job{client, options, progress, id, size};
    RETURN_IF_ERROR(download_archive(job, resolve_runtime_package_download_url(artifact.url), download));

    progress(make_runtime_package_progress(id, "verifying", 0, size, std::nullopt));
    // The archive is opened once: the bytes whose digest matched are the ones
    // unpacked, whatever is put under its name meanwhile.
    auto opened = file::open_regular_file(download);
    if (!opened) return std::unexpected("failed to open package archive: " + opened.error().text());
    const file::FileDescriptor archive = std::move(opened->fd);
    auto digest = file::sha256_of_descriptor(archive.get());
    if (!digest) return std::unexpected("failed to read package archive: " + digest.error().text());
    // The computed digest is lower-case hex, while the index may write its own in capitals. A
    // mismatch ends here, before any byte is unpacked.
    if (base::ascii_lower(artifact.sha256) != digest->sha256_hex)
        return std::unexpected("runtime package checksum mismatch: expected " + artifact.sha256 + ", got " +
                               digest->sha256_hex);

    progress(make_runtime_package_progress(id, "extracting", 0, size, std::nullopt));
    ExtractOptions extract;
    extract.ops = options.ops;
    // Turns the installation's cancel into the std::stop_token the extractor takes. The callback
    // holds a copy of the source, which shares its state, and on_cancel has to stay alive until
    // the extraction returns.
    std::stop_source extract_stop;
    const auto on_cancel = options.cancel.on_cancel([extract_stop]() mutable { extract_stop.request_stop(); });
    extract.stop = extract_stop.get_token();
    // The files a package must contain are also the ones made executable. For an id without such a
    // list, extraction gets no executables.
    if (auto required = runtime_package_required_files(id)) extract.executables = *required;
    RETURN_IF_ERROR(extract_runtime_package_archive_from(archive.get(), staging, extract));

    // Checked in staging, so an archive lacking a program fails while the old installation is
    // still untouched.
    ASSIGN_OR_RETURN(std::vector<std::string> missing, missing_runtime_package_files(id, staging));
    if (!missing.empty()) {
        std::string joined;
        for (const std::string& file : missing) joined += (joined.empty() ? "" : ", ") + file;
        return std::unexpected("runtime package is incomplete, missing: " + joined);
    }
    // The marker is written once the files are known to be complete, so it describes a whole
    // installation and moves into "current" together with them.
    RETURN_IF_ERROR(write_marker(staging, {id, item->version, std::string(kPlatformKey), unix_timestamp_seconds()}));
    // Has to come before the rotation: a rename could otherwise reach the disk ahead of the file
    // contents it exposes.
    flush_staging(staging);
    RETURN_IF_ERROR(rotate_runtime_package(package_dir, staging, options.ops));

    // A known size is reported as fully downloaded, giving a percent of 1.0; an unknown one gives
    // 0 bytes and no percent, so the phase is what marks the end.
    progress(make_runtime_package_progress(id, "completed", size.value_or(0), size, std::nullopt));
    return RuntimePackageInstallResult{id, item->version, storage::path_text(package_dir / kCurrentFolderName)};
}

}  // namespace quorvane::runtime_packages
