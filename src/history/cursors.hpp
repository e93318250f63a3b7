#pragma once
// The two history cursors: the whole state of a recent or grouped listing,
// handed to the page as compact JSON text and read back from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/record.hpp"
#include "history/filters.hpp"

namespace quorvane::history {

namespace recent {

// The keys of the recent order of the last item delivered.
struct Position {
    std::int64_t generated_at = 0;
    std::string id;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Cursor {
    std::uint8_t version = 1;
    std::string sort = "recent";
    std::optional<Position> after;
    std::int64_t snapshot_at = 0;
    std::int64_t max_registration_seq = 0;
    std::int64_t total_count = 0;
    Filters filters;
    friend bool operator==(const Cursor&, const Cursor&) = default;
};

}  // namespace recent

namespace grouped {

// The keys of the grouped order of the last item delivered.
struct Position {
    std::int64_t indexed_at = 0;
    std::int64_t modified_at = 0;
    std::int64_t created_at = 0;
    std::string id;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Cursor {
    std::uint8_t version = 1;
    std::vector<std::string> project_ids;
    std::uint64_t project_index = 0;
    std::optional<Position> after;
    std::int64_t snapshot_at = 0;
    std::int64_t total_count = 0;
    Filters filters;
    friend bool operator==(const Cursor&, const Cursor&) = default;
};

}  // namespace grouped

inline constexpr std::string_view kInvalidCursorText = "Invalid generation history cursor; refresh the history";
inline constexpr std::string_view kCursorMismatchText =
    "Generation history cursor no longer matches this query; refresh the history";

// The text the page receives; compact, keys in declaration order, nulls written.
std::string write_cursor(const recent::Cursor& cursor);
std::string write_cursor(const grouped::Cursor& cursor);
// Exactly one JSON value (white space around it allowed); none when the text
// does not read as that cursor.
std::optional<recent::Cursor> read_recent_cursor(std::string_view text);
std::optional<grouped::Cursor> read_grouped_cursor(std::string_view text);

}  // namespace quorvane::history

// JSON forms of the cursors: a cursor's text is its JSON form.
namespace quorvane::codec {

template <>
struct Declaration<history::Filters> {
    using R = history::Filters;
    static constexpr auto value = record<R>("Filters", opt("projectId", &R::project_id),
                                            opt("mediaType", &R::media_type), opt("search", &R::search));
};

template <>
struct Declaration<history::recent::Position> {
    using R = history::recent::Position;
    static constexpr auto value = record<R>("Position", req("generatedAt", &R::generated_at), req("id", &R::id));
};

template <>
struct Declaration<history::recent::Cursor> {
    using R = history::recent::Cursor;
    static constexpr auto value =
        record<R>("Cursor", req("version", &R::version), req("sort", &R::sort), opt("after", &R::after),
                  req("snapshotAt", &R::snapshot_at), req("maxRegistrationSeq", &R::max_registration_seq),
                  req("totalCount", &R::total_count), req("filters", &R::filters));
};

template <>
struct Declaration<history::grouped::Position> {
    using R = history::grouped::Position;
    static constexpr auto value =
        record<R>("Position", req("indexedAt", &R::indexed_at), req("modifiedAt", &R::modified_at),
                  req("createdAt", &R::created_at), req("id", &R::id));
};

template <>
struct Declaration<history::grouped::Cursor> {
    using R = history::grouped::Cursor;
    static constexpr auto value =
        record<R>("Cursor", req("version", &R::version), req("projectIds", &R::project_ids),
                  req("projectIndex", &R::project_index), opt("after", &R::after), req("snapshotAt", &R::snapshot_at),
                  req("totalCount", &R::total_count), req("filters", &R::filters));
};

}  // namespace quorvane::codec
