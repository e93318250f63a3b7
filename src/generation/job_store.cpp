#include "generation/job_store.hpp"

#include <filesystem>

#include "base/text.hpp"
#include "base/time.hpp"
#include "base/worker_pool.hpp"
#include "codec/value.hpp"
#include "file/file_ops.hpp"
#include "generation/job_owner.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/redaction.hpp"
#include "project/database.hpp"
#include "project/file_connection.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/named_database.hpp"
#include "sqlite/statements.hpp"
#include "storage/config.hpp"
#include "storage/core_schema.hpp"

namespace quorvane::generation {
namespace {

// A provider's error may quote a service's answer; a job row keeps its head
// only, so failed jobs never grow the database by a whole answer each.
constexpr std::size_t kStoredErrorBytes = 8 * 1024;

std::optional<std::string> stored_error(const std::optional<std::string>& error) {
    if (!error || error->size() <= kStoredErrorBytes) return error;
    return net::quote_body(*error, {}, kStoredErrorBytes);
}

constexpr std::string_view kSchemaScript = R"sql(
CREATE TABLE IF NOT EXISTS ai_generation_jobs (
    job_id TEXT PRIMARY KEY,
    provider_id TEXT NOT NULL,
    status TEXT NOT NULL,
    resumable INTEGER NOT NULL DEFAULT 0,
    external_task_id TEXT,
    external_task_meta_json TEXT,
    result TEXT,
    error TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ai_generation_jobs_status ON ai_generation_jobs(status);
CREATE INDEX IF NOT EXISTS idx_ai_generation_jobs_updated_at ON ai_generation_jobs(updated_at DESC);
)sql";

constexpr std::string_view kLoadSql = R"sql(
SELECT job_id, provider_id, status, resumable, external_task_id, external_task_meta_json, result, error, created_at,
owner
FROM ai_generation_jobs
WHERE job_id = ?1
LIMIT 1
)sql";

constexpr std::string_view kInsertSql = R"sql(
INSERT INTO ai_generation_jobs (job_id, provider_id, status, resumable, external_task_id, external_task_meta_json, result, error, created_at, updated_at, owner)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
)sql";

// The owner of a row is a column of the jobs' own file only; the rows of
// earlier versions have none.
constexpr std::string_view kHasOwnerSql =
    "SELECT COUNT(*) FROM pragma_table_info('ai_generation_jobs') WHERE name = 'owner'";
constexpr std::string_view kAddOwnerSql = "ALTER TABLE ai_generation_jobs ADD COLUMN owner TEXT";

constexpr std::string_view kUpdateSql = R"sql(
UPDATE ai_generation_jobs
SET
status = ?1,
result = ?2,
error = ?3,
updated_at = ?4
WHERE job_id = ?5)sql";

constexpr std::string_view kStoreTaskSql = R"sql(
UPDATE ai_generation_jobs
SET
status = ?1,
external_task_id = ?2,
external_task_meta_json = ?3,
error = NULL,
updated_at = ?4
WHERE job_id = ?5)sql";

// The submission's answer lands on its "submitting" row, or on one another
// process judged "unknown" without a task id while the answer was on its way.
constexpr std::string_view kAwaitingAnswer =
    " AND (status = 'submitting' OR (status = 'unknown' AND (external_task_id IS NULL OR trim(external_task_id) = "
    "'')))";

// A queued job's turn: its deadline counts from the request, not from the
// time it waited for a free slot.
constexpr std::string_view kBeginSubmissionSql = R"sql(
UPDATE ai_generation_jobs
SET
status = ?1,
created_at = ?2,
updated_at = ?2,
owner = ?5
WHERE job_id = ?3 AND status = ?4)sql";

// Jobs at their service under a known task id: "running", or "queued" as
// rows of earlier versions kept them.
constexpr std::string_view kFollowedSql =
    "SELECT job_id, provider_id, owner FROM ai_generation_jobs WHERE status IN ('running', 'queued') AND "
    "external_task_id IS NOT NULL AND trim(external_task_id) <> '' ORDER BY created_at";
constexpr std::string_view kClaimSql = "UPDATE ai_generation_jobs SET owner = ?1 WHERE job_id = ?2 AND owner IS ?3";
constexpr std::string_view kTouchSql = "UPDATE ai_generation_jobs SET updated_at = ?1 WHERE job_id = ?2";

constexpr std::int64_t kMillisecondsThreshold = 100'000'000'000;
constexpr std::size_t kInlineBase64MinBytes = 1025;

constexpr std::string_view kTableCountSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'ai_generation_jobs'";

