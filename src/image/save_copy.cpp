/*
 * Reads the bytes of an image source and saves them as a file in a folder the caller names, in the
 * Downloads folder, at an exact path or in the app's debug folder. Each of these saves reads the
 * source before it creates a folder, so a source that can't be read leaves nothing behind. The
 * bytes then go to a temporary file beside the target and reach their final name by a rename.
 * Folder saves clean the suggested name and move on to numbered names when it is taken, while the
 * exact-path save replaces what is there. Errors come back as text with a prefix naming the step
 * that failed.
 */
#include "image/save_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <sys/stat.h>

#include "base/file_name.hpp"
#include "base/os_error.hpp"
#include "base/path_from_text.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "codec/byte_scan.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "image/overlay_font.hpp"
#include "image/source_names.hpp"
#include "image/source_reader.hpp"
#include "storage/storage_lease.hpp"

namespace quorvane::image {
namespace fs = std::filesystem;
namespace {

// Compares the whole stem without regard to ASCII case, so "nul" and "Com1" match, while "COM0",
// "COM10" and "console" do not.
bool is_reserved_device_name(std::string_view stem) {
    const std::string upper = base::ascii_upper(stem);
    for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CLOCK$"}) {
        if (upper == name) return true;
    }
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

base::Result<long long> now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which would put a minus sign into the
    // generated file names.
    if (since.count() < 0)
        return std::unexpected(std::string("Failed to resolve current time: the clock is before the Unix epoch"));
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// The entry itself is examined, so a link whose target is gone still counts as present. A path
// that can't be examined for another reason, such as a denied permission, also counts as taken, so
// callers move on to another name instead of assuming this one is free.
bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return file::symlink_status(path, ec).type() != fs::file_type::not_found ||
           (ec && ec != std::errc::no_such_file_or_directory);
}

// A synced temporary file in `dir` holding the bytes; its path.
base::Result<fs::path> write_temp(const fs::path& dir, std::span<const std::uint8_t> bytes) {
    // The temporary file sits in the target's own folder because a rename can't cross file
    // systems. The folder must therefore exist before this runs.
    std::string pattern = (dir / ".quorvane-save-XXXXXX").string();
    auto made = file::create_temporary_file(std::move(pattern));
    if (!made) return std::unexpected(base::os_error_text(made.error().error_number));
    const int fd = made->fd.get();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto written = file::write_all(fd, text); !written) {
        (void)made->fd.close();
        (void)file::remove_file_if_exists(made->path);
        return std::unexpected(base::os_error_text(written.error().error_number));
    }
    ::fchmod(fd, 0644);
    // The data is forced to disk before the caller renames the file. Otherwise a crash soon after
    // the rename could leave the final name on an empty or partial file.
    if (::fsync(fd) != 0) {
        // The error number is kept first, because the close and the removal below may overwrite
        // errno.
        const int code = errno;
        (void)made->fd.close();
        (void)file::remove_file_if_exists(made->path);
        return std::unexpected(base::os_error_text(code));
    }
    // Closing can still report a failed write on some file systems, so its result counts as part
    // of the save.
    if (auto closed = made->fd.close(); !closed) {
        (void)file::remove_file_if_exists(made->path);
        return std::unexpected(base::os_error_text(closed.error().error_number));
    }
    // From here the caller owns the file and must either rename it or remove it.
    return std::move(made->path);
}

// Puts the number between stem and extension: "/a/cat.jpg" with 2 gives "/a/cat-2.jpg". A name
// without an extension gains one here, so "notes" with 1 gives "notes-1.png".
fs::path numbered_candidate(const fs::path& desired, int n) {
    const fs::path folder = desired.has_parent_path() ? desired.parent_path() : fs::path(".");
    std::string stem = desired.stem().string();
    if (stem.empty()) stem = std::string(kDefaultExportStem);
    // The substr drops the leading dot. It needs the has_extension check, since substr(1) on an
    // empty string throws.
    std::string extension = desired.has_extension() ? desired.extension().string().substr(1) : std::string();
    if (extension.empty()) extension = "png";
    return folder / (stem + "-" + std::to_string(n) + "." + extension);
}

// The folder must already exist. The returned path is the one really used, which may carry a
// number that `file_name` lacks.
base::Result<std::string> save_new(const fs::path& dir, const std::string& file_name,
                                   std::span<const std::uint8_t> bytes, std::string_view failure_prefix) {
    auto saved = save_as_new_file(dir / file_name, bytes);
    RETURN_IF_ERROR_WITH(saved, base::prefixed(std::string(failure_prefix)));
    return saved->string();
}

// The stem for a suggested name; the default stem becomes `fallback_prefix`
// followed by the time.
std::string export_stem(const std::optional<std::string>& suggested, std::string_view fallback_prefix, long long ms) {
    std::string stem = sanitize_export_file_stem(suggested.value_or(""));
    // The default stem stands for "no usable suggestion", but a caller who suggests exactly that
    // text gets the timed name too. With "debug-" and 1700000000000 the stem is
    // "debug-1700000000000".
    if (stem == kDefaultExportStem) stem = std::string(fallback_prefix) + std::to_string(ms);
    return stem;
}

