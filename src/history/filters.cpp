/*
 * Turns the request's filter values into SQL conditions and counts the rows that pass them. A
 * count goes to the summaries when they can serve the filters; otherwise it plans a road for the
 * search, appends the filter pieces to the marker condition, and binds and runs the query. The
 * index query built from a search only narrows the candidates, so it may be too wide but must
 * never miss a row the LIKE would pass. The road's limits are one object shared by the process.
 */
#include "history/filters.hpp"

#include <algorithm>
#include <array>

#include "base/result.hpp"
#include "base/text.hpp"
#include "history/history_table.hpp"
#include "history/project_summary.hpp"
#include "storage/path_text.hpp"

namespace quorvane::history {
namespace {

constexpr std::array<std::string_view, 3> kAcceptedMediaTypes{"image", "video", "audio"};

constexpr std::string_view kProjectPiece = " AND project_id = ?";
constexpr std::string_view kMediaTypePiece = " AND media_type = ?";
// Three marks, one for each column, so append_filter_pieces has to bind the same pattern three
// times.
constexpr std::string_view kSearchPiece =
    " AND (LOWER(file_name) LIKE ? OR LOWER(project_name) LIKE ? OR LOWER(source_path) LIKE ?)";
// The trigram index narrows the rows first; the LIKE above then decides, so
// the answer is the LIKE's whatever the index folds.
constexpr std::string_view kIndexedSearchPiece =
    " AND rowid IN (SELECT rowid FROM generation_history_search WHERE generation_history_search MATCH ?)";

// The trigram index holds runs of three characters: a shorter literal run
// can't be looked up.
constexpr std::size_t kTrigram = 3;

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), because the index works in
// characters: "né" is three bytes but two characters, too short to look up.
std::size_t character_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::optional<std::string> normalize_history_filter_value(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = base::trim_unicode_white_space(*value);
    if (trimmed.empty() || trimmed == "all") return std::nullopt;
    return std::string(trimmed);
}

Filters build_history_filters(const std::optional<std::string>& project_id,
                              const std::optional<std::string>& media_type, const std::optional<std::string>& search) {
    Filters filters;
    filters.project_id = normalize_history_filter_value(project_id);
    auto media = normalize_history_filter_value(media_type);
    // The comparison is exact: "Image" is not accepted and leaves media_type unset, so the rows
    // are not narrowed by type.
    if (media && std::ranges::find(kAcceptedMediaTypes, *media) != kAcceptedMediaTypes.end())
        filters.media_type = media;
    filters.search = normalize_history_filter_value(search);
    return filters;
}

// SQLite's built-in LOWER folds ASCII letters only, so the pattern is folded the same way to stay
// comparable with the columns.
std::string history_search_pattern(std::string_view search) {
    return "%" + base::ascii_lower(search) + "%";
}

// For "ab_Cats%dog" the runs are "ab", "cats" and "dog"; "ab" is too short and dropped, which
// leaves "cats" AND "dog", each in quotes. Dropping a run only widens the result.
std::optional<std::string> history_search_match(std::string_view search) {
    const std::string pattern = base::ascii_lower(search);
    std::string match;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        std::size_t end = pattern.find_first_of("%_", start);
        if (end == std::string::npos) end = pattern.size();
        const std::string_view run = std::string_view(pattern).substr(start, end - start);
        if (character_count(run) >= kTrigram) {
            if (!match.empty()) match += " AND ";
            match += '"';
            for (char c : run) {
                // A quote inside a quoted index term is written twice, or it would end the term
                // early.
                if (c == '"') match += '"';
                match += c;
            }
            match += '"';
        }
        start = end + 1;
    }
    if (match.empty()) return std::nullopt;
    return match;
}

SearchRoadLimits& search_road_limits() {
    static SearchRoadLimits limits;
    return limits;
}

namespace {

// The distinct runs of three characters inside the literal runs between the
// pattern's wildcards, each quoted as an index term.
std::vector<std::string> search_trigrams(std::string_view search) {
    // For "cats" this gives "cat" and "ats". starts holds the byte offset of each character in the
    // current run, and a wildcard empties it, so no trigram spans one.
    const std::string pattern = base::ascii_lower(search);
    std::vector<std::string> trigrams;
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i <= pattern.size(); ++i) {
        const bool at_end = i == pattern.size();
        if (at_end || pattern[i] == '%' || pattern[i] == '_') {
            starts.clear();
            continue;
        }
        if ((static_cast<unsigned char>(pattern[i]) & 0xC0) == 0x80) continue;
        starts.push_back(i);
        if (starts.size() < kTrigram) continue;
        const std::size_t from = starts[starts.size() - kTrigram];
        // The third character may be several bytes long: its continuation bytes are taken in, so
        // the term never ends inside a character.
        std::size_t to = i + 1;
        while (to < pattern.size() && (static_cast<unsigned char>(pattern[to]) & 0xC0) == 0x80) ++to;
        std::string term = "\"";
        for (char c : std::string_view(pattern).substr(from, to - from)) {
            if (c == '"') term += '"';
            term += c;
        }
        term += '"';
        // A repeated trigram would cost another index count and add nothing to the query.
        if (std::ranges::find(trigrams, term) == trigrams.end()) trigrams.push_back(std::move(term));
    }
    return trigrams;
}

// The rows holding `term`, counted up to `bound`: the index reads no further.
sqlite::DbResult<std::int64_t> rows_holding(sqlite::Database& db, const std::string& term, std::int64_t bound) {
    return sqlite::first_integer(db,
                                 "SELECT COUNT(*) FROM (SELECT 1 FROM generation_history_search WHERE "
                                 "generation_history_search MATCH ? LIMIT ?)",
                                 term, bound);
}

