/*
 * Reads and writes task rows whose full content is the JSON in `record_json`. Listing decodes that
 * JSON alone, while saving also copies a few members into columns of their own, so both must come
 * from the same record in one statement. A save goes through the revision check first and touches
 * the media references only after exactly one row has changed.
 */
#include "video/task_rows.hpp"

#include "video/task_media_refs.hpp"

#include <exception>
#include <limits>

namespace quorvane::video {
namespace {

// One binding serves both uses of `?1`: null makes the first test true for every row, while "p1"
// leaves that project's rows.
constexpr std::string_view kListRecords =
    "SELECT record_json FROM mvdance_video_tasks WHERE (?1 IS NULL OR project_id=?1)\n"
    "         ORDER BY created_at DESC, attempt_id";

// With the row at revision 4 and 4 expected, this writes 5; a second save that still expects 4
// then matches no row.
constexpr std::string_view kSaveRecord =
    "UPDATE mvdance_video_tasks SET record_json=?1, task_id=?2, local_state=?3,\n"
    "         closed_at=?4, revision=?5, lease_token=NULL, lease_expires_at=NULL\n"
    "         WHERE attempt_id=?6 AND revision=?7";

std::unexpected<MvdanceError> fail(MvdanceErrorCode code) { return std::unexpected(mvdance_error(code)); }

}  // namespace

MvdanceResult<std::vector<TaskRecord>> list_mvdance_task_records(project::Database& db,
                                                                  const std::optional<std::string>& project_id) {
    auto statement = db.prepare(kListRecords);
    if (!statement || !statement->bind_optional_text(1, project_id)) return fail(MvdanceErrorCode::TaskStorageError);
    std::vector<TaskRecord> records;
    for (;;) {
        // A step has three outcomes: an error, false once the rows are used up, or true with a row
        // to read.
        auto row = statement->step();
        if (!row) return fail(MvdanceErrorCode::TaskStorageError);
        if (!*row) break;
        auto text = statement->text(0);
        if (!text) return fail(MvdanceErrorCode::TaskStorageError);
        auto record = decode_task_record_text(*text);
        if (!record) return fail(MvdanceErrorCode::TaskStorageError);
        records.push_back(std::move(*record));
    }
    return records;
}

MvdanceResult<void> save_mvdance_task_record(project::Database& db, TaskRecord& record, std::int64_t expected_revision,
                                             std::int64_t now) {
    // Adding one to the largest value would overflow, which is undefined for signed integers. This
    // is the one failure that leaves `record` untouched.
    if (expected_revision == std::numeric_limits<std::int64_t>::max())
        return fail(MvdanceErrorCode::InvalidTaskOperation);
    record.revision = expected_revision + 1;
    record.updated_at = now;
    std::string text;
    try {
        text = encode_task_record_text(record);
    } catch (const std::exception&) {
        return fail(MvdanceErrorCode::TaskStorageError);
    }
    auto statement = db.prepare(kSaveRecord);
    if (!statement) return fail(MvdanceErrorCode::TaskStorageError);
    const bool bound = statement->bind_text(1, text) && statement->bind_optional_text(2, record.task_id) &&
                       statement->bind_text(3, record.local_state) &&
                       statement->bind_optional_integer(4, record.closed_at) &&
                       statement->bind_integer(5, record.revision) && statement->bind_text(6, record.attempt_id) &&
                       statement->bind_integer(7, expected_revision);
    if (!bound || !statement->run()) return fail(MvdanceErrorCode::TaskStorageError);
    // No match means the attempt is gone or its revision has moved on; both are a conflict. The
    // count is read before the media sync can run statements of its own.
    if (db.changes() != 1) return fail(MvdanceErrorCode::TaskConflict);
    // The row is already updated at this point, so on failure the caller must roll back its
    // transaction to undo it.
    if (!sync_mvdance_task_media_refs(db, record)) return fail(MvdanceErrorCode::TaskStorageError);
    return {};
}

}  // namespace quorvane::video
