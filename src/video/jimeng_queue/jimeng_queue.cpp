/*
 * Keeps the Jimeng video queue jobs in a table of the project database, with upsert, list and
 * delete. Each operation opens its own connection through open_jimeng_queue_database, which also
 * makes sure the table exists, so no separate setup call is needed. Writes then pass the writer
 * gate, while lists read without it. Media references in the payload are externalized on the way
 * in and localized on the way out.
 */
#include "video/jimeng_queue/jimeng_queue.hpp"

#include "project/database.hpp"
#include "project/schema.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/named_database.hpp"
#include "sqlite/statements.hpp"
#include "storage/config.hpp"
#include "storage/references.hpp"
#include "storage/storage_lease.hpp"

namespace quorvane::video::jimeng_queue {

namespace {

using sqlite::Database;

// The order is fixed by read_record, which reads by position: job_id is column 0 and updated_at is
// column 17. A column added in the middle shifts the indexes after it.
constexpr std::string_view kColumns =
    "job_id, project_id, source_node_id, result_node_id, title, status, scheduled_at, submit_id, payload_json, "
    "attempt_count, max_attempts, last_error, warnings_json, started_at, next_retry_at, completed_at, created_at, "
    "updated_at";

// A known job_id has its row updated in place, with every other column overwritten, created_at
// included. Callers must therefore pass the whole record, since a field left empty replaces the
// stored value. Parameters count from 1 where read_record counts from 0, so status is ?6 here and
// column 5 there.
constexpr std::string_view kUpsert =
    "INSERT INTO jimeng_video_queue_jobs (job_id, project_id, source_node_id, result_node_id, title, status, "
    "scheduled_at, submit_id, payload_json, attempt_count, max_attempts, last_error, warnings_json, started_at, "
    "next_retry_at, completed_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
    "?13, ?14, ?15, ?16, ?17, ?18) ON CONFLICT(job_id) DO UPDATE SET project_id = excluded.project_id, "
    "source_node_id = excluded.source_node_id, result_node_id = excluded.result_node_id, title = excluded.title, "
    "status = excluded.status, scheduled_at = excluded.scheduled_at, submit_id = excluded.submit_id, payload_json = "
    "excluded.payload_json, attempt_count = excluded.attempt_count, max_attempts = excluded.max_attempts, last_error "
    "= excluded.last_error, warnings_json = excluded.warnings_json, started_at = excluded.started_at, next_retry_at = "
    "excluded.next_retry_at, completed_at = excluded.completed_at, created_at = excluded.created_at, updated_at = "
    "excluded.updated_at";

// The optional_ readers are for the columns that may be NULL; the record is handed out only after
// finish() reports that the whole chain read well.
sqlite::DbResult<JimengVideoQueueJobRecord> read_record(const sqlite::Statement& row) {
    JimengVideoQueueJobRecord r;
    auto read = sqlite::RowReader(row)
                    .text(0, r.job_id)
                    .text(1, r.project_id)
                    .text(2, r.source_node_id)
                    .text(3, r.result_node_id)
                    .text(4, r.title)
                    .text(5, r.status)
                    .optional_integer(6, r.scheduled_at)
                    .optional_text(7, r.submit_id)
                    .text(8, r.payload_json)
                    .integer(9, r.attempt_count)
                    .integer(10, r.max_attempts)
                    .optional_text(11, r.last_error)
                    .text(12, r.warnings_json)
                    .optional_integer(13, r.started_at)
                    .optional_integer(14, r.next_retry_at)
                    .optional_integer(15, r.completed_at)
                    .integer(16, r.created_at)
                    .integer(17, r.updated_at)
                    .finish();
    RETURN_IF_ERROR(read);
    return r;
}

// Runs the query (with the project id bound when given) and reads every row;
// any bad row fails the whole list.
base::Result<std::vector<JimengVideoQueueJobRecord>> list_jobs(const shell::AppHandle& app,
                                                               const std::string* project_id) {
    ASSIGN_OR_RETURN(Database db, open_jimeng_queue_database(app));
    std::string sql = "SELECT " + std::string(kColumns) + " FROM jimeng_video_queue_jobs";
    // The id is bound as ?1 and not pasted into the SQL, so quotes in it cannot change the query.
    // The placeholder exists only in this case, which is why the call below binds a value only
    // then.
    if (project_id != nullptr) sql += " WHERE project_id = ?1";
    // Oldest first; jobs with an equal created_at come in no fixed order.
    sql += " ORDER BY created_at ASC";
    constexpr sqlite::QueryTexts kTexts{"Failed to prepare Jimeng queue query: ", "Failed to query Jimeng queue jobs: ",
                                        "Failed to read Jimeng queue job row: "};
    auto statement =
        project_id != nullptr ? sqlite::query(db, sql, kTexts, *project_id) : sqlite::query(db, sql, kTexts);
    RETURN_IF_ERROR(statement);
    std::vector<JimengVideoQueueJobRecord> jobs;
    RETURN_IF_ERROR(sqlite::for_each_row(*statement, kTexts, [&](const sqlite::Statement& row) -> base::Status {
        auto record = read_record(row);
        if (!record) return sqlite::fail_with(kTexts.row, record.error());
        // Undoes the externalizing done by the upsert. The outer result is the failure, and an
        // empty inner optional means there is no replacement, so the payload stays as read.
        auto local = storage::localize_media_refs_json(app, record->payload_json);
        if (!local) return base::fail(std::move(local.error()));
        if (*local) record->payload_json = std::move(**local);
        jobs.push_back(std::move(*record));
        return {};
    }));
    return jobs;
}

}  // namespace

// Runs on every open, not just the first, so the schema statements must tolerate a table that
// already exists.
base::Status init_jimeng_video_queue_table(Database& db) {
    // One batch from the shared definition, so the table is the same whichever creator runs first.
    std::string batch;
    for (std::string_view statement : project::kJimengVideoQueueJobsSchema) {
        batch += statement;
        // The separator keeps neighbouring statements from running together in the joined batch.
        batch += ";\n";
    }
    if (auto ran = db.execute_batch(batch); !ran)
        return sqlite::fail_with("Failed to initialize Jimeng video queue table: ", ran.error());
    return {};
}

// Resolves the storage root, opens the database file in it, applies the connection settings and
// creates the table if needed. A failure at any step returns an error and no connection.
base::Result<Database> open_jimeng_queue_database(const shell::AppHandle& app) {
    // Read before the root, so a later write follows a switch of the root
    // that lands meanwhile (see project::enter_writer_gate).
    const std::uint64_t generation = storage::storage_root_generation();
    ASSIGN_OR_RETURN(std::filesystem::path root, storage::resolve_storage_root(app));
    auto opened = sqlite::open_named_database(root / storage::kDatabaseFileName);
    if (!opened) return sqlite::fail_with("Failed to open SQLite DB: ", opened.error());
    RETURN_IF_ERROR(project::apply_project_connection_settings(*opened, root / storage::kDatabaseFileName));
    {
        // Our own writers of the file queue at its gate rather than meet
        // "database is locked" from each other.
        const project::WriterLease lease = project::enter_writer_gate(*opened);
        // The lease ends with this block, before the connection is handed out, because upsert and
        // delete enter the gate again for their own write.
        RETURN_IF_ERROR(lease.status());
        RETURN_IF_ERROR(init_jimeng_video_queue_table(*opened));
    }
    // Tags the connection with the generation read at the top, not the current one; a fresh read
    // here would hide a switch of the root made during the open.
    opened->set_tag(generation);
    return std::move(*opened);
}

base::Status upsert_jimeng_video_queue_job(const shell::AppHandle& app, JimengVideoQueueJobRecord record) {
    ASSIGN_OR_RETURN(Database db, open_jimeng_queue_database(app));
    // Done before entering the gate, so other writers do not wait while media is handled. If it
    // fails, nothing is written to the table. Only payload_json is converted; warnings_json is
    // stored as given.
    auto stored = storage::externalize_media_refs_json(app, record.payload_json);
    if (!stored) return base::fail(std::move(stored.error()));
    if (*stored) record.payload_json = std::move(**stored);
    // One statement, so the write is atomic without a transaction of its own.
    const project::WriterLease lease = project::enter_writer_gate(db);
    RETURN_IF_ERROR(lease.status());
    // The arguments bind by position to ?1 through ?18, so their order must match the column list
    // in kUpsert. Swapping two of the same type, such as started_at and next_retry_at, would
    // compile and store wrong data.
    return sqlite::run_statement(lease.writer(db), kUpsert, "Failed to upsert Jimeng queue job: ", record.job_id,
                                 record.project_id, record.source_node_id, record.result_node_id, record.title,
                                 record.status, record.scheduled_at, record.submit_id, record.payload_json,
                                 record.attempt_count, record.max_attempts, record.last_error, record.warnings_json,
                                 record.started_at, record.next_retry_at, record.completed_at, record.created_at,
                                 record.updated_at);
}

base::Result<std::vector<JimengVideoQueueJobRecord>> list_jimeng_video_queue_jobs(const shell::AppHandle& app,
                                                                                  const std::string& project_id) {
    return list_jobs(app, &project_id);
}

// The null pointer drops the WHERE clause, so jobs of all projects come back in one list ordered
// by creation time.
base::Result<std::vector<JimengVideoQueueJobRecord>> list_all_jimeng_video_queue_jobs(const shell::AppHandle& app) {
    return list_jobs(app, nullptr);
}

// Removes the row by its key alone, whatever the status of the job. SQLite does not treat a DELETE
// that matches no row as an error.
base::Status delete_jimeng_video_queue_job(const shell::AppHandle& app, const std::string& job_id) {
    ASSIGN_OR_RETURN(Database db, open_jimeng_queue_database(app));
    const project::WriterLease lease = project::enter_writer_gate(db);
    RETURN_IF_ERROR(lease.status());
    return sqlite::run_statement(lease.writer(db), "DELETE FROM jimeng_video_queue_jobs WHERE job_id = ?1",
                                 "Failed to delete Jimeng queue job: ", job_id);
}

}  // namespace quorvane::video::jimeng_queue
