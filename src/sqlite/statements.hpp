#pragma once
// Statements whose failures become the caller's error texts: each failure is
// worded as a fixed prefix followed by SQLite's own message.
#include <optional>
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
[[nodiscard]] base::Status run_statement(const Writer& writer, std::string_view sql, std::string_view error_prefix,
                                         const Values&... values) {
    auto statement = writer.db().prepare(sql);
    if (!statement) return fail_with(error_prefix, statement.error());
    if (auto bound = statement->bind(values...); !bound) return fail_with(error_prefix, bound.error());
    if (auto ran = statement->run(); !ran) return fail_with(error_prefix, ran.error());
    return {};
}

// Prepares a write and binds the values to ?1..?n, for a write whose rows
// are read back (RETURNING); with no values, nothing is bound and the caller
// binds each value itself.
template <class... Values>
[[nodiscard]] DbResult<Statement> prepare_write(const Writer& writer, std::string_view sql, const Values&... values) {
    if constexpr (sizeof...(Values) == 0)
        return writer.db().prepare(sql);
    else
        return prepare_bound(writer.db(), sql, values...);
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

namespace detail {

// The failure of a row handler: DbResult failures are worded with the row
// prefix, base::Status/Result ones pass their own text up.
template <class Handled>
std::unexpected<std::string> row_failure(const QueryTexts& texts, Handled& handled) {
    if constexpr (std::is_same_v<typename Handled::error_type, DbError>)
        return fail_with(texts.row, handled.error());
    else
        return std::unexpected(std::move(handled.error()));
}

// Steps until the statement is done or `on_row` answers false; true when it stopped early.
template <class OnRow>
base::Result<bool> step_rows(Statement& statement, const QueryTexts& texts, OnRow on_row) {
    for (bool first = true;; first = false) {
        auto stepped = statement.step();
        if (!stepped) return fail_with(first ? texts.query : texts.row, stepped.error());
        if (!*stepped) return false;
        ASSIGN_OR_RETURN(const bool go_on, on_row(std::as_const(statement)));
        if (!go_on) return true;
    }
}

}  // namespace detail

// Hands every row to `on_row(const Statement&)`. A row reader answering
// DbResult<void> has its failure worded with the row prefix; one answering
// base::Status passes its own text up.
template <class OnRow>
[[nodiscard]] base::Status for_each_row(Statement& statement, const QueryTexts& texts, OnRow on_row) {
    auto stepped = detail::step_rows(statement, texts, [&](const Statement& row) -> base::Result<bool> {
        auto handled = on_row(row);
        if (!handled) return detail::row_failure(texts, handled);
        return true;
    });
    RETURN_IF_ERROR(stepped);
    return {};
}

// Hands rows to `test(const Statement&)`, which answers whether the row is
// the one looked for (DbResult<bool> or base::Result<bool>), until one is.
template <class Test>
[[nodiscard]] base::Result<bool> any_row(Statement& statement, const QueryTexts& texts, Test test) {
    return detail::step_rows(statement, texts, [&](const Statement& row) -> base::Result<bool> {
        auto found = test(row);
        if (!found) return detail::row_failure(texts, found);
        return !*found;
    });
}

// The first row of `sql` read by `read_row(const Statement&)` (DbResult<Row>),
// or nothing when there is none.
template <class Row, class ReadRow, class... Values>
[[nodiscard]] base::Result<std::optional<Row>> read_first_row(Database& db, std::string_view sql,
                                                              const QueryTexts& texts, ReadRow read_row,
                                                              const Values&... values) {
    ASSIGN_OR_RETURN(auto statement, query(db, sql, texts, values...));
    std::optional<Row> first;
    RETURN_IF_ERROR(detail::step_rows(statement, texts, [&](const Statement& row) -> base::Result<bool> {
        auto value = read_row(row);
        if (!value) return detail::row_failure(texts, value);
        first.emplace(std::move(*value));
        return false;
    }));
    return first;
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
