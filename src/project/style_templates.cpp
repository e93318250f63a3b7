/*
 * Stores the shared style-template library as one database row and its image paths as rows under a
 * reserved project id, and offers both to the command registry. A save checks and rewrites the two
 * JSON texts, then upserts the row; a read gives that row back, or an empty library. The image
 * sync does its path lookups first and then replaces the reserved id's rows in one write
 * transaction. Save and sync are separate transactions, so neither one updates what the other
 * stores.
 */
#include "project/style_templates.hpp"

#include "base/result.hpp"
#include "codec/value.hpp"
#include "ipc/registry.hpp"
#include "project/database.hpp"
#include "project/refs.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/statements.hpp"
#include "storage/path_text.hpp"
#include "storage/references.hpp"
#include "storage/session.hpp"

namespace quorvane::project {

// The label only words the errors. With label "categories", the text "{}" parses but is refused
// with "Style template categories json must be an array", while " [ ] " comes back as "[]". Only
// the outer array is checked, not what its elements look like.
base::Result<std::string> parse_style_template_json(std::string_view text, std::string_view label) {
    const std::string_view trimmed = base::trim_unicode_white_space(text);
    if (trimmed.empty()) return std::string("[]");
    auto document = codec::parse_json(trimmed);
    if (!document)
        return std::unexpected("Failed to parse style template " + std::string(label) +
                               " json: " + document.error().text());
    if (!document->is_array())
        return std::unexpected("Style template " + std::string(label) + " json must be an array");
    return codec::write_json(*document);
}

base::Result<StyleTemplateState> get_style_template_state(const shell::AppHandle& app) {
    auto db = open_project_database(app);
    RETURN_IF_ERROR(db);
    auto row = first_row(*db,
                         "SELECT categories_json, templates_json, updated_at FROM style_template_state WHERE id = ?1 "
                         "LIMIT 1",
                         std::string_view("default"));
    if (!row) {
        // A missing row is a normal state, answered with two empty arrays and time 0. Other
        // failures are returned as errors, so a failed read is not taken for an empty library.
        if (row.error().is_no_rows()) return StyleTemplateState{"[]", "[]", 0};
        return fail_with("Failed to read style template state: ", row.error());
    }
    StyleTemplateState state;
    auto read = sqlite::RowReader(*row)
                    .text(0, state.categories_json)
                    .text(1, state.templates_json)
                    .integer(2, state.updated_at)
                    .finish();
    if (!read) return fail_with("Failed to read style template state: ", read.error());
    return state;
}

base::Result<StyleTemplateState> save_style_template_state(const shell::AppHandle& app,
                                                           const SaveStyleTemplateStatePayload& payload) {
    auto db = open_project_database(app);
    RETURN_IF_ERROR(db);
    auto transaction = begin_write(*db);
    if (!transaction) return fail_with("Failed to begin style template state transaction: ", transaction.error());
    // Both texts are checked before the statement runs, so a bad templates text also leaves the
    // stored categories as they were.
    auto categories = parse_style_template_json(payload.categories_json, "categories");
    RETURN_IF_ERROR(categories);
    auto templates = parse_style_template_json(payload.templates_json, "templates");
    RETURN_IF_ERROR(templates);
    // Built from the rewritten texts and a single clock reading, so the state returned to the
    // caller matches the values bound below rather than the raw payload.
    StyleTemplateState state{std::move(*categories), std::move(*templates), current_time_millis()};
    constexpr std::string_view prefix = "Failed to save style template state: ";
    // The id is always "default", so the first save inserts the row and later ones take the
    // conflict branch and overwrite it. The last save wins as a whole; nothing is merged.
    RETURN_IF_ERROR(run_statement(
        transaction->writer(),
        "INSERT INTO style_template_state (id, categories_json, templates_json, updated_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(id) DO UPDATE SET categories_json = excluded.categories_json, "
        "templates_json = excluded.templates_json, updated_at = excluded.updated_at",
        prefix, "default", state.categories_json, state.templates_json, state.updated_at));
    if (auto committed = transaction->commit(); !committed)
        return fail_with("Failed to commit style template state transaction: ", committed.error());
    return state;
}

// The paths given are the complete new set, not an addition: with keys a and b stored, a call that
// yields b and c leaves b and c. An empty list clears the set.
base::Status sync_style_template_image_refs(const shell::AppHandle& app, const std::vector<std::string>& paths) {
    RETURN_IF_ERROR(storage::claim_storage_session(app));
    // The paths are looked up before the write begins, together and bounded
    // on the files lane: a share that stalls must hold neither the
    // database's writer, which every save needs, nor this call.
    std::vector<std::string> trimmed;
    for (const std::string& entry : paths) {
        const std::string_view text = base::trim_unicode_white_space(entry);
        if (!text.empty()) trimmed.emplace_back(text);
    }
    auto relocated = storage::relocate_stored_media_paths(app, trimmed);
    RETURN_IF_ERROR(relocated);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        // The lookup result is read by the same index as trimmed, so the two must stay aligned. An
        // entry without a value means the path is used as it was given.
        const std::string& path = (*relocated)[i] ? *(*relocated)[i] : trimmed[i];
        // A path that yields no key is left out without failing the sync.
        if (auto key = storage::trimmed_lower_path_key(path)) keys.push_back(std::move(*key));
    }
    auto db = open_project_database(app);
    RETURN_IF_ERROR(db);
    auto transaction = begin_write(*db);
    if (!transaction) return fail_with("Failed to begin style template refs transaction: ", transaction.error());
    // Clearing and refilling share one transaction, so other connections see the old set or the
    // new one, not the emptied state between them.
    RETURN_IF_ERROR(run_statement(transaction->writer(), "DELETE FROM project_image_refs WHERE project_id = ?1",
                                  "Failed to clear style template image refs: ", kStyleTemplateRefsProjectId));
    for (const std::string& key : keys) {
        // The keys are not deduplicated beforehand; OR IGNORE passes over a row that conflicts
        // with an existing one, so a repeat does not fail the whole sync.
        RETURN_IF_ERROR(run_statement(transaction->writer(),
                                      "INSERT OR IGNORE INTO project_image_refs (project_id, path) VALUES (?1, ?2)",
                                      "Failed to upsert style template image ref: ", kStyleTemplateRefsProjectId, key));
    }
    if (auto committed = transaction->commit(); !committed)
        return fail_with("Failed to commit style template refs transaction: ", committed.error());
    return {};
}

void register_style_template_commands(ipc::CommandRegistry& registry) {
    registry.add("get_style_template_state", [](const shell::AppHandle& app) { return get_style_template_state(app); });
    registry.add("save_style_template_state", [](const shell::AppHandle& app, SaveStyleTemplateStatePayload payload) {
        return save_style_template_state(app, payload);
    });
    registry.add("sync_style_template_image_refs", [](const shell::AppHandle& app, std::vector<std::string> paths) {
        return sync_style_template_image_refs(app, paths);
    });
}

}  // namespace quorvane::project
