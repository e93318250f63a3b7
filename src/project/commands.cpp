/*
 * Binds the names of the project commands to the functions that carry them out. The window and
 * edit session commands are added here through thin lambdas that pass their arguments straight on
 * and hold no state; graph, record, delete and style template commands are added by their own
 * functions to the same registry.
 */
#include "project/commands.hpp"

#include "base/result.hpp"
#include "ipc/registry.hpp"
#include "project/edit_sessions.hpp"
#include "project/graph_commands.hpp"
#include "project/project_delete.hpp"
#include "project/record_commands.hpp"
#include "project/records_codec.hpp"
#include "project/style_templates.hpp"

namespace quorvane::project {

void register_project_commands(ipc::CommandRegistry& registry) {
    registry.add("register_project_window", [](const shell::AppHandle& app, std::string window_label) -> base::Status {
        return register_project_window(app, window_label);
    });
    registry.add("unregister_project_window",
                 [](const shell::AppHandle& app, std::string window_label) -> base::Status {
                     return unregister_project_window(app, window_label);
                 });
    // No return type is declared here or on the listing command, so the handler returns just what
    // the called function does; the neighbours that name base::Status pin their result to that
    // type.
    registry.add("claim_project_edit_session",
                 [](const shell::AppHandle& app, std::string project_id, std::string window_label) {
                     return claim_project_edit_session(app, project_id, window_label);
                 });
    registry.add("release_project_edit_session",
                 [](const shell::AppHandle& app, std::string project_id, std::string window_label) -> base::Status {
                     return release_project_edit_session(app, project_id, window_label);
                 });
    registry.add("list_project_edit_sessions",
                 [](const shell::AppHandle& app) { return list_project_edit_sessions(app); });
    registry.add("focus_project_window", [](const shell::AppHandle& app, std::string window_label) -> base::Status {
        return focus_project_window(app, window_label);
    });
    register_project_graph_commands(registry);
    register_project_record_commands(registry);
    register_project_delete_command(registry);
    register_style_template_commands(registry);
}

}  // namespace quorvane::project
