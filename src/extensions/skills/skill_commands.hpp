#pragma once
// The seven local skill commands over the store: importing a file or a
// folder as a new managed skill, reading a skill folder or one resource,
// saving an edited SKILL.md, deleting and opening a skill folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "extensions/skills/skill_store.hpp"

namespace quorvane::ipc {
class CommandRegistry;
}

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::extensions {

inline constexpr std::size_t kSkillMarkdownSaveLimit = 1'048'576;

// The file operations of a save, each giving 0 or an errno; tests replace
// them to fail one step at a time.
class SkillSaveOperations {
public:
    virtual ~SkillSaveOperations() = default;
    // Removes whatever holds the name (a link as a link), creates the file
    // exclusively, writes the bytes and syncs them.
    virtual int write_synced(const std::filesystem::path& path, std::string_view bytes);
    virtual int remove_file(const std::filesystem::path& path);
    virtual int hard_link(const std::filesystem::path& existing, const std::filesystem::path& link);
    virtual int rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
};

// Replaces `target` (a SKILL.md) through SKILL.md.tmp with SKILL.md.bak as
// the safety copy; neither is left after a successful save.
[[nodiscard]] base::Status save_skill_markdown(const std::filesystem::path& target, std::string_view text,
                                               SkillSaveOperations& operations);
[[nodiscard]] base::Status save_skill_markdown(const std::filesystem::path& target, std::string_view text);

// The SKILL.md text for an imported single file: the file unchanged when it
// already begins with front matter, else generated front matter before it.
std::string imported_skill_markdown(std::string_view skill_name, std::string_view content);

[[nodiscard]] base::Result<LocalSkillDirectory> import_local_skill_file(const shell::AppHandle& app,
                                                                        std::string_view path);
[[nodiscard]] base::Result<LocalSkillDirectory> import_local_skill_directory(const shell::AppHandle& app,
                                                                             std::string_view path);
[[nodiscard]] base::Result<LocalSkillDirectory> read_local_skill_directory(std::string_view path);
[[nodiscard]] base::Result<LocalSkillDirectory> write_local_skill_markdown(const shell::AppHandle& app,
                                                                           std::string_view path,
                                                                           std::string_view content);
[[nodiscard]] base::Result<bool> delete_local_skill_directory(const shell::AppHandle& app, std::string_view path);
[[nodiscard]] base::Status open_local_skill_directory(const shell::AppHandle& app, std::string_view path);

void register_local_skill_commands(ipc::CommandRegistry& registry);

}  // namespace quorvane::extensions
