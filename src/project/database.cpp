#include "project/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/blocking.hpp"
#include "base/fiber.hpp"
#include "base/guarded_lock.hpp"
#include "base/hook_slot.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "base/wait_condition.hpp"
#include "base/worker_pool.hpp"
#include "file/file_system.hpp"
#include "log/log.hpp"
#include "project/file_connection.hpp"
#include "project/schema.hpp"
#include "project/writer_gate.hpp"
#include "shell/shell.hpp"
#include "sqlite/named_database.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"
#include "storage/session.hpp"
#include "storage/storage_lease.hpp"

namespace quorvane::project {
namespace {

// The stored-media pass of each database file, once per process. A path
// enters `claimed` before its pass starts and never leaves it, also when the
// pass fails: the pass is tried at most once per path and process. It runs
// on a thread of its own, never inside the call whose open started it; the
// calls that read what it derives wait on `finished` while the path is in
// `running`.
struct StoredMediaPasses {
    std::mutex mutex;
    base::WaitCondition finished;
    std::set<std::string> claimed;
    std::set<std::string> running;
    std::atomic<bool> stopping = false;
};

// Never destroyed: a pass may still run when the process ends with _Exit.
StoredMediaPasses& stored_media_passes() {
    static auto* passes = new StoredMediaPasses;
    return *passes;
}

std::string pass_key(const std::filesystem::path& database_path) {
    return storage::lower_path_key_keep_trailing_slash(database_path);
}

// Filled in by the relocation library.
base::HookSlot<LegacyProjectImportStep>& legacy_import_step() {
    static base::HookSlot<LegacyProjectImportStep> slot;
    return slot;
}

base::HookSlot<StoredMediaNormalizationStep>& media_normalization_step() {
    static base::HookSlot<StoredMediaNormalizationStep> slot;
    return slot;
}

std::string with_cause(std::string_view prefix, const sqlite::DbError& error) {
    return std::string(prefix) + error.text();
}

// SQLite's primary result code for a lock held by another connection.
constexpr int kSqliteBusy = 5;

// SQLite reports a write that found no room as a disk I/O error when the
// WAL files cannot be created; say what the user can act on.
constexpr std::uintmax_t kNearlyFullBytes = 4 * 1024 * 1024;

std::string with_disk_cause(std::string text, const std::filesystem::path& database_path) {
    std::error_code ec;
    const auto space = file::space(database_path.parent_path(), ec);
    if (ec || space.available >= kNearlyFullBytes) return text;
    return text + " (the disk holding " + database_path.parent_path().string() + " is full)";
}

// One idle connection kept open on the database file opened last for its
// use. While it is open, closing a command's own connection is never the
// file's last close, which would checkpoint the WAL into the main file and
// delete -wal and -shm (about ten fsyncs per command, with every other
// connection's open held meanwhile), only for the next command to create
// them again. SQLite's automatic checkpoints still fold the WAL in as it
// grows. The kept connection never writes and holds no transaction, so it
// cannot write stale content nor block a checkpoint or a restore; it is
// replaced when another file is opened or the path names another file.
struct KeptConnection {
    std::mutex mutex;
    std::optional<sqlite::Database> db;
    std::filesystem::path path;
    DatabaseFileIdentity identity;

