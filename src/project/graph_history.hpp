#pragma once
// The undo and redo history of a project in the graph tables: one row per
// step, image-pool references expanded before storing, and the pool attached
// again when the history goes back to the page.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::project {

class StorageUris;

// The empty history as records carry it when their history is not read.
inline constexpr std::string_view kEmptyHistoryJson = R"({"past":[],"future":[]})";

// {"future":[...],"past":[...]} with markers in the steps' node data
// replaced by pool entries (only when the pool is not empty); every other
// top-level member, the pool included, is dropped.
[[nodiscard]] base::Result<std::string> expand_history_image_refs(std::string_view history_json);

// Replaces every step row of the project and its "history" reference
// sources, inside the caller's transaction. The caller rolls up afterwards.
[[nodiscard]] base::Status replace_project_history_steps(const StorageUris& uris, const sqlite::Writer& db,
                                                         std::string_view project_id, std::string_view history_json,
                                                         std::int64_t updated_at);

// The pool set as the document's "imagePool"; an empty pool returns the
// text byte for byte.
[[nodiscard]] base::Result<std::string> attach_history_image_pool(std::string_view history_json,
                                                                  const std::vector<std::string>& pool);

}  // namespace quorvane::project
