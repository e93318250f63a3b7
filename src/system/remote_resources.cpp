/*
 * Keeps a "remote-resources" folder in the application data folder, with cached texts under
 * "cache" and stored downloads under "downloads". Reading, writing and clearing one kind share the
 * same step, which checks the kind, makes the cache folder and yields the file's path. A removal
 * first turns the page's target into plain names by looking at the text alone, then walks to it by
 * descriptor. Nothing is held in memory between calls: the root is resolved, and made if missing,
 * each time it is needed.
 */
#include "system/remote_resources.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/path_from_text.hpp"
#include "base/text.hpp"
#include "codec/utf8.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "shell/paths.hpp"
#include "storage/path_text.hpp"
#include "system/remote_target_walk.hpp"

namespace quorvane::system {
namespace {

namespace fs = std::filesystem;

// Each kind is also the stem of its file name: "skills" is stored in cache/skills.json.
constexpr std::array<std::string_view, 3> kKinds{"skills", "skill-contents", "prompts"};

// The cache file of a kind: the kind is checked before any folder is made.
base::Result<fs::path> cache_file_of(const shell::AppHandle& app, std::string_view kind) {
    // The kind becomes part of a path, so it must match a listed one byte for byte: "Skills" or
    // "../x" is refused here.
    if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end())
        return base::fail("Invalid remote resource kind.");
    ASSIGN_OR_RETURN(const fs::path root, remote_resources_root_dir(app));
    const fs::path cache = root / "cache";
    std::error_code ec;
    file::create_directories(cache, ec);
    if (ec) return base::fail("Failed to create remote resource cache dir: " + base::os_error_text(ec));
    return cache / (std::string(kind) + ".json");
}

// A cached listing of remote resources: far above any real one.
constexpr std::uint64_t kRemoteResourceCacheMaxBytes = std::uint64_t{64} << 20;

}  // namespace

base::Result<fs::path> remote_resources_root_dir(const shell::AppHandle& app) {
    auto data = app.paths().app_data_dir();
    RETURN_IF_ERROR_WITH(data, base::prefixed("Failed to resolve app data dir: "));
    const fs::path root = *data / "remote-resources";
    std::error_code ec;
    file::create_directories(root, ec);
    if (ec) return base::fail("Failed to create remote resource dir: " + base::os_error_text(ec));
    return root;
}

base::Result<fs::path> resolve_remote_resource_target(std::string_view target) {
    std::string text(base::trim_unicode_white_space(target));
    if (text.empty()) return base::fail("Remote resource target path is required.");
    // Separators are unified before the checks and the split. "a\..\b" thus becomes "a", ".." and
    // "b" and is refused; left as it was, the ".." would pass hidden inside a single name.
    std::replace(text.begin(), text.end(), '\\', '/');
    // "C:\x" and "\\host\x" are "C:/x" and "//host/x" by now and are told to be relative. "C:x"
    // and "/x" get past this test and are refused as unsafe below.
    const bool drive_rooted = text.size() >= 3 && base::is_ascii_letter(text[0]) && text[1] == ':' && text[2] == '/';
    if (drive_rooted || text.starts_with("//")) return base::fail("Remote resource target path must be relative.");
    // A leading "/" is a root and "C:" without a separator a drive prefix:
    // both are unsafe, like "..". A NUL would cut the name short on the way
    // to the system, so it counts as unsafe too.
    const bool drive_prefix = text.size() >= 2 && base::is_ascii_letter(text[0]) && text[1] == ':';
    if (text.starts_with('/') || drive_prefix || !base::path_from_text(text))
        return base::fail("Remote resource target path contains unsafe segments.");
    fs::path out;
    std::size_t start = 0;
    // The end is clamped to the text's size, so the last name needs no separator after it.
    // "a//./b/" splits into "a", "", ".", "b" and "", which leaves "a/b". After a trailing "/" the
    // start equals the size, which substr still accepts; the next step goes past it and ends the
    // loop.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view part = std::string_view(text).substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return base::fail("Remote resource target path contains unsafe segments.");
        out /= std::string(part);
    }
    // A target such as "." or "./" is not blank but holds no name. Let through, it would stand for
    // the downloads folder itself, and a removal would take the whole of it.
    if (out.empty()) return base::fail("Remote resource target path is empty.");
    return out;
}

