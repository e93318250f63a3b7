#include "shell/asset_scope.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include <sys/stat.h>

namespace quorvane::shell {
namespace {

// The real path when it exists, else the lexical normal form; folders added
// before they exist (a new storage root) still match once created.
std::filesystem::path resolve(const std::filesystem::path& path) {
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : real;
}

bool is_inside(const std::filesystem::path& dir, const std::filesystem::path& path) {
    auto d = dir.begin();
    auto p = path.begin();
    for (; d != dir.end(); ++d, ++p) {
        if (d->empty() && std::next(d) == dir.end()) break;  // trailing separator
        if (p == path.end() || *d != *p) return false;
    }
    return true;
}

std::unexpected<AssetRefusal> refused(AssetRefusal::Kind kind, int error_number = 0) {
    return std::unexpected(AssetRefusal{kind, error_number, {}});
}

bool is_descriptor_shortage(int error) {
    return error == EMFILE || error == ENFILE;
}

// Where a path that names nothing would lead once it existed: each part
// that exists resolved, every link followed (a dangling one too, which the
// library's weakly_canonical stops at), the missing rest appended as
// written. Nothing when a part cannot be looked at or links loop.
std::optional<std::filesystem::path> missing_landing(const std::filesystem::path& path) {
    constexpr int kMaxLinks = 40;  // the kernel's own limit
    std::vector<std::filesystem::path> todo(path.begin(), path.end());
    std::reverse(todo.begin(), todo.end());
    std::filesystem::path at("/");
    bool missing = false;
    int links = 0;
    while (!todo.empty()) {
        const std::filesystem::path part = std::move(todo.back());
        todo.pop_back();
        if (part.empty() || part == "/" || part == ".") continue;
        if (part == "..") {
            at = at.parent_path();
            continue;
        }
        std::filesystem::path next = at / part;
        struct stat info {};
        if (!missing && ::lstat(next.c_str(), &info) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
            missing = true;
        }
        if (!missing && S_ISLNK(info.st_mode)) {
            if (++links > kMaxLinks) return std::nullopt;
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(next, ec);
            if (ec) return std::nullopt;
            if (target.is_absolute()) at = "/";
            std::vector<std::filesystem::path> parts(target.begin(), target.end());
            todo.insert(todo.end(), parts.rbegin(), parts.rend());
            continue;
        }
        at = std::move(next);
    }
    return at;
}

}  // namespace

void AssetScope::allow_directory(const std::filesystem::path& dir, bool recursive) {
    std::lock_guard lock(mutex_);
    entries_.push_back({resolve(dir), recursive ? Entry::Kind::Recursive : Entry::Kind::Shallow});
}

void AssetScope::allow_file(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    entries_.push_back({resolve(file), Entry::Kind::File});
}

bool AssetScope::is_allowed(const std::filesystem::path& path) const {
    const auto& text = path.native();
    if (!path.is_absolute() || text.find('\0') != std::string::npos) return false;
    auto handle = file::open_path_handle(path);
    if (!handle) return false;
    auto real = file::real_path_of(handle->get());
    return real && contains(*real);
}

bool AssetScope::contains(const std::filesystem::path& real) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        switch (entry.kind) {
            case Entry::Kind::File: return real == entry.path;
            case Entry::Kind::Shallow: return real.parent_path() == entry.path;
            case Entry::Kind::Recursive: return real != entry.path && is_inside(entry.path, real);
        }
        return false;
    });
}

bool AssetScope::is_plain_request(std::string_view text) {
    const std::filesystem::path path(text);
    const bool climbs = std::any_of(path.begin(), path.end(), [](const auto& part) { return part == ".."; });
    return !text.empty() && text.find('\0') == std::string_view::npos && !climbs;
}

std::expected<ScopedFile, AssetRefusal> AssetScope::open_request(std::string_view text) const {
    using Kind = AssetRefusal::Kind;
    const std::filesystem::path path(text);
    if (!is_plain_request(text) || !path.is_absolute()) return refused(Kind::Outside);
    // Pinned first, judged next, opened last, all on the one descriptor.
    auto handle = file::open_path_handle(path);
    if (!handle) {
        const int error = handle.error().error_number;
        if (is_descriptor_shortage(error)) return refused(Kind::NoDescriptors, error);
        if ((error == ENOENT || error == ENOTDIR) && covers_missing(path)) return refused(Kind::Missing, error);
        return refused(Kind::Outside, error);
    }
    auto real = file::real_path_of(handle->get());
    if (!real || !contains(*real)) return refused(Kind::Outside);
    auto opened = file::open_regular_file_at(handle->get(), {.refuse_final_link = false});
    if (!opened) {
        const int error = opened.error().error_number;
        Kind kind = Kind::Unreadable;
        if (opened.error().step == file::FileStep::NotRegularFile || error == EISDIR) {
            kind = Kind::NotAFile;
        } else if (is_descriptor_shortage(error)) {
            kind = Kind::NoDescriptors;
        } else if (error == EACCES || error == EPERM) {
            kind = Kind::Denied;
        } else if (error == ENOENT) {
            kind = Kind::Missing;
        }
        return std::unexpected(AssetRefusal{kind, error, std::move(*real)});
    }
    return ScopedFile{std::move(*opened), std::move(*real)};
}

bool AssetScope::covers_missing(const std::filesystem::path& path) const {
    const auto landing = missing_landing(path);
    return landing && contains(*landing);
}

}  // namespace quorvane::shell
