#include "shell/asset_scope.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "file/file_system.hpp"
#include "file/path_walk.hpp"

namespace quorvane::shell {
namespace {

// The real path when it exists, else the lexical normal form; folders added
// before they exist (a new storage root) still match once created.
std::filesystem::path resolve(const std::filesystem::path& path) {
    std::error_code ec;
    auto real = file::weakly_canonical(path, ec);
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
    const file::PathWalk walk = file::walk_path(path);
    if (walk.error != 0 || !contains(walk.real)) return false;
    const auto same = file::names_same_file(walk.real, walk.info);
    return same && *same;
}

bool AssetScope::contains(const std::filesystem::path& real) const {
    std::lock_guard lock(mutex_);
    return contains_locked(real);
}

bool AssetScope::contains_locked(const std::filesystem::path& real) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        switch (entry.kind) {
            case Entry::Kind::File: return real == entry.path;
            case Entry::Kind::Shallow: return real.parent_path() == entry.path;
            case Entry::Kind::Recursive: return real != entry.path && is_inside(entry.path, real);
        }
        return false;
    });
}

bool AssetScope::on_the_way_locked(const std::filesystem::path& place) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return is_inside(place, entry.path) || (entry.kind != Entry::Kind::File && is_inside(entry.path, place));
    });
}

bool AssetScope::is_plain_request(std::string_view text) {
    const std::filesystem::path path(text);
    const bool climbs = std::any_of(path.begin(), path.end(), [](const auto& part) { return part == ".."; });
    return !text.empty() && text.find('\0') == std::string_view::npos && !climbs;
}

std::expected<ScopedFile, AssetRefusal> AssetScope::open_request(std::string_view text) const {
    auto walker = begin_request(text);
    if (!walker) return std::unexpected(std::move(walker.error()));
    while (!walker->done()) walker->step();
    return finish_request(std::move(*walker).take());
}

std::expected<file::PathWalker, AssetRefusal> AssetScope::begin_request(std::string_view text) {
    const std::filesystem::path path(text);
    if (!is_plain_request(text) || !path.is_absolute()) return refused(AssetRefusal::Kind::Outside);
    return file::PathWalker(path);
}

// One walk pins what the path leads to and tells where it lies; that handle
// is judged and then opened, no path resolved again in between.
std::expected<ScopedFile, AssetRefusal> AssetScope::finish_request(file::PathWalk walk) const {
    using Kind = AssetRefusal::Kind;
    if (walk.error != 0) {
        const int error = walk.error;
        if (is_descriptor_shortage(error)) return refused(Kind::NoDescriptors, error);
        if ((error == ENOENT || error == ENOTDIR) && covers_missing(walk)) return refused(Kind::Missing, error);
        return refused(Kind::Outside, error);
    }
    if (!contains(walk.real)) return refused(Kind::Outside);
    // Braces to the walk's belt: the real path it judged, opened again in our
    // own namespace with no link followed, is the very file it holds.
    const auto same = file::names_same_file(walk.real, walk.info);
    if (!same) return refused(Kind::NoDescriptors, same.error().error_number);
    if (!*same) return refused(Kind::Outside, EXDEV);
    auto opened = file::open_regular_file_at(walk.handle.get(), {.refuse_final_link = false});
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
        return std::unexpected(AssetRefusal{kind, error, std::move(walk.real)});
    }
    return ScopedFile{std::move(*opened), std::move(walk.real)};
}

// Missing only when nothing the walk met tells of anything outside: the
// missing name lies where the scope reaches, no link's text led the walk
// through a place outside it (so an outside folder's existence, or where an
// outside link points, never changes the answer), and the path would lie
// inside once the name existed.
bool AssetScope::covers_missing(const file::PathWalk& walk) const {
    std::lock_guard lock(mutex_);
    if (walk.real.empty() || !on_the_way_locked(walk.real)) return false;
    const bool clean = std::all_of(walk.through_links.begin(), walk.through_links.end(),
                                   [&](const std::filesystem::path& place) { return on_the_way_locked(place); });
    return clean && contains_locked(walk.landing);
}

}  // namespace quorvane::shell
