#include "shell/asset_scope.hpp"

#include <algorithm>
#include <system_error>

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
    std::error_code ec;
    const auto real = std::filesystem::canonical(path, ec);
    if (ec) return false;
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

std::optional<std::filesystem::path> AssetScope::resolve_request(std::string_view text) const {
    const std::filesystem::path path(text);
    const bool climbs = std::any_of(path.begin(), path.end(), [](const auto& part) { return part == ".."; });
    if (text.empty() || text.find('\0') != std::string_view::npos || climbs || !is_allowed(path)) return std::nullopt;
    std::error_code ec;
    auto real = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return real;
}

}  // namespace quorvane::shell
