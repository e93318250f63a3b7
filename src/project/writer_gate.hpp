#pragma once
// One writer at a time per database file inside this process.
//
// SQLite lets one connection write at a time and makes the others wait at
// most their busy time-out; under a burst (autosaves of several windows, an
// import) the last in line gave up with "database is locked". Our own writers
// therefore queue here first, in arrival order, and only then BEGIN
// IMMEDIATE; the busy time-out is left for other processes. The queue has a
// bound far beyond a normal write (kWriterGateWait): a writer still waiting
// then is refused by name, so a write that stalls (a share that stopped
// answering) never holds the callers behind it for ever.
//
// The gate is re-entrant on one thread, so a step that opens a second
// connection to the same file while writing does not wait for itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"
#include "sqlite/statements.hpp"
#include "storage/storage_lease.hpp"

namespace quorvane::project {

class WriterGate;

// As the storage lease's bound, which a writer waits for first, under the
// same deadline.
inline constexpr std::chrono::seconds kWriterGateWait = storage::kStorageLeaseWait;

// Holds the gate of one database file until dropped, and with it the storage
// write lease (taken first, given back last), so a switch of the storage root
// never runs while one of our writers writes.
class WriterLease {
public:
    WriterLease() = default;
    WriterLease(WriterLease&& other) noexcept;
    WriterLease& operator=(WriterLease&& other) noexcept;
    WriterLease(const WriterLease&) = delete;
    WriterLease& operator=(const WriterLease&) = delete;
    ~WriterLease();

    bool held() const { return gate_ != nullptr; }
    // True for the empty lease of a file whose one-time open steps are done.
    bool settled() const { return settled_; }
    // Records that the file's one-time open steps are done on the content
    // that the connection sees now (see below).
    void mark_settled(sqlite::Database& db);
    // Why the caller must not write: the gate or the storage lease was not
    // free by the deadline (nothing was taken), or the connection was opened
    // on the storage root before a switch and could not follow it (it is then
    // read-only).
    const std::optional<std::string>& refusal() const { return refusal_; }
    // The refusal as a failure, for callers that write next.
    base::Status status() const {
        if (refusal_) return std::unexpected(*refusal_);
        return {};
    }
    // The connection as a writer while this lease holds the gate (the
    // connection must be the one the lease was taken for).
    sqlite::Writer writer(sqlite::Database& db) const { return sqlite::Writer(db); }

private:
    friend WriterLease enter_writer_gate(const std::filesystem::path& database_file,
                                         std::chrono::steady_clock::time_point deadline);
    friend WriterLease enter_writer_gate(sqlite::Database& db);
    friend WriterLease enter_writer_gate_until_settled(sqlite::Database& db);
    explicit WriterLease(std::shared_ptr<WriterGate> gate) : gate_(std::move(gate)) {}
    static WriterLease refused(std::string why) {
        WriterLease lease;
        lease.refusal_ = std::move(why);
        return lease;
    }
    void release();
    storage::StorageWriteLease storage_;
    std::shared_ptr<WriterGate> gate_;
    std::filesystem::path file_;
    // The count of replaced database contents when the lease was taken.
    std::uint64_t replacements_ = 0;
    bool settled_ = false;
    std::optional<std::string> refusal_;
};

// Waits for the gate of the file (by its folder's real path, so that two
// spellings of one path share it) and holds it; at `deadline` (by default
// kWriterGateWait from now) the lease holds nothing and says why.
WriterLease enter_writer_gate(const std::filesystem::path& database_file,
                              std::chrono::steady_clock::time_point deadline);
WriterLease enter_writer_gate(const std::filesystem::path& database_file);
// The gate of the connection's main database file. A connection opened on
// the storage root before a switch of the root is opened again on the new
// root first, so the write lands where the configuration points; when it
// cannot be (a statement of it still held, a transaction or temporary tables
// of its own), the lease says why and the connection refuses every write.
WriterLease enter_writer_gate(sqlite::Database& db);

// For the open steps that write only the first time a file is opened (WAL,
// schema, backfills): the gate while the file is not yet marked settled in
// this process, else an empty lease that says so, so that later opens never
// wait for a writer nor repeat the steps. A file replaced on disk (another
// inode, or another schema cookie) or whose content this process replaced
// since (a restore, a copy onto it, a switch of the storage root) is a new
// file and is set up again.
WriterLease enter_writer_gate_until_settled(sqlite::Database& db);

// A write transaction that holds the file's gate: the gate is taken before
// BEGIN IMMEDIATE and given back after COMMIT or ROLLBACK.
class WriteTransaction {
public:
    static sqlite::DbResult<WriteTransaction> begin(sqlite::Database& db);

    sqlite::DbResult<void> commit();
    sqlite::DbResult<void> rollback();
    sqlite::Database& db() const { return transaction_.db(); }
    // The connection as a writer, for the statements of this transaction.
    const sqlite::Writer& writer() const { return writer_; }

private:
    WriteTransaction(WriterLease lease, sqlite::Transaction transaction)
        : lease_(std::move(lease)), transaction_(std::move(transaction)), writer_(transaction_.db()) {}
    // Declared first so that it is released last, after the transaction ended.
    WriterLease lease_;
    sqlite::Transaction transaction_;
    sqlite::Writer writer_;
};

inline sqlite::DbResult<WriteTransaction> begin_write(sqlite::Database& db) {
    return WriteTransaction::begin(db);
}

// The same, a failure worded as the caller's prefix followed by SQLite's message.
[[nodiscard]] inline base::Result<WriteTransaction> begin_write(sqlite::Database& db, std::string_view error_prefix) {
    auto transaction = WriteTransaction::begin(db);
    if (!transaction) return sqlite::fail_with(error_prefix, transaction.error());
    return std::move(*transaction);
}
[[nodiscard]] inline base::Status commit_write(WriteTransaction& transaction, std::string_view error_prefix) {
    if (auto committed = transaction.commit(); !committed) return sqlite::fail_with(error_prefix, committed.error());
    return {};
}

}  // namespace quorvane::project
