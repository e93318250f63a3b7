#include "packages/script_package_scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/path_from_text.hpp"
#include "base/text.hpp"
#include "codec/utf8.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/folder_walk.hpp"
#include "file/regular_file_read.hpp"

namespace quorvane::packages {
namespace {

namespace fs = std::filesystem;
using file::FileDescriptor;

constexpr std::array<std::string_view, 7> kTopLevelNames{
    "storyboard.md",   "script-breakdown.md", "character-prompts.md", "scene-prompts.md",
    "prop-prompts.md", "motion-prompts.md",   "reference-index.md"};
constexpr std::array<std::string_view, 4> kAssetNames{"character-prompts.md", "scene-prompts.md", "prop-prompts.md",
                                                      "reference-index.md"};
constexpr std::array<std::string_view, 3> kOutputNames{"storyboard.md", "script-breakdown.md", "motion-prompts.md"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string errno_text() {
    return base::os_error_text(errno);
}

std::string path_text(std::string_view path) {
    return base::lossy_utf8(path);
}

// The object behind an open descriptor as the kernel names it: links
// resolved, an absolute path.
base::Result<std::string> resolve_final_path_by_handle(int fd) {
    std::error_code error;
    const fs::path target = file::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (error)
        return base::fail("failed to resolve Windows package handle path: " + base::os_error_text(error.value()));
    return target.native();
}

// Component by component, so "/a/bc" is not inside "/a/b".
bool starts_with_components(const fs::path& path, const fs::path& root) {
    auto at = path.begin();
    for (auto part = root.begin(); part != root.end(); ++part, ++at) {
        if (part->empty()) continue;  // the empty last component of a trailing "/"
        if (at == path.end() || *at != *part) return false;
    }
    return true;
}

struct Walk {
    int root_fd;
    std::set<std::string> walked_folders;
    ScriptPackageScanResult result;
};

base::Result<std::string> ensure_inside_package_root(int root_fd, int fd, std::string_view relative_path) {
    ASSIGN_OR_RETURN(const std::string root, resolve_final_path_by_handle(root_fd));
    ASSIGN_OR_RETURN(std::string path, resolve_final_path_by_handle(fd));
    if (!starts_with_components(path, root)) {
        return base::fail("package path escapes selected root: " +
                          (relative_path.empty() ? std::string(".") : std::string(relative_path)));
    }
    return path;
}

// Every entry name of the folder, "." and ".." left out, read in full before
// any is looked at.
base::Result<std::vector<std::string>> list_directory(int fd) {
    std::vector<std::string> names;
    const auto listed = file::list_folder(fd, [&](const char* name) {
        names.emplace_back(name);
        return true;
    });
    if (!listed) {
        const std::string error = base::os_error_text(listed.error().error_number);
        if (listed.error().step == file::FileStep::Open)
            return base::fail("failed to read package directory: " + error);
        return base::fail("failed to read package directory entry: " + error);
    }
    return names;
}

base::Result<std::string> read_recognized_script_package_file(FileDescriptor file, std::string_view relative_path) {
    // A file that grew after its size was taken is refused all the same.
    auto read = file::read_descriptor(file.get(), kMaxScriptPackageFileBytes);
    if (!read && read.error().step == file::FileStep::TooLarge)
        return base::fail("recognized script package file exceeds 4 MiB: " + std::string(relative_path));
    if (!read)
        return base::fail("failed to read recognized script package file " + std::string(relative_path) + ": " +
                          read.error().text());
    std::string bytes = std::move(*read);
    if (!codec::is_valid_utf8(bytes))
        return base::fail("recognized script package file is not valid UTF-8: " + std::string(relative_path));
    return bytes;
}

base::Status scan_package_directory(Walk& walk, int folder_fd, const std::string& relative_path);

base::Status scan_entry(Walk& walk, int folder_fd, const std::string& base_path, const std::string& folder_relative,
                        const std::string& raw_name) {
    const std::string entry_path = base_path + (base_path.ends_with('/') ? "" : "/") + raw_name;
    const auto looked = file::stat_at(folder_fd, raw_name.c_str(), true);
    if (!looked)
        return base::fail("failed to read package entry metadata: " + base::os_error_text(looked.error().error_number));
    const struct stat& by_path = *looked;
    const std::string name = base::lossy_utf8(raw_name);
    const std::string relative_path = folder_relative.empty() ? name : folder_relative + "/" + name;

    // A FIFO, socket or device is opened as a bare reference only: opening a
    // FIFO for reading can block the main thread, a socket does not open at
    // all and a device can be read without end. It is still checked for
    // containment and listed as ignored, never read.
    const bool plain = S_ISDIR(by_path.st_mode) || S_ISREG(by_path.st_mode);
    auto opened_entry = file::open_at(folder_fd, raw_name.c_str(), plain ? (O_RDONLY | O_NONBLOCK) : O_PATH);
    if (!opened_entry)
        return base::fail("failed to open package entry " + path_text(entry_path) + ": " +
                          base::os_error_text(opened_entry.error().error_number));
    FileDescriptor entry = std::move(*opened_entry);
    struct stat opened {};
    if (::fstat(entry.get(), &opened) != 0)
        return base::fail("failed to read opened package entry metadata: " + errno_text());
    RETURN_IF_ERROR(ensure_inside_package_root(walk.root_fd, entry.get(), relative_path));

    if (S_ISDIR(opened.st_mode)) return scan_package_directory(walk, entry.get(), relative_path);
    const auto size = static_cast<std::uint64_t>(opened.st_size);
    // Only a regular file opened for reading is read; what changed type
    // between the two looks is listed like any other unread file.
    if (!plain || !S_ISREG(opened.st_mode) || !is_recognized_script_package_file(relative_path)) {
        walk.result.ignored_files.push_back({relative_path, name, size});
        return {};
    }
    if (size > kMaxScriptPackageFileBytes)
        return base::fail("recognized script package file exceeds 4 MiB: " + relative_path);
    ASSIGN_OR_RETURN(std::string text, read_recognized_script_package_file(std::move(entry), relative_path));
    const std::uint64_t length = text.size();
    std::uint64_t total = 0;
    if (__builtin_add_overflow(walk.result.total_text_bytes, length, &total))
        return base::fail("recognized script package text size overflow");
    if (total > kMaxScriptPackageTotalBytes) return base::fail("recognized script package text exceeds 24 MiB total");
    walk.result.total_text_bytes = total;
    walk.result.files.push_back({relative_path, name, length, std::move(text)});
    return {};
}

base::Status scan_package_directory(Walk& walk, int folder_fd, const std::string& relative_path) {
    ASSIGN_OR_RETURN(const std::string final_path, ensure_inside_package_root(walk.root_fd, folder_fd, relative_path));
    // A folder reached again through a link is not walked twice; this also
    // ends a link that points back up the tree.
    if (!walk.walked_folders.insert(final_path).second) return {};
    ASSIGN_OR_RETURN(const std::string base_path, resolve_final_path_by_handle(folder_fd));
    ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(folder_fd));
    std::sort(names.begin(), names.end());  // byte order: std::string compares as unsigned bytes
    for (const auto& raw_name : names) {
        RETURN_IF_ERROR(scan_entry(walk, folder_fd, base_path, relative_path, raw_name));
    }
    return {};
}

}  // namespace

bool is_recognized_script_package_file(std::string_view relative_path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = relative_path.find('/', start);
        if (slash == std::string_view::npos) {
            segments.push_back(relative_path.substr(start));
            break;
        }
        segments.push_back(relative_path.substr(start, slash - start));
        start = slash + 1;
    }
    switch (segments.size()) {
        case 1: return one_of(kTopLevelNames, segments[0]);
        case 2: return segments[0] == "assets" && one_of(kAssetNames, segments[1]);
        case 3: return segments[0] == "outputs" && !segments[1].empty() && one_of(kOutputNames, segments[2]);
        default: return false;
    }
}

