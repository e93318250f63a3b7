#pragma once
// Taking back what an operation wrote into a folder it holds open: entries
// are removed by descriptor, one folder at a time, never through a link,
// and only when a name still holds the very entry that was made (device and
// inode), so a name that now holds something else is left as it is.
#include <optional>
#include <string>

#include <sys/types.h>

#include "file/file_descriptor.hpp"

namespace quorvane::file {

// Which file or folder an open descriptor or a name holds.
struct EntryIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const EntryIdentity&, const EntryIdentity&) = default;
    friend auto operator<=>(const EntryIdentity&, const EntryIdentity&) = default;
};

// What `fd` is; none when fstat fails.
std::optional<EntryIdentity> identity_of(int fd);
// What the entry `name` of `folder_fd` holds, no link followed; none when
// nothing does (or it cannot be read).
std::optional<EntryIdentity> identity_at(int folder_fd, const std::string& name);

// Removes the folder `name` of `folder_fd` and everything below it, when
// it still is `expected`: files and links are unlinked where they stand
// (a link is never followed), each folder is entered by a no-follow open
// from its parent and left through "..", which must be the parent it was
// entered from (ESTALE otherwise: the folder was moved meanwhile, and
// nothing more is removed). Two descriptors are held at any depth. A name
// that is gone is no error; one that holds another entry fails with EEXIST.
FileResult<void> remove_tree_at(int folder_fd, const std::string& name, const EntryIdentity& expected);

// Removes the file or link `name` of `folder_fd` when it still is
// `expected`; a name that is gone is no error, one that holds another
// entry fails with EEXIST.
FileResult<void> remove_file_at(int folder_fd, const std::string& name, const EntryIdentity& expected);

}  // namespace quorvane::file
