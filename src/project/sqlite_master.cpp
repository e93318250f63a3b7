/*
 * Checks for a table by counting its rows in sqlite_master, wording a failure at any step with the
 * same prefix.
 */
#include "project/sqlite_master.hpp"

#include <fmt/format.h>

namespace quorvane::project {

base::Result<bool> sqlite_table_exists(sqlite::Database& db, std::string_view table) {
    auto fail = [table](const sqlite::DbError& error) {
        return std::unexpected(fmt::format("Failed to inspect sqlite_master for {}: {}", table, error.text()));
    };
    auto statement = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!statement) return fail(statement.error());
    if (auto bound = statement->bind_text(1, table); !bound) return fail(bound.error());
    if (auto row = statement->step_row(); !row) return fail(row.error());
    // COUNT(*) gives one row even when nothing matches, so an absent table reads as 0 and is not
    // an error.
    auto count = statement->integer(0);
    if (!count) return fail(count.error());
    return *count > 0;
}

}  // namespace quorvane::project
