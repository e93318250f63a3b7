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
    return !ec && contains(real);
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

std::optional<std::filesystem::path> AssetScope::resolve_request(std::string_view text) const {
    if (!is_plain_request(text) || !is_allowed(text)) return std::nullopt;
    std::error_code ec;
    auto real = std::filesystem::canonical(text, ec);
    if (ec) return std::nullopt;
    return real;
}

bool AssetScope::covers_missing(std::string_view text) const {
    const std::filesystem::path path(text);
    if (!is_plain_request(text) || !path.is_absolute()) return false;
    std::error_code ec;
    if (std::filesystem::exists(path, ec) || ec) return false;
    // The longest part that exists is resolved, links and all; the rest,
    // free of "..", is appended as written.
    const auto real = std::filesystem::weakly_canonical(path, ec);
    return !ec && contains(real);
}

}  // namespace quorvane::shell
