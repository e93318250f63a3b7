#include "sqlite/named_database.hpp"

#include <fcntl.h>
#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "sqlite/checked_open.hpp"

namespace quorvane::sqlite {

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultNamedFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

std::unexpected<DbError> cannot_open(std::string message) {
    return std::unexpected(DbError{DbError::Kind::Sqlite, SQLITE_CANTOPEN, std::move(message)});
}

DbResult<void> check_one_at(int folder_fd, const std::string& name, const std::string& shown) {
    struct stat info {};
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return cannot_open(shown + ": " + base::os_error_text(errno));
    }
    if (!S_ISREG(info.st_mode)) return cannot_open(shown + ": not a regular file");
    return {};
}

DbResult<void> check_one(const fs::path& path) {
    return check_one_at(AT_FDCWD, path.native(), path.native());
}

constexpr const char* kHeldFolderVfs = "quorvane-held-folder";

// The unix VFS with one change: a full path name is the name given. The
// unix VFS resolves every link on the way into a path text, and the
// /proc/self/fd/<n> link would turn into the folder's path as it reads now.
int held_full_pathname(sqlite3_vfs*, const char* path, int out_size, char* out) {
    const std::size_t length = std::strlen(path);
    if (path[0] != '/' || length + 1 > static_cast<std::size_t>(out_size)) return SQLITE_CANTOPEN;
    std::memcpy(out, path, length + 1);
    return SQLITE_OK;
}

bool register_held_folder_vfs() {
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once, [] {
        sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
        if (unix_vfs == nullptr) return;
        // Same functions and app data as the unix VFS, so files opened
        // through either share its locks (they are kept per inode).
        static sqlite3_vfs held = *unix_vfs;
        held.pNext = nullptr;
        held.zName = kHeldFolderVfs;
        held.xFullPathname = &held_full_pathname;
        registered = sqlite3_vfs_register(&held, 0) == SQLITE_OK;
    });
    return registered;
}

// The folder with its links resolved, so that the no-follow open refuses a
// link only where the database itself is one. A folder that cannot be
// resolved is left as given and SQLite reports it as it would.
fs::path with_resolved_folder(const fs::path& path) {
    const fs::path folder = path.parent_path();
    if (folder.empty()) return path;
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
    if (!resolved) return path;
    return fs::path(resolved.get()) / path.filename();
}

}  // namespace

DbResult<void> check_named_database_files(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos) return cannot_open("path contains a NUL byte");
    RETURN_IF_ERROR(check_one(path));
    for (const char* suffix : kDatabaseSideFileSuffixes) {
        fs::path side = path;
        side += suffix;
        RETURN_IF_ERROR(check_one(side));
    }
    return {};
}

DbResult<Database> open_named_database(const fs::path& path, int flags) {
    if (path.native().find('\0') != std::string::npos) return cannot_open("path contains a NUL byte");
    const fs::path resolved = with_resolved_folder(path);
    RETURN_IF_ERROR(check_named_database_files(resolved));
    // A URI name could pick another VFS or open mode than the caller's.
    return Database::open(resolved, (flags & ~SQLITE_OPEN_URI) | SQLITE_OPEN_NOFOLLOW);
}

DbResult<Database> open_named_database(const fs::path& path) {
    return open_named_database(path, kDefaultNamedFlags);
}

DbResult<Database> open_database_in_folder(int folder_fd, const std::string& name, int flags) {
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return cannot_open("not a file name: " + name);
    const std::string path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + name;
    RETURN_IF_ERROR(check_one_at(folder_fd, name, path));
    for (const char* suffix : kDatabaseSideFileSuffixes)
        RETURN_IF_ERROR(check_one_at(folder_fd, name + suffix, path + suffix));
    // Database::open installs the checked open, which the copied VFS shares.
    if (!install_checked_open() || !register_held_folder_vfs())
        return cannot_open("SQLite offers no VFS that opens through a held folder");
    return Database::open(path, (flags & ~SQLITE_OPEN_URI) | SQLITE_OPEN_NOFOLLOW, kHeldFolderVfs);
}

}  // namespace quorvane::sqlite
