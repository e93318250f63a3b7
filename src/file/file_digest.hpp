#pragma once
// The SHA-256 of a file, read in pieces: archives and media run to hundreds
// of megabytes and are never held whole.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "file/regular_file_read.hpp"

namespace quorvane::file {

struct FileDigest {
    std::uint64_t size = 0;  // bytes read
    std::string sha256_hex;
};

struct DigestOptions {
    // More bytes than this fail with FileStep::TooLarge (EFBIG) as soon as
    // they arrive.
    std::optional<std::uint64_t> max_bytes = std::nullopt;
    // Each piece is also written here when >= 0 (a checked copy); a failed
    // write is FileStep::Write.
    int copy_to = -1;
};

// The digest of what `fd` gives from its read position to its end.
[[nodiscard]] FileResult<FileDigest> sha256_of_descriptor(int fd, const DigestOptions& options = {});

// The MD5 of what `fd` gives, for content named by its digest and copied
// as it is read (`copy_to`).
struct FileMd5 {
    std::uint64_t size = 0;
    std::string md5_hex;
};
[[nodiscard]] FileResult<FileMd5> md5_of_descriptor(int fd, const DigestOptions& options = {});

// The digest of a regular file opened as open_regular_file does (a FIFO or
// device refused before any read).
[[nodiscard]] FileResult<FileDigest> sha256_of_file(const std::filesystem::path& path,
                                                    const RegularFileReadOptions& open_options = {},
                                                    const DigestOptions& options = {});

}  // namespace quorvane::file
