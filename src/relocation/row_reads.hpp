#pragma once
// Reading every row of one query into memory before anything is written,
// with the three failure prefixes that each read of the relocation work has.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/sqlite.hpp"

namespace quorvane::relocation {

struct ReadTexts {
    std::string_view prepare;  // the statement cannot be prepared
    std::string_view query;    // binding or stepping fails
    std::string_view row;      // a column cannot be read as wanted
};

namespace detail {
inline project::DbResult<void> bind_one(project::Statement& s, int index, std::string_view value) {
    return s.bind_text(index, value);
}
inline project::DbResult<void> bind_one(project::Statement& s, int index, const std::string& value) {
    return s.bind_text(index, value);
}
inline project::DbResult<void> bind_one(project::Statement& s, int index, std::int64_t value) {
    return s.bind_integer(index, value);
}
inline project::DbResult<void> bind_one(project::Statement& s, int index, const std::optional<std::string>& value) {
    return s.bind_optional_text(index, value);
}
}  // namespace detail

// Binds texts, optional texts and integers to ?1..?n in order, stopping at
// the first failure.
template <class... Values>
project::DbResult<void> bind_params(project::Statement& statement, const Values&... values) {
    int index = 0;
    project::DbResult<void> status;
    ((status = status ? detail::bind_one(statement, ++index, values) : status), ...);
    return status;
}

// Prepares, binds and runs one statement to its end; errors with the prefix.
template <class... Values>
std::expected<void, std::string> run_bound(project::Database& db, std::string_view sql, std::string_view prefix,
                                           const Values&... values) {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(std::string(prefix) + statement.error().text());
    if (auto bound = bind_params(*statement, values...); !bound)
        return std::unexpected(std::string(prefix) + bound.error().text());
    if (auto ran = statement->run(); !ran) return std::unexpected(std::string(prefix) + ran.error().text());
    return {};
}

// `read_row(statement)` gives DbResult<Row>; `bind(statement)` binds the
// parameters (DbResult<void>).
template <class Row, class Bind, class ReadRow>
std::expected<std::vector<Row>, std::string> read_all_rows(project::Database& db, std::string_view sql,
                                                           const ReadTexts& texts, Bind bind, ReadRow read_row) {
    auto statement = db.prepare(sql);
    if (!statement) return std::unexpected(std::string(texts.prepare) + statement.error().text());
    if (auto bound = bind(*statement); !bound) return std::unexpected(std::string(texts.query) + bound.error().text());
    std::vector<Row> rows;
    for (;;) {
        auto stepped = statement->step();
        if (!stepped) return std::unexpected(std::string(texts.query) + stepped.error().text());
        if (!*stepped) break;
        auto row = read_row(*statement);
        if (!row) return std::unexpected(std::string(texts.row) + row.error().text());
        rows.push_back(std::move(*row));
    }
    return rows;
}

template <class Row, class ReadRow>
std::expected<std::vector<Row>, std::string> read_all_rows(project::Database& db, std::string_view sql,
                                                           const ReadTexts& texts, ReadRow read_row) {
    return read_all_rows<Row>(
        db, sql, texts, [](project::Statement&) { return project::DbResult<void>{}; }, read_row);
}

// The asset item's source path (trimmed source_path, else image_path) and its
// preview (first non-NULL of preview_path and preview_image_path, trimmed,
// absent when blank).
inline constexpr std::string_view kAssetPathsQuery =
    "SELECT id,\n"
    "       COALESCE(NULLIF(TRIM(source_path), ''), image_path) AS source_path,\n"
    "       NULLIF(TRIM(COALESCE(preview_path, preview_image_path, '')), '') AS preview_path\n"
    "FROM asset_items";

inline constexpr std::string_view kAssetPathsUpdate =
    "UPDATE asset_items SET source_path = ?2, preview_path = ?3, image_path = ?2, "
    "preview_image_path = COALESCE(?3, '') WHERE id = ?1";

struct AssetPathsRow {
    std::string id;
    std::string source_path;
    std::optional<std::string> preview_path;
};

inline project::DbResult<AssetPathsRow> read_asset_paths_row(const project::Statement& row) {
    AssetPathsRow out;
    if (auto done = project::RowReader(row).text(0, out.id).text(1, out.source_path).optional_text(2, out.preview_path).finish();
        !done)
        return std::unexpected(std::move(done.error()));
    return out;
}

// A row of generation_history_items: id, source path, preview path (text or
// absent) and snapshot JSON.
struct HistoryPathsRow {
    std::string id;
    std::string source_path;
    std::optional<std::string> preview_path;
    std::string snapshot_json;
};

inline project::DbResult<HistoryPathsRow> read_history_paths_row(const project::Statement& row) {
    HistoryPathsRow out;
    if (auto done = project::RowReader(row)
                        .text(0, out.id)
                        .text(1, out.source_path)
                        .optional_text(2, out.preview_path)
                        .text(3, out.snapshot_json)
                        .finish();
        !done)
        return std::unexpected(std::move(done.error()));
    return out;
}

}  // namespace quorvane::relocation
