#include "system/file_saves.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/os_error.hpp"
#include "base/path_from_text.hpp"
#include "file/file_system.hpp"

namespace quorvane::system {

namespace fs = std::filesystem;

std::string write_failure_text(const file::FileError& error) {
    switch (error.step) {
        case file::FileStep::NoFreeName: return "no free temporary file name";
        case file::FileStep::NoFileName:
        case file::FileStep::NoParentFolder: return base::os_error_text(ENOENT);
        default: return error.text();
    }
}

base::Status save_file_bytes(const std::string& path, std::string_view bytes) {
    // A text holding a NUL names no file, so nothing can be written under it.
    const auto named = base::path_from_text(path);
    if (!named) return base::fail("Failed to write file: " + base::os_error_text(ENOENT));
    fs::path target = *named;
    // A path ending in '/' (or "." or "..") names a folder, as the system's
    // own open would answer; refused before any missing folder is made.
    if (const std::string name = target.filename().native(); name.empty() || name == "." || name == "..")
        return base::fail("Failed to write file: " + base::os_error_text(EISDIR));
    const fs::path parent = target.parent_path();
    if (!parent.empty() && !file::metadata_readable(parent)) {
        std::error_code ec;
        file::create_directories(parent, ec);
        if (ec) return base::fail("Failed to create directory: " + base::os_error_text(ec));
    }
    // A bare file name lies in the current folder.
    if (parent.empty()) target = fs::path(".") / target;
    // Written to a temporary file and renamed over the target, so a failed
    // save never leaves the old file cut short; in place only where no
    // temporary file may be made.
    const file::ReplaceOptions options{
        .follow_target_link = true, .keep_target_mode = true, .in_place_when_no_temp = true};
    auto written = file::replace_file_durably(target, bytes, options);
    if (!written) return base::fail("Failed to write file: " + write_failure_text(written.error()));
    return {};
}

base::Status save_text_file(const std::string& path, const std::string& content) {
    return save_file_bytes(path, content);
}

base::Status save_binary_file(const std::string& path, const std::vector<std::uint8_t>& content) {
    return save_file_bytes(path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

}  // namespace quorvane::system
