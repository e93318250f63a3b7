#pragma once
// The one-time rebuild of both asset reference tables of a database from
// what it stores, marked done in project_index_state.
#include <expected>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::project {

inline constexpr std::string_view kProjectAssetRefsStateKey = "project_asset_refs_v1";

// Nothing but one read when the mark says "complete". Otherwise the rebuild
// runs as one unit (its own IMMEDIATE transaction, or a savepoint inside the
// caller's), so a failure leaves the tables and the mark as they were.
[[nodiscard]] base::Status backfill_project_asset_refs(sqlite::Database& db);

}  // namespace quorvane::project
