#pragma once
// Naming image types and mapping local image sources to files, without
// touching the file system.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::image {

// MIME type (trimmed, ASCII lower case, compared whole) to extension; "png"
// for anything not in the table.
std::string image_extension_for_mime(std::string_view mime);
// The extension of a path or URL to a MIME type; "image/png" otherwise.
std::string image_mime_for_path(std::string_view path_or_url);
// Trimmed, leading dots removed, ASCII lower case, "jpeg" as "jpg", empty as "png".
std::string normalize_image_extension(std::string_view extension);
// The normalised extension of the last path segment (before '?' and '#').
std::optional<std::string> image_extension_from_url(std::string_view url);
// The path unchanged when it has an extension, else with the normalised one.
std::filesystem::path with_default_image_extension(const std::filesystem::path& path, std::string_view extension);
// An extension that is safe inside a file name we build: normalised and made
// of [a-z0-9]{1,16}, else "png". Outside texts (the page, URLs, headers)
// never reach a stored name unchecked.
std::string safe_file_extension(std::string_view extension);

// A source as an error text names it: a data URL runs to megabytes, so only
// its head (at most 64 bytes, up to the comma) stands for it.
std::string_view source_for_message(std::string_view source);

// The file a local source names: local asset URLs, file URLs and absolute
// (or drive and network) paths; none for anything else.
std::optional<std::filesystem::path> local_image_source_path(std::string_view source);

// The extension of a file name by the rule of local sources: the text after
// the last '.', none when there is no '.' or the only one comes first.
std::optional<std::string> file_name_extension(std::string_view file_name);

}  // namespace quorvane::image
