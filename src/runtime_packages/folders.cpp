/*
 * Runs the installer's folder steps as single attempts answering 0 or an errno, and hands them to
 * one retry loop. The *_once helpers and the lambdas supply an attempt, retry_with_pauses repeats
 * it, and the public functions turn the last errno into a message naming the path. The rotation at
 * the end builds on these: it renames the old installation aside and the staging folder into its
 * place, and falls back to the recursive copy when that second rename fails. No state outlives a
 * call, so callers must keep two rotations of one package apart themselves.
 */
#include "runtime_packages/folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include <sys/stat.h>

#include "base/blocking.hpp"
#include "base/fiber.hpp"
#include "base/os_error.hpp"
#include "file/file_copy.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "storage/path_text.hpp"

namespace quorvane::runtime_packages {
namespace {

namespace fs = std::filesystem;

// Any failed stat counts as absent, so a link whose target is gone answers false here.
bool exists_following_links(const fs::path& path) {
    return file::stat_path(path, /*follow_link=*/true).has_value();
}

// One attempt for the retry loop. A file standing where the folder should be becomes ENOTDIR, so
// callers can rely on a folder after 0.
int create_dirs_once(const fs::path& path) {
    std::error_code error;
    file::create_directories(path, error);
    // create_directories reports an existing non-folder as success on some
    // paths; a folder is what the callers need.
    if (!error && !file::is_directory(path, error)) return ENOTDIR;
    return error ? error.value() : 0;
}

int remove_all_once(const fs::path& path) {
    std::error_code error;
    file::remove_all(path, error);
    return error ? error.value() : 0;
}

// Copies one regular file (a FIFO or device in the tree is refused, never
// waited on), replacing the target, which takes the source's permission
// bits; the failure's text goes to `failure`.
int copy_file_once(const fs::path& from, const fs::path& to, std::string& failure) {
    auto copied = file::copy_file_durably(from, to);
    if (copied) return 0;
    failure = copied.error().text();
    // An error without a number becomes EINVAL, because 0 would tell the retry loop that the copy
    // had worked.
    return copied.error().error_number != 0 ? copied.error().error_number : EINVAL;
}

}  // namespace

// The kind of error is not looked at, so a lasting one such as a full disk costs the whole wait
// too: ten attempts with nine pauses of 250 ms, 2.25 s in all, besides the attempts themselves.
int retry_with_pauses(const FolderOps& ops, const std::function<int()>& attempt) {
    int last = 0;
    for (int round = 1; round <= kRetryAttempts; ++round) {
        last = attempt();
        if (last == 0) return 0;
        // No pause follows the last attempt, since nothing would be tried after it.
        if (round == kRetryAttempts) break;
        if (ops.sleep) {
            ops.sleep(kRetryPause);
        } else {
            base::pause_for(kRetryPause);
        }
    }
    return last;
}

std::uint64_t unix_timestamp_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_timestamp_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

base::Status create_dir_all_with_retry(const fs::path& path, const FolderOps& ops) {
    const int error = retry_with_pauses(ops, [&] { return create_dirs_once(path); });
    if (error != 0)
        return std::unexpected("failed to create directory " + storage::path_text(path) + ": " +
                               base::os_error_text(error));
    return {};
}

base::Status remove_dir_all_with_retry(const fs::path& path, const FolderOps& ops) {
    // With nothing there the call succeeds without entering the retry loop, so clean-up code may
    // call it for folders already moved away.
    if (!exists_following_links(path)) return {};
    const int error = retry_with_pauses(ops, [&] { return remove_all_once(path); });
    if (error != 0)
        return std::unexpected("failed to remove directory " + storage::path_text(path) + ": " +
                               base::os_error_text(error));
    return {};
}

base::Status rename_with_retry(const fs::path& from, const fs::path& to, const FolderOps& ops) {
    const int error = retry_with_pauses(ops, [&] {
        if (ops.rename) return ops.rename(from, to);
        const auto renamed = file::rename_replacing(from, to);
        return renamed ? 0 : renamed.error().error_number;
    });
    if (error != 0)
        return std::unexpected("failed to rename " + storage::path_text(from) + " to " + storage::path_text(to) + ": " +
                               base::os_error_text(error));
    return {};
}

// Merges into a target that already exists: files of the same name are replaced and files found
// only in the target stay. The first failure ends the copy and leaves what was copied so far.
base::Status copy_dir_recursive(const fs::path& source, const fs::path& target, const FolderOps& ops) {
    RETURN_IF_ERROR(create_dir_all_with_retry(target, ops));
    const file::FolderListing listing = file::list_folder_entries(source);
    if (listing.open_error)
        return std::unexpected("failed to read directory " + storage::path_text(source) + ": " +
                               base::os_error_text(listing.open_error));
    for (const file::FolderEntry& entry : listing.entries) {
        const fs::path to = target / entry.path.filename();
        // Links are left out: a copy never reaches outside the source tree.
        std::error_code kind_error;
        fs::file_status status(entry.type);
        // A type of none means the listing could not tell the kind, so it is looked up here
        // without following a link.
        if (entry.type == fs::file_type::none) status = file::symlink_status(entry.path, kind_error);
        if (kind_error)
            return std::unexpected("failed to read directory entry in " + storage::path_text(source) + ": " +
                                   base::os_error_text(kind_error));
        if (file::is_symlink(status)) continue;
        if (file::is_directory(status)) {
            RETURN_IF_ERROR(copy_dir_recursive(entry.path, to, ops));
            continue;
        }
        RETURN_IF_ERROR(create_dir_all_with_retry(to.parent_path(), ops));
        std::string failure;
        // Each failed attempt overwrites the text, so the message below describes the last one.
        const int copy_error = retry_with_pauses(ops, [&] { return copy_file_once(entry.path, to, failure); });
        if (copy_error != 0)
            return std::unexpected("failed to copy " + storage::path_text(entry.path) + " to " +
                                   storage::path_text(to) + ": " + failure);
    }
    // Checked after the loop: the entries that were read are copied first, but a listing cut short
    // still fails the call.
    if (listing.read_error)
        return std::unexpected("failed to read directory entry in " + storage::path_text(source) + ": " +
                               base::os_error_text(listing.read_error));
    return {};
}

// Both folders should lie on one file system for the renames to work; a staging folder elsewhere
// ends in the copy.
base::Status rotate_runtime_package(const fs::path& package_dir, const fs::path& staging, const FolderOps& ops) {
    const fs::path current = package_dir / "current";
    const fs::path previous = package_dir / ("previous-" + std::to_string(unix_timestamp_millis()));
    // A first installation has no "current", so there is nothing to move aside.
    if (exists_following_links(current)) {
        RETURN_IF_ERROR_WITH(rename_with_retry(current, previous, ops),
                             base::prefixed("failed to rotate existing runtime package: "));
    }
    if (auto renamed = rename_with_retry(staging, current, ops); !renamed) {
        // Put the old installation back, then lay the new files over it.
        if (exists_following_links(previous)) (void)rename_with_retry(previous, current, ops);
        // Needed when there was no old installation to put back: the copy then fills a new, empty
        // folder.
        RETURN_IF_ERROR(create_dir_all_with_retry(current, ops));
        if (auto copied = copy_dir_recursive(staging, current, ops); !copied)
            return std::unexpected("failed to install runtime package by rename (" + renamed.error() +
                                   "); fallback copy also failed: " + copied.error());
    }
    (void)remove_dir_all_with_retry(previous, ops);
    // The renames changed entries of package_dir itself, so that is the folder synced, after the
    // old one is gone.
    file::sync_directory(package_dir);
    return {};
}

}  // namespace quorvane::runtime_packages
