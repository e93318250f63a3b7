#include "relocation/move_checks.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/result.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/folder_walk.hpp"
#include "file/path_walk.hpp"
#include "file/tree_removal.hpp"
#include "file/writer_temporary.hpp"
#include "log/log.hpp"
#include "sqlite/named_database.hpp"
#include "sqlite/statements.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"
#include "storage/session.hpp"
#include "storage/sqlite_maintenance.hpp"

namespace quorvane::relocation {

namespace fs = std::filesystem;
using base::os_error_text;
using storage::path_text;

namespace {

// A target spelled with "." or ".." components is judged by where it really
// points too; by text alone "/data/x/../store/images" would pass beside
// "/data/store" and the copy would recurse into itself.
bool lies_in(const fs::path& path, const fs::path& base) {
    return storage::is_same_or_inside_storage_path(path, base) ||
           storage::is_same_or_inside_storage_path(path.lexically_normal(), base.lexically_normal());
}

base::Result<std::int64_t> count_query(sqlite::Database& db, std::string_view sql, const std::string& prefix) {
    auto count = sqlite::first_integer(db, sql);
    if (!count) return sqlite::fail_with(prefix, count.error());
    return *count;
}

// The failure to open an entry, worded for a folder or a file as the entry
// looks now.
std::string open_failure(int folder_fd, const std::string& name, const file::FileError& error) {
    struct stat st {};
    const bool folder = ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    return (folder ? "Failed to read source dir: " : "Failed to copy file: ") + error.text();
}

using FolderId = std::pair<dev_t, ino_t>;

std::optional<FolderId> folder_id(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
}

std::string copy_into_itself(const std::string& path) {
    return "Target storage path reaches a folder of the storage being copied: " + path +
           ". The copy stopped before writing into what it reads.";
}

// The folders a copy has read and made so far: one made must never be one
// read, nor one read be one made, whatever mounts or links lead there.
struct CopyIdentities {
    std::set<FolderId> read;
    std::set<FolderId> made;

