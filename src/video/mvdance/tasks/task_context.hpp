#pragma once
// The preamble of every command that changes a saved video task: the task
// exists, the calling window may write its project, and the project still
// lives in the storage this instance owns. The context is a snapshot taken
// when the command starts; each store operation verifies it again and gets a
// fresh connection, so a task is never written into another database than
// the one it was saved in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sqlite/sqlite.hpp"
#include "video/mvdance/mvdance_error.hpp"
#include "video/mvdance/tasks/task_record.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::video::mvdance {

struct MvdanceStorageContext {
    std::string project_id;  // as the caller passed it
    std::filesystem::path database_path;
    std::filesystem::path project_dir;
};

// Paths as sequences of components: a doubled or trailing separator makes no
// difference.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// projects.db of the current storage root with the task tables ensured; every
// failure is "storage_context_changed".
MvdanceResult<sqlite::Database> open_mvdance_task_store(const shell::AppHandle& app);

MvdanceResult<MvdanceStorageContext> open_mvdance_task_context(const shell::AppHandle& app, std::string_view attempt_id,
                                                               const std::optional<std::string>& window_label);
MvdanceResult<MvdanceStorageContext> resolve_mvdance_storage_context(const shell::AppHandle& app,
                                                                     std::string_view project_id);
// A fresh connection while the context still holds; every failure is
// "storage_context_changed".
MvdanceResult<sqlite::Database> verify_mvdance_storage_context(const MvdanceStorageContext& context,
                                                               const shell::AppHandle& app);
// "project_write_blocked" when the window may not write the project.
MvdanceResult<void> ensure_mvdance_project_writable(const shell::AppHandle& app, std::string_view project_id,
                                                    const std::optional<std::string>& window_label);
sqlite::DbResult<bool> query_project_exists(sqlite::Database& db, const MvdanceStorageContext& context);

// The record's normalised site root when the caller presents the site and key
// the task was submitted with.
MvdanceResult<std::string> verify_mvdance_task_credentials(const TaskRecord& record, std::string_view base_url,
                                                           std::string_view api_key);

}  // namespace quorvane::video::mvdance
