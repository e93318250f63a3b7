#include "extensions/skills/skill_commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/path_from_text.hpp"
#include "base/text.hpp"
#include "codec/utf8.hpp"
#include "extensions/skills/skill_records_codec.hpp"
#include "file/exclusive_file.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "ipc/registry.hpp"
#include "shell/shell.hpp"
#include "storage/path_text.hpp"

namespace quorvane::extensions {
namespace {

namespace fs = std::filesystem;
using base::os_error_text;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The page's path text, trimmed; none when it can name no file.
std::optional<fs::path> trimmed_path(std::string_view path) {
    return base::path_from_text(base::trim_unicode_white_space(path));
}

base::Result<fs::path> resolve_given_skill_folder(std::string_view path) {
    const auto folder = trimmed_path(path);
    if (!folder) return base::fail("Skill folder does not exist.");
    return resolve_skill_folder(*folder);
}

std::string escape_front_matter_value(std::string_view text) {
    return base::replace_all(base::replace_all(text, "\\", "\\\\"), "\"", "\\\"");
}

// A name from the disk is used only when it is valid text.
std::optional<std::string> text_name(std::string_view bytes) {
    if (bytes.empty() || !codec::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

// The new folder goes again when it cannot be read back, so a failed import
// leaves nothing in the store; a failure of that removal is not reported.
base::Result<LocalSkillDirectory> read_imported_skill_or_discard(const fs::path& folder) {
    auto directory = load_local_skill_directory(folder);
    if (!directory) {
        std::error_code ec;
        file::remove_all(folder, ec);
    }
    return directory;
}

}  // namespace

int SkillSaveOperations::write_synced(const fs::path& path, std::string_view bytes) {
    // A stale file or a link planted at the name goes as a name (never
    // followed), and the new file is created where nothing is: writing
    // through a link would overwrite whatever it leads to.
    if (auto removed = file::remove_file_if_exists(path); !removed) return removed.error().error_number;
    auto created = file::create_exclusive_file(path, 0644);
    if (!created) return created.error().error_number;
    file::FileDescriptor file = std::move(*created);
    if (auto written = file::write_all(file.get(), bytes); !written) return written.error().error_number;
    if (::fsync(file.get()) != 0) return errno;
    if (auto closed = file.close(); !closed) return closed.error().error_number;
    return 0;
}

int SkillSaveOperations::remove_file(const fs::path& path) {
    const auto removed = file::remove_file(path);
    return removed ? 0 : removed.error().error_number;
}

int SkillSaveOperations::hard_link(const fs::path& existing, const fs::path& link) {
    const auto linked = file::make_hard_link(existing, link);
    return linked ? 0 : linked.error().error_number;
}

int SkillSaveOperations::rename_file(const fs::path& from, const fs::path& to) {
    const auto renamed = file::rename_replacing(from, to);
    return renamed ? 0 : renamed.error().error_number;
}

base::Status save_skill_markdown(const fs::path& target, std::string_view text) {
    SkillSaveOperations operations;
    return save_skill_markdown(target, text, operations);
}

base::Status save_skill_markdown(const fs::path& target, std::string_view text, SkillSaveOperations& operations) {
    if (base::is_blank(text)) return base::fail("SKILL.md cannot be empty.");
    if (text.size() > kSkillMarkdownSaveLimit) return base::fail("SKILL.md is too large to save.");
    const fs::path temporary = fs::path(target).replace_extension("md.tmp");
    const fs::path backup = fs::path(target).replace_extension("md.bak");

    // No failure leaves the temporary behind (the commit renames it away).
    struct TemporaryRemover {
        const fs::path& path;
        bool armed = true;
        ~TemporaryRemover() {
            if (armed) (void)file::remove_file_if_exists(path);
        }
    } remover{temporary};
    // Synced before the rename, so a crash cannot leave a SKILL.md that names
    // a file whose bytes never reached the disk.
    if (int error = operations.write_synced(temporary, text); error != 0) {
        return base::fail("Failed to write temporary SKILL.md: " + base::os_error_text(error));
    }
    // A link at the backup name goes too, dangling or not: the hard link
    // below needs the name free.
    if (file::entry_exists(backup)) {
        if (int error = operations.remove_file(backup); error != 0) {
            return base::fail("Failed to clear stale SKILL.md backup: " + base::os_error_text(error));
        }
    }
    // The backup is a second name for the old file, not the old file moved
    // away: SKILL.md stays in place until the rename below replaces it in one
    // step, so no crash can leave the skill without its SKILL.md.
    bool staged = false;
    if (file::metadata_readable(target)) {
        if (int error = operations.hard_link(target, backup); error != 0) {
            return base::fail("Failed to stage existing SKILL.md: " + base::os_error_text(error));
        }
        staged = true;
    }
    if (int error = operations.rename_file(temporary, target); error != 0) {
        // The old SKILL.md never left its place; only its second name goes.
        if (staged) (void)operations.remove_file(backup);
        return base::fail("Failed to commit SKILL.md: " + base::os_error_text(error));
    }
    remover.armed = false;
    file::sync_directory(target.parent_path());
    if (file::entry_exists(backup)) {
        if (int error = operations.remove_file(backup); error != 0) {
            return base::fail("Failed to remove SKILL.md backup: " + base::os_error_text(error));
        }
    }
    return {};
}

std::string imported_skill_markdown(std::string_view skill_name, std::string_view content) {
    std::string_view body = content;
    while (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
    if (body.starts_with("---")) return std::string(content);
    std::string text = "---\n";
    text += "name: \"" + escape_front_matter_value(skill_name) + "\"\n";
    text += "description: \"本地导入的创作 Skill\"\n";
    text += "version: \"1.0.0\"\n";
    text += "category: \"local\"\n";
    text += "---\n\n";
    text += content;
    return text;
}

base::Result<LocalSkillDirectory> import_local_skill_file(const shell::AppHandle& app, std::string_view path) {
    const auto given = trimmed_path(path);
    if (!given) return base::fail("Failed to resolve Skill file: " + base::os_error_text(ENOENT));
    std::error_code ec;
    const fs::path file = file::canonical(*given, ec);
    if (ec) return base::fail("Failed to resolve Skill file: " + base::os_error_text(ec));
    if (!file::is_regular_file(file::status(file, ec))) {
        return base::fail("Skill import path must be a Markdown or text file.");
    }
    const std::string file_name = file.filename().string();
    const auto extension = skill_file_extension(file_name);
    const std::string lowered = extension ? base::ascii_lower(*extension) : std::string();
    if (lowered != "md" && lowered != "txt") return base::fail("Only .md and .txt Skill files can be imported.");
    ASSIGN_OR_RETURN(const std::string content, read_skill_text_file(file, "Skill file"));
    if (base::is_blank(content)) return base::fail("Skill file cannot be empty.");

    std::string name = text_name(skill_file_stem(file_name)).value_or("skill");
    if (base::iequals_ascii(name, "skill")) {
        // A file called SKILL.md is named after the folder that holds it.
        if (auto folder_name = text_name(file.parent_path().filename().string())) name = *folder_name;
    }
    const std::string markdown = imported_skill_markdown(name, content);

    ASSIGN_OR_RETURN(const fs::path root, managed_skill_root(app));
    ASSIGN_OR_RETURN(const fs::path folder, allocate_managed_skill_folder(root, name));
    file::create_directories(folder, ec);
    if (ec) return base::fail("Failed to create local Skill folder: " + base::os_error_text(ec));
    if (auto saved = save_skill_markdown(folder / "SKILL.md", markdown); !saved) {
        file::remove_all(folder, ec);
        return std::unexpected(saved.error());
    }
    return read_imported_skill_or_discard(folder);
}

base::Result<LocalSkillDirectory> import_local_skill_directory(const shell::AppHandle& app, std::string_view path) {
    ASSIGN_OR_RETURN(const fs::path source, resolve_given_skill_folder(path));
    std::error_code ec;
    if (!file::is_regular_file(file::status(source / "SKILL.md", ec))) {
        return base::fail("Skill folder must contain SKILL.md.");
    }
    const std::string name = text_name(source.filename().string()).value_or("skill");
    ASSIGN_OR_RETURN(const fs::path root, managed_skill_root(app));
    ASSIGN_OR_RETURN(const fs::path folder, allocate_managed_skill_folder(root, name));
    RETURN_IF_ERROR(copy_skill_folder(source, folder));
    return read_imported_skill_or_discard(folder);
}

base::Result<LocalSkillDirectory> read_local_skill_directory(std::string_view path) {
    ASSIGN_OR_RETURN(const fs::path folder, resolve_given_skill_folder(path));
    return load_local_skill_directory(folder);
}

// A save goes through fixed side names (SKILL.md.tmp, SKILL.md.bak) and a
// deletion removes the folder a save may be writing: these run one at a time,
// now that calls no longer queue on the thread that delivers them.
static std::mutex& managed_skill_writes() {
    static std::mutex writes;
    return writes;
}

base::Result<LocalSkillDirectory> write_local_skill_markdown(const shell::AppHandle& app, std::string_view path,
                                                             std::string_view content) {
    std::lock_guard one_at_a_time(managed_skill_writes());
    ASSIGN_OR_RETURN(const fs::path root, managed_skill_root(app));
    ASSIGN_OR_RETURN(const fs::path folder, resolve_given_skill_folder(path));
    if (!is_direct_child(folder, root)) {
        return base::fail("This legacy Skill is outside app storage. Re-import it before editing.");
    }
    RETURN_IF_ERROR(save_skill_markdown(folder / "SKILL.md", content));
    return load_local_skill_directory(folder);
}

base::Result<bool> delete_local_skill_directory(const shell::AppHandle& app, std::string_view path) {
    std::lock_guard one_at_a_time(managed_skill_writes());
    ASSIGN_OR_RETURN(const fs::path root, managed_skill_root(app));
    const auto folder = trimmed_path(path);
    if (!folder) return false;
    return delete_managed_skill_folder(root, *folder);
}

base::Status open_local_skill_directory(const shell::AppHandle& app, std::string_view path) {
    ASSIGN_OR_RETURN(const fs::path folder, resolve_given_skill_folder(path));
    if (auto opened = app.shell().opener().open_path(folder); !opened) {
        return base::fail("Failed to open local skill folder: " + opened.error());
    }
    return {};
}

void register_local_skill_commands(ipc::CommandRegistry& registry) {
    registry.add("import_local_skill_file",
                 [](const shell::AppHandle& app, std::string path) { return import_local_skill_file(app, path); });
    registry.add("import_local_skill_directory",
                 [](const shell::AppHandle& app, std::string path) { return import_local_skill_directory(app, path); });
    registry.add("read_local_skill_directory", [](std::string path) { return read_local_skill_directory(path); });
    registry.add("read_local_skill_resource",
                 [](const shell::AppHandle& app, std::string package_id, std::string relative_path) {
                     return read_local_skill_resource(app, package_id, relative_path);
                 });
    registry.add("write_local_skill_markdown", [](const shell::AppHandle& app, std::string path, std::string content) {
        return write_local_skill_markdown(app, path, content);
    });
    registry.add("delete_local_skill_directory",
                 [](const shell::AppHandle& app, std::string path) { return delete_local_skill_directory(app, path); });
    registry.add("open_local_skill_directory",
                 [](const shell::AppHandle& app, std::string path) { return open_local_skill_directory(app, path); });
}

}  // namespace quorvane::extensions
