/*
 * Fills the command table with the history's handlers, which take the app handle and, where a
 * command has one, its argument. Most only forward to a function of this namespace.
 */
#include "history/commands.hpp"

#include "history/filters.hpp"
#include "history/history_table.hpp"
#include "history/item_folder.hpp"
#include "history/listing.hpp"
#include "history/records_codec.hpp"
#include "history/registration.hpp"
#include "ipc/registry.hpp"
#include "project/database.hpp"

namespace quorvane::history {

void register_history_commands(ipc::CommandRegistry& registry) {
    registry.add("record_generation_output", [](const shell::AppHandle& app, RecordGenerationOutputPayload payload) {
        return record_generation_output(app, payload);
    });
    // Opens the project database for this one call and runs the table upkeep before the count,
    // which does none itself. The empty Filters leave out project, media type and search, so the
    // summary can answer for all marked rows.
    registry.add("get_generation_history_count", [](const shell::AppHandle& app) -> base::Result<std::int64_t> {
        ASSIGN_OR_RETURN(sqlite::Database db, project::open_project_database(app));
        RETURN_IF_ERROR(ensure_generation_history_table_for_command(db, app));
        return count_marked_history_items(db, Filters{});
    });
    registry.add("list_generation_history_page",
                 [](const shell::AppHandle& app, GenerationHistoryListPagePayload payload) {
                     return list_generation_history_page(app, payload);
                 });
    registry.add("open_generation_history_item_in_folder", [](const shell::AppHandle& app, std::string item_id) {
        return open_history_item_folder(app, item_id);
    });
}

}  // namespace quorvane::history
