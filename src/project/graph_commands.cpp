/*
 * Binds the page-facing names of the graph commands to the functions that carry them out. Each
 * handler takes its arguments by value and runs the call through run_blocking_project_task under
 * the command's own name, handing back what that returns. The two writes also take an optional
 * window label and pass it on with the app handle; the reads take a project id alone.
 */
#include "project/graph_commands.hpp"

#include "ipc/registry.hpp"
#include "project/blocking_task.hpp"
#include "project/graph_patch.hpp"
#include "project/graph_read.hpp"
#include "project/graph_snapshot.hpp"
#include "project/records_codec.hpp"

namespace quorvane::project {

void register_project_graph_commands(ipc::CommandRegistry& registry) {
    using Label = std::optional<std::string>;
    registry.add("apply_project_graph_patch", [](const shell::AppHandle& app, ProjectGraphPatch patch, Label label) {
        // The inner lambda refers to the handler's own parameters, so the task has to end before
        // the handler returns.
        return run_blocking_project_task("apply_project_graph_patch",
                                         [&] { return apply_graph_patch_transaction(app, patch, label); });
    });
    registry.add("upsert_project_graph_snapshot", [](const shell::AppHandle& app, ProjectRecord record, Label label) {
        return run_blocking_project_task("upsert_project_graph_snapshot", [&] {
            // The record is given away here, so this lambda may run once; a second run could find
            // it emptied.
            return upsert_graph_snapshot_transaction(app, std::move(record), label);
        });
    });
    registry.add("get_project_graph_record", [](const shell::AppHandle& app, std::string project_id) {
        return run_blocking_project_task("get_project_graph_record",
                                         [&] { return read_project_graph_record(app, project_id); });
    });
    registry.add("get_project_graph_record_if_ready", [](const shell::AppHandle& app, std::string project_id) {
        return run_blocking_project_task("get_project_graph_record_if_ready",
                                         [&] { return read_project_graph_record_if_ready(app, project_id); });
    });
    registry.add("get_project_graph_history", [](const shell::AppHandle& app, std::string project_id) {
        return run_blocking_project_task("get_project_graph_history",
                                         [&] { return read_project_graph_history(app, project_id); });
    });
    registry.add("get_project_history_record", [](const shell::AppHandle& app, std::string project_id) {
        return run_blocking_project_task("get_project_history_record",
                                         [&] { return read_project_history_record(app, project_id); });
    });
}

}  // namespace quorvane::project
