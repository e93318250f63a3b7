/*
 * Keeps track of which window may edit which project, so that two windows do not write to the same
 * one. Two maps carry the state, each behind its own lock: windows_ takes a label to the instance
 * that registered under it, and sessions_ takes a project id to the label of its owner. Every
 * other registry method calls prune first, so decisions are made after the entries of closed
 * windows are dropped. The two locks are taken one after the other, never together, which leaves
 * no lock order to get wrong. The free functions at the end forward to one registry shared by the
 * whole process.
 */
#include "project/edit_sessions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "storage/path_text.hpp"

namespace quorvane::project {
namespace {

constexpr std::string_view kWindowsLockError = "Failed to lock project windows";
constexpr std::string_view kSessionsLockError = "Failed to lock project edit sessions";

// Project ids and labels passed in go through here before they are compared or stored, so " p1 "
// and "p1" name one session.
std::string trimmed(std::string_view text) {
    return std::string(base::trim_unicode_white_space(text));
}

// A label sent by the page must name the window that made the call.
base::Status require_calling_window(const shell::AppHandle& app, std::string_view label) {
    const std::string calling = trimmed(app.window_label());
    if (label == calling) return {};
    return std::unexpected(fmt::format("Window label {} does not match the calling window {}", label, calling));
}

std::string window_not_found(std::string_view label) {
    return fmt::format("Window {} was not found", label);
}

// The identity of the open window with this label, if one is open.
std::optional<std::uint64_t> live_instance(const shell::AppHandle& app, std::string_view label) {
    for (const auto& window : app.shell().live_windows()) {
        if (window.label == label) return window.instance;
    }
    return std::nullopt;
}

}  // namespace

// Works in two steps, windows before sessions, because a session survives only while its owner is
// both live and still registered. Example: "main" registered as instance 3, closed, and was opened
// again as instance 7. The entry with 3 is erased, so the sessions of "main" go too, although a
// window with that label is live.
base::Status ProjectEditSessionRegistry::prune(const shell::AppHandle& app) {
    // The shell is asked before either lock is taken, so neither is held during that call.
    std::map<std::string, std::uint64_t> live;
    for (auto& window : app.shell().live_windows()) live.emplace(std::move(window.label), window.instance);
    // A copy of the surviving labels, so that the session step does not need the windows lock.
    std::set<std::string> registered;
    {
        // A window that closed is gone even when a new one took its label.
        auto windows = windows_.lock_or(kWindowsLockError);
        RETURN_IF_ERROR(windows);
        std::erase_if(**windows, [&](const auto& entry) {
            auto found = live.find(entry.first);
            return found == live.end() || found->second != entry.second;
        });
        for (const auto& [label, instance] : **windows) registered.insert(label);
    }
    auto sessions = sessions_.lock_or(kSessionsLockError);
    RETURN_IF_ERROR(sessions);
    std::erase_if(**sessions, [&](const auto& session) {
        return !live.contains(session.second) || !registered.contains(session.second);
    });
    return {};
}

base::Status ProjectEditSessionRegistry::register_window(const shell::AppHandle& app, std::string_view window_label) {
    // Pruning has to come before the insert below. Otherwise the new instance would overwrite the
    // old one under the same label, and sessions left by the closed window would pass to the new
    // one.
    RETURN_IF_ERROR(prune(app));
    const std::string label = trimmed(window_label);
    if (label.empty()) return std::unexpected(std::string("Window label is required"));
    RETURN_IF_ERROR(require_calling_window(app, label));
    // The instance is stored with the label because a later prune compares it to tell this window
    // from a successor with the same label.
    const auto instance = live_instance(app, label);
    if (!instance) return std::unexpected(window_not_found(label));
    auto windows = windows_.lock_or(kWindowsLockError);
    RETURN_IF_ERROR(windows);
    (*windows)->insert_or_assign(label, *instance);
    return {};
}

base::Status ProjectEditSessionRegistry::unregister_window(const shell::AppHandle& app, std::string_view window_label) {
    RETURN_IF_ERROR(prune(app));
    const std::string label = trimmed(window_label);
    // An empty label matches nothing, so it needs no check.
    if (!label.empty()) {
        RETURN_IF_ERROR(require_calling_window(app, label));
    }
    {
        auto windows = windows_.lock_or(kWindowsLockError);
        RETURN_IF_ERROR(windows);
        (*windows)->erase(label);
    }
    // The window's sessions end here at once instead of at the next prune. With an empty label
    // nothing is erased, since registering and claiming both refuse one.
    auto sessions = sessions_.lock_or(kSessionsLockError);
    RETURN_IF_ERROR(sessions);
    std::erase_if(**sessions, [&](const auto& session) { return session.second == label; });
    return {};
}

// The first claim wins and is not an error for the others: they get a result that names the owner.
// If "main" holds "p1", a claim by "second" returns false with "main", while a repeated claim by
// "main" returns true again.
base::Result<ProjectEditSessionClaim> ProjectEditSessionRegistry::claim(const shell::AppHandle& app,
                                                                        std::string_view project_id,
                                                                        std::string_view window_label) {
    RETURN_IF_ERROR(prune(app));
    const std::string project = trimmed(project_id);
    const std::string label = trimmed(window_label);
    if (project.empty()) return std::unexpected(std::string("Project id is required"));
    if (label.empty()) return std::unexpected(std::string("Window label is required"));
    RETURN_IF_ERROR(require_calling_window(app, label));
    const auto instance = live_instance(app, label);
    if (!instance) return std::unexpected(window_not_found(label));
    {
        // A claim registers its window, also when the session stays with another.
        auto windows = windows_.lock_or(kWindowsLockError);
        RETURN_IF_ERROR(windows);
        (*windows)->insert_or_assign(label, *instance);
    }
    auto sessions = sessions_.lock_or(kSessionsLockError);
    RETURN_IF_ERROR(sessions);
    // Leaves an existing entry untouched, so the value read back is the owner whether or not this
    // call created it.
    auto [session, created] = (*sessions)->try_emplace(project, label);
    return ProjectEditSessionClaim{session->second == label, session->second};
}

base::Status ProjectEditSessionRegistry::release(const shell::AppHandle& app, std::string_view project_id,
                                                 std::string_view window_label) {
    RETURN_IF_ERROR(prune(app));
    const std::string project = trimmed(project_id);
    const std::string label = trimmed(window_label);
    if (!label.empty()) {
        RETURN_IF_ERROR(require_calling_window(app, label));
    }
    auto sessions = sessions_.lock_or(kSessionsLockError);
    RETURN_IF_ERROR(sessions);
    auto session = (*sessions)->find(project);
    // Only the owner's label ends a session. An unknown project, an empty label or a session of
    // another window still returns success and changes nothing; the window stays registered either
    // way.
    if (session != (*sessions)->end() && session->second == label) (*sessions)->erase(session);
    return {};
}

// Returns copies, which stay valid after the lock is released.
base::Result<std::vector<ProjectEditSession>> ProjectEditSessionRegistry::list(const shell::AppHandle& app) {
    RETURN_IF_ERROR(prune(app));
    auto sessions = sessions_.lock_or(kSessionsLockError);
    RETURN_IF_ERROR(sessions);
    // The map is ordered by the ids' bytes already.
    std::vector<ProjectEditSession> listed;
    listed.reserve((*sessions)->size());
    for (const auto& [project, owner] : **sessions) listed.push_back({project, owner});
    return listed;
}

// The label need not be the caller's, unlike in the methods that change a session: one window can
// bring another to the front. The target has to be open but not registered.
base::Status ProjectEditSessionRegistry::focus_window(const shell::AppHandle& app, std::string_view window_label) {
    RETURN_IF_ERROR(prune(app));
    const std::string label = trimmed(window_label);
    if (!app.shell().has_window(label)) return std::unexpected(window_not_found(label));
    if (auto shown = app.shell().show_window(label); !shown)
        return std::unexpected(fmt::format("Failed to show window {}: {}", label, shown.error()));
    if (auto focused = app.shell().focus_window(label); !focused)
        return std::unexpected(fmt::format("Failed to focus window {}: {}", label, focused.error()));
    return {};
}

// A project without a session can be written by a caller that gives its own label or none. Once
// there is an owner, the caller must give that owner's label and be that window.
base::Status ProjectEditSessionRegistry::ensure_write_owner(const shell::AppHandle& app, std::string_view project_id,
                                                            const std::optional<std::string>& window_label) {
    RETURN_IF_ERROR(prune(app));
    const std::string project = trimmed(project_id);
    if (project.empty()) return std::unexpected(std::string("Project id is required"));
    const std::string caller = window_label ? trimmed(*window_label) : std::string();
    const std::string calling = trimmed(app.window_label());
    // A label that names another window than the caller's is never trusted.
    const bool spoofed = !caller.empty() && caller != calling;
    // Copied out so that the checks below run without the lock.
    std::optional<std::string> owner;
    {
        auto sessions = sessions_.lock_or(kSessionsLockError);
        RETURN_IF_ERROR(sessions);
        auto session = (*sessions)->find(project);
        if (session != (*sessions)->end()) owner = session->second;
    }
    // Reads the owner, so it may be called only where one is known to exist.
    auto already_open = [&] {
        return std::unexpected(fmt::format("Project {} is already open in window {}.", project, *owner));
    };
    auto open_elsewhere = [&] {
        return std::unexpected(
            fmt::format("Project {} is open in another window. Writes require the owning window.", project));
    };
    if (spoofed) {
        // Without a session there is no other window to speak of: the label
        // itself is what is wrong.
        if (!owner) return require_calling_window(app, caller);
        // Example with owner "a" and a given label "b": a call from "c" is told that "a" has the
        // project open, while a call from "a" itself gets the general refusal.
        if (*owner != calling) return already_open();
        return open_elsewhere();
    }
    if (!owner) return {};
    // A missing or blank label is refused even when the call comes from the owning window.
    if (caller.empty()) return open_elsewhere();
    // The given label equals the calling window's by now, so this compares the real caller with
    // the owner.
    if (caller != *owner) return already_open();
    return {};
}

ProjectEditSessionRegistry& project_edit_session_registry() {
    // Created on the first call, which the language makes safe when several threads arrive at
    // once.
    static ProjectEditSessionRegistry registry;
    return registry;
}

base::Status register_project_window(const shell::AppHandle& app, std::string_view window_label) {
    return project_edit_session_registry().register_window(app, window_label);
}

base::Status unregister_project_window(const shell::AppHandle& app, std::string_view window_label) {
    return project_edit_session_registry().unregister_window(app, window_label);
}

base::Result<ProjectEditSessionClaim> claim_project_edit_session(const shell::AppHandle& app,
                                                                 std::string_view project_id,
                                                                 std::string_view window_label) {
    return project_edit_session_registry().claim(app, project_id, window_label);
}

base::Status release_project_edit_session(const shell::AppHandle& app, std::string_view project_id,
                                          std::string_view window_label) {
    return project_edit_session_registry().release(app, project_id, window_label);
}

base::Result<std::vector<ProjectEditSession>> list_project_edit_sessions(const shell::AppHandle& app) {
    return project_edit_session_registry().list(app);
}

base::Status focus_project_window(const shell::AppHandle& app, std::string_view window_label) {
    return project_edit_session_registry().focus_window(app, window_label);
}

base::Status ensure_project_write_owner(const shell::AppHandle& app, std::string_view project_id,
                                        const std::optional<std::string>& window_label) {
    return project_edit_session_registry().ensure_write_owner(app, project_id, window_label);
}

}  // namespace quorvane::project
