/*
 * Answers which projects mention an asset by filling one duplicate-free list from two sources.
 * Each id the reference index names is loaded as a row with its node and history texts; a LIKE
 * scan over the stored documents runs when none of those ids gives a row. Both steps share the set
 * of seen ids and the result vector, and both only read the database.
 */
#include "assets/project_lookup.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "project/refs.hpp"
#include "sqlite/statements.hpp"

namespace quorvane::assets {
namespace {

sqlite::DbResult<project::ProjectAssetTextRow> read_project_json_row(const sqlite::Statement& row) {
    project::ProjectAssetTextRow out;
    auto read = sqlite::RowReader(row).text(0, out.id).text(1, out.nodes_json).text(2, out.history_json).finish();
    RETURN_IF_ERROR(read);
    return out;
}

// A hit means that the id's text occurs somewhere in either document, not that a node is bound to
// the asset, so callers must still check the nodes themselves.
base::Status search_project_texts(sqlite::Database& db, std::string_view asset_id, std::string_view operation,
                                  std::unordered_set<std::string>& seen,
                                  std::vector<project::ProjectAssetTextRow>& found) {
    // The id goes into the pattern unescaped: a '%' or '_' in it keeps its
    // wildcard meaning, which only makes the search broader.
    const std::string pattern = "%" + std::string(asset_id) + "%";
    const std::string prepare_text = fmt::format("Failed to prepare legacy project {} query: ", operation);
    const std::string query_text = fmt::format("Failed to query legacy projects for asset {}: ", operation);
    const std::string row_text = fmt::format("Failed to read legacy project {} row: ", operation);
    const sqlite::QueryTexts texts{prepare_text, query_text, row_text};
    ASSIGN_OR_RETURN(auto statement,
                     sqlite::query(db,
                                   "SELECT id, nodes_json, history_json FROM projects WHERE nodes_json LIKE ?1 OR "
                                   "history_json LIKE ?1",
                                   texts, pattern));
    return sqlite::for_each_row(statement, texts, [&](const sqlite::Statement& read) -> sqlite::DbResult<void> {
        ASSIGN_OR_RETURN(auto row, read_project_json_row(read));
        // The set copies the id, so the row is still whole when it is moved into the list.
        if (seen.insert(row.id).second) found.push_back(std::move(row));
        return {};
    });
}

}  // namespace

base::Result<std::vector<project::ProjectAssetTextRow>> find_projects_referencing_asset(sqlite::Database& db,
                                                                                        std::string_view asset_id,
                                                                                        std::string_view operation) {
    ASSIGN_OR_RETURN(auto indexed, project::list_projects_referencing_asset(db, asset_id));
    std::unordered_set<std::string> seen;
    std::vector<project::ProjectAssetTextRow> found;
    for (const std::string& id : indexed) {
        if (!seen.insert(id).second) continue;
        auto row = project::optional_row(project::query_projects_referencing_asset_text(db, id));
        if (!row) {
            // The error's at_prepare flag picks between two texts, so a query that could not be
            // prepared reads differently from a row that could not be read.
            const auto& error = row.error();
            if (error.at_prepare)
                return base::fail(
                    fmt::format("Failed to prepare indexed project {} query: {}", operation, error.text()));
            return base::fail(fmt::format("Failed to read indexed project {} row: {}", operation, error.text()));
        }
        // An index row of a deleted project is passed over.
        if (*row) found.push_back(std::move(**row));
    }
    // One existing project from the index is enough to skip the scan. Ids whose rows were missing
    // stay in the seen set, so the scan passes over them too.
    if (!found.empty()) return found;
    RETURN_IF_ERROR(search_project_texts(db, asset_id, operation, seen, found));
    return found;
}

}  // namespace quorvane::assets
