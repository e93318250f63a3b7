#pragma once
// The health of projects.db and the rotating snapshots that could replace it.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "codec/record.hpp"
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

// JSON form of the health command's answer; keys in written order.
namespace quorvane::codec {

template <>
struct Declaration<storage::DatabaseHealthReport> {
    using R = storage::DatabaseHealthReport;
    static constexpr auto value = record<R>("DatabaseHealthReport", req("ok", &R::ok), req("dbPath", &R::db_path),
                                            opt("error", &R::error), req("snapshots", &R::snapshots));
};

}  // namespace quorvane::codec
