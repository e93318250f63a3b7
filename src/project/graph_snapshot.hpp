#pragma once
// A complete project record sent by the page stored with its graph tables
// in one transaction.
#include <expected>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "project/graph_patch.hpp"
#include "project/record.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::project {

[[nodiscard]] base::Result<ProjectGraphWriteResult> upsert_graph_snapshot_transaction(
    const shell::AppHandle& app, ProjectRecord record, const std::optional<std::string>& window_label);

}  // namespace quorvane::project
