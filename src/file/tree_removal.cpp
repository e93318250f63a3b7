/*
 * Deletes single entries or whole folder trees relative to an open folder descriptor, comparing
 * device and inode with the caller's expected pair before the named entry goes. The tree walk is a
 * loop instead of a recursion: it unlinks what is no folder in the current folder, steps down into
 * one subfolder, and climbs back to remove a folder once a listing shows no subfolder in it. Files
 * and links inside the tree are unlinked by name alone; the folders entered are checked again
 * before their removal.
 */
#include "file/tree_removal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/blocking.hpp"
#include "file/folder_walk.hpp"

namespace quorvane::file {

namespace {

std::unexpected<FileError> failed(int error_number) {
    return std::unexpected(FileError{FileStep::Remove, error_number});
}

// A link or a file under `name` fails the open with ELOOP or ENOTDIR, so no descriptor to a link's
// target is ever handed out. Callers read errno right after a negative descriptor.
FileDescriptor open_folder_no_follow(int parent_fd, const char* name) {
    return FileDescriptor(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Unlinks every entry of `folder_fd` that is no folder; the name of one
// subfolder left, if any.
FileResult<std::optional<std::string>> clear_files(int folder_fd) {
    std::optional<std::string> subfolder;
    int failure = 0;
    auto listed = list_folder(folder_fd, [&](const char* name) {
        struct stat st {};
        if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return true;
            failure = errno;
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            // One name is enough, because the caller lists this folder again after removing that
            // subfolder: with subfolders x and y, one goes in the first round and the other in the
            // next.
            if (!subfolder) subfolder = name;
            return true;
        }
        if (::unlinkat(folder_fd, name, 0) != 0 && errno != ENOENT) {
            failure = errno;
            return false;
        }
        return true;
    });
    // Checked before `listed`, so the errno of the entry that stopped the walk is what the caller
    // gets.
    if (failure != 0) return failed(failure);
    if (!listed) return std::unexpected(listed.error());
    return subfolder;
}

}  // namespace

std::optional<EntryIdentity> identity_of(int fd) {
    const base::ScopedBlockingCall blocking("a file removal");
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return EntryIdentity{st.st_dev, st.st_ino};
}

std::optional<EntryIdentity> identity_at(int folder_fd, const std::string& name) {
    const base::ScopedBlockingCall blocking("a file removal");
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return EntryIdentity{st.st_dev, st.st_ino};
}

FileResult<void> remove_file_at(int folder_fd, const std::string& name, const EntryIdentity& expected) {
    const base::ScopedBlockingCall blocking("a file removal");
    const auto held = identity_at(folder_fd, name);
    if (!held) return {};
    if (*held != expected) return failed(EEXIST);
    if (::unlinkat(folder_fd, name.c_str(), 0) != 0 && errno != ENOENT) return failed(errno);
    return {};
}

FileResult<void> remove_tree_at(int folder_fd, const std::string& name, const EntryIdentity& expected) {
    const base::ScopedBlockingCall blocking("a file removal");
    FileDescriptor top = open_folder_no_follow(folder_fd, name.c_str());
    if (top.get() < 0) {
        if (errno == ENOENT) return {};
        return failed(errno == ENOTDIR || errno == ELOOP ? EEXIST : errno);
    }
    // Compares the opened descriptor, not the name, so the folder checked is the very one that
    // gets listed. An empty optional equals no identity, so a failed fstat ends here too.
    if (identity_of(top.get()) != expected) return failed(EEXIST);
    // The folders entered below the top, each with the name it has in its
    // parent; only the deepest one is open.
    struct Level {
        EntryIdentity id;
        std::string name;
    };
    // At the start of each round the last level describes the folder `current` has open; every
    // push or pop below goes with a change of `current`.
    std::vector<Level> levels{{expected, name}};
    FileDescriptor current = std::move(top);
    for (;;) {
        auto subfolder = clear_files(current.get());
        if (!subfolder) return std::unexpected(subfolder.error());
        if (*subfolder) {
            FileDescriptor below = open_folder_no_follow(current.get(), (*subfolder)->c_str());
            if (below.get() < 0) {
                // Swapped for a link or a file since it was listed: it goes
                // as what it is now, on the next listing.
                if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
                return failed(errno);
            }
            const auto id = identity_of(below.get());
            if (!id) return failed(errno);
            levels.push_back({*id, std::move(**subfolder)});
            current = std::move(below);
            continue;
        }
        // Empty: removed from its parent, reached back through "..".
        if (levels.size() == 1) {
            (void)current.close();
            if (identity_at(folder_fd, name) != expected) return failed(EEXIST);
            if (::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return failed(errno);
            return {};
        }
        FileDescriptor parent = open_folder_no_follow(current.get(), "..");
        if (parent.get() < 0) return failed(errno);
        // At least two levels exist here, since a single one returned above. With levels a, x and
        // `current` on x, index 0 is a, which ".." must lead to.
        if (identity_of(parent.get()) != levels[levels.size() - 2].id) return failed(ESTALE);
        // Taken out before pop_back destroys it, as the name is still needed for the removal.
        const Level left = std::move(levels.back());
        levels.pop_back();
        (void)current.close();
        if (identity_at(parent.get(), left.name) != left.id) return failed(EEXIST);
        if (::unlinkat(parent.get(), left.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return failed(errno);
        current = std::move(parent);
    }
}

}  // namespace quorvane::file
