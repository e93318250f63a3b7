#pragma once
// Reading a project's graph back from the tables, with the consistency
// check that decides whether the tables may be trusted, and the history
// reads.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codec/record.hpp"
#include "project/record.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::project {

class StorageUris;

struct ProjectHistoryRecord {
    std::string project_id;
    std::string history_json;
    friend bool operator==(const ProjectHistoryRecord&, const ProjectHistoryRecord&) = default;
};

struct ProjectGraphHistoryRecord {
    std::string project_id;
    std::string history_json;
    std::int64_t graph_revision = 0;
    friend bool operator==(const ProjectGraphHistoryRecord&, const ProjectGraphHistoryRecord&) = default;
};

// Nothing when consistent, else the reason. Checks in order: the stored
// node_count against the rows, then the orphan edges.
[[nodiscard]] base::Result<std::optional<std::string>> check_project_graph_consistency(sqlite::Database& db,
                                                                                       std::string_view project_id);

// The record from the meta row and the tables, media paths local, history
// the empty history; none without a project row.
[[nodiscard]] base::Result<std::optional<ProjectGraphRecord>> load_project_graph_record(const StorageUris& uris,
                                                                                        sqlite::Database& db,
                                                                                        std::string_view project_id);

// Never migrates; an inconsistent graph is logged and answered as none, so
// the page falls back to the JSON record.
[[nodiscard]] base::Result<std::optional<ProjectGraphRecord>> read_project_graph_record(const shell::AppHandle& app,
                                                                                        std::string_view project_id);
// Moves a version-1 project first; an inconsistency is the error.
[[nodiscard]] base::Result<std::optional<ProjectGraphRecord>> read_project_graph_record_if_ready(
    const shell::AppHandle& app, std::string_view project_id);

// The history rebuilt from the step rows with the project's pool attached.
[[nodiscard]] base::Result<std::optional<ProjectGraphHistoryRecord>> read_project_graph_history(
    const shell::AppHandle& app, std::string_view project_id);
// The history kept in the project row.
[[nodiscard]] base::Result<std::optional<ProjectHistoryRecord>> read_project_history_record(
    const shell::AppHandle& app, std::string_view project_id);

}  // namespace quorvane::project

namespace quorvane::codec {

template <>
struct Declaration<project::ProjectHistoryRecord> {
    using R = project::ProjectHistoryRecord;
    static constexpr auto value =
        record<R>("ProjectHistoryRecord", req("projectId", &R::project_id), req("historyJson", &R::history_json));
};

template <>
struct Declaration<project::ProjectGraphHistoryRecord> {
    using R = project::ProjectGraphHistoryRecord;
    static constexpr auto value =
        record<R>("ProjectGraphHistoryRecord", req("projectId", &R::project_id), req("historyJson", &R::history_json),
                  req("graphRevision", &R::graph_revision));
};

}  // namespace quorvane::codec
