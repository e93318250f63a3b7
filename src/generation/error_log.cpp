/*
 * Keeps the AI error log in the ai_error_logs table of the project database. Each command opens
 * the database through open_error_log, which brings the table up to date behind the writer gate
 * before anything reads or writes it. Listing and upserting then expire old rows first, so neither
 * works on a log that has outlived its retention. Deletes run under a writer lease, and the upsert
 * in a transaction of its own. The select list, the upsert's parameters and the row reader share
 * one column order and have to change together.
 */
#include "generation/error_log.hpp"

#include <array>

#include "base/time.hpp"
#include "ipc/registry.hpp"
#include "project/database.hpp"
#include "project/schema.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/statements.hpp"
#include "storage/core_schema.hpp"

namespace quorvane::generation {
namespace {

using sqlite::Database;

// IF NOT EXISTS leaves a table that is already there untouched, so a column added only here never
// reaches an existing database; it needs an entry in kUsageColumns or a similar step too. The NOT
// NULL columns without a default, such as source_type and message, must be supplied by every
// insert.
constexpr std::string_view kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS ai_error_logs (
    id TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL DEFAULT 0,
    type INTEGER NOT NULL DEFAULT 5,
    content TEXT NOT NULL DEFAULT '',
    username TEXT NOT NULL DEFAULT '',
    token_name TEXT NOT NULL DEFAULT '',
    model_name TEXT NOT NULL DEFAULT '',
    quota INTEGER NOT NULL DEFAULT 0,
    prompt_tokens INTEGER NOT NULL DEFAULT 0,
    completion_tokens INTEGER NOT NULL DEFAULT 0,
    use_time INTEGER NOT NULL DEFAULT 0,
    is_stream INTEGER NOT NULL DEFAULT 0,
    channel INTEGER NOT NULL DEFAULT 0,
    channel_name TEXT NOT NULL DEFAULT '',
    token_id INTEGER NOT NULL DEFAULT 0,
    "group" TEXT NOT NULL DEFAULT '',
    ip TEXT NOT NULL DEFAULT '',
    request_id TEXT,
    other TEXT NOT NULL DEFAULT '',
    project_id TEXT,
    node_id TEXT,
    source_type TEXT NOT NULL,
    failure_stage TEXT NOT NULL,
    provider_id TEXT,
    model TEXT,
    request_size TEXT,
    aspect_ratio TEXT,
    job_id TEXT,
    external_task_id TEXT,
    trace_id TEXT,
    category TEXT,
    status_code INTEGER,
    message TEXT NOT NULL,
    details TEXT,
    context_json TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
))sql";

// Both parts are SQL text, which is why the keyword group carries its own double quotes in the
// list below. SQLite adds a NOT NULL column to an existing table only with a non-null default, and
// that default is what the old rows then show.
struct UsageColumn {
    project::SqlName name;
    project::SqlName definition;
};

// The usage-log columns, which a table of an earlier layout may lack.
constexpr std::array<UsageColumn, 18> kUsageColumns = {{
    {"user_id", "INTEGER NOT NULL DEFAULT 0"},
    {"type", "INTEGER NOT NULL DEFAULT 5"},
    {"content", "TEXT NOT NULL DEFAULT ''"},
    {"username", "TEXT NOT NULL DEFAULT ''"},
    {"token_name", "TEXT NOT NULL DEFAULT ''"},
    {"model_name", "TEXT NOT NULL DEFAULT ''"},
    {"quota", "INTEGER NOT NULL DEFAULT 0"},
    {"prompt_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"completion_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"use_time", "INTEGER NOT NULL DEFAULT 0"},
    {"is_stream", "INTEGER NOT NULL DEFAULT 0"},
    {"channel", "INTEGER NOT NULL DEFAULT 0"},
    {"channel_name", "TEXT NOT NULL DEFAULT ''"},
    {"token_id", "INTEGER NOT NULL DEFAULT 0"},
    {"\"group\"", "TEXT NOT NULL DEFAULT ''"},
    {"ip", "TEXT NOT NULL DEFAULT ''"},
    {"request_id", "TEXT"},
    {"other", "TEXT NOT NULL DEFAULT ''"},
}};

// Several of these indexes name usage-log columns, such as type, request_id and channel, so they
// can be built only after those columns exist. The ones on created_at match the list's order and
// the expiry's range test.
constexpr std::string_view kIndexes =
    "CREATE INDEX IF NOT EXISTS idx_ai_error_logs_created_at ON ai_error_logs(created_at DESC);"
    "CREATE INDEX IF NOT EXISTS idx_ai_error_logs_type_created_at ON ai_error_logs(type, created_at DESC);"
    "CREATE INDEX IF NOT EXISTS idx_ai_error_logs_request_id ON ai_error_logs(request_id);"
    "CREATE INDEX IF NOT EXISTS idx_ai_error_logs_job_id ON ai_error_logs(job_id);"
    "CREATE INDEX IF NOT EXISTS idx_ai_error_logs_model_name ON ai_error_logs(model_name);"
    "CREATE INDEX IF NOT EXISTS idx_ai_error_logs_token_name ON ai_error_logs(token_name);"
    "CREATE INDEX IF NOT EXISTS idx_ai_error_logs_channel ON ai_error_logs(channel);";

// The order is a contract: the column at position n, counted from 0, is read at index n by
// read_error_log_row and bound as parameter n+1 by the upsert. For example, status_code is at
// position 31, so it is read at 31 and bound as ?32. A macro lets the compiler join the list into
// the literals around it.
#define QUORVANE_ERROR_LOG_COLUMNS                                                                                  \
    "id, user_id, type, content, username, token_name, model_name, quota, prompt_tokens, completion_tokens, "       \
    "use_time, is_stream, channel, channel_name, token_id, \"group\", ip, request_id, other, project_id, node_id, " \
    "source_type, failure_stage, provider_id, model, request_size, aspect_ratio, job_id, external_task_id, "        \
    "trace_id, category, status_code, message, details, context_json, created_at, updated_at"

// Rows created in the same millisecond are ordered by their last update. There is no LIMIT; the
// expiry that runs before the query is what bounds the result.
constexpr std::string_view kListSql =
    "SELECT " QUORVANE_ERROR_LOG_COLUMNS " FROM ai_error_logs ORDER BY created_at DESC, updated_at DESC";

// A record whose id is already stored replaces every column except id and created_at, so a NULL
// that arrives clears the old value. created_at keeps the earlier positive time: with 1000 stored,
// an incoming 900 becomes 900, while 1200 or 0 leaves 1000. A first insert has nothing to compare
// with and stores its created_at as sent.
constexpr std::string_view kUpsertSql =
    "INSERT INTO ai_error_logs (" QUORVANE_ERROR_LOG_COLUMNS
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
    "?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35, ?36, ?37) "
    "ON CONFLICT(id) DO UPDATE SET user_id = excluded.user_id, type = excluded.type, content = excluded.content, "
    "username = excluded.username, token_name = excluded.token_name, model_name = excluded.model_name, "
    "quota = excluded.quota, prompt_tokens = excluded.prompt_tokens, completion_tokens = excluded.completion_tokens, "
    "use_time = excluded.use_time, is_stream = excluded.is_stream, channel = excluded.channel, "
    "channel_name = excluded.channel_name, token_id = excluded.token_id, \"group\" = excluded.\"group\", "
    "ip = excluded.ip, request_id = excluded.request_id, other = excluded.other, project_id = excluded.project_id, "
    "node_id = excluded.node_id, source_type = excluded.source_type, failure_stage = excluded.failure_stage, "
    "provider_id = excluded.provider_id, model = excluded.model, request_size = excluded.request_size, "
    "aspect_ratio = excluded.aspect_ratio, job_id = excluded.job_id, external_task_id = excluded.external_task_id, "
    "trace_id = excluded.trace_id, category = excluded.category, status_code = excluded.status_code, "
    "message = excluded.message, details = excluded.details, context_json = excluded.context_json, "
    "created_at = CASE WHEN excluded.created_at > 0 AND excluded.created_at < ai_error_logs.created_at "
    "THEN excluded.created_at ELSE ai_error_logs.created_at END, "
    "updated_at = excluded.updated_at";

#undef QUORVANE_ERROR_LOG_COLUMNS

// Opens projects.db (claiming the storage session) and brings the table up
// to date. The schema steps queue with this process's other writers of the
// file, so a burst of commands never meets "database is locked" from us.
base::Result<Database> open_error_log(const shell::AppHandle& app) {
    // The gate is entered with the opened database, so the open has to come first.
    ASSIGN_OR_RETURN(Database db, project::open_project_database(app));
    // The lease lasts only until this function returns, so a caller that writes afterwards enters
    // the gate again.
    const project::WriterLease lease = project::enter_writer_gate(db);
    // A failed entry is reported inside the lease rather than returned, so it must be checked
    // before the schema is touched.
    RETURN_IF_ERROR(lease.status());
    RETURN_IF_ERROR(ensure_error_log_schema(db));
    return db;
}

// Takes and gives up its own lease within the call, so the caller must not count on still holding
// the gate afterwards.
base::Status prune_now(Database& db) {
    const project::WriterLease lease = project::enter_writer_gate(db);
    RETURN_IF_ERROR(lease.status());
    return prune_expired_error_logs(lease.writer(db), base::current_time_millis());
}

}  // namespace

