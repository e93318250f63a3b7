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

namespace quorvane::file {
namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit

// One part of the path still to walk, or the mark where a link's text ends.
struct Part {
    std::string name;
    bool ends_link = false;
};

// Puts the parts of `text` on the stack, the first on top. A text ending in
// '/' gets a final "." part: what comes before it must be a folder.
void push_parts(std::vector<Part>& todo, std::string_view text) {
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

void append(std::string& at, std::string_view name) {
    if (at.size() > 1) at += '/';
    at += name;
}

void pop(std::string& at) {
    const auto slash = at.rfind('/');
    at.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
}

// `at` with the parts not yet walked appended as written: "." dropped, ".."
// taken lexically.
std::string lexical_rest(std::string at, const std::vector<Part>& todo) {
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
    how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags));
    how.resolve = resolve;
    const long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    if (fd < 0 && errno == EPERM) errno = ENOSYS;
    return static_cast<int>(fd);
}

PathWalk walk_path(const std::filesystem::path& path, LinkPolicy links) {
    PathWalk walk;
    const std::string& text = path.native();
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) {
        walk.error = EINVAL;
        return walk;
    }
    const auto fail = [&](int error) {
        walk.error = error;
        walk.handle = FileDescriptor();
        return std::move(walk);
    };
    FileDescriptor at_fd = open_root();
    if (at_fd.get() < 0 || ::fstat(at_fd.get(), &walk.info) != 0) return fail(errno);
    std::string at = "/";
    bool at_folder = true;
    std::vector<Part> todo;
    push_parts(todo, text);
    // `point` names nothing (ENOENT), or is no folder but had parts after it
    // (ENOTDIR).
    const auto missing = [&](int error, std::string point) {
        walk.landing = lexical_rest(point, todo);
        walk.real = std::move(point);
        return fail(error);
    };
    int links_followed = 0;
    int open_links = 0;  // the links whose text is being walked
    const auto moved = [&] {
        if (open_links > 0) walk.through_links.emplace_back(at);
    };
    while (!todo.empty()) {
        Part part = std::move(todo.back());
        todo.pop_back();
        if (part.ends_link) {
            --open_links;
            continue;
        }
        if (!at_folder) {
            todo.push_back(std::move(part));
            return missing(ENOTDIR, at);
        }
        if (part.name == ".") continue;
        if (part.name == "..") {
            if (at != "/") {
                FileDescriptor up(::openat(at_fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (up.get() < 0 || ::fstat(up.get(), &walk.info) != 0) return fail(errno);
                at_fd = std::move(up);
                pop(at);
            }
            moved();
            continue;
        }
        FileDescriptor next(::openat(at_fd.get(), part.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            const int error = errno;
            if (error != ENOENT) return fail(error);
            std::string point = at;
            append(point, part.name);
            return missing(ENOENT, std::move(point));
        }
        struct stat info {};
        if (::fstat(next.get(), &info) != 0) return fail(errno);
        if (!S_ISLNK(info.st_mode)) {
            at_fd = std::move(next);
            append(at, part.name);
            at_folder = S_ISDIR(info.st_mode);
            walk.info = info;
            moved();
            continue;
        }
        if (links == LinkPolicy::Refuse || ++links_followed > kMaxLinks ||
            is_magic_link(at_fd.get(), next.get(), part.name))
            return fail(ELOOP);
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
        if (n < 0) return fail(errno);
        if (static_cast<std::size_t>(n) >= target.size()) return fail(ENAMETOOLONG);
        if (n == 0) {  // a link to nothing names nothing
            std::string point = at;
            append(point, part.name);
            return missing(ENOENT, std::move(point));
        }
        target.resize(static_cast<std::size_t>(n));
        todo.push_back({{}, true});
        ++open_links;
        push_parts(todo, target);
        if (target.front() == '/') {
            at_fd = open_root();
            if (at_fd.get() < 0 || ::fstat(at_fd.get(), &walk.info) != 0) return fail(errno);
            at.assign(1, '/');
            at_folder = true;
            moved();
        }
    }
    walk.handle = std::move(at_fd);
    walk.real = std::move(at);
    return walk;
}

FileResult<bool> names_same_file(const std::filesystem::path& real, const struct stat& info) {
    const auto untold = [](int error) { return error == EMFILE || error == ENFILE; };
    FileDescriptor again(openat2_or_enosys(AT_FDCWD, real.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC,
                                           RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
    if (again.get() >= 0) {
        struct stat found {};
        return ::fstat(again.get(), &found) == 0 && same_file(found, info);
    }
    if (untold(errno)) return std::unexpected(FileError{FileStep::Open, errno});
    if (errno != ENOSYS) return false;
    // No openat2: the same walk, every link refused.
    const PathWalk walk = walk_path(real, LinkPolicy::Refuse);
    if (untold(walk.error)) return std::unexpected(FileError{FileStep::Open, walk.error});
    return walk.error == 0 && same_file(walk.info, info);
}

}  // namespace quorvane::file
