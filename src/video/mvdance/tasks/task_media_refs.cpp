/*
 * Keeps the table of media paths in step with stored task records and supplies the frame in which
 * such writes are kept or undone together. A typed record is encoded to JSON, its paths are
 * gathered by key at any depth into a set, and the attempt's old rows are deleted before the new
 * ones go in. The replacing functions open no transaction, so undoing a half-done replacement is
 * left to the frame around them. A frame from begin must go to finish, which reads from it whether
 * to end a savepoint or a transaction.
 */
#include "video/mvdance/tasks/task_media_refs.hpp"

#include <exception>

#include "base/result.hpp"
#include "storage/path_text.hpp"
#include "storage/references.hpp"
#include "video/mvdance/tasks/task_record.hpp"

namespace quorvane::video::mvdance {
namespace {

constexpr std::string_view kPlaybackUrlKey = "playbackUrl";

constexpr std::string_view kDeleteAttemptRefs = "DELETE FROM mvdance_task_media_refs WHERE attempt_id=?1";
constexpr std::string_view kInsertRef =
    "INSERT INTO mvdance_task_media_refs(attempt_id,project_id,path) VALUES (?1,?2,?3)";

constexpr std::string_view kSavepointBegin = "SAVEPOINT mvdance_task_media_write";
constexpr std::string_view kSavepointRelease = "RELEASE SAVEPOINT mvdance_task_media_write";
// ROLLBACK TO undoes the writes but leaves the savepoint open, so the RELEASE must follow; being
// two statements, finish sends them through execute_batch.
constexpr std::string_view kSavepointRollBack =
    "ROLLBACK TO SAVEPOINT mvdance_task_media_write; RELEASE SAVEPOINT mvdance_task_media_write";

// A string counts only as the direct member of a media key: [{"playbackUrl":"a"}] gives "a", while
// {"playbackUrl":["a"]} gives nothing, because array elements have no key.
void collect_into(const codec::Json& value, std::set<std::string>& paths) {
    if (value.is_array()) {
        for (const auto& element : value) collect_into(element, paths);
        return;
    }
    if (!value.is_object()) return;
    for (const auto& [key, member] : value.items()) {
        if (member.is_string() && is_task_media_path_key(key)) {
            const auto& text = member.get_ref<const std::string&>();
            if (!base::is_blank(text)) paths.insert(text);
        }
        collect_into(member, paths);
    }
}

}  // namespace

bool is_task_media_path_key(std::string_view key) {
    return key == kPlaybackUrlKey || storage::is_media_path_field(key);
}

std::set<std::string> collect_task_media_paths(const codec::Json& value) {
    std::set<std::string> paths;
    collect_into(value, paths);
    return paths;
}

base::Status replace_mvdance_task_media_refs(const sqlite::Writer& db, std::string_view attempt_id,
                                             const codec::Json& record) {
    const auto project_member = record.is_object() ? record.find("projectId") : record.end();
    // Refused before the DELETE, so a record without a project leaves the attempt's earlier rows
    // as they were. The is_object test comes first, which keeps the iterator from being
    // dereferenced for anything else.
    if (!record.is_object() || project_member == record.end() || !project_member->is_string())
        return std::unexpected(std::string(media_refs_failure::kNoProject));
    const auto& project_id = project_member->get_ref<const std::string&>();
    const auto paths = collect_task_media_paths(record);

    {
        auto deleted = sqlite::prepare_write(db, kDeleteAttemptRefs);
        if (!deleted || !deleted->bind_text(1, attempt_id) || !deleted->run())
            return std::unexpected(std::string(media_refs_failure::kRefresh));
    }
    // Two fields naming the same file give one row, since the set holds the text once.
    for (const auto& path : paths) {
        auto inserted = sqlite::prepare_write(db, kInsertRef);
        if (!inserted || !inserted->bind(attempt_id, project_id, path) || !inserted->run())
            return std::unexpected(std::string(media_refs_failure::kPersist));
    }
    return {};
}

base::Status sync_mvdance_task_media_refs(const sqlite::Writer& db, const TaskRecord& record) {
    codec::Json value;
    try {
        // Encoding comes before any database work, so an exception here becomes a failure with no
        // row touched.
        value = encode_task_record_value(record);
    } catch (const std::exception&) {
        return std::unexpected(std::string(media_refs_failure::kEncode));
    }
    return replace_mvdance_task_media_refs(db, record.attempt_id, value);
}

namespace media_write_savepoint_detail {

base::Result<Frame> begin(sqlite::Database& db, bool queue) {
    Frame frame;
    // SQLite does not nest BEGIN, so inside a caller's transaction a savepoint is used whatever
    // `queue` says.
    if (!queue || db.in_transaction()) {
        if (!db.execute(kSavepointBegin)) return std::unexpected(std::string(media_refs_failure::kBegin));
        return frame;
    }
    // The gate comes before BEGIN IMMEDIATE, so waiting for its turn happens while no transaction
    // is open.
    frame.writer = project::enter_writer_gate(db);
    if (frame.writer.refusal() || !db.execute("BEGIN IMMEDIATE"))
        return std::unexpected(std::string(media_refs_failure::kBegin));
    frame.own_transaction = true;
    return frame;
}

base::Status finish(sqlite::Database& db, Frame& frame, std::optional<std::string> failure) {
    if (!frame.own_transaction) {
        if (!failure) {
            if (db.execute(kSavepointRelease)) return {};
            // An outermost RELEASE commits and can fail; the savepoint is then still open and must
            // be rolled back below.
            failure = std::string(media_refs_failure::kCommit);
        }
        if (!db.execute_batch(kSavepointRollBack)) return std::unexpected(std::string(media_refs_failure::kRollBack));
        return std::unexpected(std::move(*failure));
    }
    const project::WriterLease writer = std::move(frame.writer);  // given back once the transaction ended
    bool undo = true;
    if (!failure) {
        if (db.execute("COMMIT")) return {};
        failure = std::string(media_refs_failure::kCommit);
        // A COMMIT that failed may have ended the transaction already.
        undo = db.in_transaction();
    }
    // ROLLBACK without an open transaction is an error and would replace the commit sentence with
    // the roll-back one.
    if (undo && !db.execute("ROLLBACK")) return std::unexpected(std::string(media_refs_failure::kRollBack));
    return std::unexpected(std::move(*failure));
}

}  // namespace media_write_savepoint_detail

}  // namespace quorvane::video::mvdance
