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
#include <functional>
#include <optional>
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

// Work whose own entries cannot carry a temporary's name (a folder filled
// under a hidden name, a file another program writes by its name) holds a
// marker instead: a writer temporary named after the work, made before the
// work's first entry and removed after its last.
class WriterMarker {
public:
    // The marker of the work `owner` in `dir`.
    [[nodiscard]] static FileResult<WriterMarker> create(const std::filesystem::path& dir, std::string_view owner);
    WriterMarker(WriterMarker&& other) noexcept;
    WriterMarker& operator=(WriterMarker&&) = delete;
    WriterMarker(const WriterMarker&) = delete;
    WriterMarker& operator=(const WriterMarker&) = delete;
    // The name goes before the lock: no clearer ever sees it unlocked.
    ~WriterMarker();

private:
    WriterMarker(std::filesystem::path path, WriterTemporary held);
    std::filesystem::path path_;  // empty once moved from
    WriterTemporary held_;
};

// The work (the `owner` given to WriterMarker::create) an entry of a folder
// belongs to; none for entries of no marked work.
using MarkedEntryOwner = std::function<std::optional<std::string>(std::string_view entry)>;

// Clears the dead writer temporaries of `dir` (dead markers with them), then
// removes every entry `owner_of` gives a work whose marker no live writer
// holds; a folder goes with all it holds, a link is never followed.
void clear_dead_marked_entries(const std::filesystem::path& dir, const MarkedEntryOwner& owner_of);

}  // namespace quorvane::file