bool table_exists(sqlite::Database& db) {
    auto found = sqlite::first_integer(db, kTableCountSql);
    return found && *found > 0;
}

// One statement in a write transaction that queues with this process's
// other writers of the file; answers the number of rows it changed.
base::Result<std::int64_t> write_one(sqlite::Database& db, std::string_view prefix, auto&& bind_and_run) {
    auto transaction = project::begin_write(db);
    if (!transaction) return sqlite::fail_with(prefix, transaction.error());
    RETURN_IF_ERROR(bind_and_run(transaction->writer()));
    const std::int64_t changed = db.changes();
    if (auto committed = transaction->commit(); !committed) return sqlite::fail_with(prefix, committed.error());
    return changed;
}

template <class... Values>
base::Result<std::int64_t> run_write(const shell::AppHandle& app, std::string_view sql, std::string_view prefix,
                                     const Values&... values) {
    // Jobs are written from the network lane's fibers too: the open, the
    // wait for this file's other writers and the write run off the carrier.
    return base::run_blocking_off_fiber(
        [&]() -> base::Result<std::int64_t> {
            ASSIGN_OR_RETURN(sqlite::Database db, open_ai_jobs_database(app));
            return write_one(db, prefix, [&](const sqlite::Writer& writer) {
                return sqlite::run_statement(writer, sql, prefix, values...);
            });
        },
        base::WaitLane::Store);
}

// This process's lease, taken on first use: a file of its own.
base::Result<std::string> owner_off_fiber(const shell::AppHandle& app) {
    return base::run_blocking_off_fiber([&] { return own_generation_owner(app); }, base::WaitLane::Store);
}

base::Status dropped_count(base::Result<std::int64_t> changed) {
    RETURN_IF_ERROR(changed);
    return {};
}

// The columns of a row in the order both reads select them.
sqlite::RowReader read_job_columns(const sqlite::Statement& statement, GenerationJobRow& row, std::int64_t& resumable) {
    sqlite::RowReader reader(statement);
    reader.text(0, row.job_id)
        .text(1, row.provider_id)
        .text(2, row.status)
        .integer(3, resumable)
        .optional_text(4, row.external_task_id)
        .optional_text(5, row.external_task_meta_json)
        .optional_text(6, row.result)
        .optional_text(7, row.error)
        .integer(8, row.created_at);
    return reader;
}

constexpr std::string_view kEarlierRowsSql =
    "SELECT job_id, provider_id, status, resumable, external_task_id, external_task_meta_json, result, error, "
    "created_at, updated_at FROM ai_generation_jobs";
constexpr std::string_view kAdoptRowSql =
    "INSERT OR IGNORE INTO ai_generation_jobs (job_id, provider_id, status, resumable, external_task_id, "
    "external_task_meta_json, result, error, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

struct EarlierRow {
    GenerationJobRow row;
    std::int64_t resumable = 0;
    std::int64_t updated_at = 0;
};

base::Result<std::vector<EarlierRow>> read_earlier_rows(const std::filesystem::path& projects_db) {
    constexpr std::string_view kPrefix = "Failed to read the earlier generation jobs: ";
    std::vector<EarlierRow> rows;
    // Only a name that holds nothing means no earlier version: a link whose
    // target is gone (an unmounted drive) is unreadable now, not empty.
    if (!file::entry_exists(projects_db)) return rows;
    auto opened = sqlite::open_named_database(projects_db);
    if (!opened) return sqlite::fail_with(kPrefix, opened.error());
    // A file another program holds locked is not one without jobs.
    auto tables = sqlite::first_integer(*opened, kTableCountSql);
    if (!tables) return sqlite::fail_with(kPrefix, tables.error());
    if (*tables == 0) return rows;
    auto statement = opened->prepare(kEarlierRowsSql);
    if (!statement) return sqlite::fail_with(kPrefix, statement.error());
    for (;;) {
        auto stepped = statement->step();
        if (!stepped) return sqlite::fail_with(kPrefix, stepped.error());
        if (!*stepped) return rows;
        EarlierRow earlier;
        auto read =
            read_job_columns(*statement, earlier.row, earlier.resumable).integer(9, earlier.updated_at).finish();
        if (!read) return sqlite::fail_with(kPrefix, read.error());
        rows.push_back(std::move(earlier));
    }
}

