/*
 * Answers counts and project order from the stored summary tables, without counting the items
 * themselves. The summaries know nothing of a snapshot's bounds, so a caller first asks whether
 * each counted row lies inside them and otherwise counts the items. Check and reading belong in
 * one read transaction, or a write between them could make the answer stale.
 */
#include "history/project_summary.hpp"

#include "history/history_table.hpp"

namespace quorvane::history {
using sqlite::Database;

// With a bound of 1000, a single marked row indexed at 1005 makes this false, as the summary's
// count would include it and the snapshot would not.
sqlite::DbResult<bool> summary_covers_snapshot(sqlite::Database& db, std::int64_t snapshot_at,
                                               std::optional<std::int64_t> max_registration_seq) {
    // Each is a range of a partial index, empty but for clock jumps and rows
    // numbered by an older version.
    auto later = sqlite::first_integer(db,
                                       "SELECT EXISTS (SELECT 1 FROM generation_history_items WHERE " +
                                           std::string(kHistoryMarkerCondition) + " AND indexed_at > ?1)",
                                       snapshot_at);
    RETURN_IF_ERROR(later);
    // Ends here in two cases: a later row gives false, and no later row without a registration
    // bound gives true.
    if (*later != 0 || !max_registration_seq) return *later == 0;
    // NULL compares as neither above nor below the bound, so the last query would miss such rows;
    // they need a test of their own.
    auto unnumbered = sqlite::first_integer(
        db, "SELECT EXISTS (SELECT 1 FROM generation_history_items WHERE registration_seq IS NULL)");
    RETURN_IF_ERROR(unnumbered);
    if (*unnumbered != 0) return false;
    auto beyond = sqlite::first_integer(db,
                                        "SELECT EXISTS (SELECT 1 FROM generation_history_items WHERE " +
                                            std::string(kHistoryMarkerCondition) + " AND registration_seq > ?1)",
                                        *max_registration_seq);
    RETURN_IF_ERROR(beyond);
    return *beyond == 0;
}

sqlite::DbResult<std::int64_t> summary_item_count(sqlite::Database& db, const std::optional<std::string>& project_id,
                                                  const std::optional<std::string>& media_type) {
    // A NULL second parameter switches the project test off, so one statement serves both cases.
    // SUM over no rows is NULL, which COALESCE turns into 0 for an unknown project or type.
    if (media_type) {
        return sqlite::first_integer(db,
                                     "SELECT COALESCE(SUM(item_count), 0) FROM generation_history_media_summary WHERE "
                                     "media_type = ?1 AND (?2 IS NULL OR project_id = ?2)",
                                     *media_type, project_id);
    }
    if (project_id) {
        return sqlite::first_integer(
            db, "SELECT COALESCE(SUM(item_count), 0) FROM generation_history_project_summary WHERE project_id = ?1",
            *project_id);
    }
    return sqlite::first_integer(db, "SELECT COALESCE(SUM(item_count), 0) FROM generation_history_project_summary");
}

// Expects a bound statement with the id first and the count second, and keeps its row order.
sqlite::DbResult<ProjectCounts> read_project_counts(sqlite::Statement& statement) {
    ProjectCounts projects;
    RETURN_IF_ERROR(sqlite::for_each_row(statement, [&](const sqlite::Statement& row) -> sqlite::DbResult<void> {
        std::pair<std::string, std::int64_t> project;
        RETURN_IF_ERROR(sqlite::RowReader(row).text(0, project.first).integer(1, project.second).finish());
        projects.push_back(std::move(project));
        return {};
    }));
    return projects;
}

sqlite::DbResult<ProjectCounts> summary_projects_by_latest(sqlite::Database& db,
                                                           const std::optional<std::string>& project_id,
                                                           const std::optional<std::string>& media_type) {
    // Projects with a count of 0 are left out, just as a GROUP BY over the items would yield no
    // row for them.
    auto statement = db.prepare(
        media_type
            ? "SELECT project_id, item_count FROM generation_history_media_summary WHERE item_count > 0 AND media_type "
              "= ?2 AND (?1 IS NULL OR project_id = ?1) ORDER BY max_indexed_at DESC, project_id ASC"
            : "SELECT project_id, item_count FROM generation_history_project_summary WHERE item_count > 0 AND (?1 IS "
              "NULL OR project_id = ?1) ORDER BY max_indexed_at DESC, project_id ASC");
    RETURN_IF_ERROR(statement);
    // Only the media statement has a second mark, so the other is given one value.
    if (media_type)
        RETURN_IF_ERROR(statement->bind(project_id, *media_type));
    else
        RETURN_IF_ERROR(statement->bind(project_id));
    return read_project_counts(*statement);
}

}  // namespace quorvane::history
