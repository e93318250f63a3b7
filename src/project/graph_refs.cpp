/*
 * Keeps track of which images and assets a project uses, at two levels. collect_graph_media_refs
 * takes the JSON of one source, finds its paths and asset ids, and replaces that source's rows in
 * the two source tables. rebuild_project_ref_tables then brings the per-project tables in line
 * with those rows. Until it has run, the per-project tables still show the state before the
 * change. A failure can leave rows partly replaced, so the caller has to roll back its
 * transaction.
 */
#include "project/graph_refs.hpp"

#include "base/result.hpp"
#include "base/text.hpp"
#include "codec/value.hpp"
#include "project/media_fields.hpp"
#include "sqlite/statements.hpp"
#include "storage/path_text.hpp"

namespace quorvane::project {

base::Status collect_graph_media_refs(const StorageUris& uris, const sqlite::Writer& db, std::string_view project_id,
                                      std::string_view source_kind, std::string_view source_id,
                                      std::string_view json_text) {
    // References are made local before they are collected, so the same file is recorded by its
    // local path whichever form the JSON used. This and the parse come before any write: JSON that
    // cannot be read leaves the source's old rows untouched.
    auto localized = localize_graph_media_refs_json(uris, json_text);
    RETURN_IF_ERROR(localized);
    auto document = codec::parse_json(*localized);
    if (!document) return std::unexpected("Failed to parse graph json for refs: " + document.error().text());
    // Markers never resolve here: sources reach this point already expanded.
    KeySet paths;
    collect_node_media_paths(*document, {}, paths);
    // Called even when no path was found, because an empty set is what removes the rows of a
    // source that no longer uses any image. The same holds for the asset ids below.
    RETURN_IF_ERROR(replace_project_image_ref_sources(db, project_id, source_kind, source_id, std::move(paths)));
    KeySet asset_ids;
    collect_asset_ids_from_json(*document, asset_ids);
    return replace_project_asset_ref_sources(db, project_id, source_kind, source_id, std::move(asset_ids));
}

namespace {

// Both tables go through replace_sources, so their statements must share one parameter order: ?1
// project, ?2 kind, ?3 source, and ?4 for the stored value in the insert.
struct SourceTable {
    std::string_view clear_sql;
    std::string_view clear_error;
    std::string_view insert_sql;
    std::string_view insert_error;
};

constexpr SourceTable kImageSources = {
    "DELETE FROM project_image_ref_sources WHERE project_id = ?1 AND source_kind = ?2 AND source_id = ?3",
    "Failed to clear project image ref source: ",
    "INSERT OR IGNORE INTO project_image_ref_sources (project_id, source_kind, source_id, path) "
    "VALUES (?1, ?2, ?3, ?4)",
    "Failed to upsert project image ref source: "};

constexpr SourceTable kAssetSources = {
    "DELETE FROM project_asset_ref_sources WHERE project_id = ?1 AND source_kind = ?2 AND source_id = ?3",
    "Failed to clear project asset ref source: ",
    "INSERT OR IGNORE INTO project_asset_ref_sources (project_id, source_kind, source_id, asset_id) "
    "VALUES (?1, ?2, ?3, ?4)",
    "Failed to upsert project asset ref source: "};

// Clears the source's rows, then inserts the stored form of every value
// (values without one are skipped).
template <class StoredForm>
base::Status replace_sources(const sqlite::Writer& db, const SourceTable& table, std::string_view project_id,
                             std::string_view source_kind, std::string_view source_id, const KeySet& values,
                             StoredForm stored_form) {
    RETURN_IF_ERROR(run_statement(db, table.clear_sql, table.clear_error, project_id, source_kind, source_id));
    for (const std::string& value : values) {
        // Different values can share a stored form, such as "a1" and " a1" once trimmed. OR IGNORE
        // in the insert lets the second one pass where a unique key would otherwise stop the whole
        // change.
        std::optional<std::string> stored = stored_form(value);
        if (!stored) continue;
        if (auto inserted =
                run_statement(db, table.insert_sql, table.insert_error, project_id, source_kind, source_id, *stored);
            !inserted)
            return inserted;
    }
    return {};
}

}  // namespace

base::Status replace_project_image_ref_sources(const sqlite::Writer& db, std::string_view project_id,
                                               std::string_view source_kind, std::string_view source_id, KeySet paths) {
    // Image paths are stored as lower-case keys, not as written, so lookups in these tables must
    // use trimmed_lower_path_key as well.
    return replace_sources(db, kImageSources, project_id, source_kind, source_id, paths,
                           [](const std::string& path) { return storage::trimmed_lower_path_key(path); });
}

base::Status replace_project_asset_ref_sources(const sqlite::Writer& db, std::string_view project_id,
                                               std::string_view source_kind, std::string_view source_id,
                                               KeySet asset_ids) {
    // Asset ids are trimmed but keep their case, unlike the image paths; a blank id gets no row.
    return replace_sources(db, kAssetSources, project_id, source_kind, source_id, asset_ids,
                           [](const std::string& id) { return base::trimmed_or_none(id); });
}

base::Status rebuild_project_ref_tables(const sqlite::Writer& db, std::string_view project_id) {
    struct Step {
        std::string_view sql;
        std::string_view prefix;
    };
    // Each table is pruned first and then filled. If the sources hold a and b and the table holds
    // b and c, the delete removes c, the insert adds a, and b stays as it was. With no sources
    // left, NOT IN matches every row and the table is emptied for this project. A NULL in the
    // subquery would make NOT IN match nothing, so source rows must hold real values.
    static constexpr Step kSteps[] = {
        // Only rows no source holds any more are deleted: the end state is the
        // same as deleting all, but a patch of one node rewrites no pages.
        {"DELETE FROM project_image_refs WHERE project_id = ?1 AND path NOT IN (SELECT path FROM "
         "project_image_ref_sources WHERE project_id = ?1)",
         "Failed to clear project image refs: "},
        {"INSERT OR IGNORE INTO project_image_refs (project_id, path) SELECT DISTINCT project_id, path FROM "
         "project_image_ref_sources WHERE project_id = ?1",
         "Failed to rebuild project image refs: "},
        {"DELETE FROM project_asset_refs WHERE project_id = ?1 AND asset_id NOT IN (SELECT asset_id FROM "
         "project_asset_ref_sources WHERE project_id = ?1)",
         "Failed to clear project asset refs: "},
        {"INSERT OR IGNORE INTO project_asset_refs (project_id, asset_id) SELECT DISTINCT project_id, asset_id FROM "
         "project_asset_ref_sources WHERE project_id = ?1",
         "Failed to rebuild project asset refs: "},
    };
    for (const Step& step : kSteps) {
        RETURN_IF_ERROR(run_statement(db, step.sql, step.prefix, project_id));
    }
    return {};
}

}  // namespace quorvane::project