base::Result<ScriptPackageScanResult> scan_script_package(std::string_view root_path) {
    const std::string path(root_path);
    // A text holding a NUL names no folder (the open would reach the one
    // named before the NUL).
    const auto named = base::path_from_text(path);
    auto opened_root =
        named ? file::open_at(AT_FDCWD, named->c_str(), O_RDONLY | O_NONBLOCK)
              : file::FileResult<FileDescriptor>(std::unexpected(file::FileError{file::FileStep::Open, ENOENT}));
    if (!opened_root) {
        return base::fail("failed to open package entry " + path_text(path) + ": " +
                          base::os_error_text(opened_root.error().error_number));
    }
    FileDescriptor root = std::move(*opened_root);
    struct stat info {};
    if (::fstat(root.get(), &info) != 0)
        return base::fail("failed to read selected package root metadata: " + errno_text());
    if (!S_ISDIR(info.st_mode)) return base::fail("selected package root must be a directory");
    RETURN_IF_ERROR(resolve_final_path_by_handle(root.get()));

    Walk walk{root.get(), {}, {}};
    RETURN_IF_ERROR(scan_package_directory(walk, root.get(), ""));
    ASSIGN_OR_RETURN(const std::string final_root, resolve_final_path_by_handle(root.get()));
    walk.result.root_path = base::lossy_utf8(final_root);
    return std::move(walk.result);
}

}  // namespace quorvane::packages