// Whether the earlier rows are copied yet, kept in the jobs file's user
// version and written with the table itself: a start that dies, or finds
// projects.db locked, between the two leaves the copy to the next start.
// Files made before the mark existed (0) copied theirs when they were made.
constexpr std::int64_t kEarlierRowsPending = 1;
constexpr std::string_view kEarlierRowsPendingSql = "PRAGMA user_version = 1";
constexpr std::string_view kEarlierRowsCopiedSql = "PRAGMA user_version = 2";

bool earlier_rows_pending(sqlite::Database& db) {
    auto mark = sqlite::first_integer(db, "PRAGMA user_version");
    return mark && *mark == kEarlierRowsPending;
}

// The table and the mark in one transaction, under the file's write lock, so
// that processes starting together make it once.
base::Status make_jobs_table(sqlite::Database& db) {
    if (table_exists(db)) return ensure_ai_generation_jobs_table(db);
    constexpr std::string_view kPrefix = "Failed to initialize ai_generation_jobs table: ";
    ASSIGN_OR_RETURN(project::WriteTransaction transaction, project::begin_write(db, kPrefix));
    if (table_exists(db)) return {};
    for (std::string_view script : {kSchemaScript, kEarlierRowsPendingSql}) {
        if (auto ran = db.execute_batch(script); !ran) return sqlite::fail_with(kPrefix, ran.error());
    }
    if (auto committed = transaction.commit(); !committed) return sqlite::fail_with(kPrefix, committed.error());
    return {};
}

// Jobs of earlier versions lived in projects.db, which storage operations
// replace; they are copied once into the jobs' own file, by whichever process
// first finds the copy pending and projects.db readable.
base::Status adopt_earlier_rows(sqlite::Database& db, const std::filesystem::path& projects_db) {
    if (!earlier_rows_pending(db)) return {};
    ASSIGN_OR_RETURN(std::vector<EarlierRow> rows, read_earlier_rows(projects_db));
    constexpr std::string_view kPrefix = "Failed to copy the earlier generation jobs: ";
    ASSIGN_OR_RETURN(project::WriteTransaction transaction, project::begin_write(db, kPrefix));
    if (!earlier_rows_pending(db)) return {};
    for (const EarlierRow& earlier : rows) {
        const GenerationJobRow& row = earlier.row;
        RETURN_IF_ERROR(sqlite::run_statement(transaction.writer(), kAdoptRowSql, kPrefix, row.job_id, row.provider_id,
                                              row.status, earlier.resumable, row.external_task_id,
                                              row.external_task_meta_json, row.result, row.error, row.created_at,
                                              earlier.updated_at));
    }
    if (auto marked = db.execute_batch(kEarlierRowsCopiedSql); !marked)
        return sqlite::fail_with(kPrefix, marked.error());
    if (auto committed = transaction.commit(); !committed) return sqlite::fail_with(kPrefix, committed.error());
    return {};
}

bool has_owner_column(sqlite::Database& db) {
    auto found = sqlite::first_integer(db, kHasOwnerSql);
    return found && *found > 0;
}

// Files of earlier versions gain the owner column once, under the file's
// write lock, so two processes opening it at once add it once.
base::Status ensure_owner_column(sqlite::Database& db) {
    if (has_owner_column(db)) return {};
    constexpr std::string_view kPrefix = "Failed to add the generation job owner column: ";
    ASSIGN_OR_RETURN(project::WriteTransaction transaction, project::begin_write(db, kPrefix));
    if (has_owner_column(db)) return {};
    if (auto added = db.execute_batch(kAddOwnerSql); !added) return sqlite::fail_with(kPrefix, added.error());
    if (auto committed = transaction.commit(); !committed) return sqlite::fail_with(kPrefix, committed.error());
    return {};
}

}  // namespace

base::Result<sqlite::Database> open_ai_jobs_database(const shell::AppHandle& app) {
    // Always the application data folder, whatever the storage root, and a
    // file of its own: no move, reset or adoption of the storage replaces it.
    ASSIGN_OR_RETURN(std::filesystem::path dir, storage::ensure_app_data_dir(app));
    const std::filesystem::path path = dir / kJobsDatabaseFileName;
    auto opened = sqlite::open_named_database(path);
    if (!opened) return sqlite::fail_with("Failed to open SQLite DB: ", opened.error());
    sqlite::Database db = std::move(*opened);
    // The first open in this process sets the file up while this process's
    // other opens queue behind it, rather than race it for its lock.
    project::WriterLease setup = project::enter_writer_gate_until_settled(db);
    RETURN_IF_ERROR(setup.status());
    RETURN_IF_ERROR(project::apply_project_connection_settings(db, path));
    if (!setup.settled()) {
        RETURN_IF_ERROR(make_jobs_table(db));
        RETURN_IF_ERROR(ensure_owner_column(db));
        // The jobs stay usable when the earlier rows cannot be read; they
        // are still in projects.db, and the next start tries again.
        if (auto adopted = adopt_earlier_rows(db, dir / storage::kDatabaseFileName); !adopted)
            log::error(log::targets::kCommandsAi, "{}", adopted.error());
        setup.mark_settled(db);
    }
    // Every job operation opens and closes a connection of its own: with
    // none kept, each close would checkpoint the file and hold the others'
    // opens meanwhile, past their busy time-out on a slow disk.
    project::keep_database_file_open(project::KeptFile::GenerationJobs, path);
    return db;
}