// The index query over the trigrams held by fewer than `bound` rows.
sqlite::DbResult<std::optional<std::string>> match_below(sqlite::Database& db, const std::vector<std::string>& trigrams,
                                                         std::int64_t bound) {
    std::string match;
    for (const std::string& term : trigrams) {
        auto held = rows_holding(db, term, bound);
        RETURN_IF_ERROR(held);
        // The count stops at the bound, so reaching it means "this many or more". Leaving such a
        // term out keeps the query correct, since the remaining terms still have to be in every
        // row the LIKE passes.
        if (*held >= bound) continue;
        if (!match.empty()) match += " AND ";
        match += term;
    }
    if (match.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(match));
}

}  // namespace

sqlite::DbResult<SearchRoad> plan_search_road(sqlite::Database& db, std::string_view search) {
    const SearchRoadLimits& limits = search_road_limits();
    SearchRoad road;
    // Until the index is filled the rows are read one by one.
    auto indexed = search_index_ready(db);
    RETURN_IF_ERROR(indexed);
    if (!*indexed) {
        // match stays empty here, which append_filter_pieces takes as no index piece at all.
        road.walk_budget = limits.common_walk;
        return road;
    }
    const std::vector<std::string> trigrams = search_trigrams(search);
    auto rare = match_below(db, trigrams, limits.rare_below);
    RETURN_IF_ERROR(rare);
    if (*rare) {
        road.match = std::move(*rare);
        road.walk_budget = limits.rare_walk;
        return road;
    }
    road.walk_budget = limits.common_walk;
    // With the default limits, trigrams held by 150,000 and 300,000 rows both fail the first bound
    // of 20,000. This second pass keeps the first one, and the walk budget stays the common one.
    // If none is below 200,000 either, match stays empty.
    auto fewer = match_below(db, trigrams, limits.fewer_than_rows_below);
    RETURN_IF_ERROR(fewer);
    road.match = std::move(*fewer);
    return road;
}

// Each piece begins with " AND", so condition.text must already hold a condition. Text and
// parameters grow together in the same order, because the marks are bound by position.
void append_filter_pieces(SqlCondition& condition, const Filters& filters, const SearchRoad* road) {
    if (filters.project_id) {
        condition.text += kProjectPiece;
        condition.parameters.emplace_back(*filters.project_id);
    }
    if (filters.media_type) {
        condition.text += kMediaTypePiece;
        condition.parameters.emplace_back(*filters.media_type);
    }
    if (filters.search) {
        // A road without a match means no index piece; the phrase query is built only when no road
        // is given.
        if (auto match = road ? road->match : history_search_match(*filters.search)) {
            condition.text += kIndexedSearchPiece;
            condition.parameters.emplace_back(std::move(*match));
        }
        condition.text += kSearchPiece;
        const std::string pattern = history_search_pattern(*filters.search);
        for (int i = 0; i < 3; ++i) condition.parameters.emplace_back(pattern);
    }
}

sqlite::DbResult<void> bind_parameters(sqlite::Statement& statement, const std::vector<SqlParameter>& parameters) {
    // Checked before any binding, so a condition whose marks and parameters have drifted apart
    // fails instead of running with a mark left unbound.
    RETURN_IF_ERROR(statement.expect_parameter_count(static_cast<int>(parameters.size())));
    int index = 0;
    for (const SqlParameter& parameter : parameters) {
        // SQLite numbers parameters from 1, so the index is raised before its first use.
        ++index;
        auto bound = std::holds_alternative<std::int64_t>(parameter)
                         ? statement.bind_integer(index, std::get<std::int64_t>(parameter))
                         : statement.bind_text(index, std::get<std::string>(parameter));
        if (!bound) return bound;
    }
    return {};
}

sqlite::DbResult<bool> summary_serves(sqlite::Database& db, const Filters& filters) {
    if (filters.search) return false;
    if (!filters.media_type) return true;
    return media_summary_ready(db);
}

base::Result<std::int64_t> count_generation_history_items(sqlite::Database& db, const Filters& filters) {
    RETURN_IF_ERROR(ensure_generation_history_table(db));
    return count_marked_history_items(db, filters);
}

base::Result<std::int64_t> count_marked_history_items(sqlite::Database& db, const Filters& filters,
                                                      const SearchRoad* road) {
    const auto failed = [](const sqlite::DbError& error) {
        return base::fail("Failed to count generation history items: " + error.text());
    };
    auto served = summary_serves(db, filters);
    if (!served) return failed(served.error());
    if (*served) {
        auto count = summary_item_count(db, filters.project_id, filters.media_type);
        if (!count) return failed(count.error());
        return *count;
    }
    // Declared outside the block because road points into it until the condition is built.
    std::optional<SearchRoad> planned;
    if (filters.search && !road) {
        auto plan = plan_search_road(db, *filters.search);
        if (!plan) return failed(plan.error());
        planned = std::move(*plan);
        road = &*planned;
    }
    // The marker condition comes first: it limits the count to marked rows and gives the pieces'
    // leading " AND" something to follow.
    SqlCondition condition{std::string(kHistoryMarkerCondition), {}};
    append_filter_pieces(condition, filters, road);
    const std::string sql = "SELECT COUNT(*) FROM generation_history_items WHERE " + condition.text;
    auto statement = db.prepare(sql);
    if (!statement) return failed(statement.error());
    if (auto bound = bind_parameters(*statement, condition.parameters); !bound) return failed(bound.error());
    // COUNT(*) without GROUP BY answers one row even when nothing matches, so an empty result
    // reads as 0 and not as a missing row.
    if (auto stepped = statement->step_row(); !stepped) return failed(stepped.error());
    auto count = statement->integer(0);
    if (!count) return failed(count.error());
    return *count;
}

}  // namespace quorvane::history
