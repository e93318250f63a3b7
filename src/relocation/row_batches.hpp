#pragma once
// Rows read a batch at a time, in key order after the last key read, so a
// step over a whole table holds a few MiB whatever the table holds.
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sqlite/statements.hpp"

namespace quorvane::relocation {

// A batch holds at most this many rows, or stops at the row that brings its
// texts to this many bytes.
inline constexpr std::size_t kBatchRows = 64;
inline constexpr std::size_t kBatchBytes = 4 * 1024 * 1024;

template <class Row>
struct Batch {
    std::vector<Row> rows;
    bool full = false;  // rows may follow the last one read
};

// One batch of `sql`, which binds the key after which it starts to ?1 and
// orders by that key.
template <class Row, class ReadRow, class Size, class Key>
base::Result<Batch<Row>> read_batch(sqlite::Database& db, std::string_view sql, const sqlite::QueryTexts& texts,
                                    ReadRow read_row, Size text_bytes, const Key& after) {
    ASSIGN_OR_RETURN(auto statement, sqlite::query(db, sql, texts, after));
    Batch<Row> batch;
    std::size_t bytes = 0;
    ASSIGN_OR_RETURN(batch.full,
                     sqlite::any_row(statement, texts, [&](const sqlite::Statement& row) -> sqlite::DbResult<bool> {
                         ASSIGN_OR_RETURN(auto value, read_row(row));
                         bytes += text_bytes(value);
                         batch.rows.push_back(std::move(value));
                         return batch.rows.size() >= kBatchRows || bytes >= kBatchBytes;
                     }));
    return batch;
}

// Every row of `sql` (as for read_batch), handed batch by batch to
// `each(const std::vector<Row>&)` (base::Status); `key_of(row)` names where
// the next batch starts.
template <class Row, class ReadRow, class Size, class KeyOf, class Key, class Each>
base::Status for_each_batch(sqlite::Database& db, std::string_view sql, const sqlite::QueryTexts& texts,
                            ReadRow read_row, Size text_bytes, KeyOf key_of, Key after, Each each) {
    for (;;) {
        ASSIGN_OR_RETURN(auto batch, read_batch<Row>(db, sql, texts, read_row, text_bytes, after));
        RETURN_IF_ERROR(each(std::as_const(batch.rows)));
        if (!batch.full || batch.rows.empty()) return {};
        after = key_of(batch.rows.back());
    }
}

}  // namespace quorvane::relocation
