#pragma once
// Which windows are project windows and which window holds the edit session
// of each project, for the life of the process. A project with a session may
// be written only from the window that holds it.
//
// The window that made a call is the one the shell reports
// (AppHandle::window_label()); a window label sent by the page must name that
// same window, so one page cannot claim, release or write as another.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded_lock.hpp"
#include "base/result.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::project {

struct ProjectEditSession {
    std::string project_id;
    std::string window_label;
    friend bool operator==(const ProjectEditSession&, const ProjectEditSession&) = default;
};

struct ProjectEditSessionClaim {
    bool claimed = false;
    std::optional<std::string> owner_window_label;
    friend bool operator==(const ProjectEditSessionClaim&, const ProjectEditSessionClaim&) = default;
};

// Two parts behind two locks that are never held together.
class ProjectEditSessionRegistry {
public:
    [[nodiscard]] base::Status register_window(const shell::AppHandle& app, std::string_view window_label);
    [[nodiscard]] base::Status unregister_window(const shell::AppHandle& app, std::string_view window_label);
    [[nodiscard]] base::Result<ProjectEditSessionClaim> claim(const shell::AppHandle& app, std::string_view project_id,
                                                              std::string_view window_label);
    [[nodiscard]] base::Status release(const shell::AppHandle& app, std::string_view project_id,
                                       std::string_view window_label);
    [[nodiscard]] base::Result<std::vector<ProjectEditSession>> list(const shell::AppHandle& app);
    [[nodiscard]] base::Status focus_window(const shell::AppHandle& app, std::string_view window_label);

    // The write gate. `window_label` is the label the write carries (absent
    // when it carries none).
    [[nodiscard]] base::Status ensure_write_owner(const shell::AppHandle& app, std::string_view project_id,
                                                  const std::optional<std::string>& window_label);

    // Drops registered windows that no longer exist and sessions whose owner
    // is gone or no longer registered. First step of every operation above.
    [[nodiscard]] base::Status prune(const shell::AppHandle& app);

private:
    // Registered windows with the identity of the window that registered: a
    // window opened later under the same label is not registered.
    base::GuardedMutex<std::map<std::string, std::uint64_t>> windows_;
    base::GuardedMutex<std::map<std::string, std::string>> sessions_;
};

// The process-wide registry, created empty on first use.
ProjectEditSessionRegistry& project_edit_session_registry();

// The commands and the gate over the process-wide registry.
[[nodiscard]] base::Status register_project_window(const shell::AppHandle& app, std::string_view window_label);
[[nodiscard]] base::Status unregister_project_window(const shell::AppHandle& app, std::string_view window_label);
[[nodiscard]] base::Result<ProjectEditSessionClaim> claim_project_edit_session(const shell::AppHandle& app,
                                                                               std::string_view project_id,
                                                                               std::string_view window_label);
[[nodiscard]] base::Status release_project_edit_session(const shell::AppHandle& app, std::string_view project_id,
                                                        std::string_view window_label);
[[nodiscard]] base::Result<std::vector<ProjectEditSession>> list_project_edit_sessions(const shell::AppHandle& app);
[[nodiscard]] base::Status focus_project_window(const shell::AppHandle& app, std::string_view window_label);

// Every project write calls this first and stops with its text.
[[nodiscard]] base::Status ensure_project_write_owner(const shell::AppHandle& app, std::string_view project_id,
                                                      const std::optional<std::string>& window_label);

}  // namespace quorvane::project
