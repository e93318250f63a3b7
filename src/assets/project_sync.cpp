/*
 * Carries an asset item's values into the projects that use it. A rewrite looks up the projects,
 * opens a write transaction, looks them up again, then parses each one's two documents and applies
 * a node operation to their nodes. The boolean each setter, walker and operation returns decides
 * whether a project is written at all. Changed projects get new texts, graph tables and reference
 * rows before one commit covers them together. Callers wait for the stored-media pass before their
 * own first write, because the lookup relies on the reference rows.
 */
#include "assets/project_sync.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "assets/project_lookup.hpp"
#include "base/time.hpp"
#include "codec/value.hpp"
#include "project/database.hpp"
#include "project/graph_replace.hpp"
#include "project/media_fields.hpp"
#include "project/refs.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/statements.hpp"
#include "storage/path_text.hpp"
#include "storage/references.hpp"

namespace quorvane::assets {
namespace {

// Asset commands run on the lane that may wait: a storage's first pass may
// take a while on a large storage.
constexpr std::chrono::milliseconds kStoredMediaPassWait{std::chrono::seconds(60)};
// Kept as a plain millisecond count, 60000 at first, because an atomic integer lets one thread
// change the bound while another starts a wait.
std::atomic<std::int64_t> stored_media_pass_wait_ms{kStoredMediaPassWait.count()};

using codec::Json;

// The pointer goes into the node itself, so writes through it change the document; null means
// there is no object to write to.
codec::Json* data_object(Json& node) {
    if (!node.is_object()) return nullptr;
    auto data = node.find("data");
    if (data == node.end() || !data->is_object()) return nullptr;
    return &*data;
}

// Blank text is stored as JSON null rather than as an empty string, and other text is stored
// trimmed: " a.png " becomes "a.png", while "  " becomes null.
bool set_data_optional_text(Json& data, std::string_view key, const std::optional<std::string>& text) {
    const auto trimmed = text ? std::optional<std::string_view>(base::trim_unicode_white_space(*text)) : std::nullopt;
    if (!trimmed || trimmed->empty()) return set_data_null(data, key);
    return set_data_string(data, key, *trimmed);
}

bool sync_audio_members(Json& data, const AssetItemRecord& item) {
    bool changed = false;
    // The |= form runs every setter even after one has reported a change; a short-circuiting ||
    // would skip the remaining members.
    changed |= set_data_string(data, "audioUrl", item.source_path);
    changed |= set_data_string(data, "audioFileName", item.name);
    changed |= set_data_optional_text(data, "previewImageUrl", item.preview_path);
    changed |= set_data_optional_text(data, "mimeType", item.mime_type);
    if (item.duration_ms) {
        // Dividing as double keeps the fraction: 1500 ms becomes 1.5 seconds, where integer
        // division would give 1.
        changed |= set_data_duration(data, static_cast<double>(*item.duration_ms) / 1000.0);
    } else {
        changed |= set_data_null(data, "duration");
    }
    return changed;
}

// Also serves items of media type "model", since the caller singles out "audio" and sends
// everything else here.
bool sync_image_members(Json& data, const AssetItemRecord& item) {
    bool changed = false;
    changed |= set_data_string(data, "imageUrl", item.source_path);
    changed |= set_data_optional_text(data, "previewImageUrl", item.preview_path);
    changed |= set_data_string(data, "aspectRatio", item.aspect_ratio);
    changed |= set_data_string(data, "sourceFileName", item.name);
    // The item record carries no pixel size, so a size stored in the node could belong to an
    // earlier source; null drops it.
    changed |= set_data_null(data, "imageWidth");
    changed |= set_data_null(data, "imageHeight");
    return changed;
}

// Elements are handed over whatever their JSON type, so the operation itself must cope with ones
// that are not objects.
bool apply_to_array(Json& array, const NodeOperation& operation) {
    bool changed = false;
    for (Json& node : array) changed |= operation(node);
    return changed;
}

// An entry may hold a full "nodes" array, a list of patches, or both; the change flag gathers over
// the two parts.
bool walk_history_entry(Json& entry, const NodeOperation& operation) {
    if (!entry.is_object()) return false;
    bool changed = false;
    if (auto nodes = entry.find("nodes"); nodes != entry.end() && nodes->is_array())
        changed |= apply_to_array(*nodes, operation);
    auto kind = entry.find("kind");
    auto entries = entry.find("entries");
    // A missing or non-string kind also compares unequal to "nodePatch", so such an entry ends
    // here with the result of its "nodes" array.
    if (kind == entry.end() || *kind != "nodePatch" || entries == entry.end() || !entries->is_array()) return changed;
    for (Json& patch : *entries) {
        if (!patch.is_object()) continue;
        auto node = patch.find("node");
        // A patch whose node is absent or null holds no node values to rewrite.
        if (node == patch.end() || node->is_null()) continue;
        changed |= operation(*node);
    }
    return changed;
}

// One project's documents after the walk: the texts to store, or none when
// neither document changed.
struct RewrittenTexts {
    std::string nodes_json;
    std::string history_json;
};

// An empty optional is success with nothing to store, whereas a document that does not parse is an
// error that ends the whole run before its commit.
base::Result<std::optional<RewrittenTexts>> rewrite_project_documents(const project::ProjectAssetTextRow& project,
                                                                      const NodeOperation& operation) {
    auto nodes = codec::parse_json(project.nodes_json);
    if (!nodes) return base::fail("Failed to parse project nodes JSON: " + nodes.error().text());
    // Both walks finish before the flags are tested, so a bound node that survives only in the
    // undo history still gets the project rewritten.
    const bool nodes_changed = walk_nodes_document(*nodes, operation);
    auto history = codec::parse_json(project.history_json);
    if (!history) return base::fail("Failed to parse project history JSON: " + history.error().text());
    const bool history_changed = walk_history_document(*history, operation);
    if (!nodes_changed && !history_changed) return std::optional<RewrittenTexts>();
    // Compact, members in key order; an unchanged document keeps its text.
    return std::optional<RewrittenTexts>(
        RewrittenTexts{nodes_changed ? codec::write_json(*nodes) : project.nodes_json,
                       history_changed ? codec::write_json(*history) : project.history_json});
}

base::Result<std::string> externalized(const shell::AppHandle& app, const std::string& text) {
    ASSIGN_OR_RETURN(auto rewritten, storage::externalize_media_refs_json(app, text));
    // An empty optional from the storage call means the text stays as it was.
    return rewritten ? std::move(*rewritten) : text;
}

// Stores one project inside the caller's open transaction: the row first, then the graph tables,
// then the reference rows. Any failure returns at once, so the caller never reaches its commit.
// The graph and reference steps receive the texts from before media references were externalized,
// while the projects row receives the externalized ones.
base::Status write_project(const shell::AppHandle& app, const project::StorageUris& uris, const sqlite::Writer& db,
                           const std::string& project_id, const RewrittenTexts& texts, const ProjectRewrite& rewrite) {
    std::string stored_nodes = texts.nodes_json;
    std::string stored_history = texts.history_json;
    if (rewrite.externalize_media_refs) {
        ASSIGN_OR_RETURN(stored_nodes, externalized(app, texts.nodes_json));
        ASSIGN_OR_RETURN(stored_history, externalized(app, texts.history_json));
    }
    RETURN_IF_ERROR(sqlite::run_statement(db, "UPDATE projects SET nodes_json = ?1, history_json = ?2 WHERE id = ?3",
                                          rewrite.update_failure, stored_nodes, stored_history, project_id));
    const std::int64_t now = base::current_time_millis();
    RETURN_IF_ERROR(project::sync_project_graph_from_json(uris, db, project_id, texts.nodes_json, std::nullopt,
                                                          texts.history_json, now));
    return project::rebuild_project_refs_from_json(db, project_id, texts.nodes_json, texts.history_json);
}

}  // namespace

// A member that is missing or of another type counts as different and is overwritten: a stored
// number 5 is replaced by the text "5" and reported as a change.
bool set_data_string(Json& data, std::string_view key, std::string_view text) {
    auto member = data.find(key);
    if (member != data.end() && member->is_string() && member->get_ref<const std::string&>() == text) return false;
    data[std::string(key)] = std::string(text);
    return true;
}

// An absent key is not the same as null here: the first call adds an explicit null and reports a
// change, the second finds it and reports none.
bool set_data_null(Json& data, std::string_view key) {
    auto member = data.find(key);
    if (member != data.end() && member->is_null()) return false;
    data[std::string(key)] = nullptr;
    return true;
}

bool set_data_duration(Json& data, double seconds) {
    // JSON has no form for NaN or infinity, so such a duration is stored as null.
    if (!std::isfinite(seconds)) return set_data_null(data, "duration");
    auto member = data.find("duration");
    // The tolerance is absolute, about 2.2e-16, so in practice just equal values match. A stored
    // integer 2 matches 2.0 and stays an integer.
    if (member != data.end() && member->is_number() &&
        std::abs(member->get<double>() - seconds) < std::numeric_limits<double>::epsilon())
        return false;
    data["duration"] = seconds;
    return true;
}

bool node_bound_to_asset(const Json& node, std::string_view asset_id) {
    if (!node.is_object()) return false;
    auto data = node.find("data");
    if (data == node.end() || !data->is_object()) return false;
    auto bound = data->find("assetId");
    return bound != data->end() && bound->is_string() && bound->get_ref<const std::string&>() == asset_id;
}

// A document of any other shape is reported as unchanged, not as an error, so the project's stored
// text is left alone.
bool walk_nodes_document(Json& document, const NodeOperation& operation) {
    if (document.is_array()) return apply_to_array(document, operation);
    if (!document.is_object()) return false;
    auto nodes = document.find("nodes");
    if (nodes == document.end() || !nodes->is_array()) return false;
    return apply_to_array(*nodes, operation);
}

// Undo and redo states are rewritten as well; otherwise an undo would bring back the item's old
// name or paths.
bool walk_history_document(Json& document, const NodeOperation& operation) {
    if (!document.is_object()) return false;
    bool changed = false;
    for (const char* timeline : {"past", "future"}) {
        auto entries = document.find(timeline);
        if (entries == document.end() || !entries->is_array()) continue;
        for (Json& entry : *entries) changed |= walk_history_entry(entry, operation);
    }
    return changed;
}

bool sync_asset_into_node(Json& node, const AssetItemRecord& item) {
    if (!node_bound_to_asset(node, item.id)) return false;
    // The dereference relies on the binding check above, which returns true only when "data" is an
    // object.
    Json& data = *data_object(node);
    bool changed = false;
    changed |= set_data_string(data, "displayName", item.name);
    changed |= set_data_string(data, "assetName", item.name);
    changed |= set_data_string(data, "assetCategory", item.category);
    changed |= set_data_string(data, "assetLibraryId", item.library_id);
    changed |= item.media_type == "audio" ? sync_audio_members(data, item) : sync_image_members(data, item);
    return changed;
}

// The operation must be repeatable and report changes truthfully: a false "unchanged" loses its
// edit, because the project is then skipped. Finding no projects is success.
base::Status rewrite_projects_using_asset(const shell::AppHandle& app, sqlite::Database& db, std::string_view asset_id,
                                          const NodeOperation& operation, const ProjectRewrite& rewrite) {
    // A first look outside any transaction: an item no project uses (the
    // common case) takes no write lock at all.
    ASSIGN_OR_RETURN(auto candidates, find_projects_referencing_asset(db, asset_id, rewrite.operation));
    if (candidates.empty()) return {};
    // The documents are read again inside the write transaction, so a change
    // another writer made to one of these projects in between is built upon
    // rather than overwritten with text derived from the older read.
    ASSIGN_OR_RETURN(auto transaction, project::begin_write(db, rewrite.begin_failure));
    // The second lookup may return a different set from the first, and its rows are the ones
    // rewritten; the first list serves just to decide whether to lock.
    ASSIGN_OR_RETURN(auto projects, find_projects_referencing_asset(db, asset_id, rewrite.operation));
    const project::StorageUris uris(app);
    for (const project::ProjectAssetTextRow& project : projects) {
        ASSIGN_OR_RETURN(auto texts, rewrite_project_documents(project, operation));
        // A project found by the text search may merely mention the id without a bound node; it
        // then yields no texts and is not written.
        if (!texts) continue;
        RETURN_IF_ERROR(write_project(app, uris, transaction.writer(), project.id, *texts, rewrite));
    }
    // One commit covers all projects, so a failure at the third of five leaves the first two
    // uncommitted as well.
    return project::commit_write(transaction, rewrite.commit_failure);
}

base::Status wait_for_asset_project_lookup(const shell::AppHandle& app) {
    return project::wait_for_stored_media_pass(app, std::chrono::milliseconds(stored_media_pass_wait_ms.load()));
}

// Takes effect for waits started afterwards, since each wait loads the bound once when it begins.
void set_asset_project_lookup_wait(std::chrono::milliseconds bound) {
    stored_media_pass_wait_ms.store(bound.count());
}

base::Status sync_asset_into_projects(const shell::AppHandle& app, sqlite::Database& db, const AssetItemRecord& item) {
    // The final true turns on externalizing of media references for the stored texts.
    static constexpr ProjectRewrite kSync{
        "sync", "Failed to begin asset sync transaction: ", "Failed to update synced project nodes: ",
        "Failed to commit asset sync transaction: ", true};
    // Capturing the item by reference is enough, because the operation runs only while this call
    // lasts.
    return rewrite_projects_using_asset(
        app, db, item.id, [&item](Json& node) { return sync_asset_into_node(node, item); }, kSync);
}

}  // namespace quorvane::assets
