#include "project/writer_gate.hpp"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/blocking.hpp"
#include "base/wait_condition.hpp"
#include "file/file_system.hpp"
#include "project/file_connection.hpp"
#include "storage/sqlite_maintenance.hpp"
#include "storage/storage_lease.hpp"

namespace quorvane::project {

// What the one-time open steps were done on: the file itself and the count
// of database contents this process had replaced by then.
// The schema cookie tells a file deleted and created again under a reused
// inode, or rewritten in place by another program, from the marked one.
struct SetupMark {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t schema_version = 0;
    std::uint64_t replacements = 0;
    bool operator==(const SetupMark&) const = default;
};

namespace {

std::optional<std::int64_t> schema_version_of(sqlite::Database& db) {
    auto statement = db.prepare("PRAGMA schema_version");
    if (!statement || !statement->step_row()) return std::nullopt;
    auto version = statement->integer(0);
    if (!version) return std::nullopt;
    return *version;
}

std::optional<SetupMark> setup_mark_of(sqlite::Database& db, const std::filesystem::path& file,
                                       std::uint64_t replacements) {
    const auto info = file::stat_path(file, /*follow_link=*/true);
    if (!info) return std::nullopt;
    const auto version = schema_version_of(db);
    if (!version) return std::nullopt;
    return SetupMark{info->st_dev, info->st_ino, *version, replacements};
}

}  // namespace

// A ticket lock: waiters are served in the order they arrived, so a steady
// stream of small patches cannot starve one large save. A waiter that gives
// up at its deadline leaves its ticket behind, and its turn is passed over.
class WriterGate {
public:
    // False when the gate was not free by `deadline`.
    bool enter(std::chrono::steady_clock::time_point deadline) {
        const auto self = std::this_thread::get_id();
        std::unique_lock lock(mutex_);
        if (depth_ > 0 && owner_ == self) {
            ++depth_;
            return true;
        }
        const std::uint64_t ticket = next_ticket_++;
        if (!turn_changed_.wait(
                lock, std::stop_token(), [&] { return serving_ == ticket; }, deadline)) {
            abandoned_.insert(ticket);
            return false;
        }
        owner_ = self;
        depth_ = 1;
        return true;
    }

    // The replacement count is read before the file is looked at, so a
    // replacement that lands meanwhile is never taken for the marked content.
    bool settled(sqlite::Database& db, const std::filesystem::path& file) {
        const auto current = setup_mark_of(db, file, storage::database_replacement_count(file));
        std::lock_guard lock(mark_mutex_);
        return current && mark_ == current;
    }
    void mark_settled(sqlite::Database& db, const std::filesystem::path& file, std::uint64_t replacements) {
        const auto mark = setup_mark_of(db, file, replacements);
        std::lock_guard lock(mark_mutex_);
        mark_ = mark;
    }

