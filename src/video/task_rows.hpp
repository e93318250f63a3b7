#pragma once
// The row layer of the video task store that the storage moves need: listing
// every record and saving one back under its revision check. A save always
// clears the lease columns, so a lease never survives a change of its record.
#include "project/sqlite.hpp"
#include "video/mvdance_error.hpp"
#include "video/task_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::video {

// Newest `createdAt` first, ties by attempt id; all projects when none given.
// Any failure (a record that no longer decodes included) is
// `task_storage_error`, never a partial list.
MvdanceResult<std::vector<TaskRecord>> list_mvdance_task_records(project::Database& db,
                                                                  const std::optional<std::string>& project_id);

// Writes `record` with revision expected + 1 and `updatedAt` now (both left in
// the record even when a later step fails), only while the row still has the
// expected revision; then replaces its media reference rows. Runs inside the
// caller's transaction.
MvdanceResult<void> save_mvdance_task_record(project::Database& db, TaskRecord& record, std::int64_t expected_revision,
                                             std::int64_t now);

}  // namespace quorvane::video
