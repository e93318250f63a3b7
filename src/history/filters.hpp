#pragma once
// The filters every listing and count shares: normalisation of the request's
// values and the WHERE pieces they add, with positional parameters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "sqlite/sqlite.hpp"

namespace quorvane::history {

struct Filters {
    std::optional<std::string> project_id;
    std::optional<std::string> media_type;  // "image", "video" or "audio"
    std::optional<std::string> search;
    friend bool operator==(const Filters&, const Filters&) = default;
};

// Trimmed of Unicode White_Space; nothing for a blank text or exactly "all".
std::optional<std::string> normalize_history_filter_value(const std::optional<std::string>& value);

// The request's three values as Filters; a media type other than the three
// accepted ones is no filter.
Filters build_history_filters(const std::optional<std::string>& project_id,
                              const std::optional<std::string>& media_type, const std::optional<std::string>& search);

using SqlParameter = std::variant<std::int64_t, std::string>;

// A WHERE condition with its parameters in the order of their "?" marks.
struct SqlCondition {
    std::string text;
    std::vector<SqlParameter> parameters;
};

struct SearchRoad;

// Appends the pieces of the present filters (project, media type, search).
// With a road, the search reads its rows through the road's index query
// (none: row by row); without, through the phrase query of its runs.
void append_filter_pieces(SqlCondition& condition, const Filters& filters, const SearchRoad* road = nullptr);

// "%" + the search text with ASCII capitals lowered + "%"; nothing escaped,
// so "%" and "_" in the text stay wildcards.
std::string history_search_pattern(std::string_view search);

// The trigram index query that finds every row the search's LIKE pattern
// can match (and maybe more): each literal run of three characters or more
// between its wildcards, as a phrase. Nothing when no run is that long, and
// the rows are then read one by one.
std::optional<std::string> history_search_match(std::string_view search);

// Where a search's pages start. A term whose trigrams all stand in many rows
// matches often, so a page is found soonest by walking the page's own order
// and testing the LIKE row by row; the trigram index would hand over most of
// the table. A term with a rare trigram reads its few candidates through the
// index. Either way the LIKE decides.
struct SearchRoadLimits {
    // A trigram standing in fewer rows than this is rare.
    std::int64_t rare_below = 20'000;
    // Looked at when no trigram is rare at the first bound: fewer candidates
    // than this still cost less through the index than a read of every row.
    std::int64_t fewer_than_rows_below = 200'000;
    // Rows a page walks before asking the index, for a rare and a common term.
    std::int64_t rare_walk = 2'000;
    std::int64_t common_walk = 50'000;
};
// The process's limits; tests narrow them to take one road or the other.
SearchRoadLimits& search_road_limits();

struct SearchRoad {
    // The index query over the rare trigrams: every row the LIKE passes
    // holds them all. Nothing when no trigram is rare: rows are then read
    // one by one.
    std::optional<std::string> match;
    // Rows a page reads in its own order, testing the LIKE, before it goes
    // through `match`.
    std::int64_t walk_budget = 0;
};

// Judges the search's road from the trigram index: how many rows (up to the
// bounds) hold each trigram of its literal runs.
[[nodiscard]] sqlite::DbResult<SearchRoad> plan_search_road(sqlite::Database& db, std::string_view search);

// Binds the parameters to ?1..?n in order.
sqlite::DbResult<void> bind_parameters(sqlite::Statement& statement, const std::vector<SqlParameter>& parameters);

// Whether the summaries hold the answer for these filters: a project and a
// media type at most (searches are not summarised), the media type only once
// its summary is filled.
[[nodiscard]] sqlite::DbResult<bool> summary_serves(sqlite::Database& db, const Filters& filters);

// Runs the table upkeep, then counts the marked rows that pass the filters.
[[nodiscard]] base::Result<std::int64_t> count_generation_history_items(sqlite::Database& db, const Filters& filters);
// The count alone, for a caller that ran the upkeep and holds a read
// transaction (the upkeep writes, which a read snapshot must not).
// A search reads its rows as `road` says; without one, as the road planned
// here says.
[[nodiscard]] base::Result<std::int64_t> count_marked_history_items(sqlite::Database& db, const Filters& filters,
                                                                    const SearchRoad* road = nullptr);

}  // namespace quorvane::history
