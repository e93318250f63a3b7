#pragma once
// The asset code's few patterns over the SQLite layer, each wording its
// failure with the caller's fixed text followed by the database's message.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::assets {

using base::Result;
using base::Status;

inline std::unexpected<std::string> db_failure(std::string_view prefix, const sqlite::DbError& error) {
    return base::fail(std::string(prefix) + error.text());
}

// Prepares a fixed statement, lets `bind` set its parameters, runs it to its end.
Status run_bound(sqlite::Database& db, std::string_view sql, std::string_view prefix,
                 const std::function<sqlite::DbResult<void>(sqlite::Statement&)>& bind);

// Write transactions begin IMMEDIATE: a deferred one that reads and then
// writes fails at once under WAL when another connection wrote meanwhile,
// instead of waiting out the busy timeout. They queue first with the file's
// other writers in this process.
Result<project::WriteTransaction> begin_write(sqlite::Database& db, std::string_view prefix);
Status commit_write(project::WriteTransaction& transaction, std::string_view prefix);

// The three failure texts of a listing query.
struct RowQueryTexts {
    std::string_view prepare;
    std::string_view query;
    std::string_view read;
};

// Every row of a fixed statement whose ?1..?n take the texts, read by `read`.
template <class T>
Result<std::vector<T>> collect_rows(sqlite::Database& db, std::string_view sql, const RowQueryTexts& texts,
                                    const std::function<sqlite::DbResult<T>(const sqlite::Statement&)>& read,
                                    const std::vector<std::string_view>& params = {}) {
    auto statement = db.prepare(sql);
    if (!statement) return db_failure(texts.prepare, statement.error());
    if (auto counted = statement->expect_parameter_count(static_cast<int>(params.size())); !counted)
        return db_failure(texts.query, counted.error());
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (auto bound = statement->bind_text(static_cast<int>(i) + 1, params[i]); !bound)
            return db_failure(texts.query, bound.error());
    }
    std::vector<T> rows;
    for (;;) {
        auto stepped = statement->step();
        if (!stepped) return db_failure(texts.read, stepped.error());
        if (!*stepped) break;
        auto row = read(*statement);
        if (!row) return db_failure(texts.read, row.error());
        rows.push_back(std::move(*row));
    }
    return rows;
}

}  // namespace quorvane::assets
