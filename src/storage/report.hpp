#pragma once
// The storage report for the settings page: roots, main paths, sizes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "codec/record.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::storage {

struct StorageInfo {
    std::string current_path;
    std::string default_path;
    bool is_custom = false;
    std::string db_path;
    std::string images_path;
    std::string backups_path;
    std::uint64_t db_size = 0;
    std::uint64_t images_size = 0;
    std::uint64_t backups_size = 0;
    std::uint64_t total_size = 0;
};

// Bytes of every file below the path (links followed, each folder walked
// once, by descriptor one level at a time, so any depth is counted); 0 for a
// missing path or a file.
[[nodiscard]] base::Result<std::uint64_t> directory_size(const std::filesystem::path& path);
[[nodiscard]] base::Result<StorageInfo> collect_storage_info(const shell::AppHandle& app);

}  // namespace quorvane::storage

// JSON form of the storage report command's answer; keys in written order.
namespace quorvane::codec {

template <>
struct Declaration<storage::StorageInfo> {
    using R = storage::StorageInfo;
    static constexpr auto value =
        record<R>("StorageInfo", req("currentPath", &R::current_path), req("defaultPath", &R::default_path),
                  req("isCustom", &R::is_custom), req("dbPath", &R::db_path), req("imagesPath", &R::images_path),
                  req("backupsPath", &R::backups_path), req("dbSize", &R::db_size), req("imagesSize", &R::images_size),
                  req("backupsSize", &R::backups_size), req("totalSize", &R::total_size));
};

}  // namespace quorvane::codec