base::Result<std::optional<std::string>> read_remote_resource_cache(const shell::AppHandle& app,
                                                                    std::string_view kind) {
    ASSIGN_OR_RETURN(const fs::path file, cache_file_of(app, kind));
    // A file whose metadata cannot be read answers none, so a first start is no error; a failure
    // after this point is one.
    if (!file::metadata_readable(file)) return std::nullopt;
    auto bytes = file::read_file_bytes(file, kRemoteResourceCacheMaxBytes);
    if (!bytes) return base::fail("Failed to read remote resource cache: " + bytes.error().text());
    // The text is refused whole and not repaired, so the caller gets either exactly the stored
    // bytes or an error.
    if (!codec::is_valid_utf8(*bytes))
        return base::fail("Failed to read remote resource cache: stream did not contain valid UTF-8");
    return std::move(*bytes);
}

base::Status write_remote_resource_cache(const shell::AppHandle& app, std::string_view kind, std::string_view content) {
    ASSIGN_OR_RETURN(const fs::path file, cache_file_of(app, kind));
    // Through a temporary file, so a failed write leaves the last text whole.
    const file::ReplaceOptions options{
        .follow_target_link = true, .keep_target_mode = true, .in_place_when_no_temp = true};
    auto written = file::replace_file_durably(file, content, options);
    if (!written) return base::fail("Failed to write remote resource cache: " + written.error().text());
    return {};
}

base::Status clear_remote_resource_cache(const shell::AppHandle& app, const std::optional<std::string>& kind) {
    // Clearing one kind still goes through the kind check, so an unknown kind is an error here,
    // and the cache folder exists afterwards even if it was missing before.
    if (kind) {
        ASSIGN_OR_RETURN(const fs::path file, cache_file_of(app, *kind));
        if (!file::entry_exists(file)) return {};
        if (auto removed = file::remove_file_if_exists(file); !removed)
            return base::fail("Failed to clear remote resource cache: " + removed.error().text());
        return {};
    }
    ASSIGN_OR_RETURN(const fs::path root, remote_resources_root_dir(app));
    // Built by hand because cache_file_of needs a kind and would make the very folder that is to
    // go. The next read or write of a kind makes it again.
    const fs::path cache = root / "cache";
    if (!file::entry_exists(cache)) return {};
    std::error_code ec;
    file::remove_all(cache, ec);
    if (ec) return base::fail("Failed to clear remote resource cache dir: " + base::os_error_text(ec));
    return {};
}

base::Status remove_remote_download(const shell::AppHandle& app, std::string_view relative_target) {
    // A text holding a NUL names no download: there is nothing to remove.
    if (!base::path_from_text(relative_target)) return {};
    // The text is checked before the root is resolved, so a refused target creates nothing on the
    // disk.
    ASSIGN_OR_RETURN(const fs::path relative, resolve_remote_resource_target(relative_target));
    ASSIGN_OR_RETURN(const fs::path root, remote_resources_root_dir(app));
    // A target that is not found counts as removed, but a link on the way is still an error.
    ASSIGN_OR_RETURN(std::optional<OpenedTarget> target, find_download_target(root, relative));
    if (!target) return {};
    // The entry itself is looked at, so a link put there since the walk is not taken for the
    // folder it points to. A name that cannot be looked up is treated as absent.
    const auto st = file::stat_at(target->parent.get(), target->name.c_str(), /*follow_link=*/false);
    if (!st) return {};
    if (S_ISDIR(st->st_mode)) {
        if (const int error = remove_tree_at(target->parent.get(), target->name); error != 0)
            return base::fail("Failed to remove remote download dir: " + base::os_error_text(error));
        return {};
    }
    if (auto removed = file::remove_at(target->parent.get(), target->name.c_str()); !removed)
        return base::fail("Failed to remove remote download file: " +
                          base::os_error_text(removed.error().error_number));
    return {};
}

}  // namespace quorvane::system
