#pragma once
// A cut result download's bytes, kept in the project's results folder under
// the task's name for its next try, with the validators of the content they
// were cut from; and their end once the task no longer downloads.
#include <filesystem>
#include <functional>
#include <string_view>

#include "shell/shell.hpp"
#include "sqlite/sqlite.hpp"
#include "video/mvdance/tasks/task_context.hpp"
#include "video/mvdance/tasks/task_record.hpp"

namespace quorvane::video::mvdance {

inline constexpr std::string_view kResultsFolder = "results";
inline constexpr std::string_view kKeptPartSuffix = ".result.part";

// The kept part of a task's cut download in a results folder; its name is
// the attempt id in hex, so no id can name another path, bounded in length
// by a digest for a long id.
std::filesystem::path mvdance_kept_result_part(const std::filesystem::path& results_dir, std::string_view attempt_id);
// The validators kept beside a part.
std::filesystem::path mvdance_kept_part_validators(const std::filesystem::path& part);

// Removes a task's kept part and its validators.
void remove_mvdance_kept_result_part(const std::filesystem::path& results_dir, std::string_view attempt_id);
// The same when `record` (as just saved) is closed or final.
void drop_mvdance_kept_part_when_settled(const MvdanceStorageContext& context, const TaskRecord& record);

// Whether the task a kept part belongs to, given by the part's file name,
// may still resume its download.
using KeptPartWanted = std::function<bool(std::string_view part_name)>;
// False once the task is closed, final or gone from the store; an
// unreadable row keeps it.
bool mvdance_task_may_resume(sqlite::Database& db, std::string_view attempt_id);
// The same judged by the task store, opened only when a part is met; a
// store that cannot be opened keeps every part.
KeptPartWanted mvdance_kept_parts_wanted_by_store(const shell::AppHandle& app);

// Removes the kept parts (and validators) in `results_dir` that `wanted`
// refuses. A task that downloads is open, so no part judged here is in a
// transfer's hands.
void clear_mvdance_kept_parts(const std::filesystem::path& results_dir, const KeptPartWanted& wanted);

}  // namespace quorvane::video::mvdance
