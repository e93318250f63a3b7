/*
 * Resolves an absolute path by moving an O_PATH descriptor and its real path together, one name at
 * a time. The constructor splits the path onto a stack; step takes parts off until one needs a
 * lookup, and a link puts the parts of its text on top, above a marker that shows where the text
 * ends. next_landing foretells the coming lookup from the same state, so it must skip the same
 * parts as step. names_same_file asks openat2 first and falls back on a walk that refuses links.
 */
#include "file/path_walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>

#include "base/blocking.hpp"

namespace quorvane::file {
namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit

void append(std::string& at, std::string_view name) {
    if (at.size() > 1) at += '/';
    at += name;
}

void pop(std::string& at) {
    const auto slash = at.rfind('/');
    // /srv/a becomes /srv, while /srv and / both become /, so a real path keeps at least its first
    // slash.
    at.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
}

FileDescriptor open_root() {
    return FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Whether the link `name` of `dir_fd` (held open as `link_fd`) is one the
// kernel follows by jumping to what it stands for rather than by its text:
// those of /proc (root, cwd, exe, fd/N of a process). A link of /proc is
// followed only when the kernel itself would follow it with magic links
// refused (/proc/self, /proc/mounts); where there is no openat2 to ask, none.
bool is_magic_link(int dir_fd, int link_fd, const std::string& name) {
    struct statfs where {};
    // When the file system cannot be told, the link counts as magic and is refused.
    if (::fstatfs(link_fd, &where) != 0) return true;
    if (where.f_type != PROC_SUPER_MAGIC) return false;
    FileDescriptor probe(openat2_or_enosys(dir_fd, name.c_str(), O_PATH | O_CLOEXEC, RESOLVE_NO_MAGICLINKS));
    return probe.get() < 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int openat2_or_enosys(int dir_fd, const char* path, int flags, std::uint64_t resolve) {
    struct open_how how {};
    // Widened through unsigned so that a set top bit is not spread over the upper half, which
    // openat2 would reject as unknown flags.
    how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags));
    how.resolve = resolve;
    const long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    if (fd < 0 && errno == EPERM) errno = ENOSYS;
    return static_cast<int>(fd);
}

// Puts the parts of `text` on the stack, the first on top. A text ending in
// '/' gets a final "." part: what comes before it must be a folder.
void PathWalker::push_parts(std::vector<Part>& todo, std::string_view text) {
    // From /a/b/ the stack reads a, b, "." from the top; doubled slashes give empty parts, which
    // are dropped.
    if (text.size() > 1 && text.back() == '/') todo.push_back({"."});
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t slash = text.rfind('/', end - 1);
        const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        if (end > begin) todo.push_back({std::string(text.substr(begin, end - begin))});
        if (slash == std::string_view::npos) break;
        end = slash;
    }
}

// `at` with the parts not yet walked appended as written: "." dropped, ".."
// taken lexically.
std::string PathWalker::lexical_rest(std::string at, const std::vector<Part>& todo) {
    for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
        if (it->ends_link || it->name == ".") continue;
        if (it->name == "..") {
            pop(at);
        } else {
            append(at, it->name);
        }
    }
    return at;
}

PathWalk walk_path(const std::filesystem::path& path, LinkPolicy links) {
    const base::ScopedBlockingCall blocking("a path walk");
    PathWalker walker(path, links);
    while (!walker.done()) walker.step();
    return std::move(walker).take();
}

PathWalker::PathWalker(const std::filesystem::path& path, LinkPolicy links) : links_(links) {
    const std::string& text = path.native();
    // A NUL inside the text would cut a name short at c_str(), and some other path would be
    // walked.
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) {
        fail(EINVAL);
        return;
    }
    push_parts(todo_, text);
}

void PathWalker::fail(int error) {
    walk_.error = error;
    walk_.handle = FileDescriptor();
    at_fd_ = FileDescriptor();
    done_ = true;
}

// `point` names nothing (ENOENT), or is no folder but had parts after it
// (ENOTDIR).
void PathWalker::missing(int error, std::string point) {
    walk_.landing = lexical_rest(point, todo_);
    walk_.real = std::move(point);
    fail(error);
}

void PathWalker::moved() {
    if (open_links_ > 0) walk_.through_links.emplace_back(at_);
}

bool PathWalker::reopen_root() {
    at_fd_ = open_root();
    // Fills walk_.info too, so a path that is just / ends with the root's own data.
    if (at_fd_.get() < 0 || ::fstat(at_fd_.get(), &walk_.info) != 0) {
        fail(errno);
        return false;
    }
    at_.assign(1, '/');
    at_folder_ = true;
    return true;
}