base::Status ensure_ai_generation_jobs_table(sqlite::Database& db) {
    // Creating the table writes; once it exists the script only reads, so
    // only the first run queues with the file's writers.
    project::WriterLease lease;
    if (!table_exists(db)) lease = project::enter_writer_gate(db);
    RETURN_IF_ERROR(lease.status());
    if (auto ran = db.execute_batch(kSchemaScript); !ran)
        return sqlite::fail_with("Failed to initialize ai_generation_jobs table: ", ran.error());
    return {};
}

namespace {

base::Result<std::optional<GenerationJobRow>> load_job_row(const shell::AppHandle& app, std::string_view job_id) {
    ASSIGN_OR_RETURN(sqlite::Database db, open_ai_jobs_database(app));
    auto statement = db.prepare(kLoadSql);
    if (!statement) return sqlite::fail_with("Failed to prepare generation job query: ", statement.error());
    constexpr std::string_view kLoadFailed = "Failed to load generation job: ";
    if (auto bound = statement->bind(job_id); !bound) return sqlite::fail_with(kLoadFailed, bound.error());
    auto stepped = statement->step();
    if (!stepped) return sqlite::fail_with(kLoadFailed, stepped.error());
    if (!*stepped) return std::nullopt;
    GenerationJobRow row;
    std::int64_t resumable = 0;
    auto read = read_job_columns(*statement, row, resumable).optional_text(9, row.owner).finish();
    if (!read) return sqlite::fail_with(kLoadFailed, read.error());
    row.resumable = resumable != 0;
    return row;
}

}  // namespace

base::Result<std::optional<GenerationJobRow>> load_generation_job(const shell::AppHandle& app,
                                                                  std::string_view job_id) {
    // Status requests read on the network lane's fibers.
    return base::run_blocking_off_fiber([&] { return load_job_row(app, job_id); }, base::WaitLane::Store);
}

base::Status insert_generation_job(const shell::AppHandle& app, const NewGenerationJob& job) {
    const std::int64_t now = base::current_time_millis();
    const std::string status(job.status);
    const std::int64_t resumable = job.resumable ? 1 : 0;
    ASSIGN_OR_RETURN(std::string owner, owner_off_fiber(app));
    return dropped_count(run_write(app, kInsertSql, "Failed to insert generation job: ", job.job_id, job.provider_id,
                                   status, resumable, job.external_task_id, job.external_task_meta_json, job.result,
                                   stored_error(job.error), now, now, owner));
}

base::Status update_generation_job(const shell::AppHandle& app, std::string_view job_id, std::string_view status,
                                   const std::optional<std::string>& result, const std::optional<std::string>& error) {
    return dropped_count(run_write(app, kUpdateSql, "Failed to update generation job: ", status, result,
                                   stored_error(error), base::current_time_millis(), job_id));
}

base::Result<bool> update_generation_job_if_status(const shell::AppHandle& app, std::string_view job_id,
                                                   std::string_view expected_status, std::string_view status,
                                                   const std::optional<std::string>& result,
                                                   const std::optional<std::string>& error) {
    // The plain update, narrowed to the status the caller read.
    static const std::string conditional = std::string(kUpdateSql) + " AND status = ?6";
    ASSIGN_OR_RETURN(std::int64_t changed,
                     run_write(app, conditional, "Failed to update generation job: ", status, result,
                               stored_error(error), base::current_time_millis(), job_id, expected_status));
    return changed > 0;
}

base::Result<bool> store_generation_job_task(const shell::AppHandle& app, std::string_view job_id,
                                             std::string_view status, const std::string& task_id,
                                             const std::optional<std::string>& meta_json) {
    static const std::string sql = std::string(kStoreTaskSql) + std::string(kAwaitingAnswer);
    ASSIGN_OR_RETURN(std::int64_t changed, run_write(app, sql, "Failed to store generation job task: ", status, task_id,
                                                     meta_json, base::current_time_millis(), job_id));
    return changed > 0;
}

