#pragma once
// Storage references: media paths stored as "sb://storage/" + a path relative
// to the storage root, so stored records survive a move of the root.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "storage/media_lookups.hpp"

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
// Stored media paths (a project's on its reads and saves, an asset's, a
// style template's, a source a command loads): each path that
// names no existing file is re-pointed at the first existing file of its
// name in the media folders of the known roots; a path that names an existing
// file is never re-pointed. Which paths and folders to try is judged by text
// where the caller runs; the look-ups run on the files lane, for these paths
// only. The current root's project folders are listed, a former root's only
// named (by a path that lies in one of them). What has no answer within
// `bound` stays as it is: a stalled share holds only its own look-up. One
// answer per value, none for a value that stays.
[[nodiscard]] base::Result<std::vector<std::optional<std::string>>> relocate_stored_media_paths(
    const shell::AppHandle& app, const std::vector<std::string>& values,
    std::chrono::milliseconds bound = kMediaLookupBound);
// One stored path on the same rule: the file it was found again as, or none
// (it exists, is no local path, or was not found within `bound`).
[[nodiscard]] base::Result<std::optional<std::string>> relocate_stored_media_path(
    const shell::AppHandle& app, std::string_view value, std::chrono::milliseconds bound = kMediaLookupBound);
// The stored path moved from under the old root to under the new one; none
// when it does not lie under the old root.
std::optional<std::string> rebase_storage_path(std::string_view value, const std::filesystem::path& old_root,
                                               const std::filesystem::path& new_root);

}  // namespace quorvane::storage
