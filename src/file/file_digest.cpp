/*
 * Hashes what a descriptor gives in a single pass, with SHA-256 or MD5, while optionally capping
 * its size and copying it elsewhere. Both digests run through one template loop, which feeds them
 * piece by piece. The path variant only opens the file and passes its descriptor on.
 */
#include "file/file_digest.hpp"

#include <cerrno>
#include <optional>

#include "base/blocking.hpp"
#include "base/result.hpp"
#include "base/sha256_digest.hpp"
#include "file/file_ops.hpp"

namespace quorvane::file {

namespace {

// Feeds `digest` from `fd` (copying each piece when asked); answers the size.
template <class Digest>
FileResult<std::uint64_t> digest_descriptor(int fd, Digest& digest, const DigestOptions& options) {
    const base::ScopedBlockingCall blocking("a file digest");
    const std::uint64_t cap = options.max_bytes.value_or(UINT64_MAX);
    std::uint64_t size = 0;
    std::optional<FileError> stopped;
    auto read = read_pieces(fd, [&](std::string_view piece) {
        // Written as a subtraction so that it cannot overflow: `size` never passes `cap`. With a
        // cap of 10 and 8 bytes counted, a piece of 2 is taken, while one of 3 stops the read
        // before any of it is copied or hashed.
        if (piece.size() > cap - size) {
            stopped = FileError{FileStep::TooLarge, EFBIG};
            return false;
        }
        if (options.copy_to >= 0) {
            // Pieces written before a failure stay in the target, so a failed call can leave a
            // partial copy there.
            if (auto written = write_all(options.copy_to, piece); !written) {
                stopped = written.error();
                return false;
            }
        }
        digest.update(piece);
        size += piece.size();
        return true;
    });
    // Comes before `read`, whose error for a refused piece would not tell the cap from a failed
    // write.
    if (stopped) return std::unexpected(*stopped);
    RETURN_IF_ERROR(read);
    return size;
}

}  // namespace

FileResult<FileDigest> sha256_of_descriptor(int fd, const DigestOptions& options) {
    std::optional<base::Sha256Digest> digest = base::Sha256Digest::try_start();
    if (!digest) return std::unexpected(FileError{FileStep::Digest});
    auto size = digest_descriptor(fd, *digest, options);
    RETURN_IF_ERROR(size);
    return FileDigest{*size, digest->finish_hex()};
}

FileResult<FileMd5> md5_of_descriptor(int fd, const DigestOptions& options) {
    std::optional<base::Md5Digest> digest = base::Md5Digest::try_start();
    if (!digest) return std::unexpected(FileError{FileStep::Digest});
    auto size = digest_descriptor(fd, *digest, options);
    RETURN_IF_ERROR(size);
    return FileMd5{*size, digest->finish_hex()};
}

FileResult<FileDigest> sha256_of_file(const std::filesystem::path& path, const RegularFileReadOptions& open_options,
                                      const DigestOptions& options) {
    const base::ScopedBlockingCall blocking("a file digest");
    auto file = open_regular_file(path, open_options);
    RETURN_IF_ERROR(file);
    return sha256_of_descriptor(file->fd.get(), options);
}

}  // namespace quorvane::file
