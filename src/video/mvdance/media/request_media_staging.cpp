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
#include "file/file_ops.hpp"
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

bool is_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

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

// Hashes what `fd` gives, never more than `cap` bytes; the byte count and digest.
struct Hashed {
    std::uint64_t total = 0;
    std::string digest;
    bool over_cap = false;
};
std::optional<Hashed> hash_all(int fd, std::uint64_t cap, int copy_to = -1) {
    base::Sha256Digest digest;
    std::array<char, kChunkBytes> buffer{};
    Hashed out;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.total += static_cast<std::uint64_t>(n);
        if (out.total > cap) {
            out.over_cap = true;
            return out;
        }
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
        digest.update(piece);
        if (copy_to >= 0 && !file::write_all(copy_to, piece)) return std::nullopt;
    }
    out.digest = digest.finish_hex();
    return out;
}

}  // namespace

MvdanceResult<MvdanceStagedFile> stage_mvdance_request_media(const Reference& reference, const fs::path& project_dir) {
    if (!reference.file_name || !reference.mime_type || !reference.sha256 || !reference.byte_length ||
        !reference.source_url.starts_with('/') || !is_hex64(*reference.sha256))
        return refused("invalid_prepared_media");
    const std::string& name = *reference.file_name;
    if (name.find_first_of("/\\\r\n") != std::string::npos || !has_extension(name) ||
        base::is_blank(*reference.mime_type))
        return refused("invalid_prepared_media");
    const auto kind = kind_of(reference.kind);
    if (!kind) return refused("invalid_media_kind");

    std::error_code ec;
    const fs::path project = fs::canonical(project_dir, ec);
    if (ec) return refused("media_read_failed");
    const fs::path folder =
        fs::canonical(project_dir / "mvdance/references" / mvdance_reference_kind_folder(*kind), ec);
    if (ec) return refused("media_read_failed");
    const fs::path source = fs::canonical(reference.source_url, ec);
    if (ec) return refused("media_read_failed");
    const std::string stem = source.stem().string();
    if (!path_lies_within(folder, project) || !path_lies_within(source, folder) || source.parent_path() != folder ||
        !codec::is_valid_utf8(stem) || stem != *reference.sha256)
        return refused("invalid_prepared_media");

    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) return refused("media_read_failed");
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != *reference.byte_length)
        return refused("media_snapshot_conflict");
    return MvdanceStagedFile{source, name, *reference.mime_type, *reference.sha256, *reference.byte_length, *kind};
}

struct MvdanceStagedCopy::State {
    fs::path folder;
    fs::path path;
    int fd = -1;
    std::uint64_t size = 0;
    ~State() {
        if (fd >= 0) ::close(fd);
        (void)::unlink(path.c_str());
        (void)::rmdir(folder.c_str());
    }
};

MvdanceStagedCopy::MvdanceStagedCopy(std::unique_ptr<State> state) : state_(std::move(state)) {}
MvdanceStagedCopy::MvdanceStagedCopy(MvdanceStagedCopy&&) noexcept = default;
MvdanceStagedCopy& MvdanceStagedCopy::operator=(MvdanceStagedCopy&&) noexcept = default;
MvdanceStagedCopy::~MvdanceStagedCopy() = default;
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
    const fs::path canonical_parent = fs::canonical(parent, ec);
    if (ec) return refused("media_read_failed");
    const fs::path folder = canonical_parent / (".mvdance-upload-" + base::new_uuid_v4());
    // Private, and never a folder someone else made under that name.
    if (::mkdir(folder.c_str(), 0700) != 0) return refused("media_read_failed");
    auto state = std::make_unique<MvdanceStagedCopy::State>();
    state->folder = folder;
    state->path = folder / "original";
    state->size = size;

    const int source = ::open(staged_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (source < 0) return refused(errno == ELOOP ? "media_snapshot_conflict" : "media_read_failed");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{source};
    struct stat info {};
    if (::fstat(source, &info) != 0) return refused("media_read_failed");
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size)
        return refused("media_snapshot_conflict");

    auto created = file::create_exclusive_file(state->path, 0600);
    if (!created) return refused("media_read_failed");
    const int copy = created->release();
    const auto copied = hash_all(source, std::min(byte_limit, size), copy);
    const bool closed = ::close(copy) == 0;
    if (!copied || !closed) return refused("media_read_failed");
    if (copied->over_cap || copied->total != size || copied->digest != sha256)
        return refused("media_snapshot_conflict");

    // The copy is hashed again from disk: what goes out is what was checked.
    state->fd = ::open(state->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (state->fd < 0) return refused("media_read_failed");
    const auto again = hash_all(state->fd, size);
    if (!again) return refused("media_read_failed");
    if (again->over_cap || again->total != size || again->digest != sha256) return refused("media_snapshot_conflict");
    if (::lseek(state->fd, 0, SEEK_SET) != 0) return refused("media_read_failed");
    return MvdanceStagedCopy(std::move(state));
}

base::Result<std::string> read_mvdance_staged_chunk(MvdanceStagedCopy& copy) {
    std::string chunk(kChunkBytes, '\0');
    for (;;) {
        const ssize_t n = ::read(copy.state_->fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::fail("error reading the staged reference");
        chunk.resize(static_cast<std::size_t>(n));
        return chunk;
    }
}

std::shared_ptr<net::MultipartSource> mvdance_upload_source(MvdanceStagedCopy copy) {
    auto source = std::make_shared<net::MultipartSource>();
    source->length = copy.size();
    auto held = std::make_shared<std::optional<MvdanceStagedCopy>>(std::move(copy));
    source->read = [held]() -> base::Result<std::string> {
        if (!*held) return std::string();
        auto chunk = read_mvdance_staged_chunk(**held);
        // The end of the body, or a read error, releases the copy at once.
        if (!chunk || chunk->empty()) held->reset();
        return chunk;
    };
    return source;
}

MvdanceResult<net::StreamedPart> validate_mvdance_prepared_media(MvdanceStagedCopy copy,
                                                                 const ProbedMediaFormat& format,
                                                                 const std::string& part_name,
                                                                 const std::optional<std::string>& file_name,
                                                                 const std::optional<std::string>& mime_type,
                                                                 const std::optional<std::string>& frozen_name) {
    RETURN_IF_ERROR(check_mvdance_media_metadata(format, file_name, mime_type));
    if (frozen_name) RETURN_IF_ERROR(check_mvdance_media_metadata(format, frozen_name, std::nullopt));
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
