/*
 * Moves an entry to the trash by renaming it, which works only within one file system, so the
 * entry's device decides between the trash under the data folder and a per-user folder at the
 * mount point. The path form opens the parent folder and hands over to the descriptor form. That
 * one writes the info record first, then renames the entry into the files folder under the same
 * name. When the write or the rename fails, it tries to take the record back.
 */
#include "storage/trash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/percent.hpp"
#include "base/result.hpp"
#include "file/exclusive_file.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "shell/paths.hpp"
#include "storage/path_text.hpp"

namespace quorvane::storage {

namespace fs = std::filesystem;

namespace {

std::string local_deletion_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    return buffer;
}

// The mount point of the file system that holds `path`.
fs::path top_directory(const fs::path& path, dev_t device) {
    // Climbs while the parent is on the same device. For /mnt/usb/a/b.txt with a disk mounted on
    // /mnt/usb, it starts at /mnt/usb/a, moves up to /mnt/usb and stops, as /mnt is on another
    // device. The root is its own parent and ends the climb too.
    fs::path current = path.parent_path();
    for (;;) {
        const fs::path up = current.parent_path();
        if (up == current) return current;
        const auto st = file::stat_path(up, /*follow_link=*/true);
        if (!st || st->st_dev != device) return current;
        current = up;
    }
}

// The recorded path is the caller's path as given for the trash under the data folder, and
// relative to the mount point for the other one.
struct TrashTarget {
    file::FileDescriptor trash_dir;
    std::string recorded_path;  // Path= of the .trashinfo
};

file::FileDescriptor open_folder_at(int parent_fd, const char* name) {
    auto opened = file::open_folder_at(parent_fd, name, O_NOFOLLOW);
    if (!opened) {
        errno = opened.error().error_number;  // read by the callers, as the open left it
        return file::FileDescriptor();
    }
    return std::move(*opened);
}

// The mount point of the file system that holds the folder `folder_fd`,
// reached through ".." (never by a path text that may lead elsewhere now).
base::Result<file::FileDescriptor> top_folder(int folder_fd, dev_t device) {
    auto opened = file::open_folder_at(folder_fd, ".");
    if (!opened) return std::unexpected(base::os_error_text(opened.error().error_number));
    file::FileDescriptor current = std::move(*opened);
    for (;;) {
        auto opened_up = file::open_folder_at(current.get(), "..");
        file::FileDescriptor up = opened_up ? std::move(*opened_up) : file::FileDescriptor();
        struct stat here {};
        struct stat st {};
        // At the root, ".." leads back to the same folder, so equal device and inode end the
        // climb. A parent that cannot be opened or read ends it as well, with the folder reached
        // so far.
        if (up.get() < 0 || ::fstat(up.get(), &st) != 0 || ::fstat(current.get(), &here) != 0 || st.st_dev != device ||
            (st.st_ino == here.st_ino && st.st_dev == here.st_dev))
            return current;
        current = std::move(up);
    }
}

base::Result<TrashTarget> choose_trash(int folder_fd, const fs::path& path, dev_t device) {
    auto data = shell::Paths().data_dir();
    // No data folder, a failed create or another device falls through to the trash at the mount
    // point. Once this trash is chosen, failing to open it is an error instead.
    if (data) {
        std::error_code ec;
        file::create_directories(*data / "Trash", ec);
        if (!ec) {
            const auto st = file::stat_path(*data, /*follow_link=*/true);
            if (st && st->st_dev == device) {
                auto trash = file::open_folder(*data / "Trash");
                if (!trash) return std::unexpected(base::os_error_text(trash.error().error_number));
                return TrashTarget{std::move(*trash), path.native()};
            }
        }
    }
    auto top = top_folder(folder_fd, device);
    RETURN_IF_ERROR(top);
    const std::string name = ".Trash-" + std::to_string(::getuid());
    // A folder left by an earlier call is reused. Its owner is checked below on the opened
    // descriptor, so the check and the later use concern the same folder.
    if (auto made = file::make_folder_at(top->get(), name.c_str(), 0700); !made && made.error().error_number != EEXIST)
        return std::unexpected(base::os_error_text(made.error().error_number));
    // The folder must be this user's own real folder, not a planted link.
    file::FileDescriptor trash = open_folder_at(top->get(), name.c_str());
    struct stat st {};
    if (trash.get() < 0 || ::fstat(trash.get(), &st) != 0 || st.st_uid != ::getuid()) {
        return std::unexpected("trash folder " + path_text(top_directory(path, device) / name) +
                               " is not owned by this user");
    }
    return TrashTarget{std::move(trash), file::relative(path, top_directory(path, device)).native()};
}

base::Result<file::FileDescriptor> trash_subfolder(int trash_fd, const char* name) {
    if (auto made = file::make_folder_at(trash_fd, name, 0700); !made && made.error().error_number != EEXIST)
        return std::unexpected(base::os_error_text(made.error().error_number));
    file::FileDescriptor folder = open_folder_at(trash_fd, name);
    if (folder.get() < 0) return std::unexpected(base::os_error_text(errno));
    return folder;
}

}  // namespace

