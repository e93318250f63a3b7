/*
 * Copies reference bytes into a project's folder and files them under their own SHA-256. A local
 * file is frozen, or bytes in memory are staged, into a temporary file by begin() and append(),
 * which hashes while it writes; store() then syncs, verifies and renames that file to its digest
 * name. The staged record owns the descriptor and the temporary file, so dropping it before the
 * rename removes the file. Capture and recheck bracket this work, to notice when the project's
 * storage has changed in between.
 */
#include "video/mvdance/media/reference_storage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "base/sha256_digest.hpp"
#include "base/uuid.hpp"
#include "codec/utf8.hpp"
#include "file/exclusive_file.hpp"
#include "file/file_digest.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "storage/media.hpp"
#include "storage/path_text.hpp"
#include "storage/session.hpp"
#include "video/mvdance/media/media_project_id.hpp"

namespace quorvane::video::mvdance {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kChunkBytes = 65'536;
constexpr std::string_view kReferencesFolder = "mvdance/references";
constexpr std::string_view kSnapshotConflictMessage =
    "The stored reference no longer matches its content hash. Prepare the original again.";
constexpr std::string_view kReadFailedMessage = "Unable to read the original reference file.";
constexpr std::string_view kNotRegularMessage = "The original reference must be a regular file.";

std::unexpected<MvdanceError> storage_failed() {
    return std::unexpected(mvdance_media_storage_failed_error());
}
std::unexpected<MvdanceError> snapshot_conflict() {
    return std::unexpected(mvdance_error_new("media_snapshot_conflict", kSnapshotConflictMessage));
}
std::unexpected<MvdanceError> read_failed(std::string_view message = kReadFailedMessage) {
    return std::unexpected(mvdance_error_new("media_read_failed", message));
}
std::unexpected<MvdanceError> too_large() {
    return std::unexpected(mvdance_error_new("media_too_large", kMediaTooLargeMessage));
}
std::unexpected<MvdanceError> empty() {
    return std::unexpected(mvdance_error_new("media_empty", kMediaEmptyMessage));
}

}  // namespace

// Compares whole components, so "/a/bc" does not lie within "/a/b", while a path lies within
// itself. Links and ".." are not resolved here, which is why begin() passes canonical paths.
bool path_lies_within(const fs::path& child, const fs::path& parent) {
    auto c = child.begin();
    for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
        if (p->empty()) continue;
        if (c == child.end() || *c != *p) return false;
    }
    return true;
}

MvdanceError mvdance_media_storage_failed_error() {
    return mvdance_error_new("media_storage_failed", kMediaStorageFailedMessage);
}

std::string_view mvdance_reference_kind_folder(MvdanceMediaKind kind) {
    switch (kind) {
        case MvdanceMediaKind::Image: return "images";
        case MvdanceMediaKind::Audio: return "audio";
        case MvdanceMediaKind::Video: return "videos";
    }
    // Reached only by a value outside the enumerators; it keeps the function from ending without a
    // result.
    return "images";
}

MvdanceResult<MvdanceReferenceStorage> capture_mvdance_reference_storage(const shell::AppHandle& app,
                                                                         std::string_view project_id) {
    // The id is checked before anything else because it becomes part of a path further down.
    RETURN_IF_ERROR(validate_mvdance_media_project(project_id));
    if (auto blocked = mvdance_storage_write_blocked(app)) return std::unexpected(std::move(*blocked));
    auto status = storage::read_storage_session_status(app);
    if (!status) return storage_failed();
    auto project_dir = storage::resolve_project_storage_dir(app, project_id);
    if (!project_dir || !*project_dir) return storage_failed();
    return MvdanceReferenceStorage{status->current_path, status->session_id, status->started_at,
                                   std::string(project_id), std::move(**project_dir)};
}

MvdanceResult<void> recheck_mvdance_reference_storage(const MvdanceReferenceStorage& captured,
                                                      const shell::AppHandle& app) {
    if (auto blocked = mvdance_storage_write_blocked(app)) return std::unexpected(std::move(*blocked));
    auto status = storage::read_storage_session_status(app);
    if (!status) return storage_failed();
    auto project_dir = storage::resolve_project_storage_dir(app, captured.project_id);
    if (!project_dir || !*project_dir) return storage_failed();
    // All four values must match: the same root under a new session id or start time still counts
    // as changed storage.
    if (status->current_path != captured.root_path || status->session_id != captured.session_id ||
        status->started_at != captured.started_at || **project_dir != captured.project_dir)
        return std::unexpected(mvdance_error_new("storage_session_changed",
                                                 "Project storage changed during reference preparation. Prepare it "
                                                 "again."));
    return {};
}

