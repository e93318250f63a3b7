#pragma once
// Small helpers for the many one-statement steps of the graph code: run a
// fixed statement with text parameters and word its failure with a prefix.
#include <expected>
#include <string>
#include <string_view>

#include "project/sqlite.hpp"

namespace quorvane::project {

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail_with(std::string_view prefix, const DbError& error) {
    return std::unexpected(std::string(prefix) + error.text());
}

// Prepares, binds the texts to ?1..?n and runs the statement to its end.
template <class... Texts>
Status run_statement(Database& db, std::string_view sql, std::string_view prefix, const Texts&... texts) {
    auto statement = db.prepare(sql);
    if (!statement) return fail_with(prefix, statement.error());
    if (auto bound = statement->bind_texts(texts...); !bound) return fail_with(prefix, bound.error());
    if (auto ran = statement->run(); !ran) return fail_with(prefix, ran.error());
    return {};
}

}  // namespace quorvane::project
