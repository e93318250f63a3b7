/*
 * Turns folder and file texts into checked paths, and finds the packages below a working folder.
 * Paths named by a manifest are judged as text first and looked up on disk only afterwards. The
 * listing reuses the manifest loader and the entry resolver, so a persistent package is offered
 * only when both its files are found. Results describe the disk at the moment of the call, and
 * nothing is cached.
 */
#include "extensions/package_folders.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/path_from_text.hpp"
#include "base/text.hpp"
#include "file/file_system.hpp"

namespace quorvane::extensions {

namespace fs = std::filesystem;

namespace {

// Only the listing skips such folders; resolve_extension_folder accepts one given by its path.
constexpr std::string_view kTemplateSuffix = "-template";

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return file::is_directory(path, ec);
}

bool exists_following_links(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = file::status(path, ec);
    // A failed query counts as missing, so a path that cannot be examined is refused.
    return !ec && file::exists(status);
}

// The folder's canonical text as the listing shows it.
std::string listed_folder_text(const fs::path& folder) {
    std::error_code ec;
    fs::path canonical = file::canonical(folder, ec);
    // If no canonical form can be had, the path as joined is shown, so the package is still
    // listed.
    const fs::path& shown = ec ? folder : canonical;
    return strip_verbatim_path_prefix(base::lossy_utf8(shown.native()));
}

// Whether the folder holds a package the listing may show.
bool is_listable_package(const fs::path& folder, std::set<std::string>& seen_ids) {
    auto manifest = load_extension_manifest(folder);
    if (!manifest) return false;
    // Only a persistent runtime must be startable to be offered; a one-shot
    // package reports its entry faults when it runs.
    if (manifest->is_python_bridge() && !resolve_extension_runtime_entry(folder, *manifest)) return false;
    // Ids are recorded last, so a package that failed a check above does not hide a working one
    // with the same id.
    return seen_ids.insert(manifest->id).second;
}

}  // namespace

std::string strip_verbatim_path_prefix(std::string_view text) {
    constexpr std::string_view kUnc = "\\\\?\\UNC\\";
    constexpr std::string_view kVerbatim = "\\\\?\\";
    // Must come before the shorter prefix, which the UNC form also starts with: \\?\UNC\srv\share
    // becomes \\srv\share, where the other branch would leave UNC\srv\share.
    if (text.starts_with(kUnc)) return "\\\\" + std::string(text.substr(kUnc.size()));
    if (text.starts_with(kVerbatim)) return std::string(text.substr(kVerbatim.size()));
    return std::string(text);
}

base::Result<fs::path> resolve_extension_folder(std::string_view folder_text) {
    const std::string_view trimmed = base::trim_unicode_white_space(folder_text);
    if (trimmed.empty()) return base::fail("Extension folder path is empty.");
    const std::string text = strip_verbatim_path_prefix(trimmed);
    const auto folder = base::path_from_text(text);
    if (!folder) return base::fail("Extension folder does not exist: " + text);
    std::error_code ec;
    // One query serves both tests below, so "does not exist" and "not a folder" come from the same
    // look at the disk.
    const fs::file_status status = file::status(*folder, ec);
    if (ec || !file::exists(status)) return base::fail("Extension folder does not exist: " + text);
    if (!file::is_directory(status)) return base::fail("Extension path is not a folder: " + text);
    return *folder;
}

