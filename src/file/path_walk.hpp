#pragma once
// Resolving a path that someone else named one part at a time, each part
// opened from the folder already opened (O_PATH | O_NOFOLLOW) and each link's
// text followed by us, never by the kernel: the judgement of where a path
// leads and the handle on what it leads to come from the same single walk,
// in our own mount namespace. A /proc "magic" link (/proc/PID/root, cwd,
// exe, fd/N), which the kernel would jump through into whatever it stands
// for (another mount namespace's files included), is never followed.
#include <cstdint>
#include <filesystem>
#include <vector>

#include <sys/stat.h>

#include "file/file_descriptor.hpp"

namespace quorvane::file {

// The links a walk may meet.
enum class LinkPolicy {
    Follow,  // followed by their text (at most 40 of them, as the kernel does), a /proc magic link refused
    Refuse,  // any link met fails the walk with ELOOP
};

// What one walk of a path met.
struct PathWalk {
    // 0 when the path leads to something (`handle`, `info`, `real`);
    // ENOENT or ENOTDIR when it names nothing (`real`, `landing`); anything
    // else is the errno of the step that failed: ELOOP for more than 40
    // links, a /proc magic link or (LinkPolicy::Refuse) any link; EACCES for
    // an unsearchable folder, EMFILE and ENFILE when descriptors ran out.
    int error = 0;
    // An O_PATH handle on what the path leads to (a final link followed);
    // nothing is opened or woken, no read permission is needed.
    FileDescriptor handle;
    struct stat info {};
    // Found: the real path of `handle` as the walk met it (every link
    // followed, no "." or ".." left). Missing: the real path of the first
    // name that was not there, or of the part that is no folder but had to be
    // one (`file.txt/x`).
    std::filesystem::path real;
    // Missing: where the path would have led once that name existed, the
    // parts not yet walked appended as written ("." dropped, ".." taken
    // lexically).
    std::filesystem::path landing;
    // Each place the walk stood in while it followed a link's text (nested
    // links too), in order: the folders it entered, "/" for an absolute
    // text, and what the text finally reached. Empty when no link was met.
    std::vector<std::filesystem::path> through_links;
};

// Walks `path`, which must be absolute (else EINVAL), from "/".
[[nodiscard]] PathWalk walk_path(const std::filesystem::path& path, LinkPolicy links = LinkPolicy::Follow);

// Whether `real` (an absolute path with no link on it), opened again in our
// own mount namespace without following any link, is the file `info`
// describes (the same st_dev and st_ino). A name that another namespace
// gives one of its files (through /proc/PID/root) names some other file
// here, or none. Fails (FileStep::Open, EMFILE or ENFILE) only when
// descriptors ran out, so it could not be told.
[[nodiscard]] FileResult<bool> names_same_file(const std::filesystem::path& real, const struct stat& info);

// openat2(2) with `flags` and `resolve` (RESOLVE_* of <linux/openat2.h>);
// glibc has no wrapper for it. -1 with errno ENOSYS where the kernel has
// none (before Linux 5.6) or a seccomp filter refuses it (EPERM).
[[nodiscard]] int openat2_or_enosys(int dir_fd, const char* path, int flags, std::uint64_t resolve);

}  // namespace quorvane::file
