#pragma once
// Small file operations every library shares: time stamps,
// durable replacement, no-replace renames.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/expected.hpp"
#include "file/file_descriptor.hpp"

namespace quorvane::file {

// a - b, clamped to the 64-bit range instead of overflowing (ages of times
// that may lie far in the past or future).
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

// Nanoseconds since the Unix epoch (0 before it), for unique temporary names.
std::uint64_t unix_ns_now();

// Deletes a file; a missing file is no error.
FileResult<void> remove_file_if_exists(const std::filesystem::path& path);
// "Failed to remove " + path + ": " + system text.
std::string describe_remove_failure(const FileError& error, const std::filesystem::path& path);

// True when the path's metadata can be read (links followed).
bool metadata_readable(const std::filesystem::path& path);

// True when anything holds the name, a dangling link too (no link followed).
bool entry_exists(const std::filesystem::path& path);

// True when the folder can be listed and has at least one entry.
bool directory_has_entries(const std::filesystem::path& path);

// Writes every byte, repeating interrupted and short writes.
FileResult<void> write_all(int fd, std::string_view bytes);
// Takes the next piece of an open file; false stops the read early.
using PieceTaker = std::function<bool(std::string_view piece)>;

// Hands what `fd` gives, from its read position to its end, to `take` piece
// by piece (interrupted reads repeated): FileStep::Read with the errno of a
// failed read, FileStep::Abandoned when `take` stopped it.
[[nodiscard]] FileResult<void> read_pieces(int fd, const PieceTaker& take);

// Copies from the read position of `from_fd` to its end into `to_fd`: a
// failed read is FileStep::Read, a failed write FileStep::Write.
FileResult<void> copy_descriptor(int from_fd, int to_fd);
// Flushes a folder's entry table to disk, best effort (after a rename).
void sync_directory(const std::filesystem::path& dir);
// Renames without ever replacing an existing file; EEXIST when the new name
// is taken.
FileResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same between entries of open folders (AT_FDCWD for the working one);
// neither name is followed as a link.
FileResult<void> rename_no_replace_at(int from_dir_fd, const std::string& from, int to_dir_fd, const std::string& to);

// True when `name` can be one entry of a folder: not empty, not "." or "..",
// no '/', valid UTF-8.
bool names_a_file(std::string_view name);

// Opens the entry `name` of `dir_fd` for writing (`extra_flags` such as
// O_CREAT, O_TRUNC; `mode` for a new file) without ever waiting on it: a
// FIFO, device or socket is refused with FileStep::NotRegularFile before a
// byte is written, a link with FileStep::Open and ELOOP; other failures are
// FileStep::Open with the open's errno.
[[nodiscard]] FileResult<FileDescriptor> open_regular_file_for_write_at(int dir_fd, const std::string& name,
                                                                        int extra_flags, mode_t mode);
// The same for a path (its last part never a link followed).
[[nodiscard]] FileResult<FileDescriptor> open_regular_file_for_write(const std::filesystem::path& path, int extra_flags,
                                                                     mode_t mode);

// Writes the bytes to a locked temporary file beside the target (see
// writer_temporary.hpp; a killed writer's are cleared first), syncs it and
// renames it over the target; when the rename fails over an
// existing target, copies over it. The temporary file never outlives a call.
// A target path whose last part names no file ("dir/", "dir/..") fails with
// FileStep::NoFileName before any folder is created.
FileResult<void> replace_file_durably(const std::filesystem::path& target, std::string_view bytes);

// Rules for a replacement over a file the user may have arranged by hand.
struct ReplaceOptions {
    // A target that is a symbolic link (or a chain of them) keeps the link:
    // the file it leads to is the one replaced.
    bool follow_target_link = false;
    // An existing target keeps its permission bits; otherwise the new file
    // takes `new_file_mode`.
    bool keep_target_mode = false;
    unsigned new_file_mode = 0644;
    // When no temporary file may be made beside the target (no right to
    // create one, a read-only folder), the bytes go straight into the target,
    // which a failure then leaves cut short. Either way (this, or the copy
    // over a target that a rename may not replace) only a regular file is
    // written: a FIFO or device fails at once with FileStep::NotRegularFile.
    bool in_place_when_no_temp = false;
};

// replace_file_durably under `options`.
FileResult<void> replace_file_durably(const std::filesystem::path& target, std::string_view bytes,
                                      const ReplaceOptions& options);

// Takes the next piece of a streamed replacement; false when it could not be
// written (the replacement then fails with that write's error).
using ByteSink = std::function<bool(std::string_view piece)>;
// Writes the new content through the sink; false abandons the replacement
// (FileStep::Abandoned unless a write failed): the target stays as it was.
using ByteProducer = std::function<bool(const ByteSink& sink)>;

// Syncing starts once this much is written since the last sync began.
inline constexpr std::uint64_t kDurableSyncStepBytes = std::uint64_t{16} << 20;

// Content written to a file as it arrives and made durable on the way
// (durable_body_file.cpp). Syncing a few hundred MiB at the end costs as long
// again as receiving them on a virtual disk, so a helper thread syncs what is
// written while more arrives, and the last sync only has the final stretch
// left.
class DurableBodyFile {
public:
    // `fd` is borrowed, open for writing, and must outlive this object.
    explicit DurableBodyFile(int fd);
    // Waits for a sync in progress; never leaves the helper thread running.
    ~DurableBodyFile();
    DurableBodyFile(const DurableBodyFile&) = delete;
    DurableBodyFile& operator=(const DurableBodyFile&) = delete;

    // A failed write (FileStep::Write).
    FileResult<void> add(std::string_view bytes);
    std::uint64_t size() const;
    // Writes what is gathered and makes the whole file durable: a failed
    // write, or FileStep::Sync when any sync failed, the helper's included.
    FileResult<void> finish();

private:
    struct Writer;
    std::unique_ptr<Writer> writer_;
};

// replace_file_durably for content that arrives piece by piece (a download):
// written as it comes, synced on the way by a helper thread while more
// arrives, renamed over the target at the end.
FileResult<void> replace_file_durably(const std::filesystem::path& target, const ReplaceOptions& options,
                                      const ByteProducer& produce);
// The same inside an open folder: `name` is one entry of `dir_fd`. A link of
// that name is never followed: the rename replaces the link itself, and an
// in-place write refuses it (ELOOP). `follow_target_link` does not apply.
FileResult<void> replace_file_durably_at(int dir_fd, const std::string& name, const ReplaceOptions& options,
                                         const ByteProducer& produce);

// The error text for a failed replacement, built with a label such as
// "storage session" that names what was being written.
std::string describe_replace_failure(const FileError& failure, std::string_view label,
                                     const std::filesystem::path& target);

}  // namespace quorvane::file
