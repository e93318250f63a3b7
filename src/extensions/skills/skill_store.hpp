#pragma once
// The managed store of local skills: folders of text files whose entry is
// SKILL.md, imported into `local-skills` under the application data folder.
// Every call reads the disk afresh; nothing is cached.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::extensions {

inline constexpr std::uintmax_t kSkillTextLimit = 1'048'576;
inline constexpr std::size_t kSkillFileLimit = 500;
// The largest file a skill folder may bring in: far above the 1 MiB its
// resources are read to, far below what would fill a disk.
inline constexpr std::uint64_t kSkillImportFileLimit = std::uint64_t{64} << 20;

// One skill folder as the page sees it.
struct LocalSkillDirectory {
    std::string local_path;
    std::string entry;
    std::vector<std::string> files;
    std::string skill_markdown;
    std::optional<std::string> runtime_config_text;
    std::int64_t scanned_at = 0;
};

// The text after the last "." of a file name, and the name before it; a
// name without a dot, or one that begins with its only dot, has no extension.
std::optional<std::string_view> skill_file_extension(std::string_view name);
std::string_view skill_file_stem(std::string_view name);

// Two paths are the same folder when their component lists are equal.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// True when the parent of `path` is `root` (both canonical).
bool is_direct_child(const std::filesystem::path& path, const std::filesystem::path& root);

// The canonical `local-skills` folder, created first.
[[nodiscard]] base::Result<std::filesystem::path> managed_skill_root(const shell::AppHandle& app);

// The canonical path of an existing folder.
[[nodiscard]] base::Result<std::filesystem::path> resolve_skill_folder(const std::filesystem::path& path);

// The whole text of a small UTF-8 file; `label` names it in the messages.
[[nodiscard]] base::Result<std::string> read_skill_text_file(const std::filesystem::path& path, std::string_view label);

// Every file below `folder` as a "/"-joined relative path, sorted by bytes.
[[nodiscard]] base::Result<std::vector<std::string>> list_skill_files(const std::filesystem::path& folder);

[[nodiscard]] base::Result<LocalSkillDirectory> load_local_skill_directory(const std::filesystem::path& folder);

// The slug that starts a new skill folder's name.
std::string skill_slug(std::string_view name);
// Unicode's alphanumeric: the Alphabetic property or a Number category.
bool is_unicode_alphanumeric(char32_t c);
// A new, empty folder under `root` for a skill called `name`, made here so
// that no other import side by side takes the same one.
[[nodiscard]] base::Result<std::filesystem::path> allocate_managed_skill_folder(const std::filesystem::path& root,
                                                                                std::string_view name);

// Copies the listed files of `source` into the new folder `destination`.
[[nodiscard]] base::Status copy_skill_folder(const std::filesystem::path& source,
                                             const std::filesystem::path& destination);

// True when a direct sub-folder of the managed root was deleted.
[[nodiscard]] base::Result<bool> delete_managed_skill_folder(const std::filesystem::path& root,
                                                             const std::filesystem::path& path);

// The text of one resource file of a managed skill.
[[nodiscard]] base::Result<std::string> read_local_skill_resource(const shell::AppHandle& app,
                                                                  std::string_view package_id,
                                                                  std::string_view relative_path);

}  // namespace quorvane::extensions
