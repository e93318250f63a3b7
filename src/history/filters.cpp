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
constexpr std::string_view kSearchPiece =
    " AND (LOWER(file_name) LIKE ? OR LOWER(project_name) LIKE ? OR LOWER(source_path) LIKE ?)";
// The trigram index narrows the rows first; the LIKE above then decides, so
// the answer is the LIKE's whatever the index folds.
constexpr std::string_view kIndexedSearchPiece =
    " AND rowid IN (SELECT rowid FROM generation_history_search WHERE generation_history_search MATCH ?)";

// The trigram index holds runs of three characters: a shorter literal run
// can't be looked up.
constexpr std::size_t kTrigram = 3;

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
    if (media && std::ranges::find(kAcceptedMediaTypes, *media) != kAcceptedMediaTypes.end())
        filters.media_type = media;
    filters.search = normalize_history_filter_value(search);
    return filters;
}

std::string history_search_pattern(std::string_view search) {
    return "%" + base::ascii_lower(search) + "%";
}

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

void append_filter_pieces(SqlCondition& condition, const Filters& filters) {
    if (filters.project_id) {
        condition.text += kProjectPiece;
        condition.parameters.emplace_back(*filters.project_id);
    }
    if (filters.media_type) {
        condition.text += kMediaTypePiece;
        condition.parameters.emplace_back(*filters.media_type);
    }
    if (filters.search) {
        if (auto match = history_search_match(*filters.search)) {
            condition.text += kIndexedSearchPiece;
            condition.parameters.emplace_back(std::move(*match));
        }
        condition.text += kSearchPiece;
        const std::string pattern = history_search_pattern(*filters.search);
        for (int i = 0; i < 3; ++i) condition.parameters.emplace_back(pattern);
    }
}

sqlite::DbResult<void> bind_parameters(sqlite::Statement& statement, const std::vector<SqlParameter>& parameters) {
    RETURN_IF_ERROR(statement.expect_parameter_count(static_cast<int>(parameters.size())));
    int index = 0;
    for (const SqlParameter& parameter : parameters) {
        ++index;
        auto bound = std::holds_alternative<std::int64_t>(parameter)
                         ? statement.bind_integer(index, std::get<std::int64_t>(parameter))
                         : statement.bind_text(index, std::get<std::string>(parameter));
        if (!bound) return bound;
    }
    return {};
}

bool summary_serves(const Filters& filters) {
    return !filters.search;
}

base::Result<std::int64_t> count_generation_history_items(sqlite::Database& db, const Filters& filters) {
    RETURN_IF_ERROR(ensure_generation_history_table(db));
    return count_marked_history_items(db, filters);
}

base::Result<std::int64_t> count_marked_history_items(sqlite::Database& db, const Filters& filters) {
    const auto failed = [](const sqlite::DbError& error) {
        return base::fail("Failed to count generation history items: " + error.text());
    };
    if (summary_serves(filters)) {
        auto count = summary_item_count(db, filters.project_id, filters.media_type);
        if (!count) return failed(count.error());
        return *count;
    }
    SqlCondition condition{std::string(kHistoryMarkerCondition), {}};
    append_filter_pieces(condition, filters);
    const std::string sql = "SELECT COUNT(*) FROM generation_history_items WHERE " + condition.text;
    auto statement = db.prepare(sql);
    if (!statement) return failed(statement.error());
    if (auto bound = bind_parameters(*statement, condition.parameters); !bound) return failed(bound.error());
    if (auto stepped = statement->step_row(); !stepped) return failed(stepped.error());
    auto count = statement->integer(0);
    if (!count) return failed(count.error());
    return *count;
}

}  // namespace quorvane::history
