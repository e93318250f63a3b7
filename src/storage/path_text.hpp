#pragma once
// Path texts of the storage subsystem: how paths become comparable text and
// how stored path texts are normalised.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codec/utf8.hpp"

namespace quorvane::storage {

// Unicode White_Space removed from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// The path as UTF-8 text; byte sequences that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);
// The bytes as UTF-8 text with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
using codec::is_valid_utf8;

std::string ascii_lower(std::string_view text);

// Trimmed, every '\' turned into '/', trailing '/' removed; none when empty.
std::optional<std::string> normalize_path_key(std::string_view text);

// Both as text, '\' as '/', ASCII letters lowered; nothing trimmed.
bool is_same_storage_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool is_same_or_inside_storage_path(const std::filesystem::path& path, const std::filesystem::path& base);

// Text with '\' as '/', trailing '/' removed, ASCII letters lowered.
std::string path_compare_key(const std::filesystem::path& path);

// Appends the path unless a path with the same key (text, '\' as '/', ASCII
// lowered, nothing trimmed) is there already.
void push_unique_storage_path(std::vector<std::filesystem::path>& list, std::set<std::string>& keys,
                              const std::filesystem::path& path);

}  // namespace quorvane::storage
