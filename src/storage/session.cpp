#include "storage/session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/blocking.hpp"
#include "base/fiber.hpp"
#include "base/os_error.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "codec/codec.hpp"
#include "codec/utf8.hpp"
#include "file/file_lock.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "storage/answering_folder.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"
#include "storage/process_owner.hpp"

namespace quorvane::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = log::targets::kCommandsStorage;
constexpr int kNameAttempts = 24;

// Moves an unreadable record out of the way under a name that never replaces
// another file, and logs what happened; the inspection then goes on without it.
void set_aside_invalid_record(const fs::path& path, const std::string& parse_error) {
    const std::string shown = path_text(path);
    const fs::path name = path.filename();
    std::string failure;
    if (name.empty() || !codec::is_valid_utf8(name.native())) {
        failure = "Storage session target has no valid file name: " + shown;
    } else {
        const std::string pid = std::to_string(current_process_id());
        bool done = false;
        for (int attempt = 0; attempt < kNameAttempts && !done; ++attempt) {
            const fs::path backup = path.parent_path() / (name.native() + ".corrupt-" + pid + "-" +
                                                          std::to_string(base::current_time_millis()) + "-" +
                                                          std::to_string(attempt) + ".bak");
            const auto moved = file::rename_no_replace(path, backup);
            const int err = moved ? 0 : moved.error().error_number;
            if (err == 0) {
                log::warn(kLogTarget, "Ignored invalid storage session file {} (backed up to {}): {}", shown,
                          path_text(backup), parse_error);
                return;
            }
            if (err == ENOENT) {
                log::warn(kLogTarget,
                          "Ignored invalid storage session file {} because it disappeared during recovery: {}", shown,
                          parse_error);
                return;
            }
            if (err == EEXIST) continue;
            failure = "Failed to quarantine invalid storage session file " + shown + ": " + base::os_error_text(err);
            done = true;
        }
        if (!done) failure = "Failed to allocate invalid storage session backup path for " + shown;
    }
    log::warn(kLogTarget, "Ignored invalid storage session file {} but failed to back it up: {}. Parse error: {}",
              shown, failure, parse_error);
}

struct Liveness {
    bool active;
    bool stale;
};

Liveness judge(const shell::AppHandle& app, const StorageSessionRecord& record, const std::string& machine_id,
               std::int64_t now) {
    const bool fresh = is_session_fresh(now, record.updated_at);
    if (record.session_id && *record.session_id == current_session_id()) return {false, !fresh};
    if (record.machine_id != machine_id) return {fresh, !fresh};
    if (!record.session_id) return {false, !fresh};
    // A busy instance may write nothing for minutes: while the kernel keeps
    // its lease locked it lives, and its claim holds.
    if (record.owner_lease && process_owner_state(app, *record.owner_lease) == OwnerState::Alive) return {true, !fresh};
    if (!record.process_id || *record.process_id == 0) return {false, true};
    if (*record.process_id == current_process_id()) return {fresh, !fresh};
    if (process_is_alive(*record.process_id)) return {fresh, !fresh};
    return {false, true};
}

}  // namespace