// Looks up one key in the user-dirs file and returns the first usable value. A line that is
// unusable is skipped and the search goes on, so a later line with the same key can still answer.
// With home "/home/u", the value "$HOME/Files" gives "/home/u/Files".
std::optional<fs::path> user_dir_entry(std::string_view key, const fs::path& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as if it were not set.
    const fs::path config_home = config != nullptr && config[0] == '/' ? fs::path(config) : home / ".config";
    // The user's own settings file, often a link kept with the other dotfiles.
    auto read = file::read_file_bytes(config_home / "user-dirs.dirs", file::kSmallFileMaxBytes);
    // A file that can't be read is treated as empty, which ends in nullopt and lets the caller try
    // its next choice.
    std::istringstream in(read ? std::move(*read) : std::string());
    std::string line;
    while (std::getline(in, line)) {
        std::string_view text = base::trim_unicode_white_space(line);
        // The length test must come before the index into the text. Requiring '=' right after the
        // key keeps a longer key with the same beginning from matching.
        if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != '=') continue;
        text.remove_prefix(key.size() + 1);
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
        std::string value(text);
        // 5 is the length of "$HOME"; the rest of the value, slash included, is appended to the
        // home path.
        if (value.starts_with("$HOME")) value = home.string() + value.substr(5);
        if (value.empty() || value.front() != '/') continue;
        const fs::path dir(value);
        if (dir.lexically_normal() == home.lexically_normal()) continue;  // "$HOME/" disables the entry
        return dir;
    }
    return std::nullopt;
}

}  // namespace

std::string sanitize_export_file_stem(std::string_view suggestion) {
    const std::string_view trimmed = base::trim_unicode_white_space(suggestion);
    if (trimmed.empty()) return std::string(kDefaultExportStem);
    std::string kept;
    // Works on whole code points, so dropping a character never leaves part of a UTF-8 sequence
    // behind.
    for (char32_t c : base::decode_utf8(trimmed)) {
        if (!base::is_file_name_refused_char(c)) base::append_utf8(kept, c);
    }
    // Trimmed a second time because dropping characters can expose blanks at the ends. The view
    // points into `kept`, which must stay unchanged while it is in use.
    std::string_view s = base::trim_unicode_white_space(kept);
    while (!s.empty() && (s.front() == '.' || s.front() == ' ')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
    if (s.empty()) return std::string(kDefaultExportStem);
    std::string stem(s);
    // Tested after the dots are gone, since trimming can uncover a reserved name: "..con." becomes
    // "con" and then "con-file".
    if (is_reserved_device_name(stem)) stem += "-file";
    return stem;
}

fs::path unique_export_path(const fs::path& desired) {
    if (!exists_no_follow(desired)) return desired;
    for (int n = 1; n <= kMaxNumberedNames; ++n) {
        fs::path candidate = numbered_candidate(desired, n);
        if (!exists_no_follow(candidate)) return candidate;
    }
    // With all numbered names taken the desired path comes back although it is occupied, so the
    // result is no proof that the name is free.
    return desired;
}

// Writes the data once and then only tries names for it, with 0 standing for the desired name
// itself. The temporary file is removed on each failing way out.
base::Result<fs::path> save_as_new_file(const fs::path& desired, std::span<const std::uint8_t> bytes) {
    const fs::path folder = desired.has_parent_path() ? desired.parent_path() : fs::path(".");
    auto temp = write_temp(folder, bytes);
    RETURN_IF_ERROR(temp);
    for (int n = 0; n <= kMaxNumberedNames; ++n) {
        const fs::path candidate = n == 0 ? desired : numbered_candidate(desired, n);
        // This check merely skips names known to be taken. The rename below decides, because
        // another process can create the file between the two calls.
        if (exists_no_follow(candidate)) continue;
        const auto moved = file::rename_no_replace(*temp, candidate);
        if (moved) return candidate;
        if (moved.error().error_number == EEXIST) continue;  // taken meanwhile: the next name
        (void)file::remove_file_if_exists(*temp);
        // Other errors are not about the name being taken, so trying further numbers is given up.
        return std::unexpected(base::os_error_text(moved.error().error_number));
    }
    (void)file::remove_file_if_exists(*temp);
    return std::unexpected("every name from " + desired.filename().string() + " to " +
                           numbered_candidate(desired, kMaxNumberedNames).filename().string() + " is taken");
}

// The old file stays untouched until the new data is completely written, so a full disk or a
// failed write does not cost the user the previous image.
base::Status save_replacing(const fs::path& path, std::span<const std::uint8_t> bytes) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto temp = write_temp(folder, bytes);
    RETURN_IF_ERROR(temp);
    if (auto renamed = file::rename_replacing(*temp, path); !renamed) {
        (void)file::remove_file_if_exists(*temp);
        return std::unexpected(base::os_error_text(renamed.error().error_number));
    }
    return {};
}

