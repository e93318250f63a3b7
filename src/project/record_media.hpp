#pragma once
// Media paths of a project record: one walk over the nodes and history
// documents (image pools, node data, history steps) with a transform chosen
// by the caller. Unchanged documents are never written anew, so their stored
// text stays byte for byte.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "project/media_fields.hpp"
#include "project/record.hpp"

namespace quorvane::project {

PayloadRewrite rewrite_record_media_to_local_paths(const StorageUris& uris, std::string_view nodes_json,
                                                   std::string_view history_json);
PayloadRewrite rewrite_record_media_to_storage_uris(const StorageUris& uris, std::string_view nodes_json,
                                                    std::string_view history_json);
PayloadRewrite rewrite_record_media_for_storage_move(std::string_view nodes_json, std::string_view history_json,
                                                     const std::filesystem::path& old_root,
                                                     const std::filesystem::path& new_root);
// The organisation's transform is handed in by its caller.
PayloadRewrite rewrite_record_media_for_organize(std::string_view nodes_json, std::string_view history_json,
                                                 const MediaPathMapper& copy_media_into_project_folder);

// The common start of a whole-record write: claim the storage session, pass
// the edit-session gate for the calling window, and take the payload's media
// paths to the stored form (in place, only when something changed).
[[nodiscard]] base::Status prepare_project_record_write(const shell::AppHandle& app, ProjectRecord& record,
                                                        const std::optional<std::string>& window_label);

// The history document alone, replaced only when a path changed.
[[nodiscard]] base::Status rewrite_history_media_to_local_paths(const StorageUris& uris, std::string& history_json);
// The nodes document alone (pool and node data).
[[nodiscard]] base::Status localize_record_nodes_media(const StorageUris& uris, ProjectRecord& record);
[[nodiscard]] inline base::Status localize_project_record_nodes_media(const StorageUris& uris, ProjectRecord& record) {
    return localize_record_nodes_media(uris, record);
}
// Both documents and the cover preview; the record stays as it was on failure.
[[nodiscard]] base::Status localize_project_record_media(const StorageUris& uris, ProjectRecord& record);
[[nodiscard]] base::Status externalize_project_record_media(const StorageUris& uris, ProjectRecord& record);

}  // namespace quorvane::project