    void leave() {
        std::lock_guard lock(mutex_);
        if (--depth_ > 0) return;
        owner_ = {};
        ++serving_;
        while (abandoned_.erase(serving_) > 0) ++serving_;
        turn_changed_.notify_all();
    }

private:
    std::mutex mutex_;
    base::WaitCondition turn_changed_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    std::thread::id owner_;
    int depth_ = 0;
    // Tickets whose waiters gave up before their turn.
    std::set<std::uint64_t> abandoned_;
    std::mutex mark_mutex_;
    std::optional<SetupMark> mark_;
};

namespace {

using FileKey = std::string;

// Gates live as long as a lease or the table holds them; the table keeps
// them for the life of the process (one small object per database file).
std::shared_ptr<WriterGate> gate_for(const std::filesystem::path& path) {
    static std::mutex table_mutex;
    static auto* table = new std::map<FileKey, std::shared_ptr<WriterGate>>;
    const FileKey key = storage::database_file_key(path);
    std::lock_guard lock(table_mutex);
    auto& gate = (*table)[key];
    if (!gate) gate = std::make_shared<WriterGate>();
    return gate;
}

}  // namespace

WriterLease::WriterLease(WriterLease&& other) noexcept
    : storage_(std::move(other.storage_)),
      gate_(std::move(other.gate_)),
      file_(std::move(other.file_)),
      replacements_(other.replacements_),
      settled_(other.settled_),
      refusal_(std::move(other.refusal_)) {}

WriterLease& WriterLease::operator=(WriterLease&& other) noexcept {
    if (this == &other) return *this;
    release();
    storage_ = std::move(other.storage_);
    gate_ = std::move(other.gate_);
    file_ = std::move(other.file_);
    replacements_ = other.replacements_;
    settled_ = other.settled_;
    refusal_ = std::move(other.refusal_);
    return *this;
}

WriterLease::~WriterLease() {
    release();
}

void WriterLease::release() {
    if (gate_) {
        gate_->leave();
        gate_.reset();
    }
    storage_ = storage::StorageWriteLease();
}

namespace {

std::chrono::steady_clock::time_point gate_deadline() {
    return std::chrono::steady_clock::now() + kWriterGateWait;
}

std::string gate_busy(const std::filesystem::path& file) {
    return fmt::format(
        "The database {} is busy with another write that has not ended within {} s; nothing was written. Please "
        "try again in a moment.",
        file.filename().string(), kWriterGateWait.count());
}

}  // namespace

WriterLease enter_writer_gate(const std::filesystem::path& database_file,
                              std::chrono::steady_clock::time_point deadline) {
    auto storage = storage::hold_storage_for_write(deadline);
    if (!storage) return WriterLease::refused(std::move(storage.error()));
    auto gate = gate_for(database_file);
    if (!gate->enter(deadline)) return WriterLease::refused(gate_busy(database_file));
    WriterLease lease(std::move(gate));
    lease.storage_ = std::move(*storage);
    return lease;
}

WriterLease enter_writer_gate(const std::filesystem::path& database_file) {
    return enter_writer_gate(database_file, gate_deadline());
}

namespace {

// An in-memory or temporary database has no file name and no other writer to
// wait for.
std::optional<std::filesystem::path> main_file(sqlite::Database& db) {
    const char* name = sqlite3_db_filename(db.handle(), "main");
    if (name == nullptr || *name == '\0') return std::nullopt;
    return std::filesystem::path(name);
}

}  // namespace

WriterLease enter_writer_gate(sqlite::Database& db) {
    // Held from before the root is judged until the write ends; one
    // deadline for it and the gate.
    const auto deadline = gate_deadline();
    auto storage = storage::hold_storage_for_write(deadline);
    if (!storage) return WriterLease::refused(std::move(storage.error()));
    if (auto followed = follow_storage_switch(db); !followed) {
        // Whatever the caller runs next must not land in the old root.
        (void)db.execute("PRAGMA query_only = 1");
        return WriterLease::refused(std::move(followed.error()));
    }
    const auto file = main_file(db);
    return file ? enter_writer_gate(*file, deadline) : WriterLease();
}

WriterLease enter_writer_gate_until_settled(sqlite::Database& db) {
    const auto file = main_file(db);
    if (!file) return {};
    auto gate = gate_for(*file);
    WriterLease settled;
    settled.settled_ = true;
    if (gate->settled(db, *file)) return settled;
    // Read before the steps run: content replaced while they run is not
    // covered by them.
    const std::uint64_t replacements = storage::database_replacement_count(*file);
    const auto deadline = gate_deadline();
    auto storage = storage::hold_storage_for_write(deadline);
    if (!storage) return WriterLease::refused(std::move(storage.error()));
    if (!gate->enter(deadline)) return WriterLease::refused(gate_busy(*file));
    // A first open that queued behind another one finds the file set up.
    if (gate->settled(db, *file)) {
        gate->leave();
        return settled;
    }
    WriterLease lease(std::move(gate));
    lease.storage_ = std::move(*storage);
    lease.file_ = *file;
    lease.replacements_ = replacements;
    return lease;
}

void WriterLease::mark_settled(sqlite::Database& db) {
    if (gate_) gate_->mark_settled(db, file_, replacements_);
}

sqlite::DbResult<WriteTransaction> WriteTransaction::begin(sqlite::Database& db) {
    WriterLease lease = enter_writer_gate(db);
    if (lease.refusal())
        return std::unexpected(sqlite::DbError{sqlite::DbError::Kind::Sqlite, SQLITE_READONLY, *lease.refusal()});
    auto transaction = sqlite::Transaction::begin_immediate(db);
    RETURN_IF_ERROR(transaction);
    return WriteTransaction(std::move(lease), std::move(*transaction));
}

sqlite::DbResult<void> WriteTransaction::commit() {
    auto committed = transaction_.commit();
    lease_ = WriterLease();
    return committed;
}

sqlite::DbResult<void> WriteTransaction::rollback() {
    auto undone = transaction_.rollback();
    lease_ = WriterLease();
    return undone;
}

}  // namespace quorvane::project
