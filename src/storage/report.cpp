/*
 * Measures what a storage root takes on disk and reports it with the root's main paths.
 * directory_size adds up one folder tree: one callback sums the files of the folder on top of the
 * walk and collects its subfolders, a second opens a collected name, and both share the set of
 * folders already counted. collect_storage_info first claims the storage session and prunes
 * backups, then resolves the roots and runs directory_size over fixed folders below the current
 * one. A missing folder counts as 0, while a failed walk fails the whole report.
 */
#include "storage/report.hpp"

#include <fcntl.h>

#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/folder_walk.hpp"
#include "storage/backups.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"
#include "storage/session.hpp"

namespace quorvane::storage {

namespace fs = std::filesystem;

namespace {

using FileId = std::pair<dev_t, ino_t>;

std::string size_failure(int error_number) {
    return "Failed to calculate directory size: " + base::os_error_text(error_number);
}

}  // namespace

base::Result<std::uint64_t> directory_size(const fs::path& path) {
    auto root = file::open_folder(path);
    if (!root) {
        // A missing path or a file holds no folder to count.
        const auto st = file::stat_path(path, /*follow_link=*/true);
        if (!st || !S_ISDIR(st->st_mode)) return 0;
        return std::unexpected(size_failure(root.error().error_number));
    }
    auto started = file::FolderStack::start(std::move(*root), path.native());
    if (!started) return std::unexpected(size_failure(started.error().error_number));
    std::vector<file::FolderStack> stacks;
    stacks.push_back(std::move(*started));
    const file::FolderStack& walk = stacks[0];
    // A link back to a folder already counted (a cycle, or a second way in)
    // adds nothing.
    std::set<FileId> visited;
    // The root is recorded by hand, since open below handles only what lies under it; without this
    // a link back to the root would be counted as a new folder.
    visited.insert({walk.top_device(), walk.top_inode()});
    std::uint64_t total = 0;
    const auto list = [&](std::vector<std::string>& subfolders) -> base::Status {
        int failure = 0;
        auto listed = file::list_folder(walk.top(), [&](const char* name) {
            auto st = file::stat_at(walk.top(), name, /*follow_link=*/true);
            // A link with a missing target fails the first look, so the link itself is measured:
            // its size is the length of the target path, 4 bytes for a link to /a/b.
            if (!st) st = file::stat_at(walk.top(), name, /*follow_link=*/false);
            if (!st) {
                failure = st.error().error_number;
                return false;
            }
            if (S_ISDIR(st->st_mode)) {
                // Only looks the folder up; open records it. Two links here to one new folder are
                // both collected, and the second is dropped when open cannot insert it again.
                if (!visited.contains({st->st_dev, st->st_ino})) subfolders.emplace_back(name);
            } else {
                total = base::saturating_add<std::uint64_t>(total, static_cast<std::uint64_t>(st->st_size));
            }
            return true;
        });
        // The visitor can only answer with a bool, so its error number comes out through failure
        // and is checked ahead of the listing's own result.
        if (failure != 0) return std::unexpected(size_failure(failure));
        if (!listed) return std::unexpected(size_failure(listed.error().error_number));
        return {};
    };
    const auto open = [&](const std::string& name) -> base::Result<std::optional<file::EnteredFolders>> {
        // Links are followed here, each folder counted once.
        auto fd = file::open_folder_at(walk.top(), name.c_str());
        // A folder may vanish or become a file between the listing and this open; it is then
        // skipped, while other errors are returned.
        if (!fd && (fd.error().error_number == ENOENT || fd.error().error_number == ENOTDIR)) return std::nullopt;
        if (!fd) return std::unexpected(size_failure(fd.error().error_number));
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) return std::unexpected(size_failure(errno));
        // The identity comes from the opened descriptor, not the name, so the folder recorded is
        // the one walked even if the name has changed since the listing.
        if (!visited.insert({st.st_dev, st.st_ino}).second) return std::nullopt;
        const auto entry = file::stat_at(walk.top(), name.c_str(), /*follow_link=*/false);
        file::EnteredFolders entered;
        entered.through_link = !entry || S_ISLNK(entry->st_mode);
        entered.folders.push_back(std::move(*fd));
        return std::optional(std::move(entered));
    };
    RETURN_IF_ERROR(file::walk_folders(stacks, list, open, [](const file::FolderStack&, const file::FileError& error) {
        return size_failure(error.error_number);
    }));
    return total;
}

base::Result<StorageInfo> collect_storage_info(const shell::AppHandle& app) {
    // Claimed before pruning, so another live instance's claim ends the report before pruning
    // starts; sizes are taken after both.
    RETURN_IF_ERROR(claim_storage_session(app));
    RETURN_IF_ERROR(prune_database_backups(app));
    auto fallback = default_storage_root(app);
    RETURN_IF_ERROR(fallback);
    auto root = resolve_storage_root(app);
    RETURN_IF_ERROR(root);

    StorageInfo info;
    info.current_path = path_text(*root);
    info.default_path = path_text(*fallback);
    info.is_custom = *root != *fallback;
    const fs::path database = *root / kDatabaseFileName;
    info.db_path = path_text(database);
    info.images_path = path_text(*root / "images");
    info.backups_path = path_text(*root / "backups" / "db");
    std::error_code ec;
    const auto db_size = file::file_size(database, ec);
    // A database that is missing or cannot be measured counts as 0, unlike the folders below,
    // whose errors fail the report.
    info.db_size = ec ? 0 : db_size;
    // images_size covers all three folders although images_path names only the first: 5, 3 and 2
    // bytes give 10.
    for (const char* folder : {"images", "projects", "shared"}) {
        auto size = directory_size(*root / folder);
        RETURN_IF_ERROR(size);
        info.images_size = base::saturating_add<std::uint64_t>(info.images_size, *size);
    }
    auto backups = directory_size(*root / "backups" / "db");
    RETURN_IF_ERROR(backups);
    info.backups_size = *backups;
    // Adds up only the parts measured above; other files in the root, such as the session record,
    // are left out.
    info.total_size = base::saturating_add<std::uint64_t>(
        base::saturating_add<std::uint64_t>(info.images_size, info.db_size), info.backups_size);
    return info;
}

}  // namespace quorvane::storage
