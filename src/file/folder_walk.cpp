#include "file/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/stat.h>

namespace quorvane::file {

namespace {

std::unexpected<FileError> failed(FileStep step, int error_number = 0) {
    return std::unexpected(FileError{step, error_number});
}

}  // namespace

FileResult<FolderStack> FolderStack::start(FileDescriptor root, std::string root_text) {
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) return failed(FileStep::Open, errno);
    if (!S_ISDIR(st.st_mode)) return failed(FileStep::Open, ENOTDIR);
    FolderStack stack;
    stack.levels_.push_back(Level{std::move(root), st.st_dev, st.st_ino, std::move(root_text), false});
    return stack;
}

FileResult<void> FolderStack::enter(FileDescriptor folder, std::string name, bool pin_parent) {
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return failed(FileStep::Open, errno);
    if (!S_ISDIR(st.st_mode)) return failed(FileStep::Open, ENOTDIR);
    if (pin_parent) levels_.back().pinned = true;
    levels_.push_back(Level{std::move(folder), st.st_dev, st.st_ino, std::move(name), false});
    if (levels_.size() > kHeldFolders) {
        Level& above = levels_[levels_.size() - kHeldFolders - 1];
        if (!above.pinned) (void)above.fd.close();
    }
    return {};
}

FileResult<void> FolderStack::leave() {
    if (levels_.size() < 2) return {};
    Level child = std::move(levels_.back());
    levels_.pop_back();
    Level& parent = levels_.back();
    if (parent.fd.get() >= 0) return {};
    FileDescriptor reopened(::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder we may search but not list: the walk needs only its handle.
    if (reopened.get() < 0 && errno == EACCES)
        reopened = FileDescriptor(::openat(child.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (reopened.get() < 0) return failed(FileStep::Open, errno);
    struct stat st {};
    if (::fstat(reopened.get(), &st) != 0) return failed(FileStep::Open, errno);
    if (st.st_dev != parent.device || st.st_ino != parent.inode) return failed(FileStep::Open, ESTALE);
    parent.fd = std::move(reopened);
    return {};
}

std::string FolderStack::path_text(std::string_view name) const {
    std::size_t length = name.size();
    for (const Level& level : levels_) length += level.name.size() + 1;
    std::string text;
    text.reserve(length);
    for (std::size_t i = 0; i < levels_.size(); ++i) {
        if (i > 0 && !text.ends_with('/')) text += '/';
        text += levels_[i].name;
    }
    if (!name.empty()) {
        if (!text.ends_with('/')) text += '/';
        text += name;
    }
    return text;
}

FileResult<void> list_folder(int fd, const std::function<bool(const char* name)>& take) {
    const int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return failed(FileStep::Open, errno);
    DIR* listing = ::fdopendir(list_fd);
    if (listing == nullptr) {
        const int error = errno;
        ::close(list_fd);
        return failed(FileStep::Open, error);
    }
    struct Closer {
        DIR* listing;
        ~Closer() { ::closedir(listing); }
    } closer{listing};
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) return failed(FileStep::Read, errno);
            return {};
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (!take(entry->d_name)) return failed(FileStep::Abandoned);
    }
}

FileResult<OpenedEntry> open_folder_entry(int folder_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return OpenedEntry{};
        return failed(FileStep::Open, errno);
    }
    if (S_ISLNK(st.st_mode)) return OpenedEntry{EntryKind::Link, {}, st.st_mode};
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return OpenedEntry{EntryKind::Other, {}, st.st_mode};
    // The name may hold something else by now: what is opened is judged.
    FileDescriptor fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) return OpenedEntry{};
        if (error == ELOOP) return OpenedEntry{EntryKind::Link, {}, 0};
        // A socket cannot be opened at all.
        if (error == ENXIO) return OpenedEntry{EntryKind::Other, {}, 0};
        return failed(FileStep::Open, error);
    }
    if (::fstat(fd.get(), &st) != 0) return failed(FileStep::Open, errno);
    if (S_ISDIR(st.st_mode)) return OpenedEntry{EntryKind::Folder, std::move(fd), st.st_mode};
    // O_NONBLOCK changes nothing for the reads of a regular file.
    if (S_ISREG(st.st_mode)) return OpenedEntry{EntryKind::File, std::move(fd), st.st_mode};
    return OpenedEntry{EntryKind::Other, {}, st.st_mode};
}

base::Status walk_folders(std::vector<FolderStack>& stacks,
                          const std::function<base::Status(std::vector<std::string>& subfolders)>& list,
                          const std::function<base::Result<std::optional<EnteredFolders>>(const std::string&)>& open,
                          const std::function<std::string(const FolderStack&, const FileError&)>& describe) {
    // One list of folders still to enter per level walked into.
    std::vector<std::vector<std::string>> waiting(1);
    RETURN_IF_ERROR(list(waiting.back()));
    while (!waiting.empty()) {
        if (waiting.back().empty()) {
            waiting.pop_back();
            if (waiting.empty()) break;
            for (FolderStack& stack : stacks) {
                if (auto left = stack.leave(); !left) return std::unexpected(describe(stack, left.error()));
            }
            continue;
        }
        const std::string name = std::move(waiting.back().back());
        waiting.back().pop_back();
        auto entered = open(name);
        RETURN_IF_ERROR(entered);
        if (!*entered) continue;
        auto& folders = (*entered)->folders;
        for (std::size_t i = 0; i < stacks.size() && i < folders.size(); ++i) {
            if (auto in = stacks[i].enter(std::move(folders[i]), name, (*entered)->pin_parents); !in)
                return std::unexpected(describe(stacks[i], in.error()));
        }
        waiting.emplace_back();
        RETURN_IF_ERROR(list(waiting.back()));
    }
    return {};
}

}  // namespace quorvane::file
