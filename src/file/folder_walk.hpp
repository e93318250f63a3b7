#pragma once
// Walking a folder tree one level at a time from open descriptors: each
// folder below the first is opened from its parent by name, so no path is
// resolved twice, a folder swapped for a link meanwhile is met as a link,
// and a tree deeper than any path may be long is walked all the same.
//
// The descriptors held stay bounded whatever the depth, links or not: only
// the first level and the deepest levels, kHeldFolders in all, keep theirs
// open. A level above them is opened again when the walk climbs back to it
// with more of it to walk: through ".." of the level below when that was
// entered by its name and is open, else (its ".." lies elsewhere) by the
// names from the nearest level still open.
// It must be the very folder it was (st_dev, st_ino), or the walk fails
// (ESTALE): a folder moved away during the walk is never mistaken for its
// old place.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/result.hpp"
#include "file/file_descriptor.hpp"

namespace quorvane::file {

class FolderStack {
public:
    static constexpr std::size_t kHeldFolders = 32;

    // The first level: a folder the caller opened (O_RDONLY or O_PATH, with
    // O_DIRECTORY), and the text that names it in messages.
    static FileResult<FolderStack> start(FileDescriptor root, std::string root_text);

    // Levels entered below the first.
    std::size_t depth() const { return levels_.size() - 1; }
    // The deepest level's descriptor; open but after leave(false).
    int top() const { return levels_.back().fd.get(); }
    dev_t top_device() const { return levels_.back().device; }
    ino_t top_inode() const { return levels_.back().inode; }

    // Enters `folder`, opened from top() by `name`; `through_link` when
    // `name` is a link that was followed (its ".." lies elsewhere, and a
    // level opened again follows that name as a link).
    FileResult<void> enter(FileDescriptor folder, std::string name, bool through_link = false);
    // Back to the level above; the first level is never left. Without
    // `open_parent` a closed level above stays closed (top() is then not to
    // be used) until a later leave opens it.
    FileResult<void> leave(bool open_parent = true);

    // The root text and the names down to the deepest level, '/' between;
    // with `name`, that entry of the deepest level.
    std::string path_text(std::string_view name = {}) const;
    // The names of the levels entered below the first, from the top down.
    std::vector<std::string> names_below() const;

private:
    struct Level {
        FileDescriptor fd;
        dev_t device = 0;
        ino_t inode = 0;
        std::string name;
        bool through_link = false;
    };
    // Opens the closed level `index` again from the nearest open level
    // above it, by the names below that one.
    FileResult<void> reopen(std::size_t index);
    std::vector<Level> levels_;
};

// Hands each name in the folder `fd` (not "." or "..") to `take`, in the
// order the folder gives them, read through a descriptor of its own (`fd`
// may be O_PATH); false from `take` stops the listing (FileStep::Abandoned).
// A folder that cannot be listed fails as FileStep::Open, a failed read as
// FileStep::Read, each with its errno.
FileResult<void> list_folder(int fd, const std::function<bool(const char* name)>& take);

// What an entry of an open folder is, judged by what opening it gave: a
// link fails the open (O_NOFOLLOW) and so is never followed; a FIFO,
// socket or device is known by its type and never opened.
enum class EntryKind { Missing, Link, Folder, File, Other };

struct OpenedEntry {
    EntryKind kind = EntryKind::Missing;
    // Open for reading for a folder or a file (a folder's serves openat).
    FileDescriptor fd;
    mode_t mode = 0;
    // A link's text, read from the link that was judged.
    std::string link_text;
};

// Opens the entry `name` of `folder_fd` without following a link and
// without waiting on it, judged by what opening it gave; a link with its
// text, read from the link that was judged. Missing for a name that is
// gone; other failures are FileStep::Open with the open's errno (EAGAIN for
// a name that kept changing while it was opened).
FileResult<OpenedEntry> open_folder_entry(int folder_fd, const std::string& name);

// The folders a walk enters next, one per stack walked in step.
struct EnteredFolders {
    std::vector<FileDescriptor> folders;
    // The folder was reached through a link (see FolderStack::enter).
    bool through_link = false;
};

// Walks every stack in step, depth first, each folder once, with no
// recursion: memory grows with the folders waiting to be entered, not with
// the depth times the path. `list(subfolders)` reads the deepest level of
// the stacks and names the subfolders to enter; `open(name)` opens one of
// them for every stack, or answers none when it is not to be entered.
// `describe(stack, error)` turns a failed climb back into the caller's text.
base::Status walk_folders(std::vector<FolderStack>& stacks,
                          const std::function<base::Status(std::vector<std::string>& subfolders)>& list,
                          const std::function<base::Result<std::optional<EnteredFolders>>(const std::string&)>& open,
                          const std::function<std::string(const FolderStack&, const FileError&)>& describe);

}  // namespace quorvane::file
