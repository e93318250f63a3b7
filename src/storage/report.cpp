#include "storage/report.hpp"

#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "file/file_ops.hpp"
#include "storage/backups.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"
#include "storage/session.hpp"

namespace quorvane::storage {

namespace fs = std::filesystem;

namespace {

using FileId = std::pair<dev_t, ino_t>;

base::Result<std::uint64_t> walk(const fs::path& dir, std::set<FileId>& visited) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    // A link back to a folder already counted (a cycle, or a second way in)
    // adds nothing.
    if (!visited.insert({st.st_dev, st.st_ino}).second) return 0;
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected("Failed to calculate directory size: " + base::os_error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& entry = it->path();
        struct stat entry_st {};
        if (::stat(entry.c_str(), &entry_st) != 0 && ::lstat(entry.c_str(), &entry_st) != 0) {
            return std::unexpected("Failed to calculate directory size: " + base::os_error_text(errno));
        }
        if (S_ISDIR(entry_st.st_mode)) {
            auto inner = walk(entry, visited);
            if (!inner) return inner;
            total = base::saturating_add<std::uint64_t>(total, *inner);
            continue;
        }
        total = base::saturating_add<std::uint64_t>(total, static_cast<std::uint64_t>(entry_st.st_size));
    }
    if (ec) return std::unexpected("Failed to calculate directory size: " + base::os_error_text(ec));
    return total;
}

}  // namespace

base::Result<std::uint64_t> directory_size(const fs::path& path) {
    std::set<FileId> visited;
    return walk(path, visited);
}

base::Result<StorageInfo> collect_storage_info(const shell::AppHandle& app) {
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
    const auto db_size = fs::file_size(database, ec);
    info.db_size = ec ? 0 : db_size;
    for (const char* folder : {"images", "projects", "shared"}) {
        auto size = directory_size(*root / folder);
        RETURN_IF_ERROR(size);
        info.images_size = base::saturating_add<std::uint64_t>(info.images_size, *size);
    }
    auto backups = directory_size(*root / "backups" / "db");
    RETURN_IF_ERROR(backups);
    info.backups_size = *backups;
    info.total_size = base::saturating_add<std::uint64_t>(
        base::saturating_add<std::uint64_t>(info.images_size, info.db_size), info.backups_size);
    return info;
}

}  // namespace quorvane::storage
