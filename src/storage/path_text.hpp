#pragma once
// Path texts of the storage subsystem: how paths become comparable text and
// how stored path texts are normalised.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace quorvane::storage {

// The path as UTF-8 text; byte sequences that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A file URL's path: every leading "file://" removed, percent-decoded (kept
// as written when the decoded bytes are not UTF-8), and the "/" before a
// drive letter ("/C:/x") dropped.
std::string file_url_to_local_path(std::string_view text);

// Path keys. Each rule is kept as it is because stored rows and settings hold
// keys made by it; the names say the rule so that no caller mixes them up.

// Trimmed (Unicode White_Space), every '\' turned into '/', trailing '/'
// removed, case kept; none when nothing is left. Stored storage paths.
std::optional<std::string> trimmed_path_key(std::string_view text);
// As trimmed_path_key, with ASCII letters lowered. Project image references.
std::optional<std::string> trimmed_lower_path_key(std::string_view text);
// The path as text, '\' as '/', trailing '/' removed, ASCII letters lowered;
// nothing trimmed.
std::string lower_path_key_no_trailing_slash(const std::filesystem::path& path);
// The path as text, '\' as '/', ASCII letters lowered; trailing '/' kept and
// nothing trimmed.
std::string lower_path_key_keep_trailing_slash(const std::filesystem::path& path);

// Both as text, '\' as '/', ASCII letters lowered; nothing trimmed.
bool is_same_storage_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool is_same_or_inside_storage_path(const std::filesystem::path& path, const std::filesystem::path& base);

// Appends the path unless a path with the same key (text, '\' as '/', ASCII
// lowered, nothing trimmed) is there already.
void push_unique_storage_path(std::vector<std::filesystem::path>& list, std::set<std::string>& keys,
                              const std::filesystem::path& path);

}  // namespace quorvane::storage
