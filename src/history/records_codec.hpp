/*
 * Maps the history's C++ records to JSON by specializing the codec's Declaration template: each
 * specialization holds a constexpr table that pairs camelCase keys with member pointers. There is
 * no shared state and no order of calls. A renamed member stops the build, while a changed key
 * string compiles and changes the JSON itself. The wrapper around a pair, such as req, opt, dflt
 * or clearable, selects how the codec treats that key.
 */
#pragma once
// JSON forms of the generation history's records; keys in declaration order,
// which is also the order in which they are written.
#include "codec/record.hpp"
#include "history/cursors.hpp"
#include "history/item.hpp"
#include "history/listing.hpp"
#include "history/registration.hpp"

namespace quorvane::codec {

template <>
struct Declaration<history::GenerationHistoryItem> {
    using R = history::GenerationHistoryItem;
    // Of the optional keys here only generatedAt is marked omit_if_none; previewPath, mimeType and
    // durationMs are plain opt.
    static constexpr auto value = record<R>(
        "GenerationHistoryItem", req("id", &R::id), req("projectId", &R::project_id),
        req("projectName", &R::project_name), req("mediaType", &R::media_type), req("sourcePath", &R::source_path),
        opt("previewPath", &R::preview_path), req("fileName", &R::file_name), req("fileSize", &R::file_size),
        opt("mimeType", &R::mime_type), opt("durationMs", &R::duration_ms), req("aspectRatio", &R::aspect_ratio),
        req("createdAt", &R::created_at), req("modifiedAt", &R::modified_at), req("indexedAt", &R::indexed_at),
        opt("generatedAt", &R::generated_at).omit_if_none(), req("snapshotJson", &R::snapshot_json));
};

template <>
struct Declaration<history::RecordGenerationOutputPayload> {
    using R = history::RecordGenerationOutputPayload;
    // File size, file times and indexing time are no part of the payload: registration measures or
    // sets them itself. aspectRatio is optional here but required in the item, because
    // registration fills in a default.
    static constexpr auto value = record<R>(
        "RecordGenerationOutputPayload", req("projectId", &R::project_id), req("projectName", &R::project_name),
        req("mediaType", &R::media_type), req("sourcePath", &R::source_path), opt("previewPath", &R::preview_path),
        req("fileName", &R::file_name), opt("mimeType", &R::mime_type), opt("durationMs", &R::duration_ms),
        opt("aspectRatio", &R::aspect_ratio), opt("snapshotJson", &R::snapshot_json),
        opt("generatedAt", &R::generated_at));
};

template <>
struct Declaration<history::GenerationHistoryListPagePayload> {
    using R = history::GenerationHistoryListPagePayload;
    // No key is req, so each filter can be left out on its own.
    static constexpr auto value = record<R>(
        "GenerationHistoryListPagePayload", opt("projectId", &R::project_id), opt("mediaType", &R::media_type),
        opt("search", &R::search), opt("limit", &R::limit), opt("offset", &R::offset), dflt("grouped", &R::grouped),
        opt("preferredProjectId", &R::preferred_project_id), opt("cursor", &R::cursor), opt("sort", &R::sort));
};

template <>
struct Declaration<history::GenerationHistoryProject> {
    using R = history::GenerationHistoryProject;
    static constexpr auto value =
        record<R>("GenerationHistoryProject", req("projectId", &R::project_id), req("projectName", &R::project_name),
                  req("count", &R::count), req("updatedAt", &R::updated_at));
};

template <>
struct Declaration<history::GenerationHistoryPage> {
    using R = history::GenerationHistoryPage;
    // nextCursor is clearable and sort is opt with omit_if_none, so the two are declared
    // differently on purpose of their absent values.
    static constexpr auto value =
        record<R>("GenerationHistoryPage", req("items", &R::items), req("projects", &R::projects),
                  req("totalCount", &R::total_count), req("limit", &R::limit), req("offset", &R::offset),
                  req("indexedAt", &R::indexed_at), clearable("nextCursor", &R::next_cursor),
                  opt("sort", &R::sort).omit_if_none());
};

}  // namespace quorvane::codec
