/*
 * Finds media paths in parsed project JSON and hands each one to a mapper that may return a
 * replacement. The walks know where paths sit and the mappers know what to do with them, so the
 * same walk can collect paths, relocate them or expand pool references. Each walk reports whether
 * a text really changed, and the functions that take JSON text use that to avoid writing documents
 * anew for nothing. The conversions between storage references and local paths go through the
 * storage module's own field walk instead.
 */
#include "project/media_fields.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "codec/value.hpp"
#include "project/refs.hpp"
#include "storage/config.hpp"
#include "storage/media_refs_json.hpp"
#include "storage/references.hpp"

namespace quorvane::project {
namespace {

// Gives null for a non-object or an absent key, but a member holding JSON null still gives a
// pointer, so callers check the type themselves. The pointer reaches into value and is good only
// while that object keeps the member.
codec::Json* member(codec::Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// The value must already hold a string. A mapper answer equal to the old text counts as no change;
// the comparison has to come before the assignment because text refers into value.
bool map_string(codec::Json& value, const MediaPathMapper& mapper) {
    const auto& text = value.get_ref<const std::string&>();
    auto mapped = mapper(text);
    if (!mapped || *mapped == text) return false;
    value = std::move(*mapped);
    return true;
}

// The string elements of an array; other elements are not descended into.
bool map_path_array(codec::Json& array, const MediaPathMapper& mapper) {
    bool changed = false;
    for (auto& element : array) {
        // The mapping stands left of || on purpose: with changed first, the short circuit would
        // skip every string after the first replaced one. The other walks here keep the same
        // order.
        if (element.is_string()) changed = map_string(element, mapper) || changed;
    }
    return changed;
}

bool walk_node_data(codec::Json& node, const MediaPathMapper& mapper) {
    codec::Json* data = member(node, "data");
    if (!data || !data->is_object()) return false;
    return rewrite_project_media_fields(*data, mapper);
}

bool walk_node_list(codec::Json& list, const MediaPathMapper& mapper) {
    bool changed = false;
    for (auto& node : list) changed = walk_node_data(node, mapper) || changed;
    return changed;
}

// The pool is a member of the document object, so a nodes document that is a bare array has none
// and gives false.
bool walk_pool(codec::Json& document, const MediaPathMapper& mapper) {
    codec::Json* pool = member(document, "imagePool");
    return pool && pool->is_array() && map_path_array(*pool, mapper);
}

base::Result<std::string> convert_json_text(std::string_view json_text, const storage::MediaPathConversion& convert) {
    auto document = codec::parse_json(json_text);
    if (!document) return std::unexpected("Failed to parse media ref json payload: " + document.error().text());
    // Without a change the input text is returned rather than a fresh serialization, which keeps
    // its spacing and key order.
    if (!storage::rewrite_media_fields_in_json_value(*document, convert)) return std::string(json_text);
    return codec::write_json(*document);
}

}  // namespace

StorageUris::StorageUris(const shell::AppHandle& app) {
    if (auto root = storage::resolve_storage_root(app)) root_ = std::move(*root);
}

std::string StorageUris::to_local(std::string_view value) const {
    return root_ ? storage::storage_uri_to_path(*root_, value) : std::string(value);
}

std::string StorageUris::to_storage(std::string_view value) const {
    return root_ ? storage::path_to_storage_uri(*root_, value) : std::string(value);
}

bool rewrite_project_media_fields(codec::Json& value, const MediaPathMapper& mapper) {
    bool changed = false;
    if (value.is_array()) {
        for (auto& element : value) changed = rewrite_project_media_fields(element, mapper) || changed;
        return changed;
    }
    // Bare strings end here unmapped, because only the object loop below sees a key. A media key
    // holding ["a.png"] therefore keeps its string, while one holding [{...}] has the objects
    // inside walked.
    if (!value.is_object()) return false;
    for (auto& [key, field] : value.items()) {
        if (field.is_string() && is_project_media_field(key)) {
            changed = map_string(field, mapper) || changed;
            continue;
        }
        changed = rewrite_project_media_fields(field, mapper) || changed;
    }
    return changed;
}

// The mapper borrows the pool only for the length of this walk, and only strings under media keys
// are looked up in it.
bool expand_image_ref_markers(codec::Json& data, const std::vector<std::string>& pool) {
    return rewrite_project_media_fields(data,
                                        [&pool](std::string_view text) { return resolve_image_pool_ref(text, pool); });
}

bool rewrite_project_payload(codec::Json* nodes, codec::Json* history, const MediaPathMapper& mapper) {
    bool changed = false;
    if (nodes) {
        changed = walk_pool(*nodes, mapper) || changed;
        // The nodes document may be the node array itself or an object with the array under
        // "nodes".
        codec::Json* list = nodes->is_array() ? nodes : member(*nodes, "nodes");
        if (list && list->is_array()) changed = walk_node_list(*list, mapper) || changed;
    }
    if (!history) return changed;
    changed = walk_pool(*history, mapper) || changed;
    for (std::string_view timeline : {"past", "future"}) {
        codec::Json* steps = member(*history, timeline);
        if (!steps || !steps->is_array()) continue;
        for (auto& step : *steps) {
            codec::Json* step_nodes = member(step, "nodes");
            // The node list and the patch entries are checked independently, so a step that has
            // both gets both walked.
            if (step_nodes && step_nodes->is_array()) changed = walk_node_list(*step_nodes, mapper) || changed;
            codec::Json* kind = member(step, "kind");
            codec::Json* entries = member(step, "entries");
            // A kind that is not a string compares unequal to "nodePatch", so such a step's
            // entries are skipped without an error.
            if (!kind || *kind != "nodePatch" || !entries || !entries->is_array()) continue;
            for (auto& entry : *entries) {
                codec::Json* node = member(entry, "node");
                if (node && !node->is_null()) changed = walk_node_data(*node, mapper) || changed;
            }
        }
    }
    return changed;
}

PayloadRewrite rewrite_payload_texts(std::string_view nodes_json, std::string_view history_json,
                                     const MediaPathMapper& mapper) {
    auto nodes = codec::parse_json(nodes_json);
    if (!nodes) return std::unexpected("Failed to parse project nodes json for media rewrite: " + nodes.error().text());
    auto history = codec::parse_json(history_json);
    if (!history)
        return std::unexpected("Failed to parse project history json for media rewrite: " + history.error().text());
    // One changed path is enough to write both documents anew, so the text of the untouched one
    // may differ in formatting though its values are the same.
    if (!rewrite_project_payload(&*nodes, &*history, mapper)) return std::nullopt;
    return std::optional(std::pair(codec::write_json(*nodes), codec::write_json(*history)));
}

PayloadRewrite rewrite_project_payload_media(const shell::AppHandle& app, std::string_view nodes_json,
                                             std::string_view history_json) {
    auto nodes = codec::parse_json(nodes_json);
    if (!nodes) return std::unexpected("Failed to parse project nodes json for media rewrite: " + nodes.error().text());
    auto history = codec::parse_json(history_json);
    if (!history)
        return std::unexpected("Failed to parse project history json for media rewrite: " + history.error().text());
    // One walk gathers the project's paths, the look-ups settle them all at
    // once off this thread, a second walk puts the answers in.
    std::vector<std::string> paths;
    // This mapper only records: returning nothing leaves both documents as parsed for the second
    // walk. A path used in several places is recorded each time.
    rewrite_project_payload(&*nodes, &*history, [&paths](std::string_view path) -> std::optional<std::string> {
        paths.emplace_back(path);
        return std::nullopt;
    });
    auto relocated = storage::relocate_stored_media_paths(app, paths);
    RETURN_IF_ERROR(relocated);
    // Keys and values are views into paths and relocated, so both must stay alive and unmodified
    // until the second walk ends.
    std::map<std::string_view, std::string_view> moves;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Answers line up with paths by index. For paths {a, b, a} with answers for both a's,
        // emplace keeps the first and ignores the repeat.
        if ((*relocated)[i]) moves.emplace(paths[i], *(*relocated)[i]);
    }
    if (moves.empty()) return std::nullopt;
    const bool changed = rewrite_project_payload(&*nodes, &*history, [&moves](std::string_view path) {
        const auto found = moves.find(path);
        return found == moves.end() ? std::nullopt : std::optional<std::string>(found->second);
    });
    // Still possible with moves present, when each replacement equals the path it replaces.
    if (!changed) return std::nullopt;
    return std::optional(std::pair(codec::write_json(*nodes), codec::write_json(*history)));
}

base::Result<std::string> localize_graph_media_refs_json(const StorageUris& uris, std::string_view json_text) {
    return convert_json_text(json_text, [&uris](std::string_view v) { return uris.to_local(v); });
}

base::Result<std::string> externalize_graph_media_refs_json(const StorageUris& uris, std::string_view json_text) {
    return convert_json_text(json_text, [&uris](std::string_view v) { return uris.to_storage(v); });
}

// Looks up the storage root on every call; to convert several texts against one root, build a
// StorageUris once and use the overload above.
base::Result<std::string> localize_graph_media_refs_json(const shell::AppHandle& app, std::string_view json_text) {
    return localize_graph_media_refs_json(StorageUris(app), json_text);
}

base::Result<std::string> externalize_graph_media_refs_json(const shell::AppHandle& app, std::string_view json_text) {
    return externalize_graph_media_refs_json(StorageUris(app), json_text);
}

}  // namespace quorvane::project
