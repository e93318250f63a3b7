/*
 * Wraps single file system calls as callables handed to detail::touch_off_carrier, many with a
 * second callable that picks the lane from the path through lane_for_path. A failed call comes
 * back as a FileError made of the step and errno, while a folder listing carries its own error
 * codes. The callables borrow the arguments by reference, so they must have finished before the
 * wrapper returns. Functions ending in _at work from an open folder descriptor instead of a path.
 * Listed entries remember their type, which lets later questions about them often skip the disk.
 */
#include "file/file_system.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <sys/file.h>

namespace quorvane::file {

namespace fs = std::filesystem;

FolderListing list_folder_entries(const fs::path& folder) {
    return detail::touch_off_carrier(
        [&]() -> FolderListing {
            FolderListing listing;
            fs::directory_iterator it(folder, listing.open_error);
            if (listing.open_error) return listing;
            // A failed increment turns the iterator into the end one, so the loop stops with
            // read_error set and the entries found so far kept. A caller must look at read_error
            // to tell a cut-short listing from a whole one.
            for (const fs::directory_iterator end; it != end; it.increment(listing.read_error)) {
                std::error_code type_error;
                // Known from the listing itself on most file systems; an lstat otherwise.
                const fs::file_type type = it->symlink_status(type_error).type();
                // An entry whose type could not be read is still listed, as none, which makes the
                // FolderEntry questions ask by its path later.
                listing.entries.push_back(FolderEntry{it->path(), type_error ? fs::file_type::none : type});
            }
            return listing;
        },
        [&] { return lane_for_path(folder); });
}

// Answers from the listed type, so a regular file gives false without touching the disk. A link's
// listed type describes the link itself and none means unknown, so both go to the path. The listed
// type is a snapshot: a change made since the listing is not seen.
bool FolderEntry::is_directory(std::error_code& ec) const {
    ec.clear();
    if (type != fs::file_type::symlink && type != fs::file_type::none) return type == fs::file_type::directory;
    return file::is_directory(path, ec);
}

bool FolderEntry::is_regular_file(std::error_code& ec) const {
    ec.clear();
    if (type != fs::file_type::symlink && type != fs::file_type::none) return type == fs::file_type::regular;
    return file::is_regular_file(path, ec);
}

namespace {

// Must be the first thing called after the failure, in the same callable: errno belongs to the
// thread that made the call, and a later call may overwrite it.
std::unexpected<FileError> failed_with_errno(FileStep step) {
    return std::unexpected(FileError{step, errno});
}

}  // namespace

// Makes one level only: a missing parent is ENOENT and a name already taken is EEXIST. The umask
// trims the mode, so 0777 under umask 022 gives 0755.
FileResult<void> make_folder(const fs::path& path, mode_t mode) {
    return detail::touch_off_carrier(
        [&]() -> FileResult<void> {
            if (::mkdir(path.c_str(), mode) != 0) return failed_with_errno(FileStep::CreateFolder);
            return {};
        },
        [&] { return lane_for_path(path); });
}

// Follows a link to its target and, unlike make_folder, is not trimmed by the umask. Failure is
// reported as FileStep::Write.
FileResult<void> change_mode(const fs::path& path, mode_t mode) {
    return detail::touch_off_carrier(
        [&]() -> FileResult<void> {
            if (::chmod(path.c_str(), mode) != 0) return failed_with_errno(FileStep::Write);
            return {};
        },
        [&] { return lane_for_path(path); });
}

// Replaces an existing file at the new name in one step. The lane comes from the old name alone; a
// rename across file systems fails with EXDEV.
FileResult<void> rename_replacing(const fs::path& from, const fs::path& to) {
    return detail::touch_off_carrier(
        [&]() -> FileResult<void> {
            if (::rename(from.c_str(), to.c_str()) != 0) return failed_with_errno(FileStep::Rename);
            return {};
        },
        [&] { return lane_for_path(from); });
}

FileResult<struct stat> stat_path(const fs::path& path, bool follow_link) {
    return detail::touch_off_carrier(
        [&]() -> FileResult<struct stat> {
            struct stat info {};
            const int rc = follow_link ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
            if (rc != 0) return failed_with_errno(FileStep::Open);
            return info;
        },
        [&] { return lane_for_path(path); });
}

// Never replaces: a taken name is EEXIST, and two file systems give EXDEV.
FileResult<void> make_hard_link(const fs::path& existing, const fs::path& link) {
    return detail::touch_off_carrier(
        [&]() -> FileResult<void> {
            if (::link(existing.c_str(), link.c_str()) != 0) return failed_with_errno(FileStep::Create);
            return {};
        },
        [&] { return lane_for_path(existing); });
}

// A missing file is an error here (ENOENT), unlike in remove_file_if_exists.
FileResult<void> remove_file(const fs::path& path) {
    return detail::touch_off_carrier(
        [&]() -> FileResult<void> {
            if (::unlink(path.c_str()) != 0) return failed_with_errno(FileStep::Remove);
            return {};
        },
        [&] { return lane_for_path(path); });
}

// access judges by the real user and group ids, not the effective ones that an open would use.
FileResult<void> check_access(const fs::path& path, int mode) {
    return detail::touch_off_carrier(
        [&]() -> FileResult<void> {
            if (::access(path.c_str(), mode) != 0) return failed_with_errno(FileStep::Open);
            return {};
        },
        [&] { return lane_for_path(path); });
}

FileResult<fs::path> real_path(const fs::path& path) {
    return detail::touch_off_carrier(
        [&]() -> FileResult<fs::path> {
            // The null buffer makes realpath allocate the result, hence the free once it is
            // copied. Each part of the path must exist, or the call fails.
            char* resolved = ::realpath(path.c_str(), nullptr);
            if (resolved == nullptr) return failed_with_errno(FileStep::Open);
            fs::path out(resolved);
            std::free(resolved);
            return out;
        },
        [&] { return lane_for_path(path); });
}

FileResult<struct statx> statx_path(const fs::path& path, unsigned int mask) {
    return detail::touch_off_carrier([&]() -> FileResult<struct statx> {
        struct statx info {};
        // Flags of 0 follow a final link. The mask is a request: stx_mask in the result tells
        // which fields were really filled.
        if (::statx(AT_FDCWD, path.c_str(), 0, mask, &info) != 0) return failed_with_errno(FileStep::Open);
        return info;
    });
}

FileResult<struct stat> stat_at(int dir_fd, const char* name, bool follow_link) {
    return detail::touch_off_carrier([&]() -> FileResult<struct stat> {
        struct stat info {};
        if (::fstatat(dir_fd, name, &info, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
            return failed_with_errno(FileStep::Open);
        return info;
    });
}

FileResult<void> make_folder_at(int dir_fd, const char* name, mode_t mode) {
    return detail::touch_off_carrier([&]() -> FileResult<void> {
        if (::mkdirat(dir_fd, name, mode) != 0) return failed_with_errno(FileStep::CreateFolder);
        return {};
    });
}

FileResult<void> remove_at(int dir_fd, const char* name, bool folder) {
    return detail::touch_off_carrier([&]() -> FileResult<void> {
        // The caller must know the kind: with AT_REMOVEDIR only an empty folder goes, and without
        // it a folder is refused.
        if (::unlinkat(dir_fd, name, folder ? AT_REMOVEDIR : 0) != 0) return failed_with_errno(FileStep::Remove);
        return {};
    });
}

FileResult<void> rename_at(int from_dir_fd, const char* from, int to_dir_fd, const char* to) {
    return detail::touch_off_carrier([&]() -> FileResult<void> {
        if (::renameat(from_dir_fd, from, to_dir_fd, to) != 0) return failed_with_errno(FileStep::Rename);
        return {};
    });
}

namespace {

// Shared by the two wrappers below, which call it from inside their own callable, so it makes the
// open directly.
FileResult<FileDescriptor> open_folder_here(int dir_fd, const char* name, int extra_flags) {
    // O_DIRECTORY makes the open refuse anything else before it could wait.
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
    if (fd < 0) return failed_with_errno(FileStep::Open);
    return FileDescriptor(fd);
}

}  // namespace

FileResult<FileDescriptor> open_folder_at(int dir_fd, const char* name, int extra_flags) {
    return detail::touch_off_carrier([&] { return open_folder_here(dir_fd, name, extra_flags); });
}

FileResult<FileDescriptor> open_folder(const fs::path& path, int extra_flags) {
    return detail::touch_off_carrier([&] { return open_folder_here(AT_FDCWD, path.c_str(), extra_flags); },
                                     [&] { return lane_for_path(path); });
}

FileResult<FileDescriptor> open_at(int dir_fd, const char* name, int flags) {
    return detail::touch_off_carrier([&]() -> FileResult<FileDescriptor> {
        // No mode is passed, so flags must not hold O_CREAT or O_TMPFILE, which make openat read
        // one.
        const int fd = ::openat(dir_fd, name, flags | O_CLOEXEC);
        if (fd < 0) return failed_with_errno(FileStep::Open);
        return FileDescriptor(fd);
    });
}

// One try without waiting: a lock held elsewhere comes back as FileStep::Open with EWOULDBLOCK.
// The lock belongs to the open file description, so it lasts until that is unlocked or its last
// descriptor closes.
FileResult<void> try_lock_file(int fd, bool exclusive) {
    return detail::touch_off_carrier([&]() -> FileResult<void> {
        if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) return failed_with_errno(FileStep::Open);
        return {};
    });
}

FileResult<NamedTemporaryFile> create_temporary_file(std::string pattern) {
    return detail::touch_off_carrier(
        [&]() -> FileResult<NamedTemporaryFile> {
            // mkostemp writes the chosen name over the pattern's closing XXXXXX, which is why the
            // pattern is taken by value; without that ending it fails with EINVAL. The lane
            // callable reads the same string, so it has to run before the move below.
            const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
            if (fd < 0) return failed_with_errno(FileStep::Create);
            return NamedTemporaryFile{FileDescriptor(fd), fs::path(std::move(pattern))};
        },
        [&] { return lane_for_path(fs::path(pattern)); });
}

FileResult<fs::path> create_temporary_folder(std::string pattern) {
    return detail::touch_off_carrier([&]() -> FileResult<fs::path> {
        // The folder is made with mode 0700, and its final name replaces the XXXXXX in the
        // pattern.
        if (::mkdtemp(pattern.data()) == nullptr) return failed_with_errno(FileStep::CreateFolder);
        return fs::path(std::move(pattern));
    });
}

}  // namespace quorvane::file