base::Result<bool> settle_generation_job_submission(const shell::AppHandle& app, std::string_view job_id,
                                                    std::string_view status, const std::optional<std::string>& result,
                                                    const std::optional<std::string>& error) {
    static const std::string sql = std::string(kUpdateSql) + std::string(kAwaitingAnswer);
    ASSIGN_OR_RETURN(std::int64_t changed, run_write(app, sql, "Failed to update generation job: ", status, result,
                                                     stored_error(error), base::current_time_millis(), job_id));
    return changed > 0;
}

base::Result<bool> begin_generation_job_submission(const shell::AppHandle& app, std::string_view job_id,
                                                   std::string_view from) {
    ASSIGN_OR_RETURN(std::string owner, owner_off_fiber(app));
    ASSIGN_OR_RETURN(std::int64_t changed,
                     run_write(app, kBeginSubmissionSql, "Failed to update generation job: ", job_state::kSubmitting,
                               base::current_time_millis(), job_id, from, owner));
    return changed > 0;
}

namespace {

base::Result<std::vector<FollowedGenerationJob>> read_followed_jobs(const shell::AppHandle& app) {
    constexpr std::string_view kListFailed = "Failed to list running generation jobs: ";
    ASSIGN_OR_RETURN(sqlite::Database db, open_ai_jobs_database(app));
    auto statement = db.prepare(kFollowedSql);
    if (!statement) return sqlite::fail_with(kListFailed, statement.error());
    std::vector<FollowedGenerationJob> jobs;
    for (;;) {
        auto stepped = statement->step();
        if (!stepped) return sqlite::fail_with(kListFailed, stepped.error());
        if (!*stepped) return jobs;
        FollowedGenerationJob job;
        auto read = sqlite::RowReader(*statement)
                        .text(0, job.job_id)
                        .text(1, job.provider_id)
                        .optional_text(2, job.owner)
                        .finish();
        if (!read) return sqlite::fail_with(kListFailed, read.error());
        jobs.push_back(std::move(job));
    }
}

}  // namespace

base::Result<std::vector<FollowedGenerationJob>> list_followed_generation_jobs(const shell::AppHandle& app) {
    return base::run_blocking_off_fiber([&] { return read_followed_jobs(app); }, base::WaitLane::Store);
}

base::Result<bool> claim_generation_job(const shell::AppHandle& app, std::string_view job_id,
                                        const std::optional<std::string>& seen_owner) {
    ASSIGN_OR_RETURN(std::string owner, owner_off_fiber(app));
    ASSIGN_OR_RETURN(std::int64_t changed,
                     run_write(app, kClaimSql, "Failed to take over generation job: ", owner, job_id, seen_owner));
    return changed > 0;
}

base::Status touch_generation_job(const shell::AppHandle& app, std::string_view job_id) {
    return dropped_count(
        run_write(app, kTouchSql, "Failed to touch generation job: ", base::current_time_millis(), job_id));
}

GenerationJobStatus generation_job_status_from_row(const GenerationJobRow& row) {
    return {row.job_id,
            row.status,
            row.provider_id,
            row.external_task_id,
            observation_deadline_from_meta(row.external_task_meta_json),
            row.result,
            row.error};
}

std::optional<std::int64_t> observation_deadline_from_meta(const std::optional<std::string>& meta_json) {
    if (!meta_json) return std::nullopt;
    auto parsed = codec::parse_json(*meta_json);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto found = parsed->find("expires_at");
    if (found == parsed->end()) return std::nullopt;
    std::int64_t value = 0;
    if (found->is_number_unsigned()) {
        const auto unsigned_value = found->get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        value = static_cast<std::int64_t>(unsigned_value);
    } else if (found->is_number_integer()) {
        value = found->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    if (value <= 0) return std::nullopt;
    return value < kMillisecondsThreshold ? value * 1000 : value;
}

bool looks_like_inline_image_data(std::string_view text) {
    const std::string_view trimmed = base::trim_unicode_white_space(text);
    if (trimmed.starts_with("data:image/")) return true;
    if (trimmed.size() < kInlineBase64MinBytes) return false;
    return std::ranges::all_of(trimmed, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '=';
    });
}

namespace {

// The jobs' table lives in the application folder's projects.db, which is
// also the storage's database when the storage root is that folder.
const bool kSchemaDeclared = [] {
    storage::declare_core_schema_maker(&ensure_ai_generation_jobs_table);
    return true;
}();

}  // namespace

}  // namespace quorvane::generation