// Runs at every open, so each step has to be harmless when its work is already done. The steps
// share no transaction here: after a failure part way, the next open simply goes through all of
// them again.
base::Status ensure_error_log_schema(Database& db) {
    if (auto created = db.execute(kCreateTable); !created)
        return sqlite::fail_with("Failed to initialize error log table: ", created.error());
    // A table just created has nothing to gain here, as kCreateTable holds the same names with the
    // same definitions; only older tables change.
    for (const UsageColumn& column : kUsageColumns) {
        RETURN_IF_ERROR(project::ensure_table_column(db, "ai_error_logs", column.name, column.definition));
    }
    if (auto indexed = db.execute_batch(kIndexes); !indexed)
        return sqlite::fail_with("Failed to initialize error log indexes: ", indexed.error());
    return {};
}

// The age is taken from created_at, so updating a record does not prolong its life. The test is
// strict: with now_ms at 1,210,000,000 the cutoff is 400,000, so a row created at 399,999 goes and
// one created at 400,000 stays.
base::Status prune_expired_error_logs(const sqlite::Writer& db, std::int64_t now_ms) {
    return sqlite::run_statement(db, "DELETE FROM ai_error_logs WHERE created_at < ?1",
                                 "Failed to prune old error logs: ", now_ms - kErrorLogRetentionMs);
}

