/*
 * Finds the media paths and asset ids that a project's nodes and history JSON use, and keeps them
 * as rows in reference tables, so that a question such as which projects use an asset needs no
 * JSON parsing. Collectors walk the parsed documents into key sets, and the rebuild replaces the
 * project's rows with those sets. Other functions add or clear rows per source, replace the image
 * rows of one asset, or read the projects back. No function here opens a transaction, so the steps
 * of a multi-statement update are atomic only if the caller has one open.
 */
#include "project/refs.hpp"

#include <charconv>

#include "base/result.hpp"
#include "codec/value.hpp"
#include "sqlite/statements.hpp"
#include "storage/path_text.hpp"
#include "storage/references.hpp"

namespace quorvane::project {
namespace {

// Walks the "data" object of every node of a nodes list.
template <class Visit>
void for_each_node_data(const codec::Json& nodes, Visit&& visit) {
    // Anything but an array is passed over silently, as are nodes that are not objects or have no
    // "data", so a malformed node does not stop the walk over the rest.
    if (!nodes.is_array()) return;
    for (const auto& node : nodes) {
        if (!node.is_object()) continue;
        auto data = node.find("data");
        if (data != node.end()) visit(*data);
    }
}

// Gives null for a missing key and also for a value that is no object, so lookups can be chained
// without type checks. A key that is present with a JSON null still gives a pointer. The pointer
// refers into `value` and is good only while that document lives unmodified.
const codec::Json* member(const codec::Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// The node list of a nodes document: the array itself, or its "nodes" array.
const codec::Json* node_list_of(const codec::Json& nodes) {
    if (nodes.is_array()) return &nodes;
    const codec::Json* list = member(nodes, "nodes");
    return list && list->is_array() ? list : nullptr;
}

}  // namespace

// Turns a marker followed by a decimal position into the pool entry at that zero-based position.
// With a pool of three, the marker followed by "2" or "+2" gives the last entry, while "3", "2x"
// and "-1" give no value.
std::optional<std::string> resolve_image_pool_ref(std::string_view text, const std::vector<std::string>& pool) {
    if (!text.starts_with(kImageRefMarkerPrefix)) return std::nullopt;
    std::string_view rest = text.substr(kImageRefMarkerPrefix.size());
    // `from_chars` accepts no leading plus sign, so one is removed here; a second one still fails
    // the parse.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::uint64_t position = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), position);
    // The end check rejects trailing characters after the digits, and the error check covers
    // missing digits and numbers too large for 64 bits.
    if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    if (position >= pool.size()) return std::nullopt;
    return pool[position];
}

// A missing or non-array pool gives an empty vector, which the path collector takes as the sign to
// try the other document.
std::vector<std::string> image_pool_of(const codec::Json& document) {
    std::vector<std::string> pool;
    const codec::Json* entries = member(document, "imagePool");
    if (!entries || !entries->is_array()) return pool;
    for (const auto& entry : *entries) {
        if (entry.is_string()) pool.push_back(entry.get<std::string>());
    }
    return pool;
}

bool is_project_media_field(std::string_view key) {
    return storage::is_media_path_field(key) || key == "modelPath" || key == "posePath";
}

// Descends through all nested objects and arrays, so a media field is found at any depth. Only a
// string held directly under a media field name counts; strings inside an array have no key of
// their own and are not collected.
void collect_node_media_paths(const codec::Json& value, const std::vector<std::string>& pool, KeySet& keys) {
    if (value.is_array()) {
        for (const auto& element : value) collect_node_media_paths(element, pool, keys);
        return;
    }
    if (!value.is_object()) return;
    for (const auto& [key, field] : value.items()) {
        if (field.is_string() && is_project_media_field(key)) {
            const auto& text = field.get_ref<const std::string&>();
            std::optional<std::string> path;
            // A marker that cannot be resolved yields no path at all, so the marker text itself
            // never ends up among the keys as if it were a file.
            if (text.starts_with(kImageRefMarkerPrefix)) {
                path = resolve_image_pool_ref(text, pool);
            } else {
                path = text;
            }
            if (path) {
                if (auto ref_key = storage::trimmed_lower_path_key(*path)) keys.insert(std::move(*ref_key));
            }
        }
        // The recursion also runs for the string just handled, where it returns at once because a
        // string is neither array nor object.
        collect_node_media_paths(field, pool, keys);
    }
}

// A text that does not parse contributes nothing and raises no error, so the other document is
// still collected.
KeySet collect_project_image_paths(std::string_view nodes_json, std::string_view history_json) {
    KeySet keys;
    auto nodes = codec::parse_json(nodes_json);
    auto history = codec::parse_json(history_json);
    std::vector<std::string> pool;
    if (nodes) pool = image_pool_of(*nodes);
    // One pool serves both documents: the one from the nodes wins, and the history's is used only
    // when that is empty. It must be settled before the walks start, because they resolve markers
    // through it.
    if (pool.empty() && history) pool = image_pool_of(*history);
    auto walk_data = [&](const codec::Json& data) { collect_node_media_paths(data, pool, keys); };
    if (nodes) {
        if (const codec::Json* list = node_list_of(*nodes)) for_each_node_data(*list, walk_data);
    }
    if (!history) return keys;
    for (std::string_view timeline : {"past", "future"}) {
        const codec::Json* steps = member(*history, timeline);
        if (!steps || !steps->is_array()) continue;
        for (const auto& step : *steps) {
            // A step can carry nodes in two ways, as a full "nodes" list or as "nodePatch" entries
            // with one node each. The two are checked independently, so a step with both has both
            // collected.
            if (const codec::Json* step_nodes = member(step, "nodes")) for_each_node_data(*step_nodes, walk_data);
            const codec::Json* kind = member(step, "kind");
            const codec::Json* entries = member(step, "entries");
            if (!kind || *kind != "nodePatch" || !entries || !entries->is_array()) continue;
            for (const auto& entry : *entries) {
                const codec::Json* node = member(entry, "node");
                // An entry whose node is missing or null has no data to read and is skipped
                // without ending the step.
                if (!node || node->is_null()) continue;
                if (const codec::Json* data = member(*node, "data")) walk_data(*data);
            }
        }
    }
    return keys;
}

// Unlike the path collector, this looks at the entire document, not only at node data. An
// "assetId" of " a1 " is stored as "a1", and a blank or non-string one is ignored.
void collect_asset_ids_from_json(const codec::Json& value, KeySet& ids) {
    if (value.is_array()) {
        for (const auto& element : value) collect_asset_ids_from_json(element, ids);
        return;
    }
    if (!value.is_object()) return;
    if (const codec::Json* asset = member(value, "assetId"); asset && asset->is_string()) {
        std::string_view trimmed = base::trim_unicode_white_space(asset->get_ref<const std::string&>());
        if (!trimmed.empty()) ids.emplace(trimmed);
    }
    // The object's fields are searched even after an id was found, since further ids may be nested
    // beneath it.
    for (const auto& [key, field] : value.items()) collect_asset_ids_from_json(field, ids);
}

KeySet collect_project_asset_ids(std::string_view nodes_json, std::string_view history_json) {
    KeySet ids;
    for (std::string_view text : {nodes_json, history_json}) {
        if (auto parsed = codec::parse_json(text)) collect_asset_ids_from_json(*parsed, ids);
    }
    return ids;
}

base::Status rebuild_project_refs_from_json(const sqlite::Writer& db, std::string_view project_id,
                                            std::string_view nodes_json, std::string_view history_json) {
    // Both sets are collected before the first delete, so the old rows go only once their
    // replacements are known. Two empty sets leave the project with no rows in either table.
    const KeySet image_keys = collect_project_image_paths(nodes_json, history_json);
    const KeySet asset_ids = collect_project_asset_ids(nodes_json, history_json);
    RETURN_IF_ERROR(run_statement(db, "DELETE FROM project_image_refs WHERE project_id = ?1",
                                  "Failed to clear project image refs: ", project_id));
    RETURN_IF_ERROR(run_statement(db, "DELETE FROM project_asset_refs WHERE project_id = ?1",
                                  "Failed to clear project asset refs: ", project_id));
    for (const std::string& key : image_keys) {
        auto normalized = storage::trimmed_lower_path_key(key);
        if (!normalized) continue;
        RETURN_IF_ERROR(run_statement(db, "INSERT OR IGNORE INTO project_image_refs (project_id, path) VALUES (?1, ?2)",
                                      "Failed to upsert project image ref: ", project_id, *normalized));
    }
    for (const std::string& id : asset_ids) {
        std::string_view trimmed = base::trim_unicode_white_space(id);
        if (trimmed.empty()) continue;
        if (auto inserted =
                run_statement(db, "INSERT OR IGNORE INTO project_asset_refs (project_id, asset_id) VALUES (?1, ?2)",
                              "Failed to upsert project asset ref: ", project_id, trimmed);
            !inserted)
            return inserted;
    }
    return {};
}

// Removes the rows of one source only, matched by project, kind and id. The per-project tables
// without source columns are not touched, so clearing a source does not by itself drop a reference
// from them.
base::Status clear_project_ref_sources(const sqlite::Writer& db, std::string_view project_id,
                                       std::string_view source_kind, std::string_view source_id) {
    RETURN_IF_ERROR(run_statement(
        db, "DELETE FROM project_image_ref_sources WHERE project_id = ?1 AND source_kind = ?2 AND source_id = ?3",
        "Failed to clear project image ref source: ", project_id, source_kind, source_id));
    return run_statement(
        db, "DELETE FROM project_asset_ref_sources WHERE project_id = ?1 AND source_kind = ?2 AND source_id = ?3",
        "Failed to clear project asset ref source: ", project_id, source_kind, source_id);
}

base::Status insert_project_asset_ref(const sqlite::Writer& db, std::string_view project_id,
                                      std::string_view asset_id) {
    std::string_view trimmed = base::trim_unicode_white_space(asset_id);
    // A blank id counts as success with nothing written, so callers need not filter ids first.
    if (trimmed.empty()) return {};
    return run_statement(db, "INSERT OR IGNORE INTO project_asset_refs (project_id, asset_id) VALUES (?1, ?2)",
                         "Failed to backfill project asset ref: ", project_id, trimmed);
}

base::Status insert_project_asset_ref_source(const sqlite::Writer& db, std::string_view project_id,
                                             std::string_view source_kind, std::string_view source_id,
                                             std::string_view asset_id) {
    std::string_view trimmed = base::trim_unicode_white_space(asset_id);
    if (trimmed.empty()) return {};
    constexpr std::string_view sql =
        "\n        INSERT OR IGNORE INTO project_asset_ref_sources (\n          project_id,\n          source_kind,\n"
        "          source_id,\n          asset_id\n        )\n        VALUES (?1, ?2, ?3, ?4)\n        ";
    // The source row goes in first and the per-project row second; if the first insert fails, the
    // second is not attempted.
    RETURN_IF_ERROR(run_statement(db, sql, "Failed to backfill project asset ref source: ", project_id, source_kind,
                                  source_id, trimmed));
    return insert_project_asset_ref(db, project_id, trimmed);
}

// For example, timeline "past" with step 3 gives "past:3". The prefix keeps equal step numbers of
// the two timelines apart.
std::string format_history_step_source_id(std::string_view timeline, std::uint64_t step_index) {
    return std::string(timeline) + ":" + std::to_string(step_index);
}

base::Result<std::vector<std::string>> list_projects_referencing_asset(sqlite::Database& db,
                                                                       std::string_view asset_id) {
    std::vector<std::string> ids;
    std::string_view trimmed = base::trim_unicode_white_space(asset_id);
    // The ids are stored trimmed, so the lookup trims as well; a blank id returns an empty list
    // without running a query.
    if (trimmed.empty()) return ids;
    constexpr std::string_view row_error = "Failed to read project asset ref row: ";
    ASSIGN_OR_RETURN(
        auto statement,
        sqlite::query(
            db,
            "\n            SELECT DISTINCT project_id\n            FROM project_asset_refs\n"
            "            WHERE asset_id = ?1\n            ORDER BY project_id\n            ",
            {"Failed to prepare project asset ref query: ", "Failed to query project asset refs: ", row_error},
            trimmed));
    // Every failed step, the first included, is worded as the row's failure.
    RETURN_IF_ERROR(sqlite::for_each_row(statement, {{}, row_error, row_error},
                                         [&](const sqlite::Statement& row) -> sqlite::DbResult<void> {
                                             // A failure on a row ends the function with an error,
                                             // so ids read up to then are dropped and no partial
                                             // list is returned.
                                             ASSIGN_OR_RETURN(auto id, row.text(0));
                                             ids.push_back(std::move(id));
                                             return {};
                                         }));
    return ids;
}

// The old rows are deleted even when both paths are absent, which leaves the asset without image
// references. The caller supplies both failure texts, so errors read in terms of its own
// operation.
base::Status replace_asset_image_refs(const sqlite::Writer& db, std::string_view asset_id,
                                      const std::optional<std::string>& source_path,
                                      const std::optional<std::string>& preview_path, std::string_view clear_failure,
                                      std::string_view upsert_failure) {
    RETURN_IF_ERROR(run_statement(db, "DELETE FROM asset_image_refs WHERE asset_id = ?1", clear_failure, asset_id));
    // Pointers let the loop visit both optionals without copying them. A path that is absent or
    // gives no key is skipped, and the other is still stored.
    for (const auto* path : {&source_path, &preview_path}) {
        if (!*path) continue;
        auto key = storage::trimmed_lower_path_key(**path);
        if (!key) continue;
        if (auto inserted = run_statement(db, "INSERT OR IGNORE INTO asset_image_refs (asset_id, path) VALUES (?1, ?2)",
                                          upsert_failure, asset_id, *key);
            !inserted)
            return inserted;
    }
    return {};
}

}  // namespace quorvane::project
