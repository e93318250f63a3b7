/*
 * Runs one parameterised statement, or opens and commits a write transaction, and turns a database
 * error at any step into the caller's prefix followed by the error's text.
 */
#include "assets/sql_support.hpp"

namespace quorvane::assets {

Status run_bound(sqlite::Database& db, std::string_view sql, std::string_view prefix,
                 const std::function<sqlite::DbResult<void>(sqlite::Statement&)>& bind) {
    auto statement = db.prepare(sql);
    if (!statement) return db_failure(prefix, statement.error());
    // A bind failure returns before run, so the statement never executes with parameters that
    // failed to bind.
    if (auto bound = bind(*statement); !bound) return db_failure(prefix, bound.error());
    if (auto ran = statement->run(); !ran) return db_failure(prefix, ran.error());
    return {};
}

Result<project::WriteTransaction> begin_write(sqlite::Database& db, std::string_view prefix) {
    auto transaction = project::begin_write(db);
    if (!transaction) return db_failure(prefix, transaction.error());
    return std::move(*transaction);
}

Status commit_write(project::WriteTransaction& transaction, std::string_view prefix) {
    if (auto committed = transaction.commit(); !committed) return db_failure(prefix, committed.error());
    return {};
}

}  // namespace quorvane::assets
