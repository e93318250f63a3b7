#pragma once
// Where extension packages are found and how a folder text from the page
// becomes a validated package folder with a runnable entry.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "extensions/manifest.hpp"

namespace quorvane::extensions {

// The Python program and the entry script, each the package folder joined
// with the manifest's text (relative when the folder is).
struct ExtensionRuntimePaths {
    std::filesystem::path python;
    std::filesystem::path script;
};

// The page's folder text, trimmed and without a verbatim prefix, when it
// names an existing folder (links followed). Relative texts stay relative.
[[nodiscard]] base::Result<std::filesystem::path> resolve_extension_folder(std::string_view folder_text);

// "\\?\UNC\server\share" becomes "\\server\share", "\\?\C:\x" becomes
// "C:\x"; any other text is returned unchanged.
std::string strip_verbatim_path_prefix(std::string_view text);

// True for a POSIX absolute path and for the Windows absolute forms (drive
// letter, colon and separator; a leading double backslash, which covers the
// network and verbatim forms).
bool is_absolute_path_text(std::string_view text);

// The folder joined with the trimmed manifest text, which must be relative
// and name something that exists. `label` names the path in the messages.
[[nodiscard]] base::Result<std::filesystem::path> resolve_extension_relative_path(const std::filesystem::path& folder,
                                                                                  std::string_view text,
                                                                                  std::string_view label);

[[nodiscard]] base::Result<ExtensionRuntimePaths> resolve_extension_runtime_entry(
    const std::filesystem::path& folder, const ExtensionPackageManifest& manifest);

// The path as a child started in the package folder must be given it: a
// relative path of ours would name a file below that folder, so it gets
// our working folder in front. Texts shown to the page keep our form.
std::string child_path_text(const std::filesystem::path& path);

// The package folders under `working_folder`'s build/extensions and
// extension-packages, as canonical texts sorted by bytes. Never fails: what
// cannot be read is left out.
std::vector<std::string> list_local_extension_packages(const std::filesystem::path& working_folder);

}  // namespace quorvane::extensions
