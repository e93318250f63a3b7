#pragma once
// Folder operations of the installer: each retries a failed attempt (ten
// attempts, 250 ms apart) because a scanner or an indexer briefly holding a
// fresh file is common on desktops, and the rotation of a new installation
// into "current".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/result.hpp"

namespace quorvane::runtime_packages {

// How the operations below wait and rename; tests replace both.
struct FolderOps {
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: the real sleep
    // Renames `from` to `to`, answering 0 or an errno; empty: rename(2).
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
};

inline constexpr int kRetryAttempts = 10;
inline constexpr std::chrono::milliseconds kRetryPause{250};

// Runs `attempt` (0 or an errno) up to ten times with pauses between; the
// last errno, or 0.
int retry_with_pauses(const FolderOps& ops, const std::function<int()>& attempt);

// Milliseconds since the Unix epoch, 0 before it.
std::uint64_t unix_timestamp_millis();
// Seconds since the Unix epoch, 0 before it.
std::uint64_t unix_timestamp_seconds();

[[nodiscard]] base::Status create_dir_all_with_retry(const std::filesystem::path& path, const FolderOps& ops = {});
// A path that does not exist is removed at once.
[[nodiscard]] base::Status remove_dir_all_with_retry(const std::filesystem::path& path, const FolderOps& ops = {});
[[nodiscard]] base::Status rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                             const FolderOps& ops = {});
// Copies a folder tree; symbolic links are left out of the copy.
[[nodiscard]] base::Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target,
                                              const FolderOps& ops = {});

// Moves "current" aside to "previous-<ms>", the staging folder into its
// place (copying when the rename fails), then removes the previous folder.
[[nodiscard]] base::Status rotate_runtime_package(const std::filesystem::path& package_dir,
                                                  const std::filesystem::path& staging, const FolderOps& ops = {});

}  // namespace quorvane::runtime_packages
