#pragma once
// Storage references: media paths stored as "sb://storage/" + a path relative
// to the storage root, so stored records survive a move of the root.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::storage {

inline constexpr std::string_view kStorageUriPrefix = "sb://storage/";

// The conversions never fail: what they cannot convert safely comes back
// exactly as given, surrounding white space included.
std::string path_to_storage_uri(const std::filesystem::path& root, std::string_view value);
std::string to_storage_uri(const shell::AppHandle& app, std::string_view value);
std::string storage_uri_to_path(const std::filesystem::path& root, std::string_view value);
std::string resolve_storage_uri(const shell::AppHandle& app, std::string_view value);

// True for the 17 JSON keys whose string values are media paths.
bool is_media_path_field(std::string_view key);

// Each gives an error text, nothing (no change: the caller keeps its text as
// it was) or the rewritten document in compact form.
using MediaRefsRewrite = base::Result<std::optional<std::string>>;
MediaRefsRewrite localize_media_refs_json(const shell::AppHandle& app, std::string_view json_text);
MediaRefsRewrite externalize_media_refs_json(const shell::AppHandle& app, std::string_view json_text);
MediaRefsRewrite externalize_media_refs_json_text(const shell::AppHandle& app, std::string_view json_text);
MediaRefsRewrite rebase_media_refs_json(std::string_view json_text, const std::filesystem::path& old_root,
                                        const std::filesystem::path& new_root);

// The current root, the default root and the legacy paths, without duplicates.
[[nodiscard]] base::Result<std::vector<std::filesystem::path>> list_storage_roots(const shell::AppHandle& app);
// Every folder in which media of a known root may lie.
[[nodiscard]] base::Result<std::vector<std::filesystem::path>> list_storage_media_dirs(const shell::AppHandle& app);
// A file of the same name in one of the media folders, when the stored path
// itself is gone; written with '/'. Storage references and http(s) URLs are
// never relocated.
std::optional<std::string> relocate_stored_media_path(std::string_view value,
                                                      const std::vector<std::filesystem::path>& media_dirs);
// The same for work on the shared pool (project reads and saves): the media
// folders are searched first, and the stored path itself is looked up only
// when one holds an entry of its name and its text lies in one of them or is
// not absolute here (another system's "D:\\..."). Any other absolute path
// (a share that may stall) is never looked up: it is taken as a former
// location.
std::optional<std::string> relocate_storage_media_path(std::string_view value,
                                                       const std::vector<std::filesystem::path>& media_dirs);
// The same with the media folders listed only when a path needs them: a
// listing costs what the storage holds, and most stored paths are storage
// references, so a save costs what its project holds.
using MediaDirsSource = std::function<const std::vector<std::filesystem::path>&()>;
std::optional<std::string> relocate_storage_media_path(std::string_view value, const MediaDirsSource& media_dirs);
// The stored path moved from under the old root to under the new one; none
// when it does not lie under the old root.
std::optional<std::string> rebase_storage_path(std::string_view value, const std::filesystem::path& old_root,
                                               const std::filesystem::path& new_root);

}  // namespace quorvane::storage
