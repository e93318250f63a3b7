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

// Appends the pieces of the present filters (project, media type, search).
void append_filter_pieces(SqlCondition& condition, const Filters& filters);

// "%" + the search text with ASCII capitals lowered + "%"; nothing escaped,
// so "%" and "_" in the text stay wildcards.
std::string history_search_pattern(std::string_view search);

// The trigram index query that finds every row the search's LIKE pattern
// can match (and maybe more): each literal run of three characters or more
// between its wildcards, as a phrase. Nothing when no run is that long, and
// the rows are then read one by one.
std::optional<std::string> history_search_match(std::string_view search);

// Binds the parameters to ?1..?n in order.
sqlite::DbResult<void> bind_parameters(sqlite::Statement& statement, const std::vector<SqlParameter>& parameters);

// Whether the summaries hold the answer for these filters: a project and a
// media type at most (searches are not summarised).
bool summary_serves(const Filters& filters);

// Runs the table upkeep, then counts the marked rows that pass the filters.
[[nodiscard]] base::Result<std::int64_t> count_generation_history_items(sqlite::Database& db, const Filters& filters);
// The count alone, for a caller that ran the upkeep and holds a read
// transaction (the upkeep writes, which a read snapshot must not).
[[nodiscard]] base::Result<std::int64_t> count_marked_history_items(sqlite::Database& db, const Filters& filters);

}  // namespace quorvane::history
