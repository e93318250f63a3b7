/*
 * Walks folder trees through open descriptors and sorts the entries met into links, folders, files
 * and others. A FolderStack starts with one open folder and grows and shrinks by enter and leave;
 * each level remembers the device and inode seen when it was entered, and a level opened again is
 * checked against them. walk_folders drives several such stacks in step, keeping its own lists of
 * names still to enter and leaving the listing and opening to its callbacks. list_folder and
 * open_folder_entry work on a bare descriptor and hold no state between calls, so they can serve
 * with or without a stack.
 */
#include "file/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/blocking.hpp"

namespace quorvane::file {

namespace {

// With no error_number the error carries 0, as for a listing its caller stopped, where no system
// call failed. Callers pass errno as the argument, so it is read before the locals' destructors
// can change it.
std::unexpected<FileError> failed(FileStep step, int error_number = 0) {
    return std::unexpected(FileError{step, error_number});
}

}  // namespace

// The device and inode come from the descriptor itself, not from root_text, which is never opened
// and serves only as the start of path_text.
FileResult<FolderStack> FolderStack::start(FileDescriptor root, std::string root_text) {
    const base::ScopedBlockingCall blocking("a folder walk");
    struct stat st {};
    if (::fstat(root.get(), &st) != 0) return failed(FileStep::Open, errno);
    if (!S_ISDIR(st.st_mode)) return failed(FileStep::Open, ENOTDIR);
    FolderStack stack;
    stack.levels_.push_back(Level{std::move(root), st.st_dev, st.st_ino, std::move(root_text), false});
    return stack;
}

// The folder is checked before the push, so a failed enter leaves the stack as it was and
// path_text still names the parent. With 33 levels the push closes level 1, with 34 level 2: the
// first level and the 31 deepest stay open, 32 in all.
FileResult<void> FolderStack::enter(FileDescriptor folder, std::string name, bool through_link) {
    const base::ScopedBlockingCall blocking("a folder walk");
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return failed(FileStep::Open, errno);
    if (!S_ISDIR(st.st_mode)) return failed(FileStep::Open, ENOTDIR);
    levels_.push_back(Level{std::move(folder), st.st_dev, st.st_ino, std::move(name), through_link});
    // The first level and the deepest ones keep their descriptors.
    if (levels_.size() > kHeldFolders) (void)levels_[levels_.size() - kHeldFolders].fd.close();
    return {};
}

// The deepest level is popped before anything is opened, so after a failure the stack already ends
// at the parent, and path_text names the folder that could not be opened again.
FileResult<void> FolderStack::leave(bool open_parent) {
    const base::ScopedBlockingCall blocking("a folder walk");
    if (levels_.size() < 2) return {};
    // Moved out rather than just popped: its descriptor has to outlive the pop, since ".." is
    // opened from it below.
    Level child = std::move(levels_.back());
    levels_.pop_back();
    Level& parent = levels_.back();
    if (parent.fd.get() >= 0 || !open_parent) return {};
    // The child can be closed itself after a run of leave(false). With 34 levels, 1 and 2 are
    // closed; once the climb has reached level 2 without opening it, leave(true) finds no
    // descriptor to take ".." from, and level 1 is opened by name from the first level.
    if (child.fd.get() < 0 || child.through_link) return reopen(levels_.size() - 1);
    FileDescriptor reopened(::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder we may search but not list: the walk needs only its handle.
    if (reopened.get() < 0 && errno == EACCES)
        reopened = FileDescriptor(::openat(child.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (reopened.get() < 0) return failed(FileStep::Open, errno);
    struct stat st {};
    if (::fstat(reopened.get(), &st) != 0) return failed(FileStep::Open, errno);
    // ".." leads to wherever the child lies now. If it was moved during the walk that is another
    // folder, which the device and inode reveal.
    if (st.st_dev != parent.device || st.st_ino != parent.inode) return failed(FileStep::Open, ESTALE);
    parent.fd = std::move(reopened);
    return {};
}

// Every level passed on the way down is checked as well as the last, so a replaced folder in the
// middle stops the climb at once. The levels after `from` up to `index` are all closed, as `from`
// is the nearest open one.
FileResult<void> FolderStack::reopen(std::size_t index) {
    const base::ScopedBlockingCall blocking("a folder walk");
    std::size_t from = index;
    while (levels_[from].fd.get() < 0) --from;  // the first level is always open
    // The levels opened on the way keep their descriptors only within the
    // deepest ones, so the next climbs find them open.
    const std::size_t kept_from = levels_.size() >= kHeldFolders ? levels_.size() - (kHeldFolders - 1) : 1;
    // With 40 levels on the stack kept_from is 9: levels 9 to 39 are 31, and the first makes 32.
    // Levels before that are held in `passing` just until the next one is opened from them. Below
    // 32 levels kept_from is 1 and each level opened stays open.
    FileDescriptor passing;
    int at = levels_[from].fd.get();
    for (std::size_t i = from + 1; i <= index; ++i) {
        Level& level = levels_[i];
        // A level entered by its plain name must not lead through a link now, while one entered
        // through a link can be reached only by following it.
        const int follow = level.through_link ? 0 : O_NOFOLLOW;
        FileDescriptor fd(::openat(at, level.name.c_str(), O_RDONLY | O_DIRECTORY | follow | O_CLOEXEC));
        if (fd.get() < 0 && errno == EACCES)
            fd = FileDescriptor(::openat(at, level.name.c_str(), O_PATH | O_DIRECTORY | follow | O_CLOEXEC));
        // A name that is gone, or that gives ELOOP, means the tree changed since the level was
        // entered, so it is reported like a folder that is no longer the same one. Other errors
        // keep their own number.
        if (fd.get() < 0) return failed(FileStep::Open, errno == ENOENT || errno == ELOOP ? ESTALE : errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return failed(FileStep::Open, errno);
        if (st.st_dev != level.device || st.st_ino != level.inode) return failed(FileStep::Open, ESTALE);
        if (i >= kept_from) {
            // `at` is a bare number, so it is taken again from the new owner after the move; the
            // descriptor it named before may be closed by now.
            level.fd = std::move(fd);
            at = level.fd.get();
        } else {
            passing = std::move(fd);
            at = passing.get();
        }
    }
    return {};
}

std::vector<std::string> FolderStack::names_below() const {
    std::vector<std::string> names;
    for (std::size_t i = 1; i < levels_.size(); ++i) names.push_back(levels_[i].name);
    return names;
}

std::string FolderStack::path_text(std::string_view name) const {
    std::size_t length = name.size();
    // One more per level for its '/', which is enough or slightly too much: "/srv", "a" and the
    // name "x" give 5 + 2 + 1 = 8, the length of "/srv/a/x".
    for (const Level& level : levels_) length += level.name.size() + 1;
    std::string text;
    text.reserve(length);
    for (std::size_t i = 0; i < levels_.size(); ++i) {
        // A root text that already ends in '/' gets no second one: "/" and "a" give "/a", not
        // "//a".
        if (i > 0 && !text.ends_with('/')) text += '/';
        text += levels_[i].name;
    }
    if (!name.empty()) {
        if (!text.ends_with('/')) text += '/';
        text += name;
    }
    return text;
}

// The name handed to `take` lies in the directory stream's buffer and may be overwritten by the
// next read, so `take` must copy what it wants to keep.
FileResult<void> list_folder(int fd, const std::function<bool(const char* name)>& take) {
    const base::ScopedBlockingCall blocking("a folder walk");
    // Opening "." gives a separate read position, so listing neither moves that of `fd` nor
    // depends on it, and works from an O_PATH handle, which cannot be read itself.
    const int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return failed(FileStep::Open, errno);
    DIR* listing = ::fdopendir(list_fd);
    if (listing == nullptr) {
        // fdopendir owns the descriptor only when it succeeds, so here it is closed by hand; errno
        // is saved first because close may change it.
        const int error = errno;
        ::close(list_fd);
        return failed(FileStep::Open, error);
    }
    struct Closer {
        DIR* listing;
        ~Closer() { ::closedir(listing); }
    } closer{listing};
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Without this reset an old value, perhaps set inside `take`, would look like a failed
        // read.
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

namespace {

// The text of the link `link` (an O_PATH handle on it).
FileResult<std::string> link_text(int link, std::size_t size_hint) {
    // One byte more than the hint lets a link of the expected length finish in one call: a hint of
    // 5 gives 6 bytes, and 5 read is less than 6. A hint of 0 starts at 256.
    std::string text(size_hint > 0 ? size_hint + 1 : 256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(link, "", text.data(), text.size());
        if (n < 0) return failed(FileStep::Read, errno);
        // readlinkat cuts a long text without an error, so a full buffer may hold only part of it.
        // 256 bytes read into 256 lead to another try with 512.
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

}  // namespace

namespace {

// The entry taken once by a handle that opens nothing (O_PATH) and judged
// by it: a link's text and a folder come from that very handle, a file
// opened again by its name must be the one judged. A file name that keeps
// changing under that fails with EAGAIN.
FileResult<OpenedEntry> open_entry_by_handle(int folder_fd, const std::string& name) {
    constexpr int kJudgements = 3;
    // Each round judges the name afresh. A round ends without an answer only for a regular file
    // whose name, on the second open, was gone, could not be opened as a file, or held another
    // file.
    for (int judgement = 0; judgement < kJudgements; ++judgement) {
        FileDescriptor held(::openat(folder_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (held.get() < 0) {
            if (errno == ENOENT) return OpenedEntry{};
            return failed(FileStep::Open, errno);
        }
        struct stat st {};
        if (::fstat(held.get(), &st) != 0) return failed(FileStep::Open, errno);
        if (S_ISLNK(st.st_mode)) {
            auto text = link_text(held.get(), static_cast<std::size_t>(st.st_size));
            if (!text) return std::unexpected(text.error());
            return OpenedEntry{EntryKind::Link, {}, st.st_mode, std::move(*text)};
        }
        if (S_ISDIR(st.st_mode)) {
            // The O_PATH handle cannot be listed. Opening "." from it gives a readable descriptor
            // on the same folder, whatever the name holds by now.
            FileDescriptor fd(::openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (fd.get() < 0) return failed(FileStep::Open, errno);
            return OpenedEntry{EntryKind::Folder, std::move(fd), st.st_mode, {}};
        }
        if (!S_ISREG(st.st_mode)) return OpenedEntry{EntryKind::Other, {}, st.st_mode, {}};
        FileDescriptor fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd.get() < 0) {
            const int error = errno;
            // These say the name changed after it was judged: gone, now a link, or now something
            // like a socket. The next round reports what it has become, for instance Missing.
            if (error == ENOENT || error == ELOOP || error == ENXIO) continue;
            return failed(FileStep::Open, error);
        }
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0) return failed(FileStep::Open, errno);
        // `held` is still open here, which keeps its inode in use, so equal numbers mean the same
        // file and not a new one that took over a freed inode.
        if (opened.st_dev == st.st_dev && opened.st_ino == st.st_ino)
            return OpenedEntry{EntryKind::File, std::move(fd), opened.st_mode, {}};
    }
    return failed(FileStep::Open, EAGAIN);
}

}  // namespace

// The common case takes a look, one open and a check of what was opened; the costlier way by
// handle is left to links. The first look keeps FIFOs, sockets and devices from being opened, as
// opening a device can have effects of its own.
FileResult<OpenedEntry> open_folder_entry(int folder_fd, const std::string& name) {
    const base::ScopedBlockingCall blocking("a folder walk");
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return OpenedEntry{};
        return failed(FileStep::Open, errno);
    }
    // A link, or a name that became one: judged by a handle on what it holds.
    if (S_ISLNK(st.st_mode)) return open_entry_by_handle(folder_fd, name);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return OpenedEntry{EntryKind::Other, {}, st.st_mode, {}};
    // The name may hold something else by now: what is opened is judged.
    FileDescriptor fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // O_NONBLOCK matters if a FIFO took the name after the first look: the open returns instead of
    // waiting for a writer. O_NOCTTY likewise keeps a terminal from becoming the process's
    // controlling one.
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) return OpenedEntry{};
        if (error == ELOOP) return open_entry_by_handle(folder_fd, name);
        // A socket cannot be opened at all.
        if (error == ENXIO) return OpenedEntry{EntryKind::Other, {}, 0, {}};
        return failed(FileStep::Open, error);
    }
    if (::fstat(fd.get(), &st) != 0) return failed(FileStep::Open, errno);
    if (S_ISDIR(st.st_mode)) return OpenedEntry{EntryKind::Folder, std::move(fd), st.st_mode, {}};
    // O_NONBLOCK changes nothing for the reads of a regular file.
    if (S_ISREG(st.st_mode)) return OpenedEntry{EntryKind::File, std::move(fd), st.st_mode, {}};
    // Reached when the name changed to, say, a FIFO between the look and the open. The descriptor
    // is not handed on and closes here.
    return OpenedEntry{EntryKind::Other, {}, st.st_mode, {}};
}

// An error from a callback or a stack ends the walk at once, with the stacks left where they
// stood.
base::Status walk_folders(std::vector<FolderStack>& stacks,
                          const std::function<base::Status(std::vector<std::string>& subfolders)>& list,
                          const std::function<base::Result<std::optional<EnteredFolders>>(const std::string&)>& open,
                          const std::function<std::string(const FolderStack&, const FileError&)>& describe) {
    const base::ScopedBlockingCall blocking("a folder walk");
    // One list of folders still to enter per level walked into.
    std::vector<std::vector<std::string>> waiting(1);
    RETURN_IF_ERROR(list(waiting.back()));
    while (!waiting.empty()) {
        // An empty list means its folder is done. For the first level the loop ends without a
        // leave, since that level was not entered by the walk. After leave(false) the list now on
        // top is empty too, so the next turn climbs again before any callback could use a closed
        // top().
        if (waiting.back().empty()) {
            waiting.pop_back();
            if (waiting.empty()) break;
            // A level climbed back to is opened again only when more of it
            // waits: a chain unwinds without opening anything.
            const bool more = !waiting.back().empty();
            for (FolderStack& stack : stacks) {
                if (auto left = stack.leave(more); !left) return std::unexpected(describe(stack, left.error()));
            }
            continue;
        }
        // Names are taken from the end, so the subfolder listed last is entered first. With "a"
        // and "b" under the root, "b" is walked to its end, the climb opens the root if needed
        // because "a" waits, and the climb out of "a" opens nothing.
        const std::string name = std::move(waiting.back().back());
        waiting.back().pop_back();
        auto entered = open(name);
        RETURN_IF_ERROR(entered);
        if (!*entered) continue;
        auto& folders = (*entered)->folders;
        // Every stack later leaves when this folder is done, so the stacks stay in step only if
        // `open` gives one folder for each.
        for (std::size_t i = 0; i < stacks.size() && i < folders.size(); ++i) {
            if (auto in = stacks[i].enter(std::move(folders[i]), name, (*entered)->through_link); !in)
                return std::unexpected(describe(stacks[i], in.error()));
        }
        // The new list is added only once the stacks have entered, so `list` reads the folder just
        // entered and the number of lists matches the levels.
        waiting.emplace_back();
        RETURN_IF_ERROR(list(waiting.back()));
    }
    return {};
}

}  // namespace quorvane::file
