#pragma once
// Reads of the per-project (and per-project media type) summaries of the
// history's marked rows (kept by
// the triggers history_table.cpp creates): counts, the project order, and
// whether a snapshot may use them.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::history {

using ProjectCounts = std::vector<std::pair<std::string, std::int64_t>>;

// Whether every marked row lies inside the snapshot: indexed at or before
// `snapshot_at` and, when a number is given, numbered at or below it. Only
// then are the summary's totals the snapshot's.
sqlite::DbResult<bool> summary_covers_snapshot(sqlite::Database& db, std::int64_t snapshot_at,
                                               std::optional<std::int64_t> max_registration_seq);

// The marked rows of one project, or of all; of one media type when given.
sqlite::DbResult<std::int64_t> summary_item_count(sqlite::Database& db, const std::optional<std::string>& project_id,
                                                  const std::optional<std::string>& media_type);

// The projects with marked rows (only `project_id` when given) with their
// counts, latest indexed first, then by project id; of one media type when
// given.
sqlite::DbResult<ProjectCounts> summary_projects_by_latest(sqlite::Database& db,
                                                           const std::optional<std::string>& project_id,
                                                           const std::optional<std::string>& media_type);

// Every row of a prepared statement whose columns are a project id and a
// count.
sqlite::DbResult<ProjectCounts> read_project_counts(sqlite::Statement& statement);

}  // namespace quorvane::history
