#pragma once
// The media files that stored video tasks refer to, one row per (attempt,
// path) in `mvdance_task_media_refs`. Media recycling reads this table, not
// the records, so it must list every path of every stored record; the bulk
// routines of the store share one savepoint so a failure undoes all of it.
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "log/targets.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/sqlite.hpp"
#include "sqlite/statements.hpp"

namespace quorvane::video::mvdance {

struct TaskRecord;

inline constexpr std::string_view kTaskStoreLogTarget = log::targets::kCommandsMvdanceTaskStore;

// Failure sentences of this module; the database's own texts are dropped.
namespace media_refs_failure {
inline constexpr std::string_view kBegin = "Failed to begin MVDance media transaction";
inline constexpr std::string_view kCommit = "Failed to commit MVDance media transaction";
inline constexpr std::string_view kRollBack = "Failed to roll back MVDance media transaction";
inline constexpr std::string_view kNoProject = "MVDance task has no project association";
inline constexpr std::string_view kRefresh = "Failed to refresh MVDance media references";
inline constexpr std::string_view kPersist = "Failed to persist MVDance media reference";
inline constexpr std::string_view kEncode = "Failed to encode MVDance media references";
}  // namespace media_refs_failure

// The 17 storage media keys and "playbackUrl", which only task records use.
bool is_task_media_path_key(std::string_view key);

// Every string under a media-path key at any depth that is not blank after a
// Unicode White_Space trim, kept untrimmed; each exact text once.
std::set<std::string> collect_task_media_paths(const codec::Json& value);

// Replaces the attempt's rows by the paths of `record` (its JSON form), each
// with the record's "projectId". Opens no transaction: after a failure the
// caller rolls back, because the attempt may hold only part of its rows.
[[nodiscard]] base::Status replace_mvdance_task_media_refs(const sqlite::Writer& db, std::string_view attempt_id,
                                                           const codec::Json& record);
// The same for a typed record, after one of its writes.
[[nodiscard]] base::Status sync_mvdance_task_media_refs(const sqlite::Writer& db, const TaskRecord& record);

namespace media_write_savepoint_detail {
// Where the run writes: a savepoint in the caller's transaction, or, outside
// one, a transaction of its own that queues with the file's other writers
// and begins IMMEDIATE, so that it never fails on them half-way.
struct Frame {
    project::WriterLease writer;
    bool own_transaction = false;
};
// `queue` false: outside a transaction the savepoint itself is the
// transaction (DEFERRED), which takes no write lock until it writes.
[[nodiscard]] base::Result<Frame> begin(sqlite::Database& db, bool queue);
// Keeps the writes after success; undoes them after a failure (given) or a
// failed commit. Gives the sentence the run ends with, if any.
[[nodiscard]] base::Status finish(sqlite::Database& db, Frame& frame, std::optional<std::string> failure);

template <class Body>
auto run_in_media_frame(sqlite::Database& db, bool queue, Body&& body)
    -> std::invoke_result_t<Body&, const sqlite::Writer&> {
    using Result = std::invoke_result_t<Body&, const sqlite::Writer&>;
    auto frame = begin(db, queue);
    RETURN_IF_ERROR(frame);
    std::optional<Result> result;
    try {
        result.emplace(std::invoke(body, frame->writer.writer(db)));
    } catch (...) {
        // No savepoint or transaction may stay open behind an exception.
        (void)finish(db, *frame, std::string(media_refs_failure::kRollBack));
        throw;
    }
    std::optional<std::string> failure;
    if (!*result) failure = result->error();
    RETURN_IF_ERROR(finish(db, *frame, std::move(failure)));
    return std::move(*result);
}
}  // namespace media_write_savepoint_detail

// Runs `body` (returning base::Result<T>) inside the savepoint
// `mvdance_task_media_write` of the caller's transaction, or inside a write
// transaction of its own when the caller has none.
template <class Body>
auto run_in_media_write_savepoint(sqlite::Database& db, Body&& body)
    -> std::invoke_result_t<Body&, const sqlite::Writer&> {
    return media_write_savepoint_detail::run_in_media_frame(db, true, std::forward<Body>(body));
}

// The same for the open steps, which on a current layout only read: outside a
// transaction the savepoint is the transaction and waits for no writer. The
// first open of a file runs them under the file's writer gate.
template <class Body>
auto run_in_media_schema_savepoint(sqlite::Database& db, Body&& body)
    -> std::invoke_result_t<Body&, const sqlite::Writer&> {
    return media_write_savepoint_detail::run_in_media_frame(db, false, std::forward<Body>(body));
}

}  // namespace quorvane::video::mvdance