const std::string& current_session_id() {
    static const std::string id = base::new_uuid_v4();
    return id;
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

bool is_session_fresh(std::int64_t now_ms, std::int64_t updated_at_ms) {
    return file::saturating_sub(now_ms, updated_at_ms) <= kSessionFreshnessMs;
}

bool process_is_alive(std::uint32_t pid) {
    // Larger ids cannot name a process, and kill() would read them as a
    // process group.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    // EPERM: the process exists but belongs to someone else.
    return errno == EPERM;
}

base::Result<std::string> load_machine_id(const shell::AppHandle& app) {
    auto dir = ensure_app_data_dir(app);
    RETURN_IF_ERROR(dir);
    const fs::path path = *dir / kMachineIdFileName;
    if (file::metadata_readable(path)) {
        auto bytes = file::read_file_bytes(path, file::kSmallFileMaxBytes);
        if (!bytes) return std::unexpected("Failed to read machine id: " + bytes.error().text());
        if (!codec::is_valid_utf8(*bytes)) {
            return std::unexpected(std::string("Failed to read machine id: stream did not contain valid UTF-8"));
        }
        const std::string_view trimmed = base::trim_unicode_white_space(*bytes);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    std::string id = base::new_uuid_v4();
    // Through a synced temporary file: a torn write would change this
    // computer's identity and make its own claims look foreign.
    auto written = file::replace_file_durably(path, id);
    if (!written) return std::unexpected("Failed to write machine id: " + written.error().text());
    return id;
}

namespace {

using SessionRecordRead = base::Result<std::optional<StorageSessionRecord>>;

// The record in the root, none when there is none or it was unreadable (then
// it is set aside).
SessionRecordRead read_session_record(const fs::path& root) {
    const fs::path path = root / kSessionFileName;
    if (!file::metadata_readable(path)) return std::nullopt;
    auto bytes = file::read_file_bytes(path, file::kSmallFileMaxBytes);
    if (!bytes) return std::unexpected("Failed to read storage session: " + bytes.error().text());
    if (!codec::is_valid_utf8(*bytes)) {
        return std::unexpected(std::string("Failed to read storage session: stream did not contain valid UTF-8"));
    }
    if (base::is_blank(*bytes)) return std::nullopt;
    auto parsed = codec::from_text<StorageSessionRecord>(*bytes);
    if (parsed) return std::move(*parsed);
    set_aside_invalid_record(path, parsed.error().text());
    return std::nullopt;
}

// The record read on the files lane: a root whose names still answer while
// its opens hang holds the caller the folder bound at most. A claim's read
// is its own (it must follow the claim lock), and takes what keeps that lock
// along, so the lock lasts as long as a read that outlives its caller.
SessionRecordRead read_session_record_within(const shell::AppHandle& app, const fs::path& root,
                                             std::shared_ptr<const void> keep = nullptr) {
    const std::string key =
        std::string(keep ? "storage-session-claimed-record\n" : "storage-session-record\n") + root.string();
    auto read = answer_within<SessionRecordRead>(
        app, key,
        [root, keep = std::move(keep)]() mutable {
            auto record = read_session_record(root);
            // Let go before the caller is told, which may claim again at once.
            keep.reset();
            return record;
        },
        kFolderAnswerBound);
    if (!read) return std::unexpected(folder_does_not_answer("The storage folder", path_text(root)));
    return std::move(*read);
}

base::Result<StorageSessionStatus> session_status(const shell::AppHandle& app, const fs::path& root,
                                                  std::string machine_id, const SessionRecordRead& read) {
    StorageSessionStatus status;
    status.current_path = path_text(root);
    status.machine_id = std::move(machine_id);
    status.session_id = current_session_id();
    status.process_id = current_process_id();
    const std::int64_t now = base::current_time_millis();
    RETURN_IF_ERROR(read);
    if (!*read) return status;
    const StorageSessionRecord& record = **read;
    const Liveness liveness = judge(app, record, status.machine_id, now);
    status.active = liveness.active;
    status.stale = liveness.stale;
    status.owner_machine_id = record.machine_id;
    status.owner_session_id = record.session_id;
    status.owner_process_id = record.process_id;
    status.started_at = record.started_at;
    status.updated_at = record.updated_at;
    return status;
}

}  // namespace

base::Result<StorageSessionStatus> inspect_storage_session_file(const shell::AppHandle& app, const fs::path& root) {
    auto machine_id = load_machine_id(app);
    RETURN_IF_ERROR(machine_id);
    return session_status(app, root, std::move(*machine_id), read_session_record(root));
}

base::Result<StorageSessionStatus> read_storage_session_status(const shell::AppHandle& app) {
    auto root = resolve_storage_root(app);
    RETURN_IF_ERROR(root);
    auto machine_id = load_machine_id(app);
    RETURN_IF_ERROR(machine_id);
    return session_status(app, *root, std::move(*machine_id), read_session_record_within(app, *root));
}

namespace {

// How long a claim waits for another instance's claim of the same root.
constexpr auto kClaimLockPatience = std::chrono::seconds(10);

using SharedDescriptor = std::shared_ptr<file::FileDescriptor>;

// Holds the claim lock of a root, so that reading the record and writing a
// new one is one step among instances: of two started together, the second
// reads the first one's claim. The lock is a file of its own, since the
// record is replaced by a rename and a lock on it would not outlive that.
// Opened on the files lane: an open that hangs past the folder bound is
// refused, and when it ends later its descriptor closes with no caller.
base::Result<SharedDescriptor> lock_session_claims(const shell::AppHandle& app, const fs::path& root) {
    const fs::path path = root / kSessionLockFileName;
    auto opened = answer_within<base::Result<SharedDescriptor>>(
        app, "storage-session-lock\n" + root.string(),
        [root, path]() -> base::Result<SharedDescriptor> {
            std::error_code ec;
            file::create_directories(root, ec);  // a failure shows in the open below
            auto lock = file::open_regular_file_for_write(path, O_CREAT, 0644);
            if (!lock)
                return std::unexpected("Failed to lock storage session " + path_text(path) + ": " +
                                       lock.error().text());
            return std::make_shared<file::FileDescriptor>(std::move(*lock));
        },
        kFolderAnswerBound);
    if (!opened) return std::unexpected(folder_does_not_answer("The storage folder", path_text(root)));
    RETURN_IF_ERROR(*opened);
    SharedDescriptor lock = std::move(**opened);
    const file::LockTaking taken =
        file::lock_file(lock->get(), file::LockKind::Exclusive, std::chrono::steady_clock::now() + kClaimLockPatience);
    if (taken.outcome == file::LockTaking::Outcome::Failed)
        return std::unexpected("Failed to lock storage session " + path_text(path) + ": " +
                               base::os_error_text(taken.error_number));
    if (!taken)
        return std::unexpected("Storage session " + path_text(path) +
                               " stays locked by another app instance. Writes are blocked for now.");
    return lock;
}

// The record on disk is this process's own, fresh, and not older than the
// renewal interval (a clock set back renews at once).
bool holds_recent_claim(const StorageSessionStatus& status, std::int64_t now) {
    return !status.stale && status.owner_machine_id == status.machine_id &&
           status.owner_session_id == status.session_id && status.owner_process_id == status.process_id &&
           status.updated_at && now >= *status.updated_at && now - *status.updated_at < kSessionRenewIntervalMs;
}

}  // namespace

base::Status claim_storage_session(const shell::AppHandle& app) {
    // One claim at a time in this process: two first claims side by side
    // would each stamp their own start time, and a preparation that captured
    // one would see the other as a changed session.
    static std::timed_mutex claim_mutex;
    auto root = resolve_storage_root(app);
    RETURN_IF_ERROR(root);
    // A claim takes moments; one that holds the lock past the bound is stuck
    // in a root that stopped answering after its look, and a wait behind it
    // would never end.
    std::unique_lock lock(claim_mutex, std::defer_lock);
    if (!lock.try_lock_for(kFolderAnswerBound))
        return std::unexpected(folder_does_not_answer("The storage folder", path_text(*root)));
    // A claim's read or write that outlived its caller still holds the
    // root's claim lock: a claim now would wait on our own lock and then
    // blame another instance.
    static std::map<std::string, std::weak_ptr<const void>> held_by_stuck_work;
    const std::string root_key = root->string();
    if (auto found = held_by_stuck_work.find(root_key); found != held_by_stuck_work.end()) {
        if (!found->second.expired())
            return std::unexpected(folder_does_not_answer("The storage folder", path_text(*root)));
        held_by_stuck_work.erase(found);
    }
    auto claim_lock = lock_session_claims(app, *root);
    RETURN_IF_ERROR(claim_lock);
    // What the claim's steps hold the lock by; each lets go as it ends, so
    // it outlives this call only in a step still stuck.
    std::shared_ptr<const void> hold = std::make_shared<SharedDescriptor>(*claim_lock);
    held_by_stuck_work[root_key] = hold;
    auto machine_id = load_machine_id(app);
    RETURN_IF_ERROR(machine_id);
    auto status = session_status(app, *root, std::move(*machine_id), read_session_record_within(app, *root, hold));
    RETURN_IF_ERROR(status);
    if (status->active) {
        const std::string owner = status->owner_process_id ? "process id " + std::to_string(*status->owner_process_id)
                                                           : status->owner_machine_id.value_or(std::string());
        return std::unexpected("Storage is active in another app instance (" + owner + "). Writes are blocked for " +
                               status->current_path + ".");
    }
    const std::int64_t now = base::current_time_millis();
    const fs::path target = *root / kSessionFileName;
    if (holds_recent_claim(*status, now)) return {};
    StorageSessionRecord record;
    record.machine_id = status->machine_id;
    record.session_id = current_session_id();
    record.process_id = current_process_id();
    record.started_at = status->stale ? now : status->started_at.value_or(now);
    record.updated_at = now;
    // Without a lease the claim is judged by its age and process id alone.
    if (auto lease = own_process_owner(app)) record.owner_lease = std::move(*lease);
    // Written on the files lane too, the lock held until the write ends: one
    // that ends after its caller was refused is a whole claim of this
    // instance, which the next call finds.
    auto written = answer_within<base::Status>(
        app, "storage-session-write\n" + root->string(),
        [target, text = codec::to_text_indented(record), keep = hold]() mutable -> base::Status {
            auto replaced = file::replace_file_durably(target, text);
            keep.reset();
            if (!replaced)
                return std::unexpected(file::describe_replace_failure(replaced.error(), "storage session", target));
            return {};
        },
        kFolderAnswerBound);
    if (!written) return std::unexpected(folder_does_not_answer("The storage folder", path_text(*root)));
    return *written;
}

}  // namespace quorvane::storage
