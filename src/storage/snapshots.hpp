#pragma once
// Two rotating copies of projects.db, slot-a.db and slot-b.db in
// <root>/backups/db/rotating: a new snapshot fills an empty slot or else the
// older one. Each copy is verified before and after.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/backups.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::storage {

struct RotatingSnapshotInfo {
    std::string slot;
    std::string path;
    std::optional<std::int64_t> created_at;
    std::uint64_t size = 0;
    bool valid = false;
    std::optional<std::string> error;
};

// "a" or "b" (trimmed, ASCII case ignored); else "Invalid rotating snapshot slot".
std::expected<std::string, std::string> normalize_rotating_slot(std::string_view slot);
std::expected<std::filesystem::path, std::string> rotating_snapshot_path(const shell::AppHandle& app,
                                                                          std::string_view slot);
std::expected<RotatingSnapshotInfo, std::string> read_rotating_snapshot_info(const shell::AppHandle& app,
                                                                             std::string_view slot);
std::expected<std::vector<RotatingSnapshotInfo>, std::string> list_rotating_snapshots(const shell::AppHandle& app);
std::expected<RotatingSnapshotInfo, std::string> create_rotating_snapshot(const shell::AppHandle& app,
                                                                          std::string_view reason);
std::expected<DatabaseRestoreResult, std::string> restore_rotating_snapshot(const shell::AppHandle& app,
                                                                            std::string_view slot);

}  // namespace quorvane::storage
