/*
 * Ties each storage record struct to its JSON form through a specialisation of Declaration, whose
 * constexpr value pairs every key with a pointer to the member that holds it. Nothing runs here:
 * the generic code behind codec/record.hpp works from these tables. A specialisation has to be
 * visible before the first use of Declaration for its type, so code that converts one of these
 * records includes this header. Renaming a C++ member leaves the JSON alone, while changing a key
 * string or the order of entries changes it.
 */
#pragma once
// JSON forms of the storage subsystem's records; keys in declaration order,
// which is also the order in which they are written.
#include "codec/record.hpp"
#include "storage/backups.hpp"
#include "storage/config.hpp"
#include "storage/health.hpp"
#include "storage/media.hpp"
#include "storage/report.hpp"
#include "storage/session.hpp"
#include "storage/snapshots.hpp"

namespace quorvane::codec {

// No key is required here. The legacy paths are a plain list that list_storage_roots walks without
// a presence test, hence dflt rather than opt.
template <>
struct Declaration<storage::StorageConfig> {
    static constexpr auto value =
        record<storage::StorageConfig>("StorageConfig", opt("customPath", &storage::StorageConfig::custom_path),
                                       dflt("legacyPaths", &storage::StorageConfig::legacy_paths));
};

// Counting from 0, startedAt sits at position 3 and updatedAt at 4, so a field inserted before
// them changes what a positional array means.
template <>
struct Declaration<storage::StorageSessionRecord> {
    using R = storage::StorageSessionRecord;
    // A positional array may end before sessionId or processId: those are
    // then absent, and the length error names the position of startedAt.
    static constexpr auto value = record<R>("StorageSessionRecord", req("machineId", &R::machine_id),
                                            dflt("sessionId", &R::session_id), dflt("processId", &R::process_id),
                                            req("startedAt", &R::started_at), req("updatedAt", &R::updated_at));
};

// The keys shared with StorageSessionRecord follow other rules here: sessionId and processId are
// required, while startedAt and updatedAt are optional along with the owner's ids.
template <>
struct Declaration<storage::StorageSessionStatus> {
    using R = storage::StorageSessionStatus;
    static constexpr auto value =
        record<R>("StorageSessionStatus", req("currentPath", &R::current_path), req("machineId", &R::machine_id),
                  req("sessionId", &R::session_id), req("processId", &R::process_id), req("active", &R::active),
                  req("stale", &R::stale), opt("ownerMachineId", &R::owner_machine_id),
                  opt("ownerSessionId", &R::owner_session_id), opt("ownerProcessId", &R::owner_process_id),
                  opt("startedAt", &R::started_at), opt("updatedAt", &R::updated_at));
};

// With all four keys optional, an empty object is a valid context.
template <>
struct Declaration<storage::MediaPersistContext> {
    using R = storage::MediaPersistContext;
    static constexpr auto value =
        record<R>("MediaPersistContext", opt("projectId", &R::project_id), opt("projectName", &R::project_name),
                  opt("mediaType", &R::media_type), opt("role", &R::role));
};

template <>
struct Declaration<storage::DatabaseBackupEntry> {
    using R = storage::DatabaseBackupEntry;
    static constexpr auto value =
        record<R>("DatabaseBackupEntry", req("id", &R::id), req("kind", &R::kind), req("path", &R::path),
                  req("createdAt", &R::created_at), req("size", &R::size));
};

template <>
struct Declaration<storage::DatabaseRestoreResult> {
    using R = storage::DatabaseRestoreResult;
    static constexpr auto value = record<R>("DatabaseRestoreResult", req("restoredBackupId", &R::restored_backup_id),
                                            opt("safetyBackup", &R::safety_backup));
};

// A snapshot reported as not valid still needs its slot, path and size; only createdAt and error
// may be missing.
template <>
struct Declaration<storage::RotatingSnapshotInfo> {
    using R = storage::RotatingSnapshotInfo;
    static constexpr auto value = record<R>("RotatingSnapshotInfo", req("slot", &R::slot), req("path", &R::path),
                                            opt("createdAt", &R::created_at), req("size", &R::size),
                                            req("valid", &R::valid), opt("error", &R::error));
};

// Nothing in this table ties error to ok, so whoever fills the report keeps the two consistent.
template <>
struct Declaration<storage::DatabaseHealthReport> {
    using R = storage::DatabaseHealthReport;
    static constexpr auto value = record<R>("DatabaseHealthReport", req("ok", &R::ok), req("dbPath", &R::db_path),
                                            opt("error", &R::error), req("snapshots", &R::snapshots));
};

// totalSize is a member of its own, neither summed nor checked here against the three sizes before
// it.
template <>
struct Declaration<storage::StorageInfo> {
    using R = storage::StorageInfo;
    static constexpr auto value =
        record<R>("StorageInfo", req("currentPath", &R::current_path), req("defaultPath", &R::default_path),
                  req("isCustom", &R::is_custom), req("dbPath", &R::db_path), req("imagesPath", &R::images_path),
                  req("backupsPath", &R::backups_path), req("dbSize", &R::db_size), req("imagesSize", &R::images_size),
                  req("backupsSize", &R::backups_size), req("totalSize", &R::total_size));
};

}  // namespace quorvane::codec
