#pragma once
// File-name rules shared by the style and script project packages.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvane::packages {

// One safe path component: white space trimmed, the nine characters
// " * / : < > ? \ | and the control characters U+0000..U+001F, U+007F..U+009F
// made "_", leading and trailing dots dropped, trimmed again; "asset" when
// nothing is left. The result never holds a separator and is never "." or "..".
std::string sanitize_package_file_name(std::string_view name);

// The last component of a path with "/" and "\" both separators, trailing
// separators and "." steps ignored; none for a path ending in "..", one of a
// root or drive only, an empty one, or one that is not UTF-8.
std::optional<std::string> final_path_component(std::string_view path);

// The lower-case text after the last dot of the final component, trimmed;
// none when the component has no dot after its first character, is "..", or
// nothing is left.
std::optional<std::string> normalized_file_extension(std::string_view file_name);

// The manifest entries by id, built once so an import stays linear in its
// size; the first entry of an id wins, as a scan from the front would find.
// The index points into `entries`, which must outlive it.
template <class Entry>
std::unordered_map<std::string_view, const Entry*> index_entries_by_id(const std::vector<Entry>& entries) {
    std::unordered_map<std::string_view, const Entry*> index;
    index.reserve(entries.size());
    for (const Entry& entry : entries) index.try_emplace(entry.id, &entry);
    return index;
}

// `name` when it is not in `used`, else the first of "stem-2.ext",
// "stem-3.ext", ... that is not; the result is added to `used`.
std::string claim_unused_file_name(const std::string& name, std::unordered_map<std::string, int>& used);

}  // namespace quorvane::packages
