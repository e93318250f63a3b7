#pragma once
// JSON forms of the generation history's records; keys in declaration order,
// which is also the order in which they are written.
#include "codec/record.hpp"
#include "history/item.hpp"
#include "history/registration.hpp"

namespace quorvane::codec {

template <>
struct Declaration<history::GenerationHistoryItem> {
    using R = history::GenerationHistoryItem;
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
    static constexpr auto value = record<R>(
        "RecordGenerationOutputPayload", req("projectId", &R::project_id), req("projectName", &R::project_name),
        req("mediaType", &R::media_type), req("sourcePath", &R::source_path), opt("previewPath", &R::preview_path),
        req("fileName", &R::file_name), opt("mimeType", &R::mime_type), opt("durationMs", &R::duration_ms),
        opt("aspectRatio", &R::aspect_ratio), opt("snapshotJson", &R::snapshot_json),
        opt("generatedAt", &R::generated_at));
};

}  // namespace quorvane::codec
