#pragma once
// The project record commands: save a whole project, open it (with or
// without its history), list, rename, store the viewport; the graph backup
// compaction and the graph storage validation.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codec/record.hpp"
#include "project/record.hpp"

namespace quorvane::ipc {
class CommandRegistry;
}
namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::project {

struct ProjectGraphValidationReport {
    std::uint64_t checked_project_count = 0;
    std::uint64_t issue_count = 0;
    std::vector<std::string> issues;
    friend bool operator==(const ProjectGraphValidationReport&, const ProjectGraphValidationReport&) = default;
};

// Row, graph tables and references in one IMMEDIATE transaction, after the
// media overwrite guard.
[[nodiscard]] base::Status upsert_project_record(const shell::AppHandle& app, ProjectRecord record,
                                                 const std::optional<std::string>& window_label);
[[nodiscard]] base::Result<std::optional<ProjectRecord>> get_project_record(const shell::AppHandle& app,
                                                                            std::string_view project_id);
// The alias repair works on the stored history, never on the empty history
// the record carries.
[[nodiscard]] base::Result<std::optional<ProjectRecord>> get_project_record_without_history(
    const shell::AppHandle& app, std::string_view project_id);
[[nodiscard]] base::Result<std::vector<ProjectSummary>> list_project_summaries(const shell::AppHandle& app);
[[nodiscard]] base::Status rename_project_record(const shell::AppHandle& app, std::string_view project_id,
                                                 std::string_view name, std::int64_t updated_at,
                                                 const std::optional<std::string>& window_label);
[[nodiscard]] base::Status update_project_viewport_record(const shell::AppHandle& app, std::string_view project_id,
                                                          std::string_view viewport_json,
                                                          const std::optional<std::string>& window_label);

// Rewrites the JSON copy of the graph from the tables; read and write in one
// IMMEDIATE transaction, so a clean flag always describes what it says.
[[nodiscard]] base::Result<bool> compact_graph_backup(const shell::AppHandle& app, std::string_view project_id,
                                                      const std::optional<std::string>& window_label);

[[nodiscard]] base::Result<ProjectGraphValidationReport> validate_project_graph_storage(
    const shell::AppHandle& app, const std::optional<std::string>& project_id);

void register_project_record_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::project

namespace quorvane::codec {

template <>
struct Declaration<project::ProjectGraphValidationReport> {
    using R = project::ProjectGraphValidationReport;
    static constexpr auto value =
        record<R>("ProjectGraphValidationReport", req("checkedProjectCount", &R::checked_project_count),
                  req("issueCount", &R::issue_count), req("issues", &R::issues));
};

}  // namespace quorvane::codec
