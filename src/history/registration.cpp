/*
 * Registers a generated file in the history database and returns the row as it then stands.
 * record_generation_output normalizes the payload into one Registration; write_registration then
 * opens the transaction, turns paths into their stored form, looks the path up and inserts or
 * updates. On an update, the two snapshot checks decide which old values survive. Path conversion
 * has to precede both the lookup and the scoring, since both compare stored paths. The result is
 * read back after the commit, because a merged row can differ from what the caller sent.
 */
#include "history/registration.hpp"

#include <fcntl.h>

#include <array>

#include <sys/stat.h>

#include "base/path_from_text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "codec/utf8.hpp"
#include "codec/value.hpp"
#include "file/file_system.hpp"
#include "history/history_table.hpp"
#include "project/database.hpp"
#include "project/writer_gate.hpp"
#include "sqlite/statements.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"
#include "storage/references.hpp"

namespace quorvane::history {
namespace {

namespace fs = std::filesystem;
using sqlite::Database;
using sqlite::DbError;

// Compared exactly and with case against viewerMetadata.sourceType; a type added here makes
// complete version 1 snapshots of that type irreplaceable.
constexpr std::array<std::string_view, 4> kProtectedSourceTypes{"imageEdit", "batchImage", "storyboardGen",
                                                                "multiAngleImage"};

// ?1 must already be in stored form, or an existing row is missed and a second one is inserted for
// the same file.
constexpr std::string_view kFindExisting =
    "SELECT id, snapshot_json FROM generation_history_items WHERE source_path = ?1 LIMIT 1";

constexpr std::string_view kInsert =
    "INSERT INTO generation_history_items ( id, project_id, project_name, media_type, source_path, preview_path, "
    "file_name, file_size, mime_type, duration_ms, aspect_ratio, created_at, modified_at, indexed_at, snapshot_json, "
    "generated_at ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";

// ?15 says that the old description wins: project, media type and a positive-size rule then favour
// the old row, while preview, duration and aspect ratio only fill gaps. ?16 says that the new
// description scores higher, the one case in which generated_at may change, and even then a null
// ?17 leaves it. indexed_at is not set, so a row keeps the time of its first registration.
constexpr std::string_view kUpdate =
    "UPDATE generation_history_items SET project_id = CASE WHEN ?15 THEN project_id ELSE ?2 END, project_name = CASE "
    "WHEN ?15 THEN project_name ELSE ?3 END, media_type = CASE WHEN ?15 THEN media_type ELSE ?4 END, source_path = "
    "?5, preview_path = CASE WHEN ?15 THEN COALESCE(preview_path, ?6) ELSE ?6 END, file_name = ?7, file_size = CASE "
    "WHEN ?15 AND ?8 <= 0 THEN file_size ELSE ?8 END, mime_type = ?9, duration_ms = CASE WHEN ?15 THEN "
    "COALESCE(duration_ms, ?10) ELSE ?10 END, aspect_ratio = CASE WHEN ?15 THEN COALESCE(NULLIF(aspect_ratio, ''), "
    "?11) ELSE ?11 END, created_at = ?12, modified_at = ?13, snapshot_json = ?14, generated_at = CASE WHEN ?16 THEN "
    "COALESCE(?17, generated_at) ELSE generated_at END WHERE id = ?1";

// Times before 1970 become 0. Otherwise 1 s and 500,000,000 ns give 1000 + 500 = 1500.
std::int64_t statx_millis(const struct statx_timestamp& time) {
    if (time.tv_sec < 0) return 0;
    return time.tv_sec * 1000 + time.tv_nsec / 1'000'000;
}

// The last component by POSIX rules ("." steps and trailing slashes do not
// count); none for "..", an empty path or one of slashes only.
std::optional<std::string> last_path_component(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    // The bound includes path.size(), so an empty path and the empty part after a trailing slash
    // take one harmless turn. "/a/b/./" yields "", "a", "b", "." and "", and leaves "b".
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") last = part;
        start = slash + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    return std::string(*last);
}

// A blank name falls back to the path's last component: "  " with "/out/clip.mp4" gives
// "clip.mp4". A component that is not valid UTF-8 is passed over for the fixed name.
std::string output_file_name(std::string_view file_name, std::string_view source_path) {
    const std::string_view trimmed = base::trim_unicode_white_space(file_name);
    if (!trimmed.empty()) return std::string(trimmed);
    auto last = last_path_component(source_path);
    if (last && codec::is_valid_utf8(*last)) return *last;
    return "generation-output";
}

// The match is exact after trimming: " video " gives "video", but "Video" gives "image", as does
// an empty text.
std::string output_media_type(std::string_view media_type) {
    const std::string_view trimmed = base::trim_unicode_white_space(media_type);
    if (trimmed == "video" || trimmed == "audio") return std::string(trimmed);
    return "image";
}

// Expects media_type as output_media_type returns it; an untrimmed " video " would get "1:1".
// Audio also gets "1:1".
std::string output_aspect_ratio(const std::optional<std::string>& aspect_ratio, std::string_view media_type) {
    if (aspect_ratio) {
        const std::string_view trimmed = base::trim_unicode_white_space(*aspect_ratio);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return media_type == "video" ? "16:9" : "1:1";
}

// Carries no metadataSchemaVersion, so it scores 0 and is not protected: it cannot displace a
// scored description, and any later snapshot may replace it.
std::string default_snapshot(std::string_view media_type, const std::optional<std::string>& preview_path,
                             std::string_view project_id, std::string_view source_path) {
    codec::Json snapshot = codec::Json::object();
    snapshot["mediaType"] = media_type;
    snapshot["previewPath"] = preview_path ? codec::Json(*preview_path) : codec::Json(nullptr);
    snapshot["projectId"] = project_id;
    snapshot["source"] = "generationOutputRecord";
    snapshot["sourcePath"] = source_path;
    return codec::write_json(snapshot);
}

// The pointer refers into `object` and is valid only while that document lives unchanged. Callers
// check is_object() before they call.
const codec::Json* member(const codec::Json& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool is_string_member(const codec::Json& object, std::string_view key) {
    const codec::Json* value = member(object, key);
    return value != nullptr && value->is_string();
}

// Present, and null or a number.
bool has_generated_at(const codec::Json& object) {
    const codec::Json* value = member(object, "generatedAt");
    return value != nullptr && (value->is_null() || value->is_number());
}

// A missing, negative or textual version gives none, which compares unequal to every number and so
// fails the callers' version checks.
std::optional<std::uint64_t> schema_version(const codec::Json& document) {
    const codec::Json* version = member(document, "metadataSchemaVersion");
    if (version == nullptr || !version->is_number_unsigned()) return std::nullopt;
    return version->get<std::uint64_t>();
}

// Everything one write needs. The source path, preview path and snapshot hold resolved paths at
// first; they reach stored form only when write_registration converts them.
struct Registration {
    std::string project_id;
    std::string project_name;
    std::string media_type;
    std::string source_path;  // stored form
    std::optional<std::string> preview_path;
    std::string file_name;
    FileFacts facts;
    std::optional<std::string> mime_type;
    std::optional<std::int64_t> duration_ms;
    std::string aspect_ratio;
    // One clock reading serves as indexing time, as fallback for unreadable file times and as
    // fallback for generated_at on insert.
    std::int64_t now = 0;
    std::string snapshot;  // stored form
    std::optional<std::int64_t> generated_at;
};

// ?2 to ?13, shared by the insert and the update.
sqlite::DbResult<void> bind_row_values(sqlite::Statement& statement, const Registration& r) {
    // Each bind runs only if the one before succeeded, so the first error is the one returned. The
    // numbers must stay the same in both SQL texts.
    sqlite::DbResult<void> bound = statement.bind_text(2, r.project_id);
    if (bound) bound = statement.bind_text(3, r.project_name);
    if (bound) bound = statement.bind_text(4, r.media_type);
    if (bound) bound = statement.bind_text(5, r.source_path);
    if (bound) bound = statement.bind_optional_text(6, r.preview_path);
    if (bound) bound = statement.bind_text(7, r.file_name);
    if (bound) bound = statement.bind_integer(8, r.facts.size);
    if (bound) bound = statement.bind_optional_text(9, r.mime_type);
    if (bound) bound = statement.bind_optional_integer(10, r.duration_ms);
    if (bound) bound = statement.bind_text(11, r.aspect_ratio);
    if (bound) bound = statement.bind_integer(12, r.facts.created_at);
    if (bound) bound = statement.bind_integer(13, r.facts.modified_at);
    return bound;
}

base::Status insert_row(const sqlite::Writer& db, const Registration& r, const std::string& id) {
    const auto failed = [](const DbError& e) {
        return base::fail("Failed to insert generation history item: " + e.text());
    };
    auto statement = sqlite::prepare_write(db, kInsert);
    if (!statement) return failed(statement.error());
    // A missing, zero or negative time becomes the registration time: 0 with now 5000 stores 5000,
    // while 1200 is kept.
    const std::int64_t generated_at = r.generated_at && *r.generated_at >= 1 ? *r.generated_at : r.now;
    sqlite::DbResult<void> ran = statement->bind_text(1, id);
    if (ran) ran = bind_row_values(*statement, r);
    if (ran) ran = statement->bind_integer(14, r.now);
    // From ?14 on the numbering differs from the update, where the snapshot is ?14 and ?15 is a
    // flag.
    if (ran) ran = statement->bind_text(15, r.snapshot);
    if (ran) ran = statement->bind_integer(16, generated_at);
    if (ran) ran = statement->run();
    if (!ran) return failed(ran.error());
    return {};
}

base::Status update_row(const sqlite::Writer& db, const Registration& r, const std::string& id,
                        const std::string& old_snapshot, const PathConversion& to_stored) {
    // The old snapshot goes through the same conversion as the new one, so that a version 2
    // sourcePath is compared with r.source_path in the same form.
    const std::string old_stored = rewrite_snapshot_media_paths(old_snapshot, to_stored);
    const int old_score = score_video_viewer_snapshot(old_stored, r.source_path);
    const int new_score = score_video_viewer_snapshot(r.snapshot, r.source_path);
    // A tie favours the old row, but only if it scored at all. Old 3 and new 1 keeps it; old 1 and
    // new 3 replaces it; 0 and 0 replaces it too, though ?16 is then 0 and generated_at stays.
    const bool keep = old_score != 0 && old_score >= new_score;
    const bool protect = is_protected_image_viewer_snapshot(old_stored);
    // Protection saves the snapshot text alone: if `keep` is false, the other columns still take
    // the new values.
    const std::string& snapshot = keep || protect ? old_stored : r.snapshot;
    std::optional<std::int64_t> generated_at;
    // A time that is not positive is bound as null, so COALESCE in the update falls back to the
    // stored one.
    if (r.generated_at && *r.generated_at > 0) generated_at = r.generated_at;

    const auto failed = [](const DbError& e) {
        return base::fail("Failed to update generation history item: " + e.text());
    };
    auto statement = sqlite::prepare_write(db, kUpdate);
    if (!statement) return failed(statement.error());
    sqlite::DbResult<void> ran = statement->bind_text(1, id);
    if (ran) ran = bind_row_values(*statement, r);
    if (ran) ran = statement->bind_text(14, snapshot);
    if (ran) ran = statement->bind_integer(15, keep ? 1 : 0);
    if (ran) ran = statement->bind_integer(16, new_score > old_score ? 1 : 0);
    if (ran) ran = statement->bind_optional_integer(17, generated_at);
    if (ran) ran = statement->run();
    if (!ran) return failed(ran.error());
    return {};
}

// A row naming a project is written only while that project exists: after a
// delete it would be listed under a project that is gone. An output without
// a project (blank id) is allowed.
base::Status require_named_project(sqlite::Database& db, const std::string& project_id) {
    if (project_id.empty()) return {};
    auto found = sqlite::first_row(db, "SELECT 1 FROM projects WHERE id = ?1", project_id);
    if (found) return {};
    // No row means that the project is gone; other errors are reported as a failed query, so that
    // a database fault is not mistaken for a deleted project.
    if (found.error().is_no_rows()) return base::fail("Project not found: " + project_id);
    return base::fail("Failed to find the output's project: " + found.error().text());
}

// The write under BEGIN IMMEDIATE, queued with the file's other writers: the
// lock is taken before the lookup, so two registrations of one file cannot
// both miss the row. Gives the row's id.
base::Result<std::string> write_registration(sqlite::Database& db, const shell::AppHandle& app, Registration& r,
                                             const fs::path& root) {
    auto transaction = project::begin_write(db);
    if (!transaction)
        return base::fail("Failed to begin generation history registration: " + transaction.error().text());
    // The table is ensured before the lookup that reads it. The project check also runs under the
    // write lock, so no other connection can delete the project between the check and the commit.
    RETURN_IF_ERROR(ensure_generation_history_table_for_command(db, app));
    RETURN_IF_ERROR(require_named_project(db, r.project_id));

    const PathConversion to_stored = [&root](std::string_view value) {
        return storage::path_to_storage_uri(root, value);
    };
    // Must precede the lookup and update_row: the path is the lookup key and is also what a
    // version 2 snapshot has to name.
    r.source_path = to_stored(r.source_path);
    if (r.preview_path) r.preview_path = to_stored(*r.preview_path);
    r.snapshot = rewrite_snapshot_media_paths(r.snapshot, to_stored);

    constexpr std::string_view kFindFailure = "Failed to find existing generation history item: ";
    using IdAndPreview = std::pair<std::string, std::string>;
    // The old snapshot is fetched together with the id, so update_row can score it without a
    // second query. No matching row leaves `existing` empty and leads to the insert.
    ASSIGN_OR_RETURN(
        auto existing,
        sqlite::read_first_row<IdAndPreview>(
            db, kFindExisting, {kFindFailure, kFindFailure, kFindFailure},
            [](const sqlite::Statement& row) -> sqlite::DbResult<IdAndPreview> {
                IdAndPreview found;
                RETURN_IF_ERROR(sqlite::RowReader(row).text(0, found.first).text(1, found.second).finish());
                return found;
            },
            r.source_path));

    std::string id;
    if (existing) {
        // The row keeps its id, so registering the same stored path again returns the same id.
        id = existing->first;
        RETURN_IF_ERROR(update_row(transaction->writer(), r, id, existing->second, to_stored));
    } else {
        id = base::new_uuid_v4();
        RETURN_IF_ERROR(insert_row(transaction->writer(), r, id));
    }
    // The id is handed out only after the commit succeeded; the earlier returns leave before it.
    if (auto committed = transaction->commit(); !committed)
        return base::fail("Failed to commit generation history registration: " + committed.error().text());
    return id;
}

// Reads the merged row by id, so the caller sees the values an update kept as well as those it
// changed.
base::Result<GenerationHistoryItem> reload_item(sqlite::Database& db, std::string_view id) {
    const auto failed = [](const DbError& e) {
        return base::fail("Failed to reload generation history item: " + e.text());
    };
    auto row = sqlite::first_row(db, std::string(kHistoryItemSelect) + " WHERE id = ?1", id);
    if (!row) return failed(row.error());
    auto item = generation_history_item_from_row(*row);
    if (!item) return failed(item.error());
    return std::move(*item);
}

}  // namespace

FileFacts read_file_facts(const fs::path& path, std::int64_t now) {
    const auto looked = file::statx_path(path, STATX_SIZE | STATX_MTIME | STATX_BTIME);
    // Size 0 matters later: when the old description is kept, the update treats a size of 0 or
    // less as unknown and leaves the stored one.
    if (!looked) return FileFacts{0, now, now};
    const struct statx& st = *looked;
    FileFacts facts;
    facts.size = static_cast<std::int64_t>(st.stx_size);
    facts.modified_at = statx_millis(st.stx_mtime);
    // Asking for the birth time does not guarantee it; stx_mask tells whether the file system
    // supplied it.
    facts.created_at = (st.stx_mask & STATX_BTIME) ? statx_millis(st.stx_btime) : facts.modified_at;
    return facts;
}

// A text that does not parse or lacks a required field scores 0. A complete description scores 3,
// except for provider "mvdance", where version 2 can give 2 for "manual" or 3 for "submitted" and
// everything else gives 1.
int score_video_viewer_snapshot(std::string_view snapshot_json, std::string_view stored_source_path) {
    auto document = codec::parse_json(snapshot_json);
    if (!document || !document->is_object()) return 0;
    const auto version = schema_version(*document);
    if (version != 1 && version != 2) return 0;
    // A version 2 description counts only for the file it names, so one copied from another output
    // scores 0. Version 1 has no such check.
    if (version == 2) {
        const codec::Json* source = member(*document, "sourcePath");
        if (source == nullptr || !source->is_string() || source->get_ref<const std::string&>() != stored_source_path)
            return 0;
    }
    const codec::Json* viewer = member(*document, "videoViewerMetadata");
    if (viewer == nullptr || !viewer->is_object()) return 0;
    const codec::Json* provider = member(*viewer, "providerId");
    if (provider == nullptr || !provider->is_string()) return 0;
    const std::string& provider_id = provider->get_ref<const std::string&>();
    if (base::is_blank(provider_id)) return 0;
    // Only the type is checked here: an empty model or prompt passes, unlike a blank providerId.
    if (!is_string_member(*viewer, "requestModel") || !is_string_member(*viewer, "prompt") ||
        !has_generated_at(*viewer))
        return 0;
    if (provider_id != "mvdance") return 3;
    // requestTrust is read in version 2 only, so a version 1 "mvdance" snapshot scores 1 even if
    // it says "submitted".
    if (version == 2) {
        const codec::Json* trust = member(*viewer, "requestTrust");
        if (trust != nullptr && trust->is_string()) {
            if (trust->get_ref<const std::string&>() == "manual") return 2;
            if (trust->get_ref<const std::string&>() == "submitted") return 3;
        }
    }
    return 1;
}

// Accepts schema version 1 only, and reads viewerMetadata, not the videoViewerMetadata that the
// score uses.
bool is_protected_image_viewer_snapshot(std::string_view snapshot_json) {
    auto document = codec::parse_json(snapshot_json);
    if (!document || !document->is_object() || schema_version(*document) != 1) return false;
    const codec::Json* viewer = member(*document, "viewerMetadata");
    if (viewer == nullptr || !viewer->is_object()) return false;
    const codec::Json* source_type = member(*viewer, "sourceType");
    if (source_type == nullptr || !source_type->is_string()) return false;
    if (std::ranges::find(kProtectedSourceTypes, source_type->get_ref<const std::string&>()) ==
        kProtectedSourceTypes.end())
        return false;
    // All four fields must be present with the right type; a null generatedAt is enough, and empty
    // strings pass.
    return is_string_member(*viewer, "providerId") && is_string_member(*viewer, "requestModel") &&
           is_string_member(*viewer, "prompt") && has_generated_at(*viewer);
}

// The payload checks and the file read come before write_registration, so a rejected payload never
// takes the write lock and no lock is held during the statx call.
base::Result<GenerationHistoryItem> record_generation_output(const shell::AppHandle& app,
                                                             const RecordGenerationOutputPayload& payload) {
    ASSIGN_OR_RETURN(sqlite::Database db, project::open_project_database(app));
    Registration r;
    r.now = base::current_time_millis();
    const std::string source_path =
        storage::resolve_storage_uri(app, base::trim_unicode_white_space(payload.source_path));
    if (base::is_blank(source_path)) return base::fail("Generation output source path is required");
    // A text holding a NUL names no file; stored, every later reader would
    // reach the file named before the NUL.
    const auto source_file = base::path_from_text(source_path);
    if (!source_file) return base::fail("Generation output source path names no file");
    r.source_path = source_path;
    r.facts = read_file_facts(*source_file, r.now);
    r.file_name = output_file_name(payload.file_name, source_path);
    // Must run before the aspect ratio and the default snapshot, which both use the normalized
    // type.
    r.media_type = output_media_type(payload.media_type);
    r.aspect_ratio = output_aspect_ratio(payload.aspect_ratio, r.media_type);
    // An absent preview stays none, which lets the update keep a stored preview when the old
    // description wins.
    if (payload.preview_path) {
        r.preview_path = storage::resolve_storage_uri(app, base::trim_unicode_white_space(*payload.preview_path));
        if (!base::path_from_text(*r.preview_path)) return base::fail("Generation output preview path names no file");
    }
    // A supplied snapshot is taken as it is, even if it is not valid JSON; such a text merely
    // scores 0.
    r.snapshot = payload.snapshot_json
                     ? *payload.snapshot_json
                     : default_snapshot(r.media_type, r.preview_path, payload.project_id, source_path);
    r.project_id = std::string(base::trim_unicode_white_space(payload.project_id));
    r.project_name = std::string(base::trim_unicode_white_space(payload.project_name));
    r.mime_type = payload.mime_type;
    r.duration_ms = payload.duration_ms;
    r.generated_at = payload.generated_at;
    ASSIGN_OR_RETURN(const fs::path root, storage::resolve_storage_root(app));

    ASSIGN_OR_RETURN(const std::string id, write_registration(db, app, r, root));
    ASSIGN_OR_RETURN(GenerationHistoryItem item, reload_item(db, id));
    // The reloaded row holds stored paths, so it is localized against the same root that was used
    // to convert them.
    return localize_generation_history_item(std::move(item), root);
}

}  // namespace quorvane::history
