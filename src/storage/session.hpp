#pragma once
// The session lock that keeps one live instance the writer of a storage
// root: storage-session.json in the root, renewed on every write.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "codec/record.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::storage {

struct StorageSessionRecord {
    std::string machine_id;
    std::optional<std::string> session_id;
    std::optional<std::uint32_t> process_id;
    std::int64_t started_at = 0;
    std::int64_t updated_at = 0;
    // The owner's lease on its data folder (see process_owner.hpp): while the
    // kernel keeps it locked the owner lives, however long since it wrote.
    std::optional<std::string> owner_lease = std::nullopt;
    friend bool operator==(const StorageSessionRecord&, const StorageSessionRecord&) = default;
};

struct StorageSessionStatus {
    std::string current_path;
    std::string machine_id;
    std::string session_id;
    std::uint32_t process_id = 0;
    bool active = false;
    bool stale = false;
    std::optional<std::string> owner_machine_id;
    std::optional<std::string> owner_session_id;
    std::optional<std::uint32_t> owner_process_id;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> updated_at;
};

inline constexpr const char* kSessionFileName = "storage-session.json";
// Beside the record: the advisory lock that makes a claim one step.
inline constexpr const char* kSessionLockFileName = "storage-session.json.lock";
inline constexpr const char* kMachineIdFileName = "machine_id";
// Another instance's claim counts while it is at most this old, or while
// the instance holds the lease the claim names.
inline constexpr std::int64_t kSessionFreshnessMs = 120'000;
// This instance's own claim is written again once it is this old: well
// within the freshness, and not a durable rewrite on every write.
inline constexpr std::int64_t kSessionRenewIntervalMs = 10'000;

// This process's session id, made at first use.
const std::string& current_session_id();
std::uint32_t current_process_id();

// The machine id from the application data folder, made on first use.
[[nodiscard]] base::Result<std::string> load_machine_id(const shell::AppHandle& app);

// True when the record is at most kSessionFreshnessMs old (saturating; a
// time in the future is fresh).
bool is_session_fresh(std::int64_t now_ms, std::int64_t updated_at_ms);

// Whether a process of this computer still runs.
bool process_is_alive(std::uint32_t pid);

[[nodiscard]] base::Result<StorageSessionStatus> inspect_storage_session_file(const shell::AppHandle& app,
                                                                              const std::filesystem::path& root);
[[nodiscard]] base::Result<StorageSessionStatus> read_storage_session_status(const shell::AppHandle& app);
// Succeeds when no other live instance holds a fresh claim, and then writes
// this instance's record unless this process wrote it less than
// kSessionRenewIntervalMs ago. Every write to a storage root calls it first.
[[nodiscard]] base::Status claim_storage_session(const shell::AppHandle& app);

}  // namespace quorvane::storage

// JSON forms, keys in the order they are written: the record is the content
// of storage-session.json, the status a command's answer.
namespace quorvane::codec {

template <>
struct Declaration<storage::StorageSessionRecord> {
    using R = storage::StorageSessionRecord;
    // A positional array may end before sessionId or processId: those are
    // then absent, and the length error names the position of startedAt.
    // Records from before the owner's lease have none.
    static constexpr auto value =
        record<R>("StorageSessionRecord", req("machineId", &R::machine_id), dflt("sessionId", &R::session_id),
                  dflt("processId", &R::process_id), req("startedAt", &R::started_at), req("updatedAt", &R::updated_at),
                  opt_dflt("ownerLease", &R::owner_lease).omit_if_none());
};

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

}  // namespace quorvane::codec
