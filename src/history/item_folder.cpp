#include "history/item_folder.hpp"

#include <sys/stat.h>

#include "base/path_from_text.hpp"
#include "file/file_system.hpp"
#include "history/history_table.hpp"
#include "project/database.hpp"
#include "shell/shell.hpp"
#include "storage/references.hpp"

namespace quorvane::history {
namespace {

// True when the path names something that exists and is not a folder (links
// followed). The file manager is xdg-open here, which would open such a
// target with its default program instead of showing a folder.
bool exists_as_non_directory(const std::filesystem::path& path) {
    const auto info = file::stat_path(path, true);
    return info && !S_ISDIR(info->st_mode);
}

}  // namespace

std::optional<std::string> parent_folder_of(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;  // empty, or slashes only: a root
    const std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string_view::npos) return std::string();
    std::size_t parent_end = slash;
    while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
    // The parent of "/name" is the root itself.
    if (parent_end == 0) return std::string(path.substr(0, 1));
    return std::string(path.substr(0, parent_end));
}

base::Status open_history_item_folder(const shell::AppHandle& app, std::string_view item_id) {
    ASSIGN_OR_RETURN(sqlite::Database db, project::open_project_database(app));
    RETURN_IF_ERROR(ensure_generation_history_table_for_command(db, app));
    auto row =
        sqlite::first_text(db, "SELECT source_path FROM generation_history_items WHERE id = ?1 LIMIT 1", item_id);
    if (!row) {
        if (row.error().is_no_rows()) return base::fail("Generation history item not found");
        return base::fail("Failed to load generation history item: " + row.error().text());
    }
    const std::string path = storage::resolve_storage_uri(app, *row);
    // A stored text holding a NUL names no file, so it has no folder either
    // (the file manager would be shown the folder named before the NUL).
    const auto folder = base::path_from_text(path) ? parent_folder_of(path) : std::nullopt;
    const auto folder_path = folder ? base::path_from_text(*folder) : std::nullopt;
    if (!folder_path) return base::fail("Generation history item has no parent folder");
    // A missing folder is still handed over; what the file manager shows
    // then is its own affair.
    if (exists_as_non_directory(*folder_path))
        return base::fail("Generation history item folder is not a directory: " + *folder);
    auto opened = app.shell().opener().open_path(*folder_path);
    if (!opened) return base::fail("Failed to open folder " + *folder + ": " + opened.error());
    return {};
}

}  // namespace quorvane::history