base::Status move_path_to_trash(const fs::path& given) {
    std::error_code ec;
    const fs::path path = fs::absolute(given, ec).lexically_normal();
    if (ec)
        return std::unexpected("Failed to move " + path_text(given) + " to Recycle Bin: " + base::os_error_text(ec));
    // A path that is the root or ends in a slash has no entry name: /data/x/.. becomes /data/ and
    // is refused with EINVAL. It is still opened itself, so that a failure to open it is reported
    // first.
    const fs::path parent = path.has_filename() ? path.parent_path() : path;
    auto folder = file::open_folder(parent);
    if (!folder || !path.has_filename())
        return std::unexpected("Failed to move " + path_text(given) + " to Recycle Bin: " +
                               base::os_error_text(!folder ? folder.error().error_number : EINVAL));
    return move_entry_to_trash_at(folder->get(), path.filename().native(), path);
}

base::Status move_entry_to_trash_at(int folder_fd, const std::string& base, const fs::path& path) {
    const std::string prefix = "Failed to move " + path_text(path) + " to Recycle Bin: ";
    // Looks at a link itself, not at its target: the link is what gets renamed, so its own device
    // picks the trash.
    const auto st = file::stat_at(folder_fd, base.c_str(), /*follow_link=*/false);
    if (!st) return std::unexpected(prefix + base::os_error_text(st.error().error_number));
    auto trash = choose_trash(folder_fd, path, st->st_dev);
    RETURN_IF_ERROR_WITH(trash, base::prefixed(prefix));
    auto files = trash_subfolder(trash->trash_dir.get(), "files");
    RETURN_IF_ERROR_WITH(files, base::prefixed(prefix));
    auto info = trash_subfolder(trash->trash_dir.get(), "info");
    RETURN_IF_ERROR_WITH(info, base::prefixed(prefix));

    const std::string record = "[Trash Info]\nPath=" + base::percent_encode(trash->recorded_path, base::kPathBytes) +
                               "\nDeletionDate=" + local_deletion_date() + "\n";
    // The .trashinfo file is created exclusively first: it reserves the name.
    for (int n = 1; n < 10000; ++n) {
        // For a.txt the names tried are a.txt, a.txt.2, a.txt.3 and so on up to a.txt.9999.
        const std::string name = n == 1 ? base : base + "." + std::to_string(n);
        const std::string info_name = name + ".trashinfo";
        auto file = file::create_exclusive_file_at(info->get(), info_name, 0644);
        if (!file) {
            if (file.error().error_number == EEXIST) continue;
            return std::unexpected(prefix + file.error().text());
        }
        const auto written = file::write_all(file->get(), record);
        // Closed even after a failed write, since close can report a late write error. Either
        // failure drops the record, and the write's cause is reported first.
        const auto closed = file->close();
        if (!written || !closed) {
            (void)file::remove_at(info->get(), info_name.c_str());
            return std::unexpected(prefix + (!written ? written.error() : closed.error()).text());
        }
        // A name can be free in info yet taken in files by an entry without a record. The rename
        // then fails rather than replace that entry, the reservation is dropped and the next
        // number is tried.
        if (auto moved = file::rename_no_replace_at(folder_fd, base, files->get(), name); !moved) {
            (void)file::remove_at(info->get(), info_name.c_str());
            if (moved.error().error_number == EEXIST) continue;
            return std::unexpected(prefix + moved.error().text());
        }
        return {};
    }
    return std::unexpected(prefix + "no free name in the trash");
}

}  // namespace quorvane::storage
