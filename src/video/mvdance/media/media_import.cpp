/*
 * Carries a reference file from the page into project storage in chunks, through a registry of
 * pending imports behind one lock. Begin checks the declared model, kind and size and stages an
 * empty temporary file; each append takes the entry out, writes, and puts it back; finish claims
 * the entry, probes the file without the lock, then takes it out and stores it. An entry owns its
 * staged file, so removing the entry also drops the file. Both a sweep at most calls and a timer
 * set at begin enforce the lifetime.
 */
#include "video/mvdance/media/media_import.hpp"

#include <unistd.h>

#include <limits>
#include <map>
#include <optional>

#include "base/guarded_lock.hpp"
#include "base/uuid.hpp"
#include "base/worker_pool.hpp"
#include "file/file_ops.hpp"
#include "shell/shell.hpp"
#include "storage/storage_lease.hpp"
#include "video/mvdance/catalog/media_rules.hpp"
#include "video/mvdance/catalog/model_capabilities.hpp"
#include "video/mvdance/media/media_probe.hpp"

namespace quorvane::video::mvdance {
namespace {

using Clock = std::chrono::steady_clock;

// The payload stays with the entry because appends need the declared size and finish needs the
// kind, file name and MIME type. The storage captured at begin is what later steps recheck against
// the app's current state.
struct PendingMvdanceMediaImport {
    std::string window;
    BeginMvdanceMediaImportPayload payload;
    MvdanceReferenceStorage storage;
    MvdanceStagedReference staging;
    MvdanceMediaRules rules;
    // Set once at begin and not moved by appends, so a slow upload does not prolong its import.
    Clock::time_point expires;
    // Set by the first finish. A second finish is then refused without touching the entry, while
    // an append to it fails and drops it.
    bool finishing = false;
};

using ImportMap = std::map<std::string, PendingMvdanceMediaImport, std::less<>>;

base::GuardedMutex<ImportMap>& registry() {
    static base::GuardedMutex<ImportMap> instance;
    return instance;
}

// One answer covers an unknown id, an expired import and another window's import, so the caller
// cannot tell them apart.
MvdanceError invalid_import() {
    return mvdance_error_new("invalid_media_import",
                             "The reference import is missing, expired, or belongs to another window.");
}

// The result borrows the string's characters, so the payload must outlive it.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// Takes the map itself, so the caller must already hold the lock. An entry is gone from the very
// instant of its expiry on.
void sweep(ImportMap& imports) {
    const auto now = Clock::now();
    std::erase_if(imports, [&](const auto& entry) { return now >= entry.second.expires; });
}

// Removes and returns the entry when it is the window's, finishing or not.
MvdanceResult<PendingMvdanceMediaImport> take(ImportMap& imports, std::string_view id, std::string_view window) {
    sweep(imports);
    auto it = imports.find(id);
    // Ownership is judged before anything is moved, so a call from the wrong window leaves the
    // entry intact.
    if (it == imports.end() || it->second.window != window) return std::unexpected(invalid_import());
    PendingMvdanceMediaImport entry = std::move(it->second);
    imports.erase(it);
    return entry;
}

// Whatever way a finish ends after its claim, the import and its temporary
// file are gone afterwards.
class FinishGuard {
public:
    FinishGuard(std::string id, std::filesystem::path temp) : id_(std::move(id)), temp_(std::move(temp)) {}
    FinishGuard(const FinishGuard&) = delete;
    FinishGuard& operator=(const FinishGuard&) = delete;
    // Locks the registry itself, so the thread must not hold that lock when this runs. Finish
    // therefore creates the guard outside its lock scopes and before its last lock, which is
    // released first. The path is removed even when the lock cannot be had or the entry is already
    // gone.
    ~FinishGuard() {
        std::optional<PendingMvdanceMediaImport> dropped;
        if (auto imports = registry().lock()) {
            auto it = (*imports)->find(id_);
            if (it != (*imports)->end()) {
                dropped.emplace(std::move(it->second));
                (*imports)->erase(it);
                dropped.reset();  // its temporary file goes while the lock is held
            }
        }
        (void)file::remove_file_if_exists(temp_);
    }

private:
    std::string id_;
    std::filesystem::path temp_;
};

}  // namespace

MvdanceResult<BeginMvdanceMediaImportResult> begin_mvdance_media_import_session(
    const shell::AppHandle& app, const BeginMvdanceMediaImportPayload& payload, const MvdanceImportOptions& options) {
    ASSIGN_OR_RETURN(const MvdanceMediaRules rules,
                     resolve_mvdance_media_rules(view(payload.model_id), view(payload.discovery_id),
                                                 view(payload.capability_version)));
    RETURN_IF_ERROR(check_mvdance_media_kind(rules, payload.kind));
    RETURN_IF_ERROR(check_mvdance_media_size(payload.expected_size, rules));
    ASSIGN_OR_RETURN(MvdanceReferenceStorage storage, capture_mvdance_reference_storage(app, payload.project_id));

    // Held until the entry is inserted, so two begins cannot both pass the count and exceed the
    // limit. The sweep comes first so that expired imports do not use up places.
    auto imports = registry().lock();
    if (!imports) return std::unexpected(mvdance_media_storage_failed_error());
    sweep(**imports);
    if ((*imports)->size() >= kMaxPendingMvdanceImports)
        return std::unexpected(
            mvdance_error_new("media_import_busy", "Finish or cancel an existing reference import first."));
    ASSIGN_OR_RETURN(MvdanceStagedReference staging,
                     MvdanceStagedReference::begin(storage.project_dir, payload.kind, rules.max_file_bytes));
    std::string id = base::new_uuid_v4();
    (*imports)->emplace(
        id, PendingMvdanceMediaImport{app.window_label(), payload, std::move(storage), std::move(staging), rules,
                                      Clock::now() + options.lifetime, false});
    // Removes the import when its time is up even if no call comes; a pool
    // that stops drops the timer rather than waiting for it.
    app.shell().workers().spawn_after(options.lifetime, [id] {
        std::optional<PendingMvdanceMediaImport> expired;
        auto locked = registry().lock();
        if (!locked) return;
        auto it = (*locked)->find(id);
        // Finding nothing is normal: the import was finished, cancelled, dropped or swept before
        // the timer fired. Ids are fresh UUIDs, so a late timer does not hit a newer import.
        if (it == (*locked)->end()) return;
        expired.emplace(std::move(it->second));
        (*locked)->erase(it);
        expired.reset();
    });
    return BeginMvdanceMediaImportResult{std::move(id)};
}

MvdanceResult<void> append_mvdance_media_chunk(const shell::AppHandle& app, std::string_view import_id,
                                               std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    auto imports = registry().lock();
    if (!imports) return std::unexpected(mvdance_media_storage_failed_error());
    // Taken out until the chunk is written: any failure below drops the
    // import (and its temporary file) while the lock is still held.
    ASSIGN_OR_RETURN(PendingMvdanceMediaImport entry, take(**imports, import_id, app.window_label()));
    RETURN_IF_ERROR(recheck_mvdance_reference_storage(entry.storage, app));
    const std::uint64_t length = bytes.size();
    // For a declared size of 300000, a chunk of 262144 at offset 0 and then 37856 at offset 262144
    // are accepted. A repeated, skipped or empty chunk fails and ends the import. The overflow
    // test must precede the addition it protects.
    const bool ordered = length >= 1 && length <= kMaxMvdanceImportChunk && !entry.finishing &&
                         offset == entry.staging.bytes_written() &&
                         offset <= std::numeric_limits<std::uint64_t>::max() - length &&
                         offset + length <= entry.payload.expected_size;
    if (!ordered)
        return std::unexpected(mvdance_error_new(
            "invalid_media_chunk", "Reference chunks must be ordered, at most 256 KiB, and within the declared size."));
    RETURN_IF_ERROR(entry.staging.append(bytes));
    // Put back under the same id with its old expiry. The lock was held throughout, so no other
    // call saw the entry missing.
    std::string id(import_id);
    (*imports)->emplace(std::move(id), std::move(entry));
    return {};
}

MvdanceResult<PreparedMvdanceMedia> finish_mvdance_media_import(const shell::AppHandle& app,
                                                                std::string_view import_id) {
    const std::string& window = app.window_label();
    std::filesystem::path temp;
    MvdanceMediaKind kind{};
    MvdanceMediaRules rules;
    {
        auto imports = registry().lock();
        if (!imports) return std::unexpected(mvdance_media_storage_failed_error());
        sweep(**imports);
        auto it = (*imports)->find(import_id);
        // These refusals come before the guard exists, so a foreign or second finish does not
        // destroy the import.
        if (it == (*imports)->end() || it->second.window != window || it->second.finishing)
            return std::unexpected(invalid_import());
        it->second.finishing = true;
        // Copied out because another call may remove the entry while the probe runs unlocked.
        temp = it->second.staging.temp_path();
        kind = it->second.payload.kind;
        rules = it->second.rules;
    }
    const FinishGuard guard(std::string(import_id), temp);
    {
        auto imports = registry().lock();
        if (!imports) return std::unexpected(mvdance_media_storage_failed_error());
        // Looked up again because the lock was released after the claim and a cancel may have come
        // between. From here on the guard cleans up after each failure.
        auto it = (*imports)->find(import_id);
        if (it == (*imports)->end()) return std::unexpected(invalid_import());
        RETURN_IF_ERROR(recheck_mvdance_reference_storage(it->second.storage, app));
        if (it->second.staging.bytes_written() != it->second.payload.expected_size)
            return std::unexpected(mvdance_error_new("incomplete_media_import", "The reference import is incomplete."));
    }
    // The probe may take long: it runs without the lock.
    ASSIGN_OR_RETURN(const ProbedMediaFormat format, probe_mvdance_media_file(app, temp, kind, rules.mp3_only));
    if (rules.accepted_formats && !(*rules.accepted_formats & mvdance_media_format_of(format.extension)))
        return std::unexpected(mvdance_invalid_media_format_error());

    auto imports = registry().lock();
    if (!imports) return std::unexpected(mvdance_media_storage_failed_error());
    // A cancel, an append or the expiry during the probe has removed the entry, and then this
    // fails instead of storing an abandoned import.
    ASSIGN_OR_RETURN(PendingMvdanceMediaImport entry, take(**imports, import_id, window));
    RETURN_IF_ERROR(check_mvdance_media_metadata(format, entry.payload.file_name, entry.payload.mime_type));
    // The root is judged and the file stored in it as one step: a move of
    // the root runs before it (and the check refuses) or after it.
    const auto storage_lease = storage::hold_storage_for_write();
    if (!storage_lease) return std::unexpected(mvdance_error(MvdanceErrorCode::StorageWriteBlocked));
    RETURN_IF_ERROR(recheck_mvdance_reference_storage(entry.storage, app));
    return std::move(entry.staging).store(format, entry.payload.file_name);
}

MvdanceResult<void> cancel_mvdance_media_import_session(std::string_view window_label, std::string_view import_id) {
    auto imports = registry().lock();
    if (!imports) return std::unexpected(mvdance_media_storage_failed_error());
    // The entry is declared after the lock, so it is destroyed first and its temporary file goes
    // while the lock is still held.
    ASSIGN_OR_RETURN(PendingMvdanceMediaImport entry, take(**imports, import_id, window_label));
    return {};
}

}  // namespace quorvane::video::mvdance
