/*
 * Brings a frozen reference to an upload in two stages. The first ties the record to one regular
 * file directly inside the project's kind folder, comparing name and size without reading the
 * content. The second copies that file into a folder of its own and hashes it twice, and the
 * descriptor used for the second hash stays open for the upload, so the path is not opened again.
 * Ownership of the copy then moves into the closure that feeds the multipart body, and letting go
 * of it closes the descriptor and deletes the copy with its folder.
 */
#include "video/mvdance/media/request_media_staging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include "base/sha256_digest.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "codec/utf8.hpp"
#include "file/exclusive_file.hpp"
#include "file/file_digest.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "net/multipart_body.hpp"
#include "video/mvdance/client/image_url_check.hpp"
#include "video/mvdance/media/reference_storage.hpp"

namespace quorvane::video::mvdance {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kChunkBytes = 65'536;

std::unexpected<MvdanceError> refused(std::string_view code) {
    return std::unexpected(mvdance_frozen_request_error(code));
}

// Checks the shape only. Upper-case digits pass here, but the later comparison with the file's
// stem is exact, so letter case still has to match.
bool is_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// A leading dot does not start an extension: ".png" has its last dot at 0 and is refused, "a.png"
// has it at 1 and passes. ".." also has its last dot at 1 and therefore needs its own test.
bool has_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name != "..";
}

std::optional<MvdanceMediaKind> kind_of(std::string_view kind) {
    if (kind == "image") return MvdanceMediaKind::Image;
    if (kind == "audio") return MvdanceMediaKind::Audio;
    if (kind == "video") return MvdanceMediaKind::Video;
    return std::nullopt;
}

// Refused unless `hashed` holds exactly `size` bytes of the digest `sha256`.
MvdanceResult<void> check_hashed(const file::FileResult<file::FileDigest>& hashed, std::uint64_t size,
                                 std::string_view sha256) {
    // The cap on the read is the recorded size, or the byte limit where that is smaller, so
    // running past it counts as content that does not match the record rather than as a failed
    // read.
    if (!hashed && hashed.error().step == file::FileStep::TooLarge) return refused("media_snapshot_conflict");
    if (!hashed) return refused("media_read_failed");
    if (hashed->size != size || hashed->sha256_hex != sha256) return refused("media_snapshot_conflict");
    return {};
}

}  // namespace

MvdanceResult<MvdanceStagedFile> stage_mvdance_request_media(const Reference& reference, const fs::path& project_dir) {
    // The optionals are tested before the hash is dereferenced in the same condition, and the code
    // below dereferences them without asking again.
    if (!reference.file_name || !reference.mime_type || !reference.sha256 || !reference.byte_length ||
        !reference.source_url.starts_with('/') || !is_hex64(*reference.sha256))
        return refused("invalid_prepared_media");
    const std::string& name = *reference.file_name;
    // This name is only carried along; the file itself is found through source_url. It must be a
    // single component without line breaks.
    if (name.find_first_of("/\\\r\n") != std::string::npos || !has_extension(name) ||
        base::is_blank(*reference.mime_type))
        return refused("invalid_prepared_media");
    const auto kind = kind_of(reference.kind);
    if (!kind) return refused("invalid_media_kind");

    std::error_code ec;
    // Links are resolved on all three paths before they are compared, otherwise a link inside the
    // folder could lead elsewhere and still look contained. Resolving needs an existing path, so a
    // missing file ends as "media_read_failed".
    const fs::path project = file::canonical(project_dir, ec);
    if (ec) return refused("media_read_failed");
    const fs::path folder =
        file::canonical(project_dir / "mvdance/references" / mvdance_reference_kind_folder(*kind), ec);
    if (ec) return refused("media_read_failed");
    const fs::path source = file::canonical(reference.source_url, ec);
    if (ec) return refused("media_read_failed");
    const std::string stem = source.stem().string();
    // For project /p and an image, /p/mvdance/references/images/<sha256>.png passes. A file in a
    // subfolder fails the parent test, and a kind folder that is a link out of /p fails the first
    // one.
    if (!path_lies_within(folder, project) || !path_lies_within(source, folder) || source.parent_path() != folder ||
        !codec::is_valid_utf8(stem) || stem != *reference.sha256)
        return refused("invalid_prepared_media");

    // The path is already canonical, so a link met here was put there since; it is not followed
    // and fails the regular file test.
    const auto info = file::stat_path(source, /*follow_link=*/false);
    if (!info) return refused("media_read_failed");
    if (!S_ISREG(info->st_mode) || static_cast<std::uint64_t>(info->st_size) != *reference.byte_length)
        return refused("media_snapshot_conflict");
    return MvdanceStagedFile{source, name, *reference.mime_type, *reference.sha256, *reference.byte_length, *kind};
}

struct MvdanceStagedCopy::State {
    fs::path folder;
    fs::path path;
    int fd = -1;
    std::uint64_t size = 0;
    // The file goes before its folder because a directory must be empty to be removed. A copy that
    // was never created is no problem, so this also serves a half-finished State.
    ~State() {
        if (fd >= 0) ::close(fd);
        (void)file::remove_file_if_exists(path);
        (void)file::remove_at(AT_FDCWD, folder.c_str(), /*folder=*/true);
    }
};

