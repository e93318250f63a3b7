#pragma once
// Reads of files the tool writes, which may grow without bound.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::dreamina {

// Session files and login logs are small; a larger one counts as unreadable.
inline constexpr std::uint64_t kWholeFileReadLimit = std::uint64_t{16} << 20;
// Only the end of an internal log is ever shown.
inline constexpr std::uint64_t kLogTailReadLimit = std::uint64_t{1} << 20;

// The whole file when it is a regular file (a final link followed) of at
// most `limit` bytes; its error number otherwise (EFBIG for a file over the
// limit, 0 for one that is no regular file).
struct BoundedRead {
    std::optional<std::string> bytes;
    int error_number = 0;
};
BoundedRead read_file_bounded(const std::filesystem::path& path, std::uint64_t limit = kWholeFileReadLimit);
// The whole file as text, invalid UTF-8 replaced, when it holds at most
// `limit` bytes; none otherwise.
std::optional<std::string> read_text_file_bounded(const std::filesystem::path& path,
                                                  std::uint64_t limit = kWholeFileReadLimit);

// The last `limit` bytes of the file, starting at a line boundary when the
// file is longer; none when it cannot be read.
std::optional<std::string> read_file_tail(const std::filesystem::path& path, std::uint64_t limit = kLogTailReadLimit);

}  // namespace quorvane::dreamina