std::string PathWalker::next_landing() const {
    for (auto it = todo_.rbegin(); it != todo_.rend(); ++it) {
        if (it->ends_link) continue;
        if (!at_folder_) break;  // ends here, looking nothing up
        if (it->name == "." || (it->name == ".." && at_ == "/")) continue;
        std::string landing = at_;
        if (it->name == "..") {
            pop(landing);
        } else {
            append(landing, it->name);
        }
        return landing;
    }
    return at_;
}

void PathWalker::step() {
    if (done_) return;
    if (!started_) {
        started_ = true;
        if (!reopen_root()) return;
    }
    while (!todo_.empty()) {
        Part part = std::move(todo_.back());
        todo_.pop_back();
        if (part.ends_link) {
            --open_links_;
            continue;
        }
        if (!at_folder_) {
            // Put back so that lexical_rest still sees it: with x left after the file /etc/f, real
            // is /etc/f and landing /etc/f/x. A "." fails here too, which is how a trailing slash
            // demands a folder.
            todo_.push_back(std::move(part));
            return missing(ENOTDIR, at_);
        }
        if (part.name == ".") continue;
        if (part.name == "..") {
            if (at_ == "/") {
                moved();
                continue;
            }
            FileDescriptor up(::openat(at_fd_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (up.get() < 0 || ::fstat(up.get(), &walk_.info) != 0) return fail(errno);
            at_fd_ = std::move(up);
            // at_ holds no link and no dot parts, so dropping its last name matches the parent
            // just opened.
            pop(at_);
            return moved();
        }
        // With O_PATH, O_NOFOLLOW opens a final link itself instead of failing, so the fstat below
        // can tell a link apart.
        FileDescriptor next(::openat(at_fd_.get(), part.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            const int error = errno;
            if (error != ENOENT) return fail(error);
            std::string point = at_;
            append(point, part.name);
            return missing(ENOENT, std::move(point));
        }
        struct stat info {};
        if (::fstat(next.get(), &info) != 0) return fail(errno);
        if (!S_ISLNK(info.st_mode)) {
            at_fd_ = std::move(next);
            append(at_, part.name);
            at_folder_ = S_ISDIR(info.st_mode);
            walk_.info = info;
            return moved();
        }
        // The count is charged before is_magic_link, which may open a probe. The 40th link passes,
        // the 41st fails.
        if (links_ == LinkPolicy::Refuse || ++links_followed_ > kMaxLinks ||
            is_magic_link(at_fd_.get(), next.get(), part.name))
            return fail(ELOOP);
        std::string target(PATH_MAX, '\0');
        // The empty name reads the link already held open, so the text belongs to the very link
        // judged above, even if its name was replaced since.
        const ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
        if (n < 0) return fail(errno);
        // readlinkat cuts a long text without saying so, so a full buffer may hold only part of
        // it.
        if (static_cast<std::size_t>(n) >= target.size()) return fail(ENAMETOOLONG);
        if (n == 0) {  // a link to nothing names nothing
            std::string point = at_;
            append(point, part.name);
            return missing(ENOENT, std::move(point));
        }
        target.resize(static_cast<std::size_t>(n));
        // Pushed before the text's parts so that it surfaces after them: for a link to a/b met
        // before c, the stack reads a, b, marker, c from the top.
        todo_.push_back({{}, true});
        ++open_links_;
        push_parts(todo_, target);
        // A relative text goes on from the folder that holds the link, where at_fd_ still stands.
        // An absolute one starts over at once, so that next_landing already tells from / before
        // the next step.
        if (target.front() == '/') {
            if (!reopen_root()) return;
            moved();
        }
        return;
    }
    // A step that did a lookup has returned before this, so the walk ends in a later call;
    // walk_.info already describes what at_fd_ holds.
    walk_.handle = std::move(at_fd_);
    walk_.real = std::move(at_);
    done_ = true;
}

FileResult<bool> names_same_file(const std::filesystem::path& real, const struct stat& info) {
    const base::ScopedBlockingCall blocking("a path walk");
    const auto untold = [](int error) { return error == EMFILE || error == ENFILE; };
    // A link in the middle fails with ELOOP; a final one is opened as itself, so its own inode is
    // compared, which differs from that of the file it points to.
    FileDescriptor again(openat2_or_enosys(AT_FDCWD, real.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC,
                                           RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
    if (again.get() >= 0) {
        struct stat found {};
        return ::fstat(again.get(), &found) == 0 && same_file(found, info);
    }
    if (untold(errno)) return std::unexpected(FileError{FileStep::Open, errno});
    // Other errors, such as ENOENT or ELOOP, mean the name does not lead to the file here, which
    // is an answer and no failure.
    if (errno != ENOSYS) return false;
    // No openat2: the same walk, every link refused.
    const PathWalk walk = walk_path(real, LinkPolicy::Refuse);
    if (untold(walk.error)) return std::unexpected(FileError{FileStep::Open, walk.error});
    return walk.error == 0 && same_file(walk.info, info);
}

}  // namespace quorvane::file
