#pragma once
// The health of projects.db and the rotating snapshots that could replace it.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "storage/snapshots.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::storage {

struct DatabaseHealthReport {
    bool ok = false;
    std::string db_path;
    std::optional<std::string> error;
    std::vector<RotatingSnapshotInfo> snapshots;
};

// Problems of the database itself are reported inside the report; only the
// session claim, the root and the snapshot listing fail the call.
[[nodiscard]] base::Result<DatabaseHealthReport> check_database_file_health(const shell::AppHandle& app);

}  // namespace quorvane::storage
