#pragma once
// One history row as the page receives it, the strict row reader every item
// query uses, and the conversions between stored references and the
// absolute paths the page works with.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sqlite/sqlite.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::history {

struct GenerationHistoryItem {
    std::string id;
    std::string project_id;
    std::string project_name;
    std::string media_type;
    std::string source_path;
    std::optional<std::string> preview_path;
    std::string file_name;
    std::int64_t file_size = 0;
    std::optional<std::string> mime_type;
    std::optional<std::int64_t> duration_ms;
    std::string aspect_ratio;
    std::int64_t created_at = 0;
    std::int64_t modified_at = 0;
    std::int64_t indexed_at = 0;
    // Left out of the JSON (not written as null) when the column is NULL.
    std::optional<std::int64_t> generated_at;
    std::string snapshot_json;

    friend bool operator==(const GenerationHistoryItem&, const GenerationHistoryItem&) = default;
};

// Reads the current row of a query over the 16 columns of kHistoryItemSelect.
// A NULL where none is allowed, or another storage class, is the database
// layer's error; the caller words it.
sqlite::DbResult<GenerationHistoryItem> generation_history_item_from_row(const sqlite::Statement& row);

using PathConversion = std::function<std::string(std::string_view)>;

// Every media path field inside a snapshot converted, but only in documents
// whose top level holds an object `videoViewerMetadata`. A rewritten text is
// compact with sorted keys; an unchanged one comes back byte for byte.
std::string rewrite_snapshot_media_paths(const std::string& snapshot_json, const PathConversion& convert);

// The item's references made absolute for the given root.
GenerationHistoryItem localize_generation_history_item(GenerationHistoryItem item, const std::filesystem::path& root);
// The same for the current storage root; the item comes back unchanged when
// no root can be resolved.
GenerationHistoryItem localize_generation_history_item(const shell::AppHandle& app, GenerationHistoryItem item);

}  // namespace quorvane::history
