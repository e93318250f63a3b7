#include "sqlite/checked_open.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace quorvane::sqlite {
namespace {

// The type of the "open" slot of SQLite's unix VFS.
using OpenCall = int (*)(const char* path, int flags, int mode);

// The type of the "unlink" slot.
using UnlinkCall = int (*)(const char* path);

// SQLite's own open and unlink, set once before ours are installed and
// never after.
OpenCall system_open = nullptr;
UnlinkCall system_unlink = nullptr;

// What SQLite may delete: a side file beside a file it opened through us,
// and a file it created itself (its temporaries, unlinked once opened).
// Nothing a database carries (a journal's super-journal name) adds to either.
struct OpenedFiles {
    std::mutex mutex;
    std::set<std::string> opened;
    std::set<std::string> created;
};

OpenedFiles& opened_files() {
    static OpenedFiles files;
    return files;
}

constexpr std::string_view kSideFileSuffixes[] = {"-journal", "-wal", "-shm"};

thread_local std::optional<std::string> refused_open;

// The devices SQLite opens by design, by path and device number: randomness
// for its seed, and the null device it parks on descriptors 0 to 2 when
// those are closed (so that a stray write to standard error cannot land in
// a database).
bool is_known_device(const char* path, const struct stat& info) {
    if (!S_ISCHR(info.st_mode)) return false;
    return (std::strcmp(path, "/dev/urandom") == 0 && info.st_rdev == ::makedev(1, 9)) ||
           (std::strcmp(path, "/dev/null") == 0 && info.st_rdev == ::makedev(1, 3));
}

bool is_allowed(const char* path, int flags, const struct stat& info) {
    if (S_ISREG(info.st_mode)) return true;
    // Nothing but a regular file is ever written through SQLite's open.
    if ((flags & O_ACCMODE) != O_RDONLY) return false;
    // A journal's folder, opened to sync its entries.
    if (S_ISDIR(info.st_mode)) return true;
    return is_known_device(path, info);
}

int checked_open(const char* path, int flags, int mode) {
    // O_NONBLOCK: a FIFO opened for reading would wait for a writer here.
    // O_NOCTTY: a terminal must not become ours by being opened.
    const int fd = system_open(path, flags | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) {
        // SQLite opens its side files without following a link: say why.
        if (errno == ELOOP && (flags & O_NOFOLLOW) != 0) refused_open = std::string(path) + ": not a regular file";
        return fd;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && is_allowed(path, flags, info)) {
        // Reads and writes of what is allowed never block; the flag only
        // mattered for the open. F_SETFL takes only the status flags asked.
        if ((flags & O_NONBLOCK) == 0) (void)::fcntl(fd, F_SETFL, flags);
        if (S_ISREG(info.st_mode)) {
            OpenedFiles& files = opened_files();
            const std::lock_guard lock(files.mutex);
            files.opened.emplace(path);
            if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) files.created.emplace(path);
        }
        return fd;
    }
    ::close(fd);
    refused_open = std::string(path) + ": not a regular file";
    // SQLite reports a failed open as SQLITE_CANTOPEN and tries once more
    // read-only; EPERM takes none of its special roads (EACCES would be
    // read as a read-only folder, EISDIR as a folder).
    errno = EPERM;
    return -1;
}

bool may_delete(std::string_view path) {
    OpenedFiles& files = opened_files();
    const std::lock_guard lock(files.mutex);
    if (files.created.erase(std::string(path)) > 0) return true;
    for (std::string_view suffix : kSideFileSuffixes) {
        if (!path.ends_with(suffix)) continue;
        std::string_view database = path.substr(0, path.size() - suffix.size());
        if (database.empty()) return false;
        // A side file is never itself the database its name is measured from.
        for (std::string_view other : kSideFileSuffixes)
            if (database.ends_with(other)) return false;
        return files.opened.contains(std::string(database));
    }
    return false;
}

int checked_unlink(const char* path) {
    if (may_delete(path)) return system_unlink(path);
    refused_open = std::string(path) + ": SQLite may delete only a database's own side files";
    errno = EPERM;
    return -1;
}

}  // namespace

bool install_checked_open() {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        // Initialises SQLite: no connection exists yet, so nothing else
        // reads the slot while it changes.
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr || vfs->xSetSystemCall == nullptr)
            return;
        system_open = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
        system_unlink = reinterpret_cast<UnlinkCall>(vfs->xGetSystemCall(vfs, "unlink"));
        if (system_open == nullptr || system_unlink == nullptr) return;
        installed =
            vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&checked_open)) == SQLITE_OK &&
            vfs->xSetSystemCall(vfs, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(&checked_unlink)) == SQLITE_OK;
    });
    return installed;
}

std::optional<std::string> take_refused_open() {
    return std::exchange(refused_open, std::nullopt);
}

void forget_refused_open() {
    refused_open.reset();
}

}  // namespace quorvane::sqlite
