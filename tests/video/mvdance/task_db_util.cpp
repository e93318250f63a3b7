/*
 * Gives tests a view of the database beneath the stores: rows as plain text, a bare connection,
 * and a log of the SQL that ran. Query errors are reported as test failures and the rows read so
 * far are returned, whereas a database that cannot be opened ends the process. The trace hooks
 * into the caller's connection, so that connection must outlive it.
 */
#include "task_db_util.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace quorvane::video::mvdance::test_util {

Rows query_rows(sqlite::Database& db, std::string_view sql) {
    Rows rows;
    auto statement = db.prepare(sql);
    // The streamed text is evaluated only when the check fails, so the error is not touched on
    // success.
    EXPECT_TRUE(statement) << sql << ": " << statement.error().text();
    if (!statement) return rows;
    for (;;) {
        auto row = statement->step();
        EXPECT_TRUE(row) << sql << ": " << row.error().text();
        if (!row || !*row) break;
        std::vector<std::string> columns;
        for (int column = 0; column < statement->column_count(); ++column) {
            // NULL is tested first and integers before text, so a number is not reported as "<not
            // text>".
            if (statement->is_null(column)) {
                columns.emplace_back("NULL");
            } else if (auto integer = statement->integer(column)) {
                columns.push_back(std::to_string(*integer));
            } else {
                columns.push_back(statement->text(column).value_or("<not text>"));
            }
        }
        rows.push_back(std::move(columns));
    }
    return rows;
}

sqlite::Database open_raw(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    auto db = sqlite::Database::open(path);
    if (!db) {
        ADD_FAILURE() << db.error().text();
        // There is no empty connection to return, so going on is not possible.
        std::abort();
    }
    return std::move(*db);
}

SqlTrace::SqlTrace(sqlite::Database& db) : db_(db) {
    // SQLite keeps one trace callback per connection, so a second trace would replace this one. It
    // also keeps the raw pointer to this object.
    sqlite3_trace_v2(db_.handle(), SQLITE_TRACE_STMT, &SqlTrace::record, this);
}

SqlTrace::~SqlTrace() {
    // Unhooks before the list is destroyed; a later statement would otherwise write through a
    // dangling pointer.
    sqlite3_trace_v2(db_.handle(), 0, nullptr, nullptr);
}

int SqlTrace::record(unsigned kind, void* self, void* statement, void* sql) {
    if (kind != SQLITE_TRACE_STMT) return 0;
    auto* trace = static_cast<SqlTrace*>(self);
    const char* text = static_cast<const char*>(sql);
    // Triggers report "-- ..." lines; the statement's own SQL is what counts.
    if (text && text[0] == '-' && text[1] == '-') return 0;
    trace->statements_.emplace_back(text ? text : sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    return 0;
}

std::vector<std::string> SqlTrace::starting_with(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const auto& statement : statements_)
        if (std::string_view(statement).starts_with(prefix)) found.push_back(statement);
    return found;
}

}  // namespace quorvane::video::mvdance::test_util