MvdanceStagedCopy::MvdanceStagedCopy(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header because unique_ptr needs the complete State to destroy it.
MvdanceStagedCopy::MvdanceStagedCopy(MvdanceStagedCopy&&) noexcept = default;
MvdanceStagedCopy& MvdanceStagedCopy::operator=(MvdanceStagedCopy&&) noexcept = default;
MvdanceStagedCopy::~MvdanceStagedCopy() = default;
// The accessors dereference state_ unchecked, so they must not be called on a moved-from copy.
const fs::path& MvdanceStagedCopy::folder() const {
    return state_->folder;
}
const fs::path& MvdanceStagedCopy::path() const {
    return state_->path;
}
std::uint64_t MvdanceStagedCopy::size() const {
    return state_->size;
}

MvdanceResult<MvdanceStagedCopy> copy_mvdance_staged_reference(const fs::path& parent, const fs::path& staged_path,
                                                               std::string_view sha256, std::uint64_t size,
                                                               std::uint64_t byte_limit) {
    std::error_code ec;
    const fs::path canonical_parent = file::canonical(parent, ec);
    if (ec) return refused("media_read_failed");
    const fs::path folder = canonical_parent / (".mvdance-upload-" + base::new_uuid_v4());
    // Private, and never a folder someone else made under that name.
    if (!file::make_folder(folder, 0700)) return refused("media_read_failed");
    // Made only once the folder exists: a failed make_folder leaves nothing to remove, and each
    // return after this point cleans up through the destructor.
    auto state = std::make_unique<MvdanceStagedCopy::State>();
    state->folder = folder;
    state->path = folder / "original";
    state->size = size;

    // A final link, a FIFO or a device is refused before any read.
    auto source = file::open_regular_file(staged_path);
    if (!source) {
        const file::FileError& error = source.error();
        // A directory may show up as EISDIR instead of NotRegularFile; both mean the path no
        // longer holds the recorded file.
        const bool irregular = error.step == file::FileStep::NotRegularFile || error.error_number == EISDIR;
        return refused(irregular ? "media_snapshot_conflict" : "media_read_failed");
    }
    if (source->size != size) return refused("media_snapshot_conflict");

    auto created = file::create_exclusive_file(state->path, 0600);
    if (!created) return refused("media_read_failed");
    file::FileDescriptor copy = std::move(*created);
    // One pass both hashes and writes. With size 1000 and limit 800 the cap is 800, so the full
    // size cannot be reached and check_hashed refuses it.
    const auto copied =
        file::sha256_of_descriptor(source->fd.get(), {.max_bytes = std::min(byte_limit, size), .copy_to = copy.get()});
    // A write error can surface as late as the close, so its result counts. If the copying itself
    // failed, check_hashed reports that error instead.
    const bool closed = copy.close().has_value();
    if (copied && !closed) return refused("media_read_failed");
    RETURN_IF_ERROR(check_hashed(copied, size, sha256));

    // The copy is hashed again from disk: what goes out is what was checked.
    auto reopened = file::open_regular_file(state->path);
    if (!reopened) return refused("media_read_failed");
    // State takes the descriptor before the hash runs, so a mismatch still closes it.
    state->fd = reopened->fd.release();
    RETURN_IF_ERROR(check_hashed(file::sha256_of_descriptor(state->fd, {.max_bytes = size}), size, sha256));
    // Hashing left the offset at the end; without the rewind the first upload read would find no
    // bytes.
    if (::lseek(state->fd, 0, SEEK_SET) != 0) return refused("media_read_failed");
    return MvdanceStagedCopy(std::move(state));
}

// Reads from the descriptor's current offset, so each call continues where the last one stopped.
// With full reads, a copy of 70,000 bytes gives 65,536, then 4,464, then an empty string.
base::Result<std::string> read_mvdance_staged_chunk(MvdanceStagedCopy& copy) {
    std::string chunk(kChunkBytes, '\0');
    auto n = file::read_into(copy.state_->fd, chunk);
    if (!n) return base::fail("error reading the staged reference");
    chunk.resize(*n);
    return chunk;
}

std::shared_ptr<net::MultipartSource> mvdance_upload_source(MvdanceStagedCopy copy) {
    auto source = std::make_shared<net::MultipartSource>();
    source->length = copy.size();
    // The closure holds a shared pointer because the staged copy can only be moved; duplicates of
    // the closure share one copy and one file position.
    auto held = std::make_shared<std::optional<MvdanceStagedCopy>>(std::move(copy));
    source->read = [held]() -> base::Result<std::string> {
        // Once released, further calls report the end of the body, also after a read error.
        if (!*held) return std::string();
        auto chunk = read_mvdance_staged_chunk(**held);
        // The end of the body, or a read error, releases the copy at once.
        if (!chunk || chunk->empty()) held->reset();
        return chunk;
    };
    return source;
}

// Takes the copy by value, so a refusal destroys it and removes its files before the caller sees
// the error.
MvdanceResult<net::StreamedPart> validate_mvdance_prepared_media(MvdanceStagedCopy copy,
                                                                 const ProbedMediaFormat& format,
                                                                 const std::string& part_name,
                                                                 const std::optional<std::string>& file_name,
                                                                 const std::optional<std::string>& mime_type,
                                                                 const std::optional<std::string>& frozen_name) {
    RETURN_IF_ERROR(check_mvdance_media_metadata(format, file_name, mime_type));
    if (frozen_name) RETURN_IF_ERROR(check_mvdance_media_metadata(format, frozen_name, std::nullopt));
    // The part is labelled with the type found by probing; the declared type is only checked
    // against it.
    const std::string content_type(format.mime_type);
    if (!net::is_valid_multipart_content_type(content_type)) return refused("invalid_media_format");
    net::StreamedPart part;
    part.part.name = part_name;
    part.part.file_name = file_name;
    part.part.content_type = content_type;
    part.source = mvdance_upload_source(std::move(copy));
    return part;
}

}  // namespace quorvane::video::mvdance