// The optional readers stand exactly at the columns the table lets be NULL, and the plain ones at
// the NOT NULL columns. A change of nullability in the table has to be followed here and in the
// record.
sqlite::DbResult<ErrorLogItemRecord> read_error_log_row(const sqlite::Statement& row) {
    ErrorLogItemRecord r;
    // SQLite has no boolean type, so the flag is read as an integer and converted once the row is
    // known to be good.
    std::int64_t is_stream = 0;
    sqlite::RowReader reader(row);
    reader.text(0, r.id)
        .integer(1, r.user_id)
        .integer(2, r.type)
        .text(3, r.content)
        .text(4, r.username)
        .text(5, r.token_name)
        .text(6, r.model_name)
        .integer(7, r.quota)
        .integer(8, r.prompt_tokens)
        .integer(9, r.completion_tokens)
        .integer(10, r.use_time)
        .integer(11, is_stream)
        .integer(12, r.channel)
        .text(13, r.channel_name)
        .integer(14, r.token_id)
        .text(15, r.group)
        .text(16, r.ip)
        .optional_text(17, r.request_id)
        .text(18, r.other)
        .optional_text(19, r.project_id)
        .optional_text(20, r.node_id)
        .text(21, r.source_type)
        .text(22, r.failure_stage)
        .optional_text(23, r.provider_id)
        .optional_text(24, r.model)
        .optional_text(25, r.request_size)
        .optional_text(26, r.aspect_ratio)
        .optional_text(27, r.job_id)
        .optional_text(28, r.external_task_id)
        .optional_text(29, r.trace_id)
        .optional_text(30, r.category)
        .optional_integer(31, r.status_code)
        .text(32, r.message)
        .optional_text(33, r.details)
        .optional_text(34, r.context_json)
        .integer(35, r.created_at)
        .integer(36, r.updated_at);
    // The chain above reports no error column by column; this one check decides whether the record
    // may be used.
    RETURN_IF_ERROR(reader.finish());
    r.is_stream = is_stream != 0;
    return r;
}

// Listing also writes: it may alter the table and it deletes expired rows first. If that expiry
// fails, the whole list fails rather than showing rows past their retention.
base::Result<std::vector<ErrorLogItemRecord>> list_error_log_items(const shell::AppHandle& app) {
    ASSIGN_OR_RETURN(Database db, open_error_log(app));
    RETURN_IF_ERROR(prune_now(db));
    static constexpr sqlite::QueryTexts kTexts{
        "Failed to prepare error log query: ", "Failed to query error logs: ", "Failed to read error log row: "};
    return sqlite::read_all_rows<ErrorLogItemRecord>(db, kListSql, kTexts, read_error_log_row);
}

