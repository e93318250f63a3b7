#pragma once
// The walks that change media paths inside project JSON: the media-field
// walk over node data (19 keys), the project payload walk over a nodes and a
// history document, and the JSON-text conversions between storage
// references and local paths (17 keys).
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "codec/json.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::project {

// One path to its replacement; nothing leaves the path as it is.
using MediaPathMapper = std::function<std::optional<std::string>(std::string_view)>;

// The storage root looked up once for a whole operation, so that a walk over
// ten thousand nodes does not read the storage configuration per path. With
// no root every text stays as it is, as the storage conversions do.
class StorageUris {
public:
    explicit StorageUris(const shell::AppHandle& app);
    explicit StorageUris(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}
    // A storage reference as the absolute path under the root.
    std::string to_local(std::string_view value) const;
    // An absolute path under the root as its storage reference.
    std::string to_storage(std::string_view value) const;

private:
    std::optional<std::filesystem::path> root_;
};

// In place, members in key order: a media field (19 keys, string value) is
// replaced when the mapper gives a different text; every other member is
// walked into. True when anything was replaced.
bool rewrite_project_media_fields(codec::Json& value, const MediaPathMapper& mapper);

// Image-pool references in a node's data replaced by their pool entries.
bool expand_image_ref_markers(codec::Json& data, const std::vector<std::string>& pool);

// The project payload walk: the nodes document's pool and node data, then
// the history document's pool, "past" and "future" steps (their "nodes" and
// their "nodePatch" entries). Pool strings and media fields both go through
// the mapper. Either document may be null to walk only the other.
bool rewrite_project_payload(codec::Json* nodes, codec::Json* history, const MediaPathMapper& mapper);

// Nothing when no path changed, else both documents written anew.
using PayloadRewrite = base::Result<std::optional<std::pair<std::string, std::string>>>;
PayloadRewrite rewrite_payload_texts(std::string_view nodes_json, std::string_view history_json,
                                     const MediaPathMapper& mapper);

// Points paths that name no existing file at the file of the same name under
// one of the known storage media folders. The look-ups run on the files lane
// with a bound: a path whose look-up does not answer in time stays as it is.
PayloadRewrite rewrite_project_payload_media(const shell::AppHandle& app, std::string_view nodes_json,
                                             std::string_view history_json);

// The 17-key conversions of one JSON text; the input text itself when
// nothing changed.
[[nodiscard]] base::Result<std::string> localize_graph_media_refs_json(const StorageUris& uris,
                                                                       std::string_view json_text);
[[nodiscard]] base::Result<std::string> externalize_graph_media_refs_json(const StorageUris& uris,
                                                                          std::string_view json_text);
[[nodiscard]] base::Result<std::string> localize_graph_media_refs_json(const shell::AppHandle& app,
                                                                       std::string_view json_text);
[[nodiscard]] base::Result<std::string> externalize_graph_media_refs_json(const shell::AppHandle& app,
                                                                          std::string_view json_text);

}  // namespace quorvane::project