    void close() {
        if (!db) return;
        close_connection_of_file(*db, path, identity);
        db.reset();
    }
};

// One per use, indexed by it. Never destroyed: the process ends with _Exit.
static_assert(std::to_underlying(KeptFile::GenerationJobs) == 1);
std::array<KeptConnection, 2>& kept_connections() {
    static auto* kept = new std::array<KeptConnection, 2>;
    return *kept;
}

}  // namespace

// Best effort: without the kept connection every open still works, only the
// close of the last one does the checkpoint.
void keep_database_file_open(KeptFile use, const std::filesystem::path& database_path) {
    const auto identity = database_file_identity(database_path);
    KeptConnection& kept = kept_connections()[std::to_underlying(use)];
    std::lock_guard lock(kept.mutex);
    if (kept.db && identity && kept.path == database_path && kept.identity == *identity) return;
    kept.close();
    if (!identity) return;
    // A plain file name, never a URI; the file exists, so nothing is created.
    auto opened = sqlite::open_named_database(database_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!opened) return;
    // A WAL connection keeps its shared lock on the file after its first
    // read, and that lock is what makes the other closes not the last.
    if (!opened->execute("PRAGMA schema_version")) return;
    // Opened on the file checked above, not one put in its place meanwhile.
    if (database_file_identity(database_path) != identity) {
        close_connection_of_file(*opened, database_path, *identity);
        return;
    }
    kept.db.emplace(std::move(*opened));
    kept.path = database_path;
    kept.identity = *identity;
}

std::optional<DatabaseFileIdentity> database_file_identity(const std::filesystem::path& path) {
    const auto info = file::stat_path(path, /*follow_link=*/true);
    if (!info) return std::nullopt;
    return DatabaseFileIdentity{info->st_dev, info->st_ino};
}

void close_connection_of_file(sqlite::Database& db, const std::filesystem::path& path,
                              const DatabaseFileIdentity& opened) {
    if (database_file_identity(path) != opened) (void)db.set_checkpoint_on_close(false);
    db.close();
}

void release_kept_database_connection() {
    for (KeptConnection& kept : kept_connections()) {
        std::lock_guard lock(kept.mutex);
        kept.close();
    }
}

// PRAGMA journal_mode answers a row; running it to its end is enough.
base::Status apply_project_connection_settings(sqlite::Database& db, const std::filesystem::path& database_path) {
    // The timeout first: switching a new file to WAL takes a lock that a
    // concurrent first open may hold for a moment.
    if (auto set = db.set_busy_timeout(kBusyTimeoutMs); !set)
        return std::unexpected(with_cause("Failed to set busy timeout: ", set.error()));
    // SQLite answers BUSY at once, without its busy handler, when two first
    // opens both try to switch a new file to WAL (waiting could deadlock), so
    // that case is retried here within the same time-out.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        auto set = db.execute("PRAGMA journal_mode=WAL");
        if (set) break;
        const bool busy = (set.error().code & 0xFF) == kSqliteBusy;
        if (!busy || std::chrono::steady_clock::now() >= give_up)
            return std::unexpected(
                with_disk_cause(with_cause("Failed to set journal_mode=WAL: ", set.error()), database_path));
        base::pause_for(std::chrono::milliseconds(5));
    }
    if (auto set = db.execute("PRAGMA synchronous=NORMAL"); !set)
        return std::unexpected(with_cause("Failed to set synchronous=NORMAL: ", set.error()));
    // Temporary tables and a statement's sort and journal scratch go to
    // files, which keep only the page cache in memory: held in memory they
    // grow with the rows a statement touches (a project's history delete).
    if (auto set = db.execute("PRAGMA temp_store=FILE"); !set)
        return std::unexpected(with_cause("Failed to set temp_store=FILE: ", set.error()));
    return {};
}

namespace {

// The connection settings and, the first time the file is seen, its setup
// steps. `more_setup` runs with the file's gate held when they run.
base::Result<sqlite::Database> open_set_up_connection(
    const std::filesystem::path& database_path, const std::function<base::Status(sqlite::Database&)>& more_setup) {
    auto opened = sqlite::open_named_database(database_path);
    if (!opened) return std::unexpected(with_cause("Failed to open SQLite DB: ", opened.error()));
    sqlite::Database db = std::move(*opened);
    // The first open of a file sets it up, which writes; it queues with the
    // file's other writers so that two first opens do not fail on each other.
    WriterLease setup = enter_writer_gate_until_settled(db);
    RETURN_IF_ERROR(setup.status());
    RETURN_IF_ERROR(apply_project_connection_settings(db, database_path));
    // Schema, column migrations and backfills: once per file content in this
    // process; they only ever bring a file up to the current layout.
    if (!setup.settled()) RETURN_IF_ERROR(init_project_database_schema(db));
    if (more_setup) RETURN_IF_ERROR(more_setup(db));
    setup.mark_settled(db);
    return db;
}

std::string refused_after_switch(std::string_view why) {
    return "The storage folder was changed while this change waited to be saved, and it could not follow (" +
           std::string(why) + "); nothing was written. Please try again.";
}

}  // namespace

base::Status follow_storage_switch(sqlite::Database& db) {
    const std::uint64_t generation = storage::storage_root_generation();
    if (db.tag() == 0 || db.tag() == generation) return {};
    const auto root = storage::switched_storage_root();
    if (!root) return std::unexpected(refused_after_switch("the new folder is not known"));
    const std::filesystem::path database_path = *root / storage::kDatabaseFileName;
    // Opened on the new root already (its root was read after the switch).
    const char* opened_on = sqlite3_db_filename(db.handle(), "main");
    const auto identity = database_file_identity(database_path);
    if (opened_on != nullptr && identity && database_file_identity(opened_on) == identity) {
        db.set_tag(generation);
        return {};
    }
    if (db.in_transaction()) return std::unexpected(refused_after_switch("a transaction was open"));
    if (db.has_statement_in_use()) return std::unexpected(refused_after_switch("a statement was in use"));
    auto temporary = sqlite::first_integer(db, "SELECT count(*) FROM temp.sqlite_master");
    if (!temporary || *temporary != 0)
        return std::unexpected(refused_after_switch("the connection held temporary tables"));
    auto reopened = open_set_up_connection(database_path, {});
    if (!reopened) return std::unexpected(refused_after_switch(reopened.error()));
    db = std::move(*reopened);
    db.set_tag(generation);
    return {};
}

base::Result<sqlite::Database> open_project_database(const shell::AppHandle& app) {
    // Read before the root: a switch that lands after it leaves the
    // connection of an older generation, so its writes follow the switch.
    const std::uint64_t generation = storage::storage_root_generation();
    RETURN_IF_ERROR(storage::claim_storage_session(app));
    auto root = storage::resolve_storage_root(app);
    RETURN_IF_ERROR(root);
    const std::filesystem::path database_path = *root / storage::kDatabaseFileName;
    RETURN_IF_ERROR(storage::storage_database_answers(app, database_path));
    auto db = open_project_database_at(app, database_path);
    RETURN_IF_ERROR(db);
    db->set_tag(generation);
    return db;
}