// Sits behind a unique_ptr, so moving a staged reference hands over just the pointer and the
// clean-up runs once. A moved-from reference has no state, and its accessors must not be called.
struct MvdanceStagedReference::State {
    fs::path temp_path;
    fs::path directory;
    file::FileDescriptor fd;
    base::Sha256Digest sha256;
    std::uint64_t bytes_written = 0;
    std::uint64_t byte_limit = 0;
    bool released = false;  // the temporary file is gone (renamed or removed)

    ~State() {
        (void)fd.close();
        if (!released) (void)file::remove_file_if_exists(temp_path);
    }
};

MvdanceStagedReference::MvdanceStagedReference(std::unique_ptr<State> state) : state_(std::move(state)) {}
MvdanceStagedReference::MvdanceStagedReference(MvdanceStagedReference&&) noexcept = default;
// Assigning over a reference destroys the state it held, which also removes that one's temporary
// file if it was not released.
MvdanceStagedReference& MvdanceStagedReference::operator=(MvdanceStagedReference&&) noexcept = default;
MvdanceStagedReference::~MvdanceStagedReference() = default;

const fs::path& MvdanceStagedReference::temp_path() const {
    return state_->temp_path;
}
const fs::path& MvdanceStagedReference::directory() const {
    return state_->directory;
}
std::uint64_t MvdanceStagedReference::bytes_written() const {
    return state_->bytes_written;
}
std::uint64_t MvdanceStagedReference::byte_limit() const {
    return state_->byte_limit;
}

MvdanceResult<MvdanceStagedReference> MvdanceStagedReference::begin(const fs::path& project_dir, MvdanceMediaKind kind,
                                                                    std::uint64_t byte_limit) {
    const fs::path folder = project_dir / kReferencesFolder / mvdance_reference_kind_folder(kind);
    std::error_code ec;
    file::create_directories(folder, ec);
    if (ec) return storage_failed();
    // Both paths are resolved once the folder exists, so the comparison below sees where any links
    // really lead.
    const fs::path canonical_project = file::canonical(project_dir, ec);
    if (ec) return storage_failed();
    fs::path canonical_folder = file::canonical(folder, ec);
    if (ec) return storage_failed();
    // A references folder redirected out of the project by a link is refused.
    if (!path_lies_within(canonical_folder, canonical_project)) return storage_failed();

    auto state = std::make_unique<State>();
    state->directory = std::move(canonical_folder);
    // The temporary file sits in the destination folder, so the later rename stays within one
    // directory. The random name keeps concurrent preparations apart.
    state->temp_path = state->directory / ("." + base::new_uuid_v4() + ".tmp");
    state->byte_limit = byte_limit;
    auto created = file::create_exclusive_file(state->temp_path, 0600);
    if (!created) {
        state->released = true;  // not ours: someone else's file of that name is left alone
        return storage_failed();
    }
    state->fd = std::move(*created);
    return MvdanceStagedReference(std::move(state));
}

MvdanceResult<void> MvdanceStagedReference::append(std::span<const std::uint8_t> chunk) {
    State& s = *state_;
    // `bytes_written` never exceeds `byte_limit`, so this subtraction cannot wrap, whereas adding
    // the chunk size could overflow. With a limit of 100 and 90 written, 10 more bytes fit and 11
    // are refused.
    if (chunk.size() > s.byte_limit - s.bytes_written) return too_large();
    if (s.fd.get() < 0 ||
        !file::write_all(s.fd.get(), std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size())))
        return storage_failed();
    // Hash and count advance only after a full write. A failed write may leave part of a chunk in
    // the file that neither of them covers, so the reference should then be dropped.
    s.sha256.update(chunk);
    s.bytes_written += chunk.size();
    return {};
}

