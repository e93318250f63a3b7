/*
 * Turns a project's undo and redo history from one JSON document into step rows, and puts an image
 * pool back into such a document. For a write, the text is parsed, image markers in the steps'
 * nodes are replaced from the document's pool, and the old rows and history references are deleted
 * before the new steps are inserted one by one with the media references found in them. The
 * functions keep no state of their own; the replacement relies on the caller's transaction to make
 * its deletes and inserts one change.
 */
#include "project/graph_history.hpp"

#include "base/result.hpp"
#include "codec/value.hpp"
#include "project/graph_refs.hpp"
#include "project/media_fields.hpp"
#include "project/refs.hpp"
#include "sqlite/statements.hpp"

namespace quorvane::project {
namespace {

constexpr std::string_view kTimelines[] = {"past", "future"};

// The pointer leads into the given value and holds until that object is changed; a value that is
// not an object counts as lacking the key.
codec::Json* member(codec::Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

void expand_node(codec::Json& node, const std::vector<std::string>& pool) {
    codec::Json* data = member(node, "data");
    if (data && data->is_object()) expand_image_ref_markers(*data, pool);
}

// A step can hold nodes in two places: a "nodes" array, whatever its kind, and the entries of a
// "nodePatch" step. Both are looked at, so a step with both has both expanded.
void expand_step(codec::Json& step, const std::vector<std::string>& pool) {
    if (codec::Json* nodes = member(step, "nodes"); nodes && nodes->is_array()) {
        for (auto& node : *nodes) expand_node(node, pool);
    }
    codec::Json* kind = member(step, "kind");
    codec::Json* entries = member(step, "entries");
    if (!kind || *kind != "nodePatch" || !entries || !entries->is_array()) return;
    for (auto& entry : *entries) {
        codec::Json* node = member(entry, "node");
        // An entry may carry a null node; there is no data in it to expand.
        if (node && !node->is_null()) expand_node(*node, pool);
    }
}

// Takes the array out of the document, so ask for each timeline once per parsed document. A
// missing or non-array timeline counts as empty.
codec::Json timeline_array(codec::Json& document, std::string_view timeline) {
    codec::Json* steps = member(document, timeline);
    if (!steps || !steps->is_array()) return codec::Json::array();
    return std::move(*steps);
}

}  // namespace

base::Result<std::string> expand_history_image_refs(std::string_view history_json) {
    auto document = codec::parse_json(history_json);
    if (!document)
        return std::unexpected("Failed to parse project history json for graph storage: " + document.error().text());
    // Steps are stored as separate rows without the pool, so a marker left in one could not be
    // resolved from its row.
    const std::vector<std::string> pool = image_pool_of(*document);
    codec::Json expanded = codec::Json::object();
    for (std::string_view timeline : kTimelines) {
        codec::Json steps = timeline_array(*document, timeline);
        if (!pool.empty()) {
            for (auto& step : steps) expand_step(step, pool);
        }
        expanded[std::string(timeline)] = std::move(steps);
    }
    return codec::write_json(expanded);
}

base::Status replace_project_history_steps(const StorageUris& uris, const sqlite::Writer& db,
                                           std::string_view project_id, std::string_view history_json,
                                           std::int64_t updated_at) {
    // Both parses come before the first DELETE, so a history that is not valid JSON ends the call
    // with the old rows still in place.
    auto expanded = expand_history_image_refs(history_json);
    RETURN_IF_ERROR(expanded);
    auto document = codec::parse_json(*expanded);
    if (!document) return std::unexpected("Failed to parse project history json: " + document.error().text());
    RETURN_IF_ERROR(run_statement(db, "DELETE FROM project_history_steps WHERE project_id = ?1",
                                  "Failed to clear project graph history: ", project_id));
    // Limited to history sources, so the references that the project's nodes and edges hold stay
    // as they are.
    if (auto cleared =
            run_statement(db, "DELETE FROM project_image_ref_sources WHERE project_id = ?1 AND source_kind = 'history'",
                          "Failed to clear project history image ref sources: ", project_id);
        !cleared)
        return cleared;
    if (auto cleared =
            run_statement(db, "DELETE FROM project_asset_ref_sources WHERE project_id = ?1 AND source_kind = 'history'",
                          "Failed to clear project history asset ref sources: ", project_id);
        !cleared)
        return cleared;
    constexpr std::string_view insert_prefix = "Failed to insert project history step: ";
    for (std::string_view timeline : kTimelines) {
        codec::Json steps = timeline_array(*document, timeline);
        // Numbering starts again for each timeline: two past steps and one future step become past
        // 0, past 1 and future 0.
        std::int64_t index = 0;
        for (const auto& step : steps) {
            const std::string snapshot = codec::write_json(step);
            // Stays empty, and is bound that way, when the step has no "kind" or one that is not a
            // string; the step itself is still stored.
            std::optional<std::string> kind;
            if (step.is_object()) {
                auto found = step.find("kind");
                if (found != step.end() && found->is_string()) kind = found->get<std::string>();
            }
            RETURN_IF_ERROR(run_statement(
                db,
                "INSERT INTO project_history_steps (project_id, timeline, step_index, snapshot_kind, snapshot_json, "
                "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                insert_prefix, project_id, timeline, index, kind, snapshot, updated_at));
            // Built from timeline and index together, since the index alone would give past 0 and
            // future 0 the same source.
            const std::string source_id = format_history_step_source_id(timeline, static_cast<std::uint64_t>(index));
            RETURN_IF_ERROR(collect_graph_media_refs(uris, db, project_id, "history", source_id, snapshot));
            ++index;
        }
    }
    return {};
}

base::Result<std::string> attach_history_image_pool(std::string_view history_json,
                                                    const std::vector<std::string>& pool) {
    if (pool.empty()) return std::string(history_json);
    auto document = codec::parse_json(history_json);
    if (!document) return std::unexpected("Failed to parse graph history for image pool: " + document.error().text());
    // A pool already in the document is replaced, not merged. A document that is not an object
    // cannot hold one and is just written out again.
    if (document->is_object()) (*document)["imagePool"] = pool;
    return codec::write_json(*document);
}

}  // namespace quorvane::project
