/*
 * Carries the stored task records through a change of the storage root. Both path conversions hand
 * a small converter to one shared pass, which parses each record, converts its media paths, and
 * writes row and media references back together. The lease migration works on decoded records
 * instead: it picks the open submissions and the leased tasks and saves them again. Each entry
 * point works inside a media write savepoint and returns either a count of records written or a
 * fixed failure sentence.
 */
#include "video/mvdance/tasks/task_storage_moves.hpp"

#include <exception>
#include <limits>
#include <optional>
#include <set>

#include "base/result.hpp"
#include "codec/value.hpp"
#include "log/log.hpp"
#include "storage/config.hpp"
#include "storage/media_refs_json.hpp"
#include "storage/references.hpp"
#include "video/mvdance/tasks/task_media_refs.hpp"
#include "video/mvdance/tasks/task_record.hpp"
#include "video/mvdance/tasks/task_rows.hpp"

namespace quorvane::video::mvdance {
namespace {

namespace failure = storage_move_failure;

constexpr std::string_view kAllRows = "SELECT attempt_id,record_json,revision FROM mvdance_video_tasks";
// The revision in the WHERE clause makes this a compare-and-set: a row that no longer has the
// revision read earlier matches nothing. A rewritten row also loses its lease in the same
// statement.
constexpr std::string_view kRewriteRow =
    "UPDATE mvdance_video_tasks SET record_json=?1,revision=?2,lease_token=NULL,\n"
    "lease_expires_at=NULL WHERE attempt_id=?3 AND revision=?4";
constexpr std::string_view kLeasedRows = "SELECT attempt_id FROM mvdance_video_tasks WHERE lease_token IS NOT NULL";

std::unexpected<std::string> fail(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

// What a record that does not decode does to the pass: a storage move must
// carry every record along, while the open-time normalisation must not let
// one damaged record block the database.
enum class UndecodableRecord { Fail, Skip };

// One procedure for both path conversions: every record read first, then
// only changed records written, each under its revision.
base::Result<std::uint64_t> rewrite_task_media(sqlite::Database& db, const storage::MediaPathConversion& convert,
                                               UndecodableRecord undecodable) {
    return run_in_media_write_savepoint(db, [&](const sqlite::Writer& writer) -> base::Result<std::uint64_t> {
        // The rows are copied out in full before the first UPDATE, because SQLite does not define
        // whether a SELECT still running sees rows changed underneath it.
        auto rows = load_all_mvdance_task_rows(db);
        RETURN_IF_ERROR(rows);
        std::uint64_t rewritten = 0;
        for (const auto& row : *rows) {
            auto parsed = codec::parse_json(row.record_json);
            // A skipped record keeps its text, its revision and its media references, and it is
            // not counted.
            if (!parsed && undecodable == UndecodableRecord::Skip) {
                log::warn(kTaskStoreLogTarget, "video task {} skipped by stored media normalization: {}",
                          row.attempt_id, parsed.error().text());
                continue;
            }
            if (!parsed) return fail(failure::kDecode);
            codec::Json value = std::move(*parsed);
            bool changed = storage::rewrite_media_fields_in_json_value(value, convert);
            // The top-level playbackUrl goes through the same converter, but only when it is a
            // string. The flag is raised only when the text differs, so a path the converter
            // returns untouched causes no write.
            if (value.is_object()) {
                auto playback = value.find("playbackUrl");
                if (playback != value.end() && playback->is_string()) {
                    std::string converted = convert(playback->get_ref<const std::string&>());
                    if (converted != playback->get_ref<const std::string&>()) {
                        *playback = std::move(converted);
                        changed = true;
                    }
                }
            }
            // Leaving here means no UPDATE at all: an unchanged record keeps its revision and also
            // any lease it holds.
            if (!changed) continue;
            // Checked before adding one, since overflow of a signed 64-bit integer is undefined
            // behaviour.
            if (row.revision == std::numeric_limits<std::int64_t>::max()) return fail(failure::kRevisionOverflow);
            const std::int64_t revision = row.revision + 1;
            std::string text;
            try {
                // The revision lives both in the column and in the JSON, and the two have to
                // agree: a row read at 7 is written with 8 in both. The schema migration restores
                // the column from the JSON, so a stale number there would come back.
                if (value.is_object()) value["revision"] = revision;
                text = codec::write_json(value);
            } catch (const std::exception&) {
                return fail(failure::kEncode);
            }
            auto update = sqlite::prepare_write(writer, kRewriteRow);
            if (!update || !update->bind_text(1, text) || !update->bind_integer(2, revision) ||
                !update->bind_text(3, row.attempt_id) || !update->bind_integer(4, row.revision) || !update->run())
                return fail(failure::kRewrite);
            // Zero changed rows means that the id and revision read above no longer match.
            // Counting on would report a rewrite that did not happen.
            if (db.changes() != 1) return fail(failure::kChanged);
            // Runs after the row is written and takes the converted value, so the reference table
            // lists the new paths and not those from before the move.
            RETURN_IF_ERROR(replace_mvdance_task_media_refs(writer, row.attempt_id, value));
            ++rewritten;
        }
        return rewritten;
    });
}

// Collects the ids of tasks with a lease token. The expiry time is not consulted, so a lease that
// has already run out counts as well.
base::Result<std::set<std::string>> leased_attempt_ids(sqlite::Database& db) {
    auto statement = db.prepare(kLeasedRows);
    if (!statement) return fail(failure::kPrepareLeases);
    std::set<std::string> ids;
    for (;;) {
        auto row = statement->step();
        if (!row) return fail(failure::kQueryLeases);
        if (!*row) break;
        auto id = statement->text(0);
        if (!id) return fail(failure::kReadLease);
        ids.insert(std::move(*id));
    }
    return ids;
}

}  // namespace

// Reads id, JSON text and revision of each task without decoding the JSON, so damaged JSON still
// loads and the caller decides what to do with it. A column that cannot be read fails the whole
// load, and no partial list is returned. The order of rows is unspecified.
base::Result<std::vector<MvdanceTaskRow>> load_all_mvdance_task_rows(sqlite::Database& db) {
    auto statement = db.prepare(kAllRows);
    if (!statement) return fail(failure::kPrepareRows);
    std::vector<MvdanceTaskRow> rows;
    for (;;) {
        auto stepped = statement->step();
        if (!stepped) return fail(failure::kQueryRows);
        if (!*stepped) break;
        MvdanceTaskRow row;
        auto id = statement->text(0);
        auto json = statement->text(1);
        auto revision = statement->integer(2);
        if (!id || !json || !revision) return fail(failure::kReadRow);
        row.attempt_id = std::move(*id);
        row.record_json = std::move(*json);
        row.revision = *revision;
        rows.push_back(std::move(row));
    }
    return rows;
}

base::Result<std::uint64_t> write_mvdance_task_media_refs(sqlite::Database& db, const std::filesystem::path& old_root,
                                                          const std::filesystem::path& new_root) {
    return rewrite_task_media(
        db,
        [&](std::string_view value) {
            // A path for which rebasing gives no result is returned as it was, which the pass then
            // sees as unchanged.
            return storage::rebase_storage_path(value, old_root, new_root).value_or(std::string(value));
        },
        UndecodableRecord::Fail);
}

base::Result<std::uint64_t> rebuild_mvdance_task_media_refs(sqlite::Database& db, const shell::AppHandle& app) {
    // The root is resolved once for the whole pass; without one every value
    // stays as it is, as the per-value conversion would leave it.
    const auto root = storage::resolve_storage_root(app);
    return rewrite_task_media(
        db,
        [&](std::string_view value) {
            if (!root) return std::string(value);
            return storage::path_to_storage_uri(*root, value);
        },
        UndecodableRecord::Skip);
}

base::Result<std::uint64_t> migrate_mvdance_storage_leases(sqlite::Database& db, std::int64_t now) {
    return run_in_media_write_savepoint(db, [&](const sqlite::Writer& writer) -> base::Result<std::uint64_t> {
        auto leased = leased_attempt_ids(db);
        RETURN_IF_ERROR(leased);
        auto records = list_mvdance_task_records(db, std::nullopt);
        // Record functions report an error object while this one reports plain text, so only the
        // message is passed on.
        if (!records) return std::unexpected(std::move(records.error().message));
        std::uint64_t saved = 0;
        for (auto& record : *records) {
            const bool submitting = record.local_state == local_state::kSubmitting;
            // Two groups pass: open submissions, and leased records in whatever state. A completed
            // task with a lease is saved with its state untouched; a closed submission without a
            // lease is left alone.
            if (!(submitting && !record.closed_at) && !leased->contains(record.attempt_id)) continue;
            // The new state and error go to submissions only. The request id is kept in the error,
            // so the attempt can still be matched to its request.
            if (submitting) {
                record.local_state = std::string(local_state::kSubmissionUnknown);
                record.last_error =
                    TaskError{std::string(kSubmissionStorageMovedCode), std::string(kSubmissionStorageMovedMessage),
                              std::nullopt, record.submission_request_id};
            }
            // The revision read with the record is passed as the expected one. The first save that
            // fails ends the migration with its message.
            if (auto stored = save_mvdance_task_record(writer, record, record.revision, now); !stored)
                return std::unexpected(std::move(stored.error().message));
            ++saved;
        }
        return saved;
    });
}

}  // namespace quorvane::video::mvdance
