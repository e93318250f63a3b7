#pragma once
// Statements whose failures become the caller's error texts: each failure is
// worded as a fixed prefix followed by SQLite's own message.
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::sqlite {

inline std::unexpected<std::string> fail_with(std::string_view prefix, const DbError& error) {
    return std::unexpected(std::string(prefix) + error.text());
}

// Prepares, binds the values to ?1..?n and runs the statement to its end.
template <class... Values>
[[nodiscard]] base::Status run_statement(Database& db, std::string_view sql, std::string_view error_prefix,
                                         const Values&... values) {
    auto statement = db.prepare(sql);
    if (!statement) return fail_with(error_prefix, statement.error());
    if (auto bound = statement->bind(values...); !bound) return fail_with(error_prefix, bound.error());
    if (auto ran = statement->run(); !ran) return fail_with(error_prefix, ran.error());
    return {};
}

// The three prefixes of a query read row by row.
struct QueryTexts {
    std::string_view prepare;  // the statement cannot be prepared
    std::string_view query;    // binding or the first step fails
    std::string_view row;      // a later step fails, or a row cannot be read
};

// Prepares `sql` and binds the values to ?1..?n.
template <class... Values>
[[nodiscard]] base::Result<Statement> query(Database& db, std::string_view sql, const QueryTexts& texts,
                                            const Values&... values) {
    auto statement = db.prepare(sql);
    if (!statement) return fail_with(texts.prepare, statement.error());
    if (auto bound = statement->bind(values...); !bound) return fail_with(texts.query, bound.error());
    return std::move(*statement);
}

// Hands every row to `on_row(const Statement&)`. A row reader answering
// DbResult<void> has its failure worded with the row prefix; one answering
// base::Status passes its own text up.
template <class OnRow>
[[nodiscard]] base::Status for_each_row(Statement& statement, const QueryTexts& texts, OnRow on_row) {
    for (bool first = true;; first = false) {
        auto stepped = statement.step();
        if (!stepped) return fail_with(first ? texts.query : texts.row, stepped.error());
        if (!*stepped) return {};
        auto handled = on_row(std::as_const(statement));
        if (handled) continue;
        if constexpr (std::is_same_v<typename decltype(handled)::error_type, DbError>)
            return fail_with(texts.row, handled.error());
        else
            return std::unexpected(std::move(handled.error()));
    }
}

// Every row of `sql`, read by `read_row(const Statement&)` (DbResult<Row>),
// in memory before the caller writes anything.
template <class Row, class ReadRow, class... Values>
[[nodiscard]] base::Result<std::vector<Row>> read_all_rows(Database& db, std::string_view sql, const QueryTexts& texts,
                                                           ReadRow read_row, const Values&... values) {
    ASSIGN_OR_RETURN(auto statement, query(db, sql, texts, values...));
    std::vector<Row> rows;
    RETURN_IF_ERROR(for_each_row(statement, texts, [&](const Statement& row) -> DbResult<void> {
        ASSIGN_OR_RETURN(auto value, read_row(row));
        rows.push_back(std::move(value));
        return {};
    }));
    return rows;
}

}  // namespace quorvane::sqlite
