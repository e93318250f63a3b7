#pragma once
// The building blocks of a move of the storage root: which folders may take
// the storage, the check of the target and the copy of one storage folder
// (both walked by descriptor, one level at a time), and the comparison of
// the two roots after the copy.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codec/record.hpp"
#include "file/file_descriptor.hpp"
#include "file/tree_removal.hpp"
#include "log/targets.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::relocation {

inline constexpr std::string_view kStorageLogTarget = log::targets::kCommandsStorage;

// The folders a move owns below a root, in the order they are copied: each
// is judged in the target, copied and counted, so no folder whose paths the
// move rewrites into the new root is left behind. Backups count apart.
struct MoveFolder {
    std::string_view name;
    bool media;  // counted into the image count
};
inline constexpr std::array<MoveFolder, 6> kMoveFolders{{{"images", true},
                                                         {"projects", true},
                                                         {"shared", true},
                                                         {"script-project-packages", true},
                                                         {"debug", true},
                                                         {"backups", false}}};

struct StorageMigrationValidation {
    std::int64_t source_project_count = 0;
    std::int64_t target_project_count = 0;
    std::uint64_t source_image_count = 0;
    std::uint64_t target_image_count = 0;
    std::uint64_t source_backup_count = 0;
    std::uint64_t target_backup_count = 0;
    std::uint64_t source_db_size = 0;
    std::uint64_t target_db_size = 0;
    std::vector<std::string> warnings;
    friend bool operator==(const StorageMigrationValidation&, const StorageMigrationValidation&) = default;
};

// Refuses a target that is the current root, lies inside it or contains it,
// judged by what each path reaches (device and inode of the folders, links
// followed once) and by the text of both. Writes no file.
[[nodiscard]] base::Status check_storage_target_path(const std::filesystem::path& current,
                                                     const std::filesystem::path& target);

// True when `path` names the current root: by its text, or by what it
// reaches (a link to the root, the root by another way in).
[[nodiscard]] bool is_current_storage_root(const std::filesystem::path& current, const std::filesystem::path& path);

// Refuses to write into a root whose storage session another live instance
// holds: copying over its projects.db would pull the database from under it.
[[nodiscard]] base::Status ensure_storage_root_not_in_use(const shell::AppHandle& app,
                                                          const std::filesystem::path& root);

// A link a move did not copy: where it stood and what it leads to.
struct SkippedLink {
    std::filesystem::path path;
    std::filesystem::path leads_to;
    friend bool operator==(const SkippedLink&, const SkippedLink&) = default;
};

// A root of a move (the old root, the target), opened once by the path it
// is named by: links on the way are followed there, as a user may have
// arranged them. Everything below it is reached from this descriptor one
// level at a time, never through a link.
struct MoveRoot {
    file::FileDescriptor fd;
    std::filesystem::path path;
};
[[nodiscard]] base::Result<MoveRoot> open_move_root(const std::filesystem::path& path);

// True while `path`, walked again, still leads to the folder `root` holds.
[[nodiscard]] bool path_still_leads_to(const std::filesystem::path& path, const MoveRoot& root);

// The same judgement as check_storage_target_path on the roots as opened:
// what the copy reads from and writes into.
[[nodiscard]] base::Status check_move_roots(const MoveRoot& source, const MoveRoot& destination);

// What a move made in its target, each entry by the folders that lead to it
// from the target and by its identity, so that a failed move removes these
// and nothing that was there before it.
struct MoveWrites {
    enum class Kind { File, Folder, Database };
    struct Made {
        std::vector<std::string> parents;  // from the target down to the entry's folder
        file::EntryIdentity parent;
        std::string name;
        file::EntryIdentity entry;
        Kind kind = Kind::File;
    };
    std::vector<Made> made;
    // Folders the move made: what is made inside them goes with them.
    std::set<file::EntryIdentity> made_folders;

    // Notes the entry `name` of the folder `parent_fd` (which `parents` lead
    // to from the target), unless that folder is one the move made.
    void note_made(int parent_fd, std::vector<std::string> parents, const std::string& name,
                   const file::EntryIdentity& entry, Kind kind);
    void note_made(int parent_fd, std::vector<std::string> parents, const std::string& name, int entry_fd, bool folder);
};

// Removes what `writes` lists from the target, newest first, by descriptor
// (never through a link, each entry only while its name still holds it); a
// database with its side files. The error names what could not be removed.
[[nodiscard]] base::Status remove_move_writes(const MoveRoot& target, const MoveWrites& writes);

// Refuses, before anything is written, a destination that holds a symbolic
// link, or an entry of another kind, where copying the source's entry
// `name` (a storage folder and everything below it, or a file) would write.
// Only the places the source fills are judged; the rest of the destination
// is left alone.
[[nodiscard]] base::Status check_move_destination(const MoveRoot& source, const MoveRoot& destination,
                                                  const std::string& name);

// Copies every file and folder below the source's entry `name` into the
// same name of the destination, replacing files of the same name by a new
// file renamed over the name (never written through: a hard link there
// keeps its bytes; a name that holds the very same file is left); a missing
// source copies nothing. Each entry is judged by what was opened: a
// symbolic link (the storage folder itself too) is neither followed nor
// copied, it goes to `skipped_links`; a FIFO, device or socket fails the
// copy. In the destination a link is never written through: a link where a
// folder or file must go fails the copy.
[[nodiscard]] base::Status copy_storage_tree(const MoveRoot& source, const MoveRoot& destination,
                                             const std::string& name, std::vector<SkippedLink>& skipped_links,
                                             MoveWrites& writes);
// The same from the folder `source` into the folder `destination`, their
// parent folders opened by path.
[[nodiscard]] base::Status copy_storage_tree(const std::filesystem::path& source,
                                             const std::filesystem::path& destination,
                                             std::vector<SkippedLink>& skipped_links);
// The report's warnings for the links a move did not copy: the first 20 by
// name and where they lead, then how many more.
[[nodiscard]] std::vector<std::string> skipped_link_warnings(const std::vector<SkippedLink>& skipped_links);

[[nodiscard]] base::Result<StorageMigrationValidation> validate_storage_migration(
    const std::filesystem::path& source_root, const std::filesystem::path& target_root);
// The same for roots held open: every count is reached from their
// descriptors.
[[nodiscard]] base::Result<StorageMigrationValidation> validate_storage_migration(const MoveRoot& source,
                                                                                  const MoveRoot& target);

[[nodiscard]] base::Result<std::int64_t> count_projects_in_database(const std::filesystem::path& database);
[[nodiscard]] base::Result<std::uint64_t> count_storage_media_files(const std::filesystem::path& root);
[[nodiscard]] base::Result<std::uint64_t> count_files_recursive(const std::filesystem::path& path);
[[nodiscard]] base::Result<std::uint64_t> count_files_in_directory(const std::filesystem::path& folder);

}  // namespace quorvane::relocation

namespace quorvane::codec {

template <>
struct Declaration<relocation::StorageMigrationValidation> {
    using R = relocation::StorageMigrationValidation;
    static constexpr auto value =
        record<R>("StorageMigrationValidation", req("sourceProjectCount", &R::source_project_count),
                  req("targetProjectCount", &R::target_project_count), req("sourceImageCount", &R::source_image_count),
                  req("targetImageCount", &R::target_image_count), req("sourceBackupCount", &R::source_backup_count),
                  req("targetBackupCount", &R::target_backup_count), req("sourceDbSize", &R::source_db_size),
                  req("targetDbSize", &R::target_db_size), req("warnings", &R::warnings));
};

}  // namespace quorvane::codec