    base::Status enter(int source_fd, int destination_fd, const std::string& destination_path) {
        const auto from = folder_id(source_fd);
        const auto into = folder_id(destination_fd);
        if (!from || !into) return std::unexpected("Failed to read source dir: " + base::os_error_text(errno));
        read.insert(*from);
        made.insert(*into);
        if (read.contains(*into) || made.contains(*from)) return std::unexpected(copy_into_itself(destination_path));
        return {};
    }
};

// A file the name did not hold yet, made by it (never through anything that
// appeared there meanwhile); none when the name is taken.
base::Result<std::optional<file::FileDescriptor>> create_new_file_at(int folder_fd, const std::string& name,
                                                                     mode_t mode) {
    file::FileDescriptor fd(
        ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (fd.get() >= 0) return std::optional(std::move(fd));
    if (errno == EEXIST) return std::nullopt;
    return std::unexpected("Failed to copy file: " + base::os_error_text(errno));
}

// A file goes into the destination by name: a name still free gets a new
// file of its own; a name already held gets a new file beside it, renamed
// over it, so whatever it held (a hard link to a file of the source or of
// anywhere else) keeps its bytes. A name that already holds this very file
// is left as it is.
// A file made where the name was free is noted in `writes`.
base::Status copy_file_into(const file::OpenedEntry& source, int destination_fd, const std::string& name,
                            const std::function<void(const file::EntryIdentity&)>& note_made) {
    auto created = create_new_file_at(destination_fd, name, source.mode);
    RETURN_IF_ERROR(created);
    if (*created) {
        if (const auto made = file::identity_of((*created)->get())) note_made(*made);
        if (auto copied = file::copy_descriptor(source.fd.get(), (*created)->get()); !copied)
            return std::unexpected("Failed to copy file: " + copied.error().text());
        if (auto closed = (*created)->close(); !closed)
            return std::unexpected("Failed to copy file: " + closed.error().text());
        return {};
    }
    struct stat from {};
    struct stat held {};
    if (::fstat(source.fd.get(), &from) != 0)
        return std::unexpected("Failed to copy file: " + base::os_error_text(errno));
    if (::fstatat(destination_fd, name.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == from.st_dev &&
        held.st_ino == from.st_ino)
        return {};
    auto temp = file::create_writer_temporary_at(destination_fd, name, 0600);
    if (!temp) return std::unexpected("Failed to copy file: " + temp.error().text());
    // Every way out but the rename removes the new file.
    struct Remover {
        int folder_fd;
        const std::string* name;
        ~Remover() {
            if (name != nullptr) ::unlinkat(folder_fd, name->c_str(), 0);
        }
    } remover{destination_fd, &temp->name};
    if (auto copied = file::copy_descriptor(source.fd.get(), temp->file.get()); !copied)
        return std::unexpected("Failed to copy file: " + copied.error().text());
    if (::fchmod(temp->file.get(), source.mode & 0777) != 0)
        return std::unexpected("Failed to copy file: " + base::os_error_text(errno));
    if (auto closed = temp->file.close(); !closed)
        return std::unexpected("Failed to copy file: " + closed.error().text());
    if (::renameat(destination_fd, temp->name.c_str(), destination_fd, name.c_str()) != 0)
        return std::unexpected("Failed to copy file: " + base::os_error_text(errno));
    remover.name = nullptr;
    return {};
}

std::string refusal(const std::string& path, std::string_view what) {
    return "Target storage path holds " + std::string(what) + " where the move must write: " + path +
           ". Nothing was copied.";
}

constexpr std::string_view kLinkHeld = "a symbolic link";
constexpr std::string_view kNoFolderHeld = "something other than a folder";
constexpr std::string_view kNoFileHeld = "something other than a regular file";

// The path text is made only for an error: most folders never need it.
using PathText = std::function<std::string()>;

// The refusal for a destination entry that would not open as a folder: a
// link, or whatever else holds the name.
std::string held_refusal(int parent_fd, const std::string& name, const PathText& path) {
    struct stat st {};
    const bool link = ::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    return refusal(path(), link ? kLinkHeld : kNoFolderHeld);
}

// The destination folder `name` of `parent_fd`, made when missing and opened
// without following a link: a link or a file there fails, naming it.
// `made` tells whether this call made it.
base::Result<file::FileDescriptor> destination_folder(int parent_fd, const std::string& name, const PathText& path,
                                                      bool& made) {
    made = ::mkdirat(parent_fd, name.c_str(), 0777) == 0;
    if (!made && errno != EEXIST)
        return std::unexpected("Failed to create destination dir: " + base::os_error_text(errno));
    file::FileDescriptor fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) return fd;
    const int error = errno;
    if (error == ENOTDIR || error == ELOOP) return std::unexpected(held_refusal(parent_fd, name, path));
    return std::unexpected("Failed to create destination dir: " + base::os_error_text(error));
}

std::string walk_failure(std::string_view prefix, const file::FolderStack& stack, const file::FileError& error) {
    if (error.error_number == ESTALE)
        return std::string(prefix) + stack.path_text() + " was moved while the storage was walked";
    return std::string(prefix) + error.text();
}

// A first level of a walk: the folder, its text and the failure's prefix.
struct FirstLevel {
    file::FileDescriptor folder;
    std::string text;
    std::string_view failure_prefix;
};

// The source and the destination, to be walked in step.
base::Result<std::vector<file::FolderStack>> walk_in_step(FirstLevel source, FirstLevel destination) {
    std::vector<file::FolderStack> stacks;
    for (FirstLevel* level : {&source, &destination}) {
        auto started = file::FolderStack::start(std::move(level->folder), std::move(level->text));
        if (!started) return std::unexpected(std::string(level->failure_prefix) + started.error().text());
        stacks.push_back(std::move(*started));
    }
    return stacks;
}

// Lists the folder `fd`, asking `judge` about each entry: true names a
// subfolder to enter, an error stops the listing with it.
base::Status list_judged(int fd, std::string_view failure_prefix, std::vector<std::string>& subfolders,
                         const std::function<base::Result<bool>(const std::string&)>& judge) {
    std::optional<std::string> failure;
    auto listed = file::list_folder(fd, [&](const char* entry) {
        std::string name(entry);
        auto enter = judge(name);
        if (!enter) {
            failure = std::move(enter.error());
            return false;
        }
        if (*enter) subfolders.push_back(std::move(name));
        return true;
    });
    if (failure) return std::unexpected(std::move(*failure));
    if (!listed) return std::unexpected(std::string(failure_prefix) + listed.error().text());
    return {};
}

base::Status copy_tree(const MoveRoot& source, const std::string& source_name, const MoveRoot& destination,
                       const std::string& destination_name, std::vector<SkippedLink>& skipped_links,
                       MoveWrites& writes) {
    const std::string source_path = path_text(source.path / source_name);
    auto first = file::open_folder_entry(source.fd.get(), source_name);
    if (!first) return std::unexpected(open_failure(source.fd.get(), source_name, first.error()));
    switch (first->kind) {
        case file::EntryKind::Missing: return {};
        case file::EntryKind::Link:
            skipped_links.push_back({source.path / source_name, fs::path(first->link_text)});
            return {};
        case file::EntryKind::Folder: break;
        case file::EntryKind::File:
        case file::EntryKind::Other:
            return std::unexpected("Failed to read source dir: " + base::os_error_text(ENOTDIR));
    }
    bool made = false;
    auto target = destination_folder(
        destination.fd.get(), destination_name, [&] { return path_text(destination.path / destination_name); }, made);
    RETURN_IF_ERROR(target);
    if (made) writes.note_made(destination.fd.get(), {}, destination_name, target->get(), true);
    CopyIdentities identities;
    RETURN_IF_ERROR(identities.enter(first->fd.get(), target->get(), path_text(destination.path / destination_name)));
    auto walked = walk_in_step(
        {std::move(first->fd), source_path, "Failed to read source dir: "},
        {std::move(*target), path_text(destination.path / destination_name), "Failed to create destination dir: "});
    RETURN_IF_ERROR(walked);
    std::vector<file::FolderStack>& stacks = *walked;
    const file::FolderStack& in = stacks[0];
    const file::FolderStack& out = stacks[1];
    // Where the deepest destination folder lies below the target.
    const auto parents = [&] {
        std::vector<std::string> names{destination_name};
        std::ranges::move(out.names_below(), std::back_inserter(names));
        return names;
    };

    // Copies a file or notes a link; the folder, opened, when it is one.
    auto take = [&](const std::string& name) -> base::Result<std::optional<file::FileDescriptor>> {
        auto entry = file::open_folder_entry(in.top(), name);
        if (!entry) return std::unexpected(open_failure(in.top(), name, entry.error()));
        switch (entry->kind) {
            case file::EntryKind::Missing: return std::nullopt;  // gone since it was listed
            case file::EntryKind::Link:
                skipped_links.push_back({fs::path(in.path_text(name)), fs::path(entry->link_text)});
                return std::nullopt;
            case file::EntryKind::Folder: return std::optional(std::move(entry->fd));
            case file::EntryKind::File: {
                RETURN_IF_ERROR(copy_file_into(*entry, out.top(), name, [&](const file::EntryIdentity& made_file) {
                    writes.note_made(out.top(), parents(), name, made_file, MoveWrites::Kind::File);
                }));
                return std::nullopt;
            }
            case file::EntryKind::Other: break;
        }
        return std::unexpected("Failed to copy file: " + file::FileError{file::FileStep::NotRegularFile}.text());
    };
    const auto list = [&](std::vector<std::string>& subfolders) {
        // What a move killed mid-copy left in this folder goes first.
        file::clear_dead_writer_temporaries_at(out.top(), {});
        // A folder is entered after the listing, and judged again when it is
        // opened.
        return list_judged(in.top(), "Failed to read entry: ", subfolders,
                           [&](const std::string& name) -> base::Result<bool> {
                               auto folder = take(name);
                               RETURN_IF_ERROR(folder);
                               return folder->has_value();
                           });
    };
    const auto open = [&](const std::string& name) -> base::Result<std::optional<file::EnteredFolders>> {
        auto folder = take(name);
        RETURN_IF_ERROR(folder);
        if (!*folder) return std::nullopt;
        bool new_folder = false;
        auto into = destination_folder(
            out.top(), name, [&] { return out.path_text(name); }, new_folder);
        RETURN_IF_ERROR(into);
        if (new_folder) writes.note_made(out.top(), parents(), name, into->get(), true);
        RETURN_IF_ERROR(identities.enter((*folder)->get(), into->get(), out.path_text(name)));
        file::EnteredFolders entered;
        entered.folders.push_back(std::move(**folder));
        entered.folders.push_back(std::move(*into));
        return std::optional(std::move(entered));
    };
    return file::walk_folders(stacks, list, open, [](const file::FolderStack& stack, const file::FileError& error) {
        return walk_failure("Failed to read source dir: ", stack, error);
    });
}

// The kind an entry holds, no link followed; Missing when nothing does.
base::Result<file::EntryKind> kind_at(int folder_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return file::EntryKind::Missing;
        return std::unexpected("Failed to inspect the target: " + base::os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) return file::EntryKind::Link;
    if (S_ISDIR(st.st_mode)) return file::EntryKind::Folder;
    return S_ISREG(st.st_mode) ? file::EntryKind::File : file::EntryKind::Other;
}

// What the destination holds where the source's entry goes: nothing, or the
// same kind (a folder for a folder, a regular file for a file). A source
// entry the copy skips (missing, a link) asks nothing.
base::Result<bool> destination_fits(int source_fd, int destination_fd, const std::string& name,
                                    const PathText& destination_path) {
    auto source = kind_at(source_fd, name);
    RETURN_IF_ERROR(source);
    if (*source != file::EntryKind::Folder && *source != file::EntryKind::File) return false;
    auto held = kind_at(destination_fd, name);
    RETURN_IF_ERROR(held);
    if (*held == file::EntryKind::Missing) return false;
    if (*held == file::EntryKind::Link) return std::unexpected(refusal(destination_path(), kLinkHeld));
    if (*source == file::EntryKind::Folder && *held != file::EntryKind::Folder)
        return std::unexpected(refusal(destination_path(), kNoFolderHeld));
    if (*source == file::EntryKind::File && *held != file::EntryKind::File)
        return std::unexpected(refusal(destination_path(), kNoFileHeld));
    // Both folders: the walk goes on inside them.
    return *source == file::EntryKind::Folder;
}

// A folder of the source or the target to inspect; none when it is gone
// or no longer a folder on the source side (the copy judges it again), a
// refusal when something else stands there on the target side.
base::Result<std::optional<file::FileDescriptor>> open_folder_at(int parent_fd, const std::string& name, bool in_target,
                                                                 const PathText& path) {
    file::FileDescriptor fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) return std::optional(std::move(fd));
    const int error = errno;
    if (error == ENOENT || (!in_target && (error == ENOTDIR || error == ELOOP))) return std::nullopt;
    if (error == ENOTDIR || error == ELOOP) return std::unexpected(held_refusal(parent_fd, name, path));
    return std::unexpected("Failed to inspect " + path() + ": " + base::os_error_text(error));
}

// Counts regular files below the entry `name` of `parent_fd`, a link to one
// included; a link to a folder is not entered.
base::Result<std::uint64_t> count_tree_at(int parent_fd, const std::string& top, const fs::path& path) {
    struct stat st {};
    if (::fstatat(parent_fd, top.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return 0;
        return std::unexpected("Failed to read directory: " + base::os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) return ::fstatat(parent_fd, top.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
    if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) ? 1 : 0;
    file::FileDescriptor root(::openat(parent_fd, top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) return std::unexpected("Failed to read directory: " + base::os_error_text(errno));
    auto started = file::FolderStack::start(std::move(root), path_text(path));
    if (!started) return std::unexpected("Failed to read directory: " + started.error().text());
    std::vector<file::FolderStack> stacks;
    stacks.push_back(std::move(*started));
    const file::FolderStack& walk = stacks[0];
    std::uint64_t count = 0;
    const auto list = [&](std::vector<std::string>& subfolders) -> base::Status {
        auto listed = file::list_folder(walk.top(), [&](const char* name) {
            struct stat entry {};
            if (::fstatat(walk.top(), name, &entry, AT_SYMLINK_NOFOLLOW) != 0) return true;
            if (S_ISDIR(entry.st_mode)) {
                subfolders.emplace_back(name);
            } else if (S_ISREG(entry.st_mode) ||
                       (S_ISLNK(entry.st_mode) && ::fstatat(walk.top(), name, &entry, 0) == 0 &&
                        S_ISREG(entry.st_mode))) {
                ++count;
            }
            return true;
        });
        if (!listed) return std::unexpected("Failed to read directory entry: " + listed.error().text());
        return {};
    };
    const auto open = [&](const std::string& name) -> base::Result<std::optional<file::EnteredFolders>> {
        file::FileDescriptor fd(::openat(walk.top(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Gone or swapped for something else since it was listed: not counted.
        if (fd.get() < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) return std::nullopt;
        if (fd.get() < 0) return std::unexpected("Failed to read directory: " + base::os_error_text(errno));
        file::EnteredFolders entered;
        entered.folders.push_back(std::move(fd));
        return std::optional(std::move(entered));
    };
    auto walked = file::walk_folders(stacks, list, open, [](const file::FolderStack& stack, const file::FileError& e) {
        return walk_failure("Failed to read directory: ", stack, e);
    });
    RETURN_IF_ERROR(walked);
    return count;
}

std::string inside_refusal(const fs::path& current, const fs::path& target) {
    return "Target storage path cannot be the current storage path or inside it. Current: " + path_text(current) +
           " Target: " + path_text(target);
}

std::string containing_refusal(const fs::path& current, const fs::path& target) {
    return "Target storage path cannot contain the current storage path. Current: " + path_text(current) +
           " Target: " + path_text(target);
}

// The identities of the folder `fd` and of every folder above it, up to
// "/", each reached through ".." of the one below: what a path names is
// judged by where it stands, whatever links led there.
std::vector<FolderId> folder_and_above(int fd) {
    std::vector<FolderId> chain;
    file::FileDescriptor at(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    while (at.get() >= 0 && ::fstat(at.get(), &st) == 0) {
        const FolderId id{st.st_dev, st.st_ino};
        if (!chain.empty() && chain.back() == id) break;  // "/" is its own parent
        chain.push_back(id);
        at = file::FileDescriptor(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return chain;
}

// Where a path leads, walked once with its links followed: the folder it
// names (`exists`), or else the deepest folder that making it would make
// it in; that folder first, then every folder above it.
struct Reached {
    std::vector<FolderId> chain;
    bool exists = false;
};

std::optional<Reached> reach(const fs::path& path) {
    const auto from_folder = [](const fs::path& folder) -> std::optional<Reached> {
        const file::PathWalk walk = file::walk_path(folder);
        if (walk.error != 0 || !S_ISDIR(walk.info.st_mode)) return std::nullopt;
        return Reached{folder_and_above(walk.handle.get()), false};
    };
    fs::path at = path;
    // A missing part followed by ".." lands elsewhere than its text: the
    // place it lands in is walked in turn.
    for (int round = 0; round < 4; ++round) {
        const file::PathWalk walk = file::walk_path(at);
        if (walk.error == 0) {
            if (S_ISDIR(walk.info.st_mode)) return Reached{folder_and_above(walk.handle.get()), true};
            return from_folder(walk.real.parent_path());
        }
        if (walk.error != ENOENT && walk.error != ENOTDIR) return std::nullopt;
        if (walk.landing == at) return from_folder(walk.real.parent_path());
        at = walk.landing;
    }
    return std::nullopt;
}

// The current root (its chain) against what the target reaches.
base::Status judge_identities(const std::vector<FolderId>& root, const Reached& target, const fs::path& current,
                              const fs::path& target_path) {
    if (root.empty() || target.chain.empty()) return {};
    if (std::ranges::find(target.chain, root.front()) != target.chain.end())
        return std::unexpected(inside_refusal(current, target_path));
    if (target.exists && std::ranges::find(root, target.chain.front()) != root.end())
        return std::unexpected(containing_refusal(current, target_path));
    return {};
}

// The root and every folder below the folders a move owns, no link
// followed: a target that is any of them, by whatever mount or link it is
// reached, would have the copy write into what it reads.
base::Result<std::set<FolderId>> owned_folder_ids(int root_fd, const fs::path& root) {
    std::set<FolderId> ids;
    if (const auto id = folder_id(root_fd)) ids.insert(*id);
    for (const MoveFolder& owned : kMoveFolders) {
        const std::string name(owned.name);
        file::FileDescriptor fd(::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) continue;
        if (fd.get() < 0) return std::unexpected("Failed to read directory: " + base::os_error_text(errno));
        if (const auto id = folder_id(fd.get())) ids.insert(*id);
        auto started = file::FolderStack::start(std::move(fd), path_text(root / name));
        if (!started) return std::unexpected("Failed to read directory: " + started.error().text());
        std::vector<file::FolderStack> stacks;
        stacks.push_back(std::move(*started));
        const file::FolderStack& walk = stacks[0];
        const auto list = [&](std::vector<std::string>& subfolders) -> base::Status {
            auto listed = file::list_folder(walk.top(), [&](const char* entry) {
                struct stat st {};
                if (::fstatat(walk.top(), entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                    subfolders.emplace_back(entry);
                return true;
            });
            if (!listed) return std::unexpected("Failed to read directory entry: " + listed.error().text());
            return {};
        };
        const auto open = [&](const std::string& entry) -> base::Result<std::optional<file::EnteredFolders>> {
            file::FileDescriptor sub(
                ::openat(walk.top(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) return std::nullopt;
            if (sub.get() < 0) return std::unexpected("Failed to read directory: " + base::os_error_text(errno));
            if (const auto id = folder_id(sub.get())) ids.insert(*id);
            file::EnteredFolders entered;
            entered.folders.push_back(std::move(sub));
            return std::optional(std::move(entered));
        };
        auto walked =
            file::walk_folders(stacks, list, open, [](const file::FolderStack& stack, const file::FileError& e) {
                return walk_failure("Failed to read directory: ", stack, e);
            });
        RETURN_IF_ERROR(walked);
    }
    return ids;
}

// A target (its folder, or the folder it would be made in, and every folder
// above) that is one of the root's own folders is refused. ".." at the root
// of a mount leaves the mount, so the root is looked for from below too.
base::Status judge_against_owned(int root_fd, const fs::path& current, const std::vector<FolderId>& target_chain,
                                 const fs::path& target_path) {
    auto ids = owned_folder_ids(root_fd, current);
    RETURN_IF_ERROR(ids);
    for (const FolderId& id : target_chain)
        if (ids->contains(id)) return std::unexpected(inside_refusal(current, target_path));
    return {};
}

}  // namespace

base::Status check_storage_target_path(const fs::path& current, const fs::path& target) {
    // What the paths reach decides first; the text rule still refuses what
    // the paths say, for roots that are not there to be judged.
    const std::optional<Reached> root = reach(current);
    if (root && root->exists) {
        const std::optional<Reached> reached = reach(target);
        if (reached) RETURN_IF_ERROR(judge_identities(root->chain, *reached, current, target));
        if (auto opened = open_move_root(current); opened && reached)
            RETURN_IF_ERROR(judge_against_owned(opened->fd.get(), current, reached->chain, target));
    }
    if (lies_in(target, current)) return std::unexpected(inside_refusal(current, target));
    if (lies_in(current, target)) return std::unexpected(containing_refusal(current, target));
    return {};
}

base::Status check_move_roots(const MoveRoot& source, const MoveRoot& destination) {
    const std::vector<FolderId> chain = folder_and_above(destination.fd.get());
    RETURN_IF_ERROR(judge_identities(folder_and_above(source.fd.get()), {chain, true}, source.path, destination.path));
    return judge_against_owned(source.fd.get(), source.path, chain, destination.path);
}

bool path_still_leads_to(const fs::path& path, const MoveRoot& root) {
    const std::optional<Reached> reached = reach(path);
    const auto id = folder_id(root.fd.get());
    return reached && reached->exists && id && !reached->chain.empty() && reached->chain.front() == *id;
}

bool is_current_storage_root(const fs::path& current, const fs::path& path) {
    if (storage::is_same_storage_path(path, current)) return true;
    const std::optional<Reached> root = reach(current);
    const std::optional<Reached> reached = reach(path);
    return root && root->exists && reached && reached->exists && root->chain.front() == reached->chain.front();
}

base::Status ensure_storage_root_not_in_use(const shell::AppHandle& app, const fs::path& root) {
    if (!file::metadata_readable(root / storage::kSessionFileName)) return {};
    auto status = storage::inspect_storage_session_file(app, root);
    RETURN_IF_ERROR(status);
    if (!status->active) return {};
    std::string owner = "unknown owner";
    if (status->owner_process_id) {
        owner = "process id " + std::to_string(*status->owner_process_id);
    } else if (status->owner_machine_id && !status->owner_machine_id->empty()) {
        owner = *status->owner_machine_id;
    }
    return std::unexpected("Storage is active in another app instance (" + owner + "). Writes are blocked for " +
                           status->current_path + ".");
}

base::Result<MoveRoot> open_move_root(const fs::path& path) {
    file::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected("Failed to open " + path_text(path) + ": " + base::os_error_text(errno));
    return MoveRoot{std::move(fd), path};
}

base::Status check_move_destination(const MoveRoot& source, const MoveRoot& destination, const std::string& name) {
    auto walk_on = destination_fits(source.fd.get(), destination.fd.get(), name,
                                    [&] { return path_text(destination.path / name); });
    RETURN_IF_ERROR(walk_on);
    if (!*walk_on) return {};
    auto from = open_folder_at(source.fd.get(), name, false, [&] { return path_text(source.path / name); });
    RETURN_IF_ERROR(from);
    auto into = open_folder_at(destination.fd.get(), name, true, [&] { return path_text(destination.path / name); });
    RETURN_IF_ERROR(into);
    if (!*from || !*into) return {};
    auto walked =
        walk_in_step({std::move(**from), path_text(source.path / name), "Failed to inspect the target: "},
                     {std::move(**into), path_text(destination.path / name), "Failed to inspect the target: "});
    RETURN_IF_ERROR(walked);
    std::vector<file::FolderStack>& stacks = *walked;
    const file::FolderStack& in = stacks[0];
    const file::FolderStack& out = stacks[1];
    // Only what the destination already holds can be in the way, so its
    // listing is walked (nothing at all for a new target).
    const auto list = [&](std::vector<std::string>& subfolders) {
        return list_judged(out.top(), "Failed to inspect the target: ", subfolders, [&](const std::string& held) {
            return destination_fits(in.top(), out.top(), held, [&] { return out.path_text(held); });
        });
    };
    const auto open = [&](const std::string& entry) -> base::Result<std::optional<file::EnteredFolders>> {
        auto source_folder = open_folder_at(in.top(), entry, false, [&] { return in.path_text(entry); });
        RETURN_IF_ERROR(source_folder);
        auto held = open_folder_at(out.top(), entry, true, [&] { return out.path_text(entry); });
        RETURN_IF_ERROR(held);
        if (!*source_folder || !*held) return std::nullopt;
        file::EnteredFolders entered;
        entered.folders.push_back(std::move(**source_folder));
        entered.folders.push_back(std::move(**held));
        return std::optional(std::move(entered));
    };
    return file::walk_folders(stacks, list, open, [](const file::FolderStack& stack, const file::FileError& error) {
        return walk_failure("Failed to inspect the target: ", stack, error);
    });
}

base::Status copy_storage_tree(const MoveRoot& source, const MoveRoot& destination, const std::string& name,
                               std::vector<SkippedLink>& skipped_links, MoveWrites& writes) {
    return copy_tree(source, name, destination, name, skipped_links, writes);
}

base::Status copy_storage_tree(const fs::path& source, const fs::path& destination,
                               std::vector<SkippedLink>& skipped_links) {
    auto from = open_move_root(source.parent_path());
    if (!from) return std::unexpected("Failed to read source dir: " + from.error());
    std::error_code ec;
    file::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create destination dir: " + base::os_error_text(ec));
    auto into = open_move_root(destination.parent_path());
    if (!into) return std::unexpected("Failed to create destination dir: " + into.error());
    MoveWrites writes;
    return copy_tree(*from, source.filename().native(), *into, destination.filename().native(), skipped_links, writes);
}

void MoveWrites::note_made(int parent_fd, std::vector<std::string> parents, const std::string& name,
                           const file::EntryIdentity& entry, Kind kind) {
    const auto parent = file::identity_of(parent_fd);
    if (!parent || made_folders.contains(*parent)) return;
    if (kind == Kind::Folder) made_folders.insert(entry);
    made.push_back({std::move(parents), *parent, name, entry, kind});
}

void MoveWrites::note_made(int parent_fd, std::vector<std::string> parents, const std::string& name, int entry_fd,
                           bool folder) {
    const auto entry = file::identity_of(entry_fd);
    if (!entry) return;
    if (folder) {
        // Whatever is made inside goes with it, recorded here or not.
        const auto parent = file::identity_of(parent_fd);
        if (parent && made_folders.contains(*parent)) {
            made_folders.insert(*entry);
            return;
        }
    }
    note_made(parent_fd, std::move(parents), name, *entry, folder ? Kind::Folder : Kind::File);
}

base::Status remove_move_writes(const MoveRoot& target, const MoveWrites& writes) {
    std::vector<std::string> left;
    for (auto made = writes.made.rbegin(); made != writes.made.rend(); ++made) {
        const std::string shown =
            path_text(std::accumulate(made->parents.begin(), made->parents.end(), target.path,
                                      [](const fs::path& at, const std::string& name) { return at / name; }) /
                      made->name);
        // The entry's folder, reached from the target one name at a time.
        file::FileDescriptor folder(::openat(target.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (const std::string& name : made->parents) {
            if (folder.get() < 0) break;
            folder = file::FileDescriptor(
                ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (folder.get() < 0 || file::identity_of(folder.get()) != made->parent) {
            left.push_back(shown + " (its folder was moved)");
            continue;
        }
        file::FileResult<void> removed;
        switch (made->kind) {
            case MoveWrites::Kind::Folder: removed = file::remove_tree_at(folder.get(), made->name, made->entry); break;
            case MoveWrites::Kind::File: removed = file::remove_file_at(folder.get(), made->name, made->entry); break;
            case MoveWrites::Kind::Database:
                removed = file::remove_file_at(folder.get(), made->name, made->entry);
                if (removed && !file::identity_at(folder.get(), made->name)) {
                    if (auto sides = storage::remove_database_companions_at(folder.get(), made->name, shown); !sides)
                        left.push_back(sides.error());
                }
                break;
        }
        if (!removed) left.push_back(shown + ": " + removed.error().text());
    }
    if (left.empty()) return {};
    std::string text = "what the move wrote into the target could not all be removed: ";
    for (std::size_t i = 0; i < left.size(); ++i) text += (i > 0 ? "; " : "") + left[i];
    return std::unexpected(text);
}

std::vector<std::string> skipped_link_warnings(const std::vector<SkippedLink>& skipped_links) {
    constexpr std::size_t kNamed = 20;
    std::vector<std::string> warnings;
    for (std::size_t i = 0; i < skipped_links.size() && i < kNamed; ++i) {
        warnings.push_back("Symbolic link " + path_text(skipped_links[i].path) + " -> " +
                           path_text(skipped_links[i].leads_to) +
                           " was not copied: a move copies no links and nothing they lead to");
    }
    if (skipped_links.size() > kNamed)
        warnings.push_back(std::to_string(skipped_links.size() - kNamed) + " more symbolic links were not copied");
    return warnings;
}

namespace {

// The folder a path names, opened; none when nothing is there.
base::Result<std::optional<file::FileDescriptor>> open_existing_folder(const fs::path& path) {
    file::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) return std::optional(std::move(fd));
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected("Failed to read directory: " + base::os_error_text(errno));
}

base::Result<std::int64_t> count_projects_at(int folder_fd, const std::string& name, const fs::path& database) {
    if (!file::identity_at(folder_fd, name)) return 0;
    auto db = sqlite::open_database_in_folder(folder_fd, name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!db) return std::unexpected("Failed to open SQLite DB: " + db.error().text());
    auto tables = count_query(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'projects'",
                              "Failed to inspect projects table in " + path_text(database) + ": ");
    if (!tables) return tables;
    if (*tables == 0) return 0;
    return count_query(*db, "SELECT COUNT(*) FROM projects",
                       "Failed to count projects in " + path_text(database) + ": ");
}

// Regular files directly in the folder `fd`; a link to one is not counted.
base::Result<std::uint64_t> count_regular_files_in(int fd) {
    std::uint64_t count = 0;
    auto listed = file::list_folder(fd, [&](const char* name) {
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) ++count;
        return true;
    });
    if (!listed) return std::unexpected("Failed to read directory entry: " + listed.error().text());
    return count;
}

struct RootCounts {
    std::int64_t projects = 0;
    std::uint64_t media = 0;
    std::uint64_t backups = 0;
    std::uint64_t db_size = 0;
};

// What a root holds, everything reached from its descriptor; a root that
// is not there (`root_fd` < 0) holds nothing.
base::Result<RootCounts> count_root(int root_fd, const fs::path& root) {
    RootCounts counts;
    if (root_fd < 0) return counts;
    const std::string database(storage::kDatabaseFileName);
    auto projects = count_projects_at(root_fd, database, root / database);
    RETURN_IF_ERROR(projects);
    counts.projects = *projects;
    for (const MoveFolder& folder : kMoveFolders) {
        if (!folder.media) continue;
        auto count = count_tree_at(root_fd, std::string(folder.name), root / folder.name);
        RETURN_IF_ERROR(count);
        counts.media += *count;
    }
    file::FileDescriptor backups(::openat(root_fd, "backups", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (backups.get() >= 0) {
        file::FileDescriptor db(::openat(backups.get(), "db", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (db.get() >= 0) {
            auto count = count_regular_files_in(db.get());
            RETURN_IF_ERROR(count);
            counts.backups = *count;
        }
    }
    struct stat st {};
    if (::fstatat(root_fd, database.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode))
        counts.db_size = static_cast<std::uint64_t>(st.st_size);
    return counts;
}

base::Result<StorageMigrationValidation> judge_counts(const RootCounts& source, const RootCounts& target) {
    StorageMigrationValidation v;
    v.source_project_count = source.projects;
    v.target_project_count = target.projects;
    v.source_image_count = source.media;
    v.target_image_count = target.media;
    v.source_backup_count = source.backups;
    v.target_backup_count = target.backups;
    v.source_db_size = source.db_size;
    v.target_db_size = target.db_size;
    if (v.target_project_count < v.source_project_count) {
        return std::unexpected("Migration validation failed: target project count " +
                               std::to_string(v.target_project_count) + " is smaller than source " +
                               std::to_string(v.source_project_count));
    }
    if (v.source_db_size != 0 && v.target_db_size == 0)
        return std::unexpected(std::string("Migration validation failed: target database is empty"));
    if (v.target_image_count < v.source_image_count) {
        v.warnings.push_back("Target images count " + std::to_string(v.target_image_count) +
                             " is smaller than source " + std::to_string(v.source_image_count));
    }
    if (v.target_backup_count < v.source_backup_count) {
        v.warnings.push_back("Target backup count " + std::to_string(v.target_backup_count) +
                             " is smaller than source " + std::to_string(v.source_backup_count));
    }
    return v;
}

}  // namespace

base::Result<std::int64_t> count_projects_in_database(const fs::path& database) {
    auto folder = open_existing_folder(database.parent_path());
    RETURN_IF_ERROR(folder);
    if (!*folder) return 0;
    return count_projects_at((*folder)->get(), database.filename().native(), database);
}

base::Result<std::uint64_t> count_files_recursive(const fs::path& path) {
    auto folder = open_existing_folder(path.parent_path());
    RETURN_IF_ERROR(folder);
    if (!*folder) return 0;
    return count_tree_at((*folder)->get(), path.filename().native(), path);
}

base::Result<std::uint64_t> count_storage_media_files(const fs::path& root) {
    auto folder = open_existing_folder(root);
    RETURN_IF_ERROR(folder);
    auto counts = count_root(*folder ? (*folder)->get() : -1, root);
    RETURN_IF_ERROR(counts);
    return counts->media;
}

base::Result<std::uint64_t> count_files_in_directory(const fs::path& folder) {
    auto opened = open_existing_folder(folder);
    RETURN_IF_ERROR(opened);
    if (!*opened) return 0;
    return count_regular_files_in((*opened)->get());
}

base::Result<StorageMigrationValidation> validate_storage_migration(const fs::path& source_root,
                                                                    const fs::path& target_root) {
    auto source = open_existing_folder(source_root);
    RETURN_IF_ERROR(source);
    auto target = open_existing_folder(target_root);
    RETURN_IF_ERROR(target);
    auto source_counts = count_root(*source ? (*source)->get() : -1, source_root);
    RETURN_IF_ERROR(source_counts);
    auto target_counts = count_root(*target ? (*target)->get() : -1, target_root);
    RETURN_IF_ERROR(target_counts);
    return judge_counts(*source_counts, *target_counts);
}

base::Result<StorageMigrationValidation> validate_storage_migration(const MoveRoot& source, const MoveRoot& target) {
    auto source_counts = count_root(source.fd.get(), source.path);
    RETURN_IF_ERROR(source_counts);
    auto target_counts = count_root(target.fd.get(), target.path);
    RETURN_IF_ERROR(target_counts);
    return judge_counts(*source_counts, *target_counts);
}

}  // namespace quorvane::relocation
