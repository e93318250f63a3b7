#pragma once
// Keeping project documents in step with asset items: the copies of an
// item's values in every bound node (history included) are rewritten, and
// the project's graph tables and reference rows follow in one transaction.
#include <chrono>
#include <functional>
#include <string_view>

#include "assets/records.hpp"
#include "base/result.hpp"
#include "codec/json.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::assets {

// Member writes on a `data` object; each tells whether the object changed.
bool set_data_string(codec::Json& data, std::string_view key, std::string_view text);
bool set_data_null(codec::Json& data, std::string_view key);
// "duration" in seconds, always written as a floating-point number; a
// stored number within machine epsilon is left alone.
bool set_data_duration(codec::Json& data, double seconds);

// True when the node's data.assetId is exactly this id.
bool node_bound_to_asset(const codec::Json& node, std::string_view asset_id);

// A change to one node; true when the node changed.
using NodeOperation = std::function<bool(codec::Json& node)>;
// The nodes document: an array of nodes, or an object with a "nodes" array.
bool walk_nodes_document(codec::Json& document, const NodeOperation& operation);
// "past" then "future": each entry's "nodes", then the "node" of each patch
// entry of a "nodePatch" entry.
bool walk_history_document(codec::Json& document, const NodeOperation& operation);

// Copies the item's name, category, library, files and media facts into a
// bound node (audio and other items take different members).
bool sync_asset_into_node(codec::Json& node, const AssetItemRecord& item);
// Every project using the item, rewritten in one transaction.
[[nodiscard]] base::Status sync_asset_into_projects(const shell::AppHandle& app, sqlite::Database& db,
                                                    const AssetItemRecord& item);

// The projects that use an item are found through the reference rows, which
// the first start's stored-media pass derives again: an edit of an item
// waits (a bounded time) for that pass after it opens the database (the
// open starts it) and before its own first write, so a wait that runs out
// leaves nothing written and the projects as they were.
[[nodiscard]] base::Status wait_for_asset_project_lookup(const shell::AppHandle& app);
// The bound of that wait (60 s); tests shorten it.
void set_asset_project_lookup_wait(std::chrono::milliseconds bound);

// The walk-and-write-back shared by the sync and the detach of a deleted
// item; its caller waited for the stored-media pass before it wrote.
struct ProjectRewrite {
    std::string_view operation;  // "sync" or "detach", for the lookup's texts
    std::string_view begin_failure;
    std::string_view update_failure;
    std::string_view commit_failure;
    bool externalize_media_refs = false;
};
[[nodiscard]] base::Status rewrite_projects_using_asset(const shell::AppHandle& app, sqlite::Database& db,
                                                        std::string_view asset_id, const NodeOperation& operation,
                                                        const ProjectRewrite& texts);

}  // namespace quorvane::assets
