#include "sqlite/named_database.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>

#include "base/os_error.hpp"

namespace quorvane::sqlite {

namespace fs = std::filesystem;

namespace {

constexpr int kDefaultNamedFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

std::unexpected<DbError> cannot_open(std::string message) {
    return std::unexpected(DbError{DbError::Kind::Sqlite, SQLITE_CANTOPEN, std::move(message)});
}

DbResult<void> check_one(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return cannot_open(path.native() + ": " + base::os_error_text(errno));
    }
    if (!S_ISREG(info.st_mode)) return cannot_open(path.native() + ": not a regular file");
    return {};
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

}  // namespace quorvane::sqlite