base::Status upsert_error_log_item(const shell::AppHandle& app, const ErrorLogItemRecord& r) {
    ASSIGN_OR_RETURN(Database db, open_error_log(app));
    // Expiry runs on its own, before the write's transaction.
    RETURN_IF_ERROR(prune_now(db));
    // IMMEDIATE: a deferred read that turns into a write fails at once with
    // "database is locked" instead of waiting for the busy timeout.
    ASSIGN_OR_RETURN(auto transaction, project::begin_write(db, "Failed to begin error log transaction: "));
    // The values follow the column list, from r.id as ?1 to r.updated_at as ?37. Many neighbours
    // share a type, so two swapped arguments would still compile and silently store each other's
    // values. The result is kept instead of returned at once, because the rollback has to come
    // first.
    auto upserted = sqlite::run_statement(
        transaction.writer(), kUpsertSql, "Failed to upsert error log item: ", r.id, r.user_id, r.type, r.content,
        r.username, r.token_name, r.model_name, r.quota, r.prompt_tokens, r.completion_tokens, r.use_time, r.is_stream,
        r.channel, r.channel_name, r.token_id, r.group, r.ip, r.request_id, r.other, r.project_id, r.node_id,
        r.source_type, r.failure_stage, r.provider_id, r.model, r.request_size, r.aspect_ratio, r.job_id,
        r.external_task_id, r.trace_id, r.category, r.status_code, r.message, r.details, r.context_json, r.created_at,
        r.updated_at);
    // The rollback's own result is dropped so that the caller gets the error that caused it.
    if (!upserted) {
        (void)transaction.rollback();
        return upserted;
    }
    // In SQLite a COMMIT that fails, for instance because the file is busy, can leave the
    // transaction open, so it is rolled back explicitly.
    if (auto committed = project::commit_write(transaction, "Failed to commit error log transaction: "); !committed) {
        (void)transaction.rollback();
        return committed;
    }
    return {};
}

// An id that is not stored matches no row, which SQLite does not treat as an error.
base::Status delete_error_log_item(const shell::AppHandle& app, const std::string& item_id) {
    ASSIGN_OR_RETURN(Database db, open_error_log(app));
    const project::WriterLease lease = project::enter_writer_gate(db);
    RETURN_IF_ERROR(lease.status());
    return sqlite::run_statement(lease.writer(db), "DELETE FROM ai_error_logs WHERE id = ?1",
                                 "Failed to delete error log item: ", item_id);
}

// Only the rows go; the table and its indexes stay for the next upsert.
base::Status clear_error_log_items(const shell::AppHandle& app) {
    ASSIGN_OR_RETURN(Database db, open_error_log(app));
    const project::WriterLease lease = project::enter_writer_gate(db);
    RETURN_IF_ERROR(lease.status());
    return sqlite::run_statement(lease.writer(db), "DELETE FROM ai_error_logs", "Failed to clear error logs: ");
}

// Applies the same expiry as listing and upserting, for a caller that wants neither. The open
// creates a missing table first, so the DELETE has one to work on.
base::Status prune_error_log_items(const shell::AppHandle& app) {
    ASSIGN_OR_RETURN(Database db, open_error_log(app));
    return prune_now(db);
}

// The handlers capture nothing, so they put no demand on the lifetime of any object here.
void register_error_log_commands(ipc::CommandRegistry& registry) {
    registry.add("list_error_log_items", [](const shell::AppHandle& app) { return list_error_log_items(app); });
    registry.add("upsert_error_log_item", [](const shell::AppHandle& app, const ErrorLogItemRecord& record) {
        return upsert_error_log_item(app, record);
    });
    registry.add("delete_error_log_item", [](const shell::AppHandle& app, const std::string& item_id) {
        return delete_error_log_item(app, item_id);
    });
    registry.add("clear_error_log_items", [](const shell::AppHandle& app) { return clear_error_log_items(app); });
    registry.add("prune_error_log_items", [](const shell::AppHandle& app) { return prune_error_log_items(app); });
}

namespace {

// The error log lives in projects.db: an adoption or restore accepts its table.
const bool kSchemaDeclared = [] {
    // This runs during static initialization, and the constant exists only to trigger it. Handing
    // over the same function that open_error_log uses keeps the declared table and the live one
    // from drifting apart.
    storage::declare_core_schema_maker(&ensure_error_log_schema);
    return true;
}();

}  // namespace

}  // namespace quorvane::generation
