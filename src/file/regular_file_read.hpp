#pragma once
// Reading a file that someone else named (the page, a package, a tool's
// output): a FIFO or device never holds the open or the read, a final link
// is refused where the caller asks, and the size is known before reading.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <sys/types.h>

#include "file/file_ops.hpp"

namespace quorvane::file {

struct RegularFileReadOptions {
    // A final symbolic link is refused (FileStep::NotRegularFile with ELOOP)
    // instead of followed.
    bool refuse_final_link = true;
    // A file with more bytes than this, when opened or while it is read, is
    // refused with FileStep::TooLarge (EFBIG).
    std::optional<std::uint64_t> max_bytes = std::nullopt;
    // With `max_bytes`: a longer file gives its first `max_bytes` bytes
    // instead of failing (a header, the head of a text).
    bool keep_prefix = false;
};

// A regular file opened for reading, and its size and permission bits when
// it was opened.
struct RegularFile {
    FileDescriptor fd;
    std::uint64_t size = 0;
    mode_t mode = 0;
    uid_t owner = 0;
};

// Opens without blocking and checks with fstat what was opened: a folder
// fails as FileStep::Open with EISDIR, anything else that is not a regular
// file as FileStep::NotRegularFile; other failures carry the open's errno.
[[nodiscard]] FileResult<RegularFile> open_regular_file(const std::filesystem::path& path,
                                                        const RegularFileReadOptions& options = {});

// A handle on what `path` leads to, links followed, opened as O_PATH:
// nothing is read or woken (no FIFO waits, no device opens) and no read
// permission is needed. What it holds can be judged (real_path_of) and then
// opened (open_regular_file_at) with no path resolved again in between. A
// /proc magic link on the way fails with ELOOP (where the kernel has openat2).
[[nodiscard]] FileResult<FileDescriptor> open_path_handle(const std::filesystem::path& path);

// The absolute path by which the kernel names the file `fd` refers to now,
// checked by opening that path again in our own mount namespace without
// following links: EXDEV when it names another file there (a file reached
// through /proc/PID/root of another namespace, or one moved meanwhile),
// ENOENT for a file removed since it was opened.
[[nodiscard]] FileResult<std::filesystem::path> real_path_of(int fd);

// Opens for reading the very file that `handle` (from open_path_handle)
// holds, with the checks and result of open_regular_file; a folder or
// anything not regular is refused before it is opened.
[[nodiscard]] FileResult<RegularFile> open_regular_file_at(int handle, const RegularFileReadOptions& options = {});

// The whole file, read into a buffer sized once from fstat's size (and grown
// only when the file grows meanwhile): packages run to hundreds of
// megabytes, where a buffer grown step by step is copied many times over.
// A file whose size says 0 (those under /proc) is read until its end.
[[nodiscard]] FileResult<std::string> read_regular_file(const std::filesystem::path& path,
                                                        const RegularFileReadOptions& options = {});

// Fills `into` from the read position of `fd` (interrupted and short reads
// repeated): the bytes read, fewer than asked only at the end of the file.
[[nodiscard]] FileResult<std::size_t> read_into(int fd, std::span<char> into);

// The rest of an open file, from its read position to its end; more than
// `max_bytes` fails with FileStep::TooLarge (EFBIG) once one byte past the cap
// has arrived, so a file that never ends (a device) costs no more memory.
[[nodiscard]] FileResult<std::string> read_descriptor(int fd, std::uint64_t max_bytes);

// The cap for a file of settings, a manifest or a session record.
inline constexpr std::uint64_t kSmallFileMaxBytes = std::uint64_t{8} << 20;

// A whole file named by someone else's settings or package: a regular file
// only (a FIFO or device refused at once), a final link followed, at most
// `max_bytes` (FileStep::TooLarge beyond).
[[nodiscard]] FileResult<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes);

// Asks for large pages under a buffer of many megabytes that is about to be
// filled: one fault per 2 MiB instead of one per 4 KiB page, which is most of
// the cost of filling fresh memory. Advice only; a refusal changes nothing.
void advise_large_pages(const char* data, std::size_t size);

}  // namespace quorvane::file