base::Result<std::string> save_image_source_to_directory(std::string_view source, std::string_view target_dir,
                                                         const std::optional<std::string>& suggested) {
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(std::string("Image source is empty"));
    const std::string_view dir_text = base::trim_unicode_white_space(target_dir);
    if (dir_text.empty()) return std::unexpected(std::string("Target directory is empty"));
    auto read = read_image_source_bytes(trimmed);
    RETURN_IF_ERROR(read);
    // A text holding a NUL names no folder, and none can be created.
    const auto named = base::path_from_text(dir_text);
    if (!named)
        return std::unexpected("Failed to create target dir: " +
                               std::make_error_code(std::errc::no_such_file_or_directory).message());
    const fs::path& dir = *named;
    std::error_code ec;
    file::create_directories(dir, ec);
    if (ec) return std::unexpected("Failed to create target dir: " + ec.message());
    auto ms = now_ms();
    RETURN_IF_ERROR(ms);
    const std::string name = export_stem(suggested, "storyboard-", *ms) + "." + safe_file_extension(read->extension);
    return save_new(dir, name, read->bytes, "Failed to save image to target directory: ");
}

base::Result<fs::path> resolve_downloads_dir() {
    const char* home_env = std::getenv("HOME");
    // An absolute HOME is required even when XDG_DOWNLOAD_DIR would answer on its own.
    if (home_env == nullptr || home_env[0] != '/') return std::unexpected(std::string("Failed to resolve user dirs"));
    const fs::path home(home_env);
    if (const char* env = std::getenv("XDG_DOWNLOAD_DIR"); env != nullptr && env[0] == '/') return fs::path(env);
    if (auto downloads = user_dir_entry("XDG_DOWNLOAD_DIR", home)) return *downloads;
    if (auto desktop = user_dir_entry("XDG_DESKTOP_DIR", home)) return *desktop;
    return home;
}

base::Result<std::string> save_image_source_to_downloads(std::string_view source,
                                                         const std::optional<std::string>& suggested) {
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(std::string("Image source is empty"));
    auto read = read_image_source_bytes(trimmed);
    RETURN_IF_ERROR(read);
    auto dir = resolve_downloads_dir();
    RETURN_IF_ERROR(dir);
    std::error_code ec;
    file::create_directories(*dir, ec);
    if (ec) return std::unexpected("Failed to create downloads dir: " + ec.message());
    auto ms = now_ms();
    RETURN_IF_ERROR(ms);
    const std::string name = export_stem(suggested, "storyboard-", *ms) + "." + safe_file_extension(read->extension);
    return save_new(*dir, name, read->bytes, "Failed to save image into downloads: ");
}

base::Result<std::string> save_image_source_to_path(std::string_view source, std::string_view target_path) {
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(std::string("Image source is empty"));
    const std::string_view path_text = base::trim_unicode_white_space(target_path);
    if (path_text.empty()) return std::unexpected(std::string("Target path is empty"));
    auto read = read_image_source_bytes(trimmed);
    RETURN_IF_ERROR(read);
    // A text holding a NUL names no file, so nothing can be saved under it.
    const auto named = base::path_from_text(path_text);
    if (!named) return std::unexpected("Failed to save image to target path: " + base::os_error_text(ENOENT));
    // Needs the source to be read already, because the default extension comes from what was read.
    const fs::path path = with_default_image_extension(*named, safe_file_extension(read->extension));
    // A bare file name has no folder to create; save_replacing then works in the current
    // directory.
    if (path.has_parent_path()) {
        std::error_code ec;
        file::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected("Failed to create output dir: " + ec.message());
    }
    auto saved = save_replacing(path, read->bytes);
    RETURN_IF_ERROR_WITH(saved, base::prefixed("Failed to save image to target path: "));
    return path.string();
}

base::Result<std::string> save_image_source_to_app_debug_dir(const std::function<base::Result<fs::path>()>& debug_dir,
                                                             std::string_view source,
                                                             const std::optional<std::string>& category,
                                                             const std::optional<std::string>& suggested) {
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(std::string("Image source is empty"));
    // The source may be fetched from the network: no lease is held meanwhile.
    auto read = read_image_source_bytes(trimmed);
    RETURN_IF_ERROR(read);
    auto ms = now_ms();
    RETURN_IF_ERROR(ms);
    // The root is resolved and written under the storage's write lease, so a
    // move either copies this file or runs before the root is resolved: a
    // save answered after a move lies in the new root.
    auto lease = storage::hold_storage_for_write();
    RETURN_IF_ERROR(lease);
    auto base = debug_dir();
    RETURN_IF_ERROR(base);
    // The category is cleaned like a file stem, so ".." is trimmed to nothing and becomes the
    // default stem instead of leading out of the debug folder. A missing category gives "grid", a
    // blank one the default stem.
    const fs::path dir = *base / sanitize_export_file_stem(category.value_or("grid"));
    std::error_code ec;
    file::create_directories(dir, ec);
    if (ec) return std::unexpected("Failed to create app debug dir: " + ec.message());
    const std::string name = export_stem(suggested, "debug-", *ms) + "." + safe_file_extension(read->extension);
    return save_new(dir, name, read->bytes, "Failed to save image to app debug dir: ");
}

}  // namespace quorvane::image
