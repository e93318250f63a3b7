#pragma once
// The history listings behind list_generation_history_page: the recent
// listing over a frozen snapshot, the grouped listing project by project,
// the offset listing, and the project list every page carries.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "history/cursors.hpp"
#include "history/filters.hpp"
#include "history/item.hpp"

namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::history {

struct GenerationHistoryListPagePayload {
    std::optional<std::string> project_id;
    std::optional<std::string> media_type;
    std::optional<std::string> search;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    bool grouped = false;
    std::optional<std::string> preferred_project_id;
    std::optional<std::string> cursor;
    std::optional<std::string> sort;
};

struct GenerationHistoryProject {
    std::string project_id;
    std::string project_name;
    std::int64_t count = 0;
    std::int64_t updated_at = 0;
    friend bool operator==(const GenerationHistoryProject&, const GenerationHistoryProject&) = default;
};

struct GenerationHistoryPage {
    std::vector<GenerationHistoryItem> items;
    std::vector<GenerationHistoryProject> projects;
    std::int64_t total_count = 0;
    std::int64_t limit = 0;
    std::int64_t offset = 0;
    std::int64_t indexed_at = 0;
    // Not given: the key is left out (offset listing); none: null.
    std::optional<std::optional<std::string>> next_cursor;
    std::optional<std::string> sort;
};

// One page of a recent or grouped listing before localisation.
struct ListingPage {
    std::vector<GenerationHistoryItem> items;
    std::optional<std::string> next_cursor;
    std::int64_t total_count = 0;
    std::int64_t snapshot_at = 0;
};

// With a road, a search reads its rows as the road says (see
// append_filter_pieces).
SqlCondition build_recent_history_where(const recent::Cursor& state, const SearchRoad* road = nullptr);
SqlCondition build_grouped_history_where(std::int64_t snapshot_at, const Filters& filters,
                                         const SearchRoad* road = nullptr);
std::optional<std::size_t> find_project_position(const std::vector<std::string>& project_ids, std::string_view id);

// sqlite::Database failures inside the listings' read transactions are answered
// with the database's own message. The caller has run the table upkeep first
// (it writes, which a read snapshot must not).
[[nodiscard]] base::Result<ListingPage> query_recent_history_page(sqlite::Database& db, const Filters& filters,
                                                                  const std::optional<std::string>& cursor,
                                                                  std::int64_t limit);
[[nodiscard]] base::Result<ListingPage> query_grouped_history_page(
    sqlite::Database& db, const Filters& filters, const std::optional<std::string>& preferred_project_id,
    const std::optional<std::string>& cursor, std::int64_t limit, std::int64_t now);
[[nodiscard]] base::Result<std::vector<GenerationHistoryItem>> query_offset_history_page(
    sqlite::Database& db, const shell::AppHandle& app, const Filters& filters, std::int64_t limit, std::int64_t offset,
    const SearchRoad* road = nullptr);
[[nodiscard]] base::Result<std::vector<GenerationHistoryProject>> list_generation_history_projects(
    sqlite::Database& db);

[[nodiscard]] base::Result<GenerationHistoryPage> list_generation_history_page(
    const shell::AppHandle& app, const GenerationHistoryListPagePayload& payload);

}  // namespace quorvane::history
