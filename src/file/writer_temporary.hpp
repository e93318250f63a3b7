#pragma once
// The temporary files our writers fill before renaming them into place (a
// durable replace, a snapshot, a backup, a restore's private copy), and the
// clearing of those a killed writer left behind.
//
// A temporary is named `name` + ".tmp-quorvane-" + 16 hex digits: the marker
// keeps a user's own "x.tmp-…" file out of reach. Its writer holds an
// advisory lock (flock) on it from its creation until it is renamed or
// removed, so a writer is known dead when the lock can be taken: no process
// id is read, which would mean nothing in another pid namespace. SQLite's
// side files of a temporary database ("-journal", "-wal", "-shm") go with it.
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "file/file_descriptor.hpp"

namespace quorvane::file {

inline constexpr std::string_view kWriterTemporaryMarker = ".tmp-quorvane-";

struct WriterTemporary {
    // The entry's name in its folder.
    std::string name;
    // Open for writing; closing it keeps the lock.
    FileDescriptor file;
    // Holds the lock: keep it until the temporary is renamed or removed.
    FileDescriptor lock;
};

// Creates a new temporary for the entry `name` of `dir_fd` with `mode`
// (less the umask), locked before anyone could judge it dead. EEXIST and
// NoFreeName as the exclusive create gives them.
[[nodiscard]] FileResult<WriterTemporary> create_writer_temporary_at(int dir_fd, std::string_view name, mode_t mode);
// The same beside `target` (its folder, its file name).
[[nodiscard]] FileResult<WriterTemporary> create_writer_temporary(const std::filesystem::path& target, mode_t mode);

// True when `entry` is a temporary of ours (or one of its SQLite side files)
// for `name`; for any name when `name` is empty.
[[nodiscard]] bool is_writer_temporary_name(std::string_view entry, std::string_view name);

// Removes the temporaries for `name` in `dir_fd` (every one of the folder
// when `name` is empty) whose lock can be taken, with their side files, and
// side files whose temporary is gone. Best effort.
void clear_dead_writer_temporaries_at(int dir_fd, std::string_view name);
void clear_dead_writer_temporaries(const std::filesystem::path& dir, std::string_view name = {});

}  // namespace quorvane::file