// Applies Unix and Windows forms on every platform, so a manifest is judged alike everywhere:
// /opt, \\srv\x, C:\x and C:/x are all absolute. The size test keeps the three index reads in
// range.
bool is_absolute_path_text(std::string_view text) {
    if (text.starts_with('/')) return true;
    if (text.starts_with("\\\\")) return true;
    return text.size() >= 3 && base::is_ascii_letter(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/');
}

namespace {

// True when the relative text names something below the folder: no ".."
// climbs above it at any point ("/" and "\\" both separate).
bool stays_inside_folder(std::string_view text) {
    int depth = 0;
    for (const std::string_view component : base::relative_path_components(text)) {
        // For "a/../b" the depth goes 1, 0, 1 and passes; "../a" drops to -1 and is refused at
        // once, even though it would end at 0.
        depth += component == ".." ? -1 : 1;
        if (depth < 0) return false;
    }
    // Ending at 0, as "a/.." does, names the package folder itself and not something below it.
    return depth > 0;
}

}  // namespace

base::Result<fs::path> resolve_extension_relative_path(const fs::path& folder, std::string_view text,
                                                       std::string_view label) {
    const std::string_view trimmed = base::trim_unicode_white_space(text);
    if (trimmed.empty()) return base::fail("Extension manifest is missing " + std::string(label) + ".");
    if (is_absolute_path_text(trimmed))
        return base::fail("Extension " + std::string(label) + " must be a relative path inside the extension folder.");
    // Checked on the text, not on the resolved file: a link inside the
    // package (its Python, say) may lead anywhere, but the manifest alone
    // must not reach a program outside the package.
    if (!stays_inside_folder(trimmed)) {
        return base::fail("Extension " + std::string(label) +
                          " must stay inside the extension folder: " + std::string(trimmed));
    }
    // Shared by the two ways a path can be missing: text that cannot form a path, and a path with
    // nothing there.
    auto missing = [&](const fs::path& shown) {
        return base::fail("Extension " + std::string(label) + " does not exist: " + shown.string());
    };
    const auto relative = base::path_from_text(trimmed);
    if (!relative) return missing(folder / fs::path(std::string(trimmed)));
    // The absolute test above matters here, because joining an absolute right-hand path would
    // discard the folder.
    fs::path joined = folder / *relative;
    if (!exists_following_links(joined)) return missing(joined);
    // Returned as joined, with links left unresolved.
    return joined;
}

base::Result<ExtensionRuntimePaths> resolve_extension_runtime_entry(const fs::path& folder,
                                                                    const ExtensionPackageManifest& manifest) {
    if (!manifest.entry) return base::fail("Extension manifest is missing runtime entry metadata.");
    const ExtensionRuntimeEntry& entry = *manifest.entry;
    if (base::trim_unicode_white_space(entry.kind) != "python")
        return base::fail("Unsupported extension runtime entry kind: " + entry.kind);
    ExtensionRuntimePaths paths;
    // An absent path becomes an empty text, which the resolver reports as missing from the
    // manifest. Python goes first, so its error is the one returned when both are wrong.
    ASSIGN_OR_RETURN(paths.python,
                     resolve_extension_relative_path(folder, entry.python.value_or(""), "python runtime path"));
    ASSIGN_OR_RETURN(paths.script,
                     resolve_extension_relative_path(folder, entry.script.value_or(""), "entry script path"));
    return paths;
}

std::string child_path_text(const fs::path& path) {
    std::error_code ec;
    // Makes the path absolute without requiring that it exists; on an error the path is returned
    // as given.
    fs::path absolute = fs::absolute(path, ec);
    return (ec ? path : absolute).string();
}

std::vector<std::string> list_local_extension_packages(const fs::path& working_folder) {
    std::vector<fs::path> roots;
    // The order decides duplicates: a package in build/extensions wins over one with the same id
    // in extension-packages.
    for (fs::path root : {working_folder / "build" / "extensions", working_folder / "extension-packages"}) {
        if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
    }
    std::set<std::string> seen_ids;
    std::set<std::string> seen_folders;
    std::vector<std::string> listed;
    for (const fs::path& root : roots) {
        for (const file::FolderEntry& entry : file::list_folder_entries(root).entries) {
            const fs::path folder = root / entry.path.filename();
            if (!is_folder(folder)) continue;
            // Tested before the manifest is read, so a template never claims an id that a real
            // package uses.
            if (folder.filename().native().ends_with(kTemplateSuffix)) continue;
            if (!is_listable_package(folder, seen_ids)) continue;
            std::string text = listed_folder_text(folder);
            // The set takes a copy, so moving the text into the list afterwards leaves the set's
            // entry intact.
            if (seen_folders.insert(text).second) listed.push_back(std::move(text));
        }
    }
    // std::string compares its bytes as unsigned values: the byte order.
    std::sort(listed.begin(), listed.end());
    return listed;
}

}  // namespace quorvane::extensions
