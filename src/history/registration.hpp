#pragma once
// Registering a generated file in the history: one row per stored path,
// inserted on the first registration and updated on later ones under rules
// that keep a richer description against a poorer one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "history/item.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::history {

struct RecordGenerationOutputPayload {
    std::string project_id;
    std::string project_name;
    std::string media_type;
    std::string source_path;
    std::optional<std::string> preview_path;
    std::string file_name;
    std::optional<std::string> mime_type;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> aspect_ratio;
    std::optional<std::string> snapshot_json;
    std::optional<std::int64_t> generated_at;
};

// Size and the two times of a file, in bytes and epoch milliseconds.
struct FileFacts {
    std::int64_t size = 0;
    std::int64_t created_at = 0;
    std::int64_t modified_at = 0;
};

// The creation time is the file system's birth time, or the modification
// time where it keeps none; a file that cannot be read gives size 0 and both
// times `now`.
FileFacts read_file_facts(const std::filesystem::path& path, std::int64_t now);

// 0 to 3: how complete and trustworthy the video viewer description of a
// snapshot is; version 2 documents must name `stored_source_path`.
int score_video_viewer_snapshot(std::string_view snapshot_json, std::string_view stored_source_path);

// True for a complete image viewer record, which a later registration never
// replaces.
bool is_protected_image_viewer_snapshot(std::string_view snapshot_json);

[[nodiscard]] base::Result<GenerationHistoryItem> record_generation_output(
    const shell::AppHandle& app, const RecordGenerationOutputPayload& payload);

}  // namespace quorvane::history
