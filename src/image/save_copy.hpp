#pragma once
// Saving copies of images outside the storage folder under safe names that
// never replace a file already there.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::image {

inline constexpr std::string_view kDefaultExportStem = "storyboard-image";
inline constexpr int kMaxNumberedNames = 9999;

// Trimmed, the characters Windows refuses dropped, dots and blanks trimmed;
// reserved device names get "-file"; "storyboard-image" when nothing is left.
std::string sanitize_export_file_stem(std::string_view suggestion);
// The desired path when nothing is there, else the first free "stem-N.ext".
// A check only: saving goes through save_as_new_file, which claims the name.
std::filesystem::path unique_export_path(const std::filesystem::path& desired);

// Writes the bytes through a synced temporary file in the same folder and
// moves it onto the desired name or, when something is there (or appears
// meanwhile), the next numbered name; an existing file is never replaced.
[[nodiscard]] base::Result<std::filesystem::path> save_as_new_file(const std::filesystem::path& desired,
                                                                   std::span<const std::uint8_t> bytes);
// The same, replacing what is at the path (the user chose it).
[[nodiscard]] base::Status save_replacing(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

[[nodiscard]] base::Result<std::string> save_image_source_to_directory(std::string_view source,
                                                                       std::string_view target_dir,
                                                                       const std::optional<std::string>& suggested);
// The Downloads folder: $XDG_DOWNLOAD_DIR, the XDG user-dirs file, then the
// Desktop entry, then the home folder.
[[nodiscard]] base::Result<std::filesystem::path> resolve_downloads_dir();
[[nodiscard]] base::Result<std::string> save_image_source_to_downloads(std::string_view source,
                                                                       const std::optional<std::string>& suggested);
[[nodiscard]] base::Result<std::string> save_image_source_to_path(std::string_view source,
                                                                  std::string_view target_path);
// `debug_dir` gives the storage root's debug folder (or its error text).
[[nodiscard]] base::Result<std::string> save_image_source_to_app_debug_dir(
    const std::function<base::Result<std::filesystem::path>()>& debug_dir, std::string_view source,
    const std::optional<std::string>& category, const std::optional<std::string>& suggested);

}  // namespace quorvane::image