namespace {

// Runs the pass over a connection of its own, then lets the waiters go. Its
// failure is logged: every open works without the pass, which the next
// process tries again from where it stood.
void run_stored_media_pass(const shell::AppHandle& app, const std::filesystem::path& database_path,
                           const std::string& key, const StoredMediaNormalizationStep& normalize) {
    base::Status ran;
    try {
        // Closed before the waiters go: the end of the process folds the log
        // back only when no connection but its own is open.
        auto db = open_set_up_connection(database_path, {});
        ran = db ? normalize(app, *db) : base::Status(std::unexpected(db.error()));
    } catch (const std::exception& e) {
        // A pass that throws has ended as one that failed: left running, it
        // would hold every waiter until its bound, for the life of the process.
        ran = std::unexpected(std::string(e.what()));
    } catch (...) {
        ran = std::unexpected(std::string("the pass failed"));
    }
    if (!ran)
        log::warn(kProjectLogTarget, "stored media normalization of {} failed: {}", database_path.string(),
                  ran.error());
    StoredMediaPasses& passes = stored_media_passes();
    {
        std::lock_guard lock(passes.mutex);
        passes.running.erase(key);
    }
    passes.finished.notify_all();
}

// Starts the pass of the file when this is the file's first open in the
// process. Keyed by the path text with ASCII case and separator style folded,
// so two spellings of one database share one pass.
void start_stored_media_pass(const shell::AppHandle& app, const std::filesystem::path& database_path) {
    std::string key = pass_key(database_path);
    StoredMediaPasses& passes = stored_media_passes();
    {
        std::lock_guard lock(passes.mutex);
        if (!passes.claimed.insert(key).second) return;
    }
    auto normalize = media_normalization_step().get();
    if (!normalize) return;
    {
        std::lock_guard lock(passes.mutex);
        passes.running.insert(key);
    }
    // A large storage takes minutes, and its files may lie on a share: the
    // lane for work that may block, where it holds only itself.
    app.shell().workers().spawn_waiting(base::WaitLane::Files,
                                        [app, database_path, key = std::move(key), normalize = std::move(normalize)] {
                                            run_stored_media_pass(app, database_path, key, normalize);
                                        });
}

}  // namespace

base::Result<sqlite::Database> open_project_database_at(const shell::AppHandle& app,
                                                        const std::filesystem::path& database_path) {
    auto opened = open_set_up_connection(database_path,
                                         [&app](sqlite::Database& db) { return run_legacy_project_import(db, app); });
    RETURN_IF_ERROR(opened);
    sqlite::Database db = std::move(*opened);
    keep_database_file_open(KeptFile::Storage, database_path);
    start_stored_media_pass(app, database_path);
    return db;
}

bool stored_media_pass_running(const std::filesystem::path& database_path) {
    StoredMediaPasses& passes = stored_media_passes();
    std::lock_guard lock(passes.mutex);
    return passes.running.contains(pass_key(database_path));
}

void stop_stored_media_passes(std::chrono::milliseconds bound) {
    stored_media_passes().stopping.store(true);
    (void)wait_for_every_stored_media_pass(bound);
}

bool stored_media_passes_stopping() {
    return stored_media_passes().stopping.load();
}

bool wait_for_every_stored_media_pass(std::chrono::milliseconds bound) {
    StoredMediaPasses& passes = stored_media_passes();
    std::unique_lock lock(passes.mutex);
    return passes.finished.wait_for(lock, bound, [&] { return passes.running.empty(); });
}

base::Status wait_for_stored_media_pass(const std::filesystem::path& database_path, std::chrono::milliseconds bound) {
    const std::string key = pass_key(database_path);
    StoredMediaPasses& passes = stored_media_passes();
    std::unique_lock lock(passes.mutex);
    if (passes.finished.wait_for(lock, bound, [&] { return !passes.running.contains(key); })) return {};
    return std::unexpected("The stored media of " + storage::path_text(database_path.parent_path()) +
                           " are still being brought up to date after this version's first start; please try "
                           "again in a moment.");
}

base::Status wait_for_stored_media_pass(const shell::AppHandle& app, std::chrono::milliseconds bound) {
    auto database_path = storage::resolve_database_path(app);
    RETURN_IF_ERROR(database_path);
    return wait_for_stored_media_pass(*database_path, bound);
}

base::Status run_legacy_project_import(sqlite::Database& db, const shell::AppHandle& app) {
    if (auto import = legacy_import_step().get()) return import(db, app);
    return {};
}

std::int64_t current_time_millis() {
    return base::current_time_millis();
}

void set_legacy_project_import_step(LegacyProjectImportStep step) {
    legacy_import_step().set(std::move(step));
}

void set_stored_media_normalization_step(StoredMediaNormalizationStep step) {
    media_normalization_step().set(std::move(step));
}

}  // namespace quorvane::project
