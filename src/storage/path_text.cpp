/*
 * Reduces paths and stored path texts to comparable strings, so that equality and containment are
 * decided on text alone, without touching the file system. Separators are unified before trailing
 * slashes are cut, so a trailing '\' goes too. Links and ".." are not resolved, and paths
 * differing only in ASCII case share a lowered key.
 */
#include "storage/path_text.hpp"

#include <algorithm>

#include "base/percent.hpp"
#include "base/text.hpp"
#include "codec/utf8.hpp"

namespace quorvane::storage {
namespace {

std::string with_forward_slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

void strip_trailing_slashes(std::string& text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    return base::lossy_utf8(path.native());
}

std::optional<std::string> trimmed_path_key(std::string_view text) {
    // Trimming comes first because a trailing space would shield the slash before it: "/a/ "
    // becomes "/a". A text of slashes alone ends up empty and gives none.
    std::string key = with_forward_slashes(std::string(base::trim_unicode_white_space(text)));
    strip_trailing_slashes(key);
    if (key.empty()) return std::nullopt;
    return key;
}

std::optional<std::string> trimmed_lower_path_key(std::string_view text) {
    auto key = trimmed_path_key(text);
    if (!key) return std::nullopt;
    return base::ascii_lower(*key);
}

std::string file_url_to_local_path(std::string_view text) {
    constexpr std::string_view kScheme = "file://";
    while (text.starts_with(kScheme)) text.remove_prefix(kScheme.size());
    std::string path = base::percent_decode(text);
    if (!codec::is_valid_utf8(path)) path = std::string(text);
    if (path.size() >= 3 && path[0] == '/' && base::is_ascii_letter(path[1]) && path[2] == ':') path.erase(0, 1);
    return path;
}

std::string lower_path_key_keep_trailing_slash(const std::filesystem::path& path) {
    return base::ascii_lower(with_forward_slashes(path_text(path)));
}

std::string lower_path_key_no_trailing_slash(const std::filesystem::path& path) {
    std::string key = lower_path_key_keep_trailing_slash(path);
    strip_trailing_slashes(key);
    return key;
}

bool is_same_storage_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    // "/a" and "/a/" differ here, while is_same_or_inside_storage_path takes them as the same.
    return lower_path_key_keep_trailing_slash(a) == lower_path_key_keep_trailing_slash(b);
}

bool is_same_or_inside_storage_path(const std::filesystem::path& path, const std::filesystem::path& base) {
    const std::string key = lower_path_key_no_trailing_slash(path);
    const std::string base_key = lower_path_key_no_trailing_slash(base);
    if (key == base_key) return true;
    // The '/' check keeps siblings out: "/data/media2" starts with "/data/media", but its
    // character at index 11 is '2'. A base of "/" has an empty key, so every path starting with
    // '/' lies inside it.
    return key.size() > base_key.size() && key.starts_with(base_key) && key[base_key.size()] == '/';
}

void push_unique_storage_path(std::vector<std::filesystem::path>& list, std::set<std::string>& keys,
                              const std::filesystem::path& path) {
    // Only `keys` is consulted, so it must already cover what `list` holds; the first spelling of
    // a path is the one kept.
    if (!keys.insert(lower_path_key_keep_trailing_slash(path)).second) return;
    list.push_back(path);
}

}  // namespace quorvane::storage
