#include "sqlite/read_transaction.hpp"

namespace quorvane::sqlite {

DbResult<ReadTransaction> ReadTransaction::begin(Database& db) {
    if (db.in_transaction()) return ReadTransaction(nullptr);
    RETURN_IF_ERROR(db.execute("BEGIN DEFERRED"));
    ReadTransaction snapshot(&db);
    // A deferred BEGIN takes no snapshot until something is read.
    RETURN_IF_ERROR(db.execute("SELECT 1 FROM sqlite_schema LIMIT 1"));
    return snapshot;
}

ReadTransaction::~ReadTransaction() {
    end();
}

void ReadTransaction::end() {
    Database* db = std::exchange(db_, nullptr);
    if (db && db->in_transaction()) (void)db->execute("ROLLBACK");
}

}  // namespace quorvane::sqlite