MvdanceResult<void> MvdanceStagedReference::append_from(int fd) {
    MvdanceResult<void> appended;
    auto read = file::read_pieces(fd, [&](std::string_view piece) {
        appended = append(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        return appended.has_value();
    });
    // A refused piece also stops the reading, so the append error is looked at first; otherwise a
    // full disk or an exceeded limit could be reported as a read failure.
    if (!appended) return appended;
    if (!read) return read_failed();
    return {};
}

// Compares type and size before hashing, so an obvious mismatch costs no full read. Wrong content
// gives "media_snapshot_conflict", while a file that cannot be examined gives
// "media_storage_failed".
MvdanceResult<void> verify_mvdance_stored_reference(const fs::path& path, std::string_view sha256, std::uint64_t size,
                                                    std::uint64_t byte_limit) {
    const auto info = file::stat_path(path, /*follow_link=*/false);
    if (!info) return storage_failed();
    if (!S_ISREG(info->st_mode) || size > byte_limit || static_cast<std::uint64_t>(info->st_size) != size)
        return snapshot_conflict();
    // A link swapped in after the lstat is refused, not followed; so is
    // anything that is no regular file, and bytes past the limit.
    auto digest = file::sha256_of_file(path, {}, {.max_bytes = byte_limit});
    if (!digest) {
        const file::FileStep step = digest.error().step;
        if (step == file::FileStep::NotRegularFile || step == file::FileStep::TooLarge) return snapshot_conflict();
        return storage_failed();
    }
    // The size is compared again because the file may have changed between the stat and the
    // hashing.
    if (digest->size != size || digest->sha256_hex != sha256) return snapshot_conflict();
    return {};
}

MvdanceResult<PreparedMvdanceMedia> MvdanceStagedReference::store(const ProbedMediaFormat& format,
                                                                  const std::optional<std::string>& display_name) && {
    // Consumed: whatever happens, the temporary file goes with this record.
    const std::unique_ptr<State> s = std::move(state_);
    const std::string digest = s->sha256.finish_hex();
    // The name depends on content and format alone, so preparing the same bytes of the same kind
    // twice in a project leads to one file.
    const std::string name = digest + "." + std::string(format.extension);
    const fs::path final_path = s->directory / name;

    // Contents are flushed before the rename, so that the final name does not appear ahead of its
    // data after a crash.
    if (s->fd.get() < 0 || ::fsync(s->fd.get()) != 0) return storage_failed();
    (void)s->fd.close();
    // Reads the temporary file back from its path, so what is about to be renamed is known to
    // match the digest of the appended bytes.
    RETURN_IF_ERROR(verify_mvdance_stored_reference(s->temp_path, digest, s->bytes_written, s->byte_limit));

    // A file already under the digest name is reused if it verifies, and the temporary copy goes
    // with `s`. If its content differs, the conflict is reported and that file is not overwritten.
    if (const auto info = file::stat_path(final_path, /*follow_link=*/false); info) {
        RETURN_IF_ERROR(verify_mvdance_stored_reference(final_path, digest, s->bytes_written, s->byte_limit));
    } else if (info.error().error_number != ENOENT) {
        return storage_failed();
    } else if (file::rename_replacing(s->temp_path, final_path)) {
        s->released = true;
        // Flushes the directory entry too, since syncing the file does not cover its new name.
        file::sync_directory(s->directory);
    }
    // A failed rename is decided here: a matching file stored meanwhile by a
    // concurrent preparation is reused.
    RETURN_IF_ERROR(verify_mvdance_stored_reference(final_path, digest, s->bytes_written, s->byte_limit));
    return PreparedMvdanceMedia{storage::path_text(final_path), std::string(format.mime_type), s->bytes_written, digest,
                                display_name.value_or(name)};
}

MvdanceResult<FrozenLocalSource> freeze_mvdance_reference_blocking(const fs::path& source, const fs::path& project_dir,
                                                                   MvdanceMediaKind kind, std::uint64_t byte_limit) {
    // A final link, a FIFO or a device is refused before any read.
    auto opened = file::open_regular_file(source);
    if (!opened) {
        const file::FileError& error = opened.error();
        const bool irregular = error.step == file::FileStep::NotRegularFile || error.error_number == EISDIR;
        return irregular ? read_failed(kNotRegularMessage) : read_failed();
    }
    // Size as seen at opening, so an empty or oversized source is refused before a temporary file
    // is created.
    if (opened->size == 0) return empty();
    if (opened->size > byte_limit) return too_large();

    ASSIGN_OR_RETURN(MvdanceStagedReference staged, MvdanceStagedReference::begin(project_dir, kind, byte_limit));
    RETURN_IF_ERROR(staged.append_from(opened->fd.get()));
    // The source may have been cut short since it was opened, so what was really copied is checked
    // as well; append() catches one that grew past the limit.
    if (staged.bytes_written() == 0) return empty();
    std::optional<std::string> file_name;
    const std::string last = source.filename().string();
    // A name that is not valid UTF-8 is left out and does not fail the copy.
    if (!last.empty() && codec::is_valid_utf8(last)) file_name = last;
    return FrozenLocalSource{std::move(staged), std::move(file_name)};
}

MvdanceResult<MvdanceStagedReference> stage_mvdance_reference_bytes_blocking(const fs::path& project_dir,
                                                                             MvdanceMediaKind kind,
                                                                             std::uint64_t byte_limit,
                                                                             std::span<const std::uint8_t> bytes) {
    ASSIGN_OR_RETURN(MvdanceStagedReference staged, MvdanceStagedReference::begin(project_dir, kind, byte_limit));
    // Goes in pieces of at most 64 KiB: 150,000 bytes become 65,536, 65,536 and 18,928. An empty
    // span skips the loop and yields an empty staged file, where freezing a local file would
    // report "media_empty".
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kChunkBytes);
        RETURN_IF_ERROR(staged.append(bytes.first(n)));
        bytes = bytes.subspan(n);
    }
    return staged;
}

}  // namespace quorvane::video::mvdance
