/*
 * Converts the media paths inside a project's nodes and history JSON, and readies a record for a
 * whole write. The conversions differ mainly in their mapper, a function from one path to its
 * replacement, while the walk over the documents is shared. A pair result without a value means
 * nothing changed, so the caller keeps the texts it has. Only the write preparation involves the
 * storage session and the edit sessions.
 */
#include "project/record_media.hpp"

#include "base/result.hpp"
#include "codec/value.hpp"
#include "project/edit_sessions.hpp"
#include "storage/references.hpp"
#include "storage/session.hpp"

namespace quorvane::project {
namespace {

// The mapper holds a reference to `uris` and must not outlive it; the callers below build it as a
// temporary for a single call.
MediaPathMapper local_paths(const StorageUris& uris) {
    return [&uris](std::string_view v) { return std::optional<std::string>(uris.to_local(v)); };
}

MediaPathMapper storage_uris(const StorageUris& uris) {
    return [&uris](std::string_view v) { return std::optional<std::string>(uris.to_storage(v)); };
}

// One document of the pair; `nodes` picks which role it plays in the walk.
base::Status rewrite_one(std::string& text, bool nodes, const MediaPathMapper& mapper) {
    auto document = codec::parse_json(text);
    if (!document)
        return std::unexpected((nodes ? "Failed to parse project nodes json for media rewrite: "
                                      : "Failed to parse project history json for media rewrite: ") +
                               document.error().text());
    // The walk takes one pointer per role, null for the one not wanted. It edits the parsed tree
    // in place and reports whether a path changed, so the text is serialised again only then.
    const bool changed = nodes ? rewrite_project_payload(&*document, nullptr, mapper)
                               : rewrite_project_payload(nullptr, &*document, mapper);
    if (changed) text = codec::write_json(*document);
    return {};
}

base::Status rewrite_record(ProjectRecord& record, const MediaPathMapper& mapper,
                            std::string (*cover)(const StorageUris&, std::string_view), const StorageUris& uris) {
    // Both texts are produced before any field is assigned, so an error leaves here with the
    // record untouched.
    auto rewritten = rewrite_payload_texts(record.nodes_json, record.history_json, mapper);
    RETURN_IF_ERROR(rewritten);
    if (*rewritten) {
        record.nodes_json = std::move((*rewritten)->first);
        record.history_json = std::move((*rewritten)->second);
    }
    // The cover lies outside both documents, so it is converted even when the walk changed
    // nothing; an absent cover stays absent.
    if (record.cover_preview_path) record.cover_preview_path = cover(uris, *record.cover_preview_path);
    return {};
}

}  // namespace

PayloadRewrite rewrite_record_media_to_local_paths(const StorageUris& uris, std::string_view nodes_json,
                                                   std::string_view history_json) {
    return rewrite_payload_texts(nodes_json, history_json, local_paths(uris));
}

PayloadRewrite rewrite_record_media_to_storage_uris(const StorageUris& uris, std::string_view nodes_json,
                                                    std::string_view history_json) {
    return rewrite_payload_texts(nodes_json, history_json, storage_uris(uris));
}

PayloadRewrite rewrite_record_media_for_storage_move(std::string_view nodes_json, std::string_view history_json,
                                                     const std::filesystem::path& old_root,
                                                     const std::filesystem::path& new_root) {
    return rewrite_payload_texts(nodes_json, history_json, [&](std::string_view v) {
        return storage::rebase_storage_path(v, old_root, new_root);
    });
}

PayloadRewrite rewrite_record_media_for_organize(std::string_view nodes_json, std::string_view history_json,
                                                 const MediaPathMapper& copy_media_into_project_folder) {
    return rewrite_payload_texts(nodes_json, history_json, copy_media_into_project_folder);
}

base::Status rewrite_history_media_to_local_paths(const StorageUris& uris, std::string& history_json) {
    return rewrite_one(history_json, false, local_paths(uris));
}

base::Status localize_record_nodes_media(const StorageUris& uris, ProjectRecord& record) {
    return rewrite_one(record.nodes_json, true, local_paths(uris));
}

base::Status localize_project_record_media(const StorageUris& uris, ProjectRecord& record) {
    // The lambda captures nothing, which lets it convert to the plain function pointer taken for
    // the cover; `uris` is therefore handed over separately.
    return rewrite_record(
        record, local_paths(uris), [](const StorageUris& u, std::string_view v) { return u.to_local(v); }, uris);
}

base::Status externalize_project_record_media(const StorageUris& uris, ProjectRecord& record) {
    return rewrite_record(
        record, storage_uris(uris), [](const StorageUris& u, std::string_view v) { return u.to_storage(v); }, uris);
}

base::Status prepare_project_record_write(const shell::AppHandle& app, ProjectRecord& record,
                                          const std::optional<std::string>& window_label) {
    // The claim and the owner check come before the payload is touched, so a refusal by either
    // leaves the record as it was. `record.id` must already be set, since ownership is checked
    // against it.
    RETURN_IF_ERROR(storage::claim_storage_session(app));
    RETURN_IF_ERROR(ensure_project_write_owner(app, record.id, window_label));
    auto relocated = rewrite_project_payload_media(app, record.nodes_json, record.history_json);
    RETURN_IF_ERROR(relocated);
    if (*relocated) {
        record.nodes_json = std::move((*relocated)->first);
        record.history_json = std::move((*relocated)->second);
    }
    return {};
}

}  // namespace quorvane::project
