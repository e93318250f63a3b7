/*
 * Plain string rules that turn outside text into usable file names and keep them apart. The
 * extension lookup works on what final_path_component returns, so a dot in a folder name is not
 * taken for an extension. Only claim_unused_file_name has state, and it lives in the caller's map:
 * names that must differ have to be claimed through the same map.
 */
#include "packages/package_names.hpp"

#include <vector>

#include "base/file_name.hpp"
#include "base/text.hpp"
#include "codec/utf8.hpp"

namespace quorvane::packages {
namespace {

bool is_drive(std::string_view component) {
    return component.size() == 2 && component[1] == ':' &&
           ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

}  // namespace

std::string sanitize_package_file_name(std::string_view name) {
    std::string replaced;
    for (const char32_t c : base::decode_utf8(base::trim_unicode_white_space(name))) {
        base::append_utf8(replaced, base::is_file_name_refused_char(c) ? U'_' : c);
    }
    // A view into `replaced`, which must stay unchanged until the return copies the text out.
    std::string_view kept = replaced;
    while (!kept.empty() && kept.front() == '.') kept.remove_prefix(1);
    while (!kept.empty() && kept.back() == '.') kept.remove_suffix(1);
    kept = base::trim_unicode_white_space(kept);
    return kept.empty() ? std::string("asset") : std::string(kept);
}

std::optional<std::string> final_path_component(std::string_view path) {
    if (!codec::is_valid_utf8(path)) return std::nullopt;
    std::vector<std::string_view> components;
    std::size_t start = 0;
    // `<=` gives "a/" one more round at start 2, where substr yields an empty part that is
    // skipped.
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") components.push_back(part);
        start = end + 1;
    }
    if (components.empty() || components.back() == "..") return std::nullopt;
    if (components.size() == 1 && is_drive(components.front())) return std::nullopt;
    return std::string(components.back());
}

std::optional<std::string> normalized_file_extension(std::string_view file_name) {
    const auto component = final_path_component(file_name);
    if (!component) return std::nullopt;
    const std::size_t dot = component->rfind('.');
    // ".env" has its only dot at 0 and so no extension, while "a.tar.GZ" gives "gz".
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string_view extension = base::trim_unicode_white_space(std::string_view(*component).substr(dot + 1));
    if (extension.empty()) return std::nullopt;
    return base::ascii_lower(extension);
}

std::string claim_unused_file_name(const std::string& name, std::unordered_map<std::string, int>& used) {
    // Each taken name keeps the next number to try, so many names alike stay linear.
    auto [taken, fresh] = used.try_emplace(name, 2);
    if (fresh) return name;
    const std::size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot != 0;
    const std::string stem = has_extension ? name.substr(0, dot) : name;
    const std::string extension = has_extension ? name.substr(dot) : std::string();
    // The reference is bound before the loop inserts: a rehash invalidates the iterator `taken`,
    // but not references to elements.
    for (int& next = taken->second;; ++next) {
        std::string candidate = stem + "-" + std::to_string(next) + extension;
        if (used.try_emplace(candidate, 2).second) {
            // The return skips the loop's own increment, so without this a third "a.txt" would try
            // "a-2.txt" again before "a-3.txt".
            ++next;
            return candidate;
        }
    }
}

}  // namespace quorvane::packages
