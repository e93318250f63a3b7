/*
 * Decides which source texts name local files, copies local model files into storage, and writes
 * an item's stored paths and image references. local_path_from_source is the gate for both the
 * outside-folder test and the model copy: a text it turns down is not treated as a file by either.
 * The two path updates set the same columns, but the unconditional one also replaces the
 * references, while the conditional one leaves that to its caller once it has reported true.
 * Neither begins or commits a transaction, so the caller's transaction is what keeps paths and
 * references together.
 */
#include "assets/paths.hpp"

#include "base/percent.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "codec/utf8.hpp"
#include "image/remote_fetch.hpp"
#include "image/source_reader.hpp"
#include "project/refs.hpp"
#include "sqlite/statements.hpp"
#include "storage/path_text.hpp"
#include "storage/references.hpp"

namespace quorvane::assets {
namespace {

// A separator must follow the colon, so "C:/a.png" counts but "C:a.png" and a bare "C:" do not.
// The size test comes first and keeps the indexing in range.
bool is_drive_path(std::string_view text) {
    return text.size() >= 3 && base::is_ascii_letter(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/');
}

// Goes by the file name alone, not the content: "robot.GLB" gives ".GLB", then "GLB", then "glb",
// while "robot.obj" ends as "bin".
std::string model_extension(const std::filesystem::path& path) {
    const std::string extension = path.extension().native();
    if (extension.empty() || !codec::is_valid_utf8(extension)) return "bin";
    // This view points into `extension`, which therefore has to outlive it.
    std::string_view trimmed = base::trim_unicode_white_space(extension);
    while (trimmed.starts_with('.')) trimmed.remove_prefix(1);
    const std::string lowered = base::ascii_lower(trimmed);
    for (std::string_view kept : {"gltf", "glb", "fbx"}) {
        if (lowered == kept) return lowered;
    }
    return "bin";
}

}  // namespace

std::optional<std::string> trim_optional_text(std::string_view text) {
    return base::trimmed_or_none(text);
}

std::optional<std::string> trim_optional_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // The explicit view picks the other overload; a std::string converts equally well to both
    // parameter types, so passing it directly would be ambiguous.
    return trim_optional_text(std::string_view(*text));
}

// Schemes are sorted out before path shapes. A relative text such as "img/a.png" matches nothing
// and falls through to none.
std::optional<std::string> local_path_from_source(std::string_view source) {
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::nullopt;
    const std::string lowered = base::ascii_lower(trimmed);
    // Five characters is the length of the shortest prefixes tested here, "data:" and "blob:".
    if (trimmed.size() >= 5) {
        if (lowered.starts_with("data:") || lowered.starts_with("blob:")) return std::nullopt;
        if (lowered.starts_with("http://") || lowered.starts_with("https://")) return std::nullopt;
        if (lowered.starts_with("file://")) return storage::file_url_to_local_path(trimmed);
    }
    const bool unc = trimmed.starts_with("\\\\");
    if (is_drive_path(trimmed) || unc || trimmed.starts_with('/')) return std::string(trimmed);
    return std::nullopt;
}

std::string path_prefix_key(const std::filesystem::path& path) {
    return storage::lower_path_key_no_trailing_slash(path);
}

// False has two meanings: the file lies in the folder, or the source names no local file at all.
// Callers can't take it as proof that the file is inside.
bool is_local_file_outside_dir(const std::filesystem::path& dir, std::string_view source) {
    const auto local = local_path_from_source(source);
    if (!local) return false;
    return !storage::is_same_or_inside_storage_path(std::filesystem::path(*local), dir);
}

base::Result<std::string> persist_model_source(const shell::AppHandle& app, std::string_view source,
                                               const storage::MediaPersistContext& context,
                                               const storage::MediaWriteOptions& write) {
    const auto local = local_path_from_source(source);
    if (!local) return base::fail("Model source must be a readable local file");
    const std::filesystem::path path(*local);
    // The copy reads through this open descriptor, so `file` must stay alive until
    // persist_media_file returns.
    auto file = image::SourceFile::open(path);
    if (!file) return base::fail("Failed to read model source: " + file.error());
    return storage::persist_media_file(app,
                                       {file->descriptor(), image::kMaxSourceBytes, "Failed to read model source: "},
                                       model_extension(path), context, "original", write);
}

base::Status replace_asset_item_image_refs(const sqlite::Writer& db, std::string_view item_id,
                                           const std::optional<std::string>& source_path,
                                           const std::optional<std::string>& preview_path) {
    return project::replace_asset_image_refs(
        db, item_id, source_path, preview_path,
        "Failed to clear asset image refs: ", "Failed to upsert asset image ref: ");
}

base::Status update_asset_item_paths(const sqlite::Writer& db, std::string_view item_id, std::string_view source_path,
                                     const std::optional<std::string>& preview_path) {
    // Without a preview, preview_path becomes NULL while its older copy preview_image_path becomes
    // ''. An id that matches no row is no error: nothing is updated and the reference step still
    // runs.
    RETURN_IF_ERROR(sqlite::run_statement(
        db,
        "UPDATE asset_items SET source_path = ?2, preview_path = ?3, image_path = ?2, preview_image_path = "
        "COALESCE(?3, '') WHERE id = ?1",
        "Failed to update asset item paths: ", item_id, source_path, preview_path));
    return replace_asset_item_image_refs(db, item_id, std::optional<std::string>(source_path), preview_path);
}

base::Result<bool> update_asset_item_paths_if_unchanged(const sqlite::Writer& db, std::string_view item_id,
                                                        std::string_view source_path,
                                                        const std::optional<std::string>& preview_path,
                                                        std::string_view read_source,
                                                        const std::optional<std::string>& read_preview) {
    // The comparison uses IS because a missing preview is bound as NULL, and = would never match
    // it. A blank source_path is compared through image_path: with '  ' and 'a.png' stored,
    // `read_source` must be 'a.png'. Localized paths would not match a row that holds storage
    // references.
    RETURN_IF_ERROR(sqlite::run_statement(
        db,
        "UPDATE asset_items SET source_path = ?2, preview_path = ?3, image_path = ?2, preview_image_path = "
        "COALESCE(?3, '') WHERE id = ?1 AND COALESCE(NULLIF(TRIM(source_path), ''), image_path) IS ?4 AND "
        "NULLIF(TRIM(COALESCE(preview_path, preview_image_path, '')), '') IS ?5",
        "Failed to update asset item paths: ", item_id, source_path, preview_path, read_source, read_preview));
    // A matched row counts as changed even when its new values equal the old ones, so false means
    // the item was altered or is gone. The count belongs to the latest statement, so it is read
    // before another one runs.
    return db.changes() > 0;
}

}  // namespace quorvane::assets
