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
#include <string>
#include <string_view>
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

// The same walk taken one lookup at a time: before each lookup its driver
// can tell where it lands, so which file system it may wait on, and stop
// there to go on later (on another thread too).
class PathWalker {
public:
    explicit PathWalker(const std::filesystem::path& path, LinkPolicy links = LinkPolicy::Follow);

    // True once the walk has ended; `take` then gives what it met.
    [[nodiscard]] bool done() const { return done_; }
    // The real path the next lookup lands on, told from what the walk has
    // already met (nothing is touched): the folder it stands in with the
    // next name, or that folder's parent for "..". Where it stands when no
    // lookup is left.
    [[nodiscard]] std::string next_landing() const;
    // Goes on up to and including the next lookup (and a link's text that
    // lookup met), or to the end.
    void step();
    [[nodiscard]] PathWalk take() && { return std::move(walk_); }

private:
    struct Part {
        std::string name;
        bool ends_link = false;  // where a link's text ends
    };
    static void push_parts(std::vector<Part>& todo, std::string_view text);
    static std::string lexical_rest(std::string at, const std::vector<Part>& todo);
    void fail(int error);
    void missing(int error, std::string point);
    void moved();
    bool reopen_root();

    LinkPolicy links_;
    PathWalk walk_;
    FileDescriptor at_fd_;
    std::string at_ = "/";
    bool at_folder_ = true;
    bool started_ = false;
    bool done_ = false;
    std::vector<Part> todo_;  // the next part on top
    int links_followed_ = 0;
    int open_links_ = 0;  // the links whose text is being walked
};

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
