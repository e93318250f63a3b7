#pragma once
// The store side of a submission: the record written before the create
// request leaves, the outcome written once afterwards, and the recovery that
// turns submissions nobody is working on any more into "submission_unknown".
// Each is one immediate transaction; a failure leaves the store as it was.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "codec/json.hpp"
#include "sqlite/sqlite.hpp"
#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/tasks/task_record.hpp"
#include "video/mvdance/tasks/task_transitions.hpp"

namespace quorvane::video::mvdance {

struct SubmittingTaskInput {
    std::string attempt_id;
    std::string project_id;
    std::string source_node_id;
    std::string result_node_id;
    std::string base_url;     // as the user entered it
    std::string fingerprint;  // credential fingerprint of site root and key
    codec::Json snapshot;
};

inline constexpr std::size_t kMaxTaskIdBytes = 256;

MvdanceResult<TaskRecord> insert_mvdance_submitting_task(sqlite::Database& db, SubmittingTaskInput input,
                                                         std::string_view process_owner, std::int64_t now);

MvdanceResult<TaskRecord> complete_mvdance_submission(sqlite::Database& db, std::string_view attempt_id,
                                                      std::int64_t expected_revision, std::string_view process_owner,
                                                      TaskRecordPatch outcome, std::int64_t now);

// The number of records changed. Other processes' open "submitting" records,
// and this process's that are no longer in flight, are recovered; with
// `owner_is_gone`, another owner's only once it says that owner is gone (its
// lease freed by the kernel), however long its submission takes.
MvdanceResult<std::uint64_t> recover_interrupted_mvdance_submissions(
    sqlite::Database& db, std::string_view process_owner, std::int64_t now,
    const std::function<bool(std::string_view owner)>& owner_is_gone = {});

// True when an object key at any depth reads, with A-Z folded and "_"
// removed, as one of the credential names.
bool snapshot_contains_credential_key(const codec::Json& value);

sqlite::DbResult<std::string> read_mvdance_project_name(sqlite::Database& db, std::string_view project_id);
sqlite::DbResult<bool> has_conflicting_mvdance_task(sqlite::Database& db, std::string_view attempt_id,
                                                    std::string_view project_id, std::string_view source_node_id);

}  // namespace quorvane::video::mvdance
