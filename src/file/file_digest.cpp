#include "file/file_digest.hpp"

#include <cerrno>
#include <optional>

#include "base/result.hpp"
#include "base/sha256_digest.hpp"
#include "file/file_ops.hpp"

namespace quorvane::file {

FileResult<FileDigest> sha256_of_descriptor(int fd, const DigestOptions& options) {
    std::optional<base::Sha256Digest> digest = base::Sha256Digest::try_start();
    if (!digest) return std::unexpected(FileError{FileStep::Digest});
    const std::uint64_t cap = options.max_bytes.value_or(UINT64_MAX);
    FileDigest out;
    std::optional<FileError> stopped;
    auto read = read_pieces(fd, [&](std::string_view piece) {
        if (piece.size() > cap - out.size) {
            stopped = FileError{FileStep::TooLarge, EFBIG};
            return false;
        }
        if (options.copy_to >= 0) {
            if (auto written = write_all(options.copy_to, piece); !written) {
                stopped = written.error();
                return false;
            }
        }
        digest->update(piece);
        out.size += piece.size();
        return true;
    });
    if (stopped) return std::unexpected(*stopped);
    RETURN_IF_ERROR(read);
    out.sha256_hex = digest->finish_hex();
    return out;
}

FileResult<FileDigest> sha256_of_file(const std::filesystem::path& path, const RegularFileReadOptions& open_options,
                                      const DigestOptions& options) {
    auto file = open_regular_file(path, open_options);
    RETURN_IF_ERROR(file);
    return sha256_of_descriptor(file->fd.get(), options);
}

}  // namespace quorvane::file
