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

#include "base/result.hpp"
#include "codec/record.hpp"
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
[[nodiscard]] base::Result<std::string> normalize_rotating_slot(std::string_view slot);
[[nodiscard]] base::Result<std::filesystem::path> rotating_snapshot_path(const shell::AppHandle& app,
                                                                         std::string_view slot);
[[nodiscard]] base::Result<RotatingSnapshotInfo> read_rotating_snapshot_info(const shell::AppHandle& app,
                                                                             std::string_view slot);
[[nodiscard]] base::Result<std::vector<RotatingSnapshotInfo>> list_rotating_snapshots(const shell::AppHandle& app);
[[nodiscard]] base::Result<RotatingSnapshotInfo> create_rotating_snapshot(const shell::AppHandle& app,
                                                                          std::string_view reason);
[[nodiscard]] base::Result<DatabaseRestoreResult> restore_rotating_snapshot(const shell::AppHandle& app,
                                                                            std::string_view slot,
                                                                            WorkProgress* progress = nullptr);

}  // namespace quorvane::storage

// JSON form of a snapshot in the commands' answers; keys in written order.
namespace quorvane::codec {

template <>
struct Declaration<storage::RotatingSnapshotInfo> {
    using R = storage::RotatingSnapshotInfo;
    static constexpr auto value = record<R>("RotatingSnapshotInfo", req("slot", &R::slot), req("path", &R::path),
                                            opt("createdAt", &R::created_at), req("size", &R::size),
                                            req("valid", &R::valid), opt("error", &R::error));
};

}  // namespace quorvane::codec
