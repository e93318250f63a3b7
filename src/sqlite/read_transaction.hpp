#pragma once
// One snapshot for an answer built from several statements.
//
// In WAL mode each statement outside a transaction reads the newest commit,
// so a reader that runs three queries while a writer commits in between mixes
// two saved states. A read transaction pins the snapshot at its first read
// and every later statement of it sees that same state. The connection is the
// caller's own (connections are never shared between threads here), and a
// connection already inside a transaction keeps that one: nothing is begun
// and nothing ended.
#include <utility>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::sqlite {

class ReadTransaction {
public:
    // BEGIN DEFERRED and a first read, so the snapshot is taken now.
    static DbResult<ReadTransaction> begin(Database& db);

    ReadTransaction(ReadTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    ReadTransaction& operator=(ReadTransaction&&) = delete;
    ReadTransaction(const ReadTransaction&) = delete;
    ~ReadTransaction();

    // Ends the snapshot (nothing was written, so ending it is a rollback).
    void end();

private:
    explicit ReadTransaction(Database* db) : db_(db) {}
    Database* db_;  // null when the caller's transaction was already open
};

// Runs `body()` (answering base::Result<T> or base::Status) inside one read
// transaction and gives its answer; the snapshot ends either way.
template <class Body>
auto in_read_transaction(Database& db, Body&& body) -> decltype(body()) {
    auto snapshot = ReadTransaction::begin(db);
    if (!snapshot) return base::fail("Failed to begin read transaction: " + snapshot.error().text());
    return std::forward<Body>(body)();
}

}  // namespace quorvane::sqlite
