/*
 * Builds pages of history items in three ways: recent and grouped pages read a snapshot frozen on
 * the first page and carried on in a cursor, while offset pages read the rows as they are now. The
 * entry point at the end runs the table upkeep, then gathers items, total and project list inside
 * one read transaction. A search first gets a road: a budgeted walk in page order is tried for
 * recent and offset pages, and the indexed query takes over when the budget runs out. Condition
 * texts and their parameters grow side by side, so each appended `?` needs its value appended at
 * the same moment.
 */
#include "history/listing.hpp"

#include <algorithm>

#include "base/result.hpp"
#include "base/time.hpp"
#include "history/history_table.hpp"
#include "history/project_summary.hpp"
#include "project/database.hpp"
#include "sqlite/read_transaction.hpp"
#include "sqlite/statements.hpp"
#include "storage/config.hpp"

namespace quorvane::history {
namespace {

using sqlite::Database;

constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kMaxLimit = 100;

// The search's LIKE as a column after the item's 16, for a walk that tests
// each row it reads.
constexpr std::string_view kSearchHitColumn =
    ", (LOWER(file_name) LIKE ? OR LOWER(project_name) LIKE ? OR LOWER(source_path) LIKE ?)";
// Columns count from 0, so the item fills 0 to 15 and the hit is 16. A column added to the item
// select moves this index too.
constexpr int kSearchHitIndex = 16;

// Runs `sql` with the parameters and reads every row as an item.
sqlite::DbResult<std::vector<GenerationHistoryItem>> read_items(sqlite::Database& db, const std::string& sql,
                                                                const std::vector<SqlParameter>& parameters) {
    // A failure at any row returns the error in place of the list, so callers never see a part of
    // the rows as if it were the whole.
    auto statement = db.prepare(sql);
    RETURN_IF_ERROR(statement);
    RETURN_IF_ERROR(bind_parameters(*statement, parameters));
    std::vector<GenerationHistoryItem> items;
    RETURN_IF_ERROR(sqlite::for_each_row(*statement, [&](const sqlite::Statement& row) -> sqlite::DbResult<void> {
        ASSIGN_OR_RETURN(auto item, generation_history_item_from_row(row));
        items.push_back(std::move(item));
        return {};
    }));
    return items;
}

// The search's road, when the filters search.
sqlite::DbResult<std::optional<SearchRoad>> road_for(sqlite::Database& db, const Filters& filters) {
    // An empty optional is a success here and means that there is no search to plan; a failed plan
    // comes back as an error instead.
    if (!filters.search) return std::optional<SearchRoad>();
    auto road = plan_search_road(db, *filters.search);
    RETURN_IF_ERROR(road);
    return std::optional<SearchRoad>(std::move(*road));
}

// The pointer looks into the caller's optional, so it holds only while that optional lives and
// keeps its value. Null tells the condition builders that there is no road.
const SearchRoad* road_pointer(const std::optional<SearchRoad>& road) {
    return road ? &*road : nullptr;
}

// Walks the rows of `condition` (which holds no search piece) in `order`,
// testing the search's LIKE on each, until `skip` + `want` rows passed or
// the road's budget of rows was read. Nothing when the budget ran out
// first: the rest lie further on, and the index finds them sooner.
sqlite::DbResult<std::optional<std::vector<GenerationHistoryItem>>> walk_search(
    sqlite::Database& db, SqlCondition condition, std::string_view order, const std::string& search,
    const SearchRoad& road, std::int64_t skip, std::int64_t want) {
    using Walked = std::optional<std::vector<GenerationHistoryItem>>;
    // Without a budget the walk gives nothing at once, and the caller goes straight to its indexed
    // query.
    if (road.walk_budget <= 0) return Walked();
    const std::string pattern = history_search_pattern(search);
    // Plain `?` marks take their values in text order: the three patterns belong to the hit column
    // in the select list, then come the condition's values, then the LIMIT.
    std::vector<SqlParameter> parameters{pattern, pattern, pattern};
    for (auto& parameter : condition.parameters) parameters.push_back(std::move(parameter));
    parameters.emplace_back(road.walk_budget);
    std::string select(kHistoryItemSelect);
    // Put before the first " FROM ", the hit becomes the last column and leaves the item's own
    // column positions unchanged.
    select.insert(select.find(" FROM "), kSearchHitColumn);
    // The LIMIT bounds the rows read, not the hits. That is why the LIKE is a column and not part
    // of the WHERE: there, a rare word could make the database scan far past the budget before it
    // returned enough rows.
    auto statement = db.prepare(select + " WHERE " + condition.text + " ORDER BY " + std::string(order) + " LIMIT ?");
    RETURN_IF_ERROR(statement);
    RETURN_IF_ERROR(bind_parameters(*statement, parameters));
    std::vector<GenerationHistoryItem> items;
    std::int64_t read = 0;
    std::int64_t passed = 0;
    while (static_cast<std::int64_t>(items.size()) < want) {
        // When the rows end, `read` tells why. With a budget of 1000, an end after 400 rows means
        // there were no more, so even a short list is complete; an end after 1000 may be the
        // LIMIT's doing, so nothing is returned.
        auto stepped = statement->step();
        RETURN_IF_ERROR(stepped);
        // Every row read: the answer is whole.
        if (!*stepped) return read < road.walk_budget ? Walked(std::move(items)) : Walked();
        ++read;
        auto hit = statement->integer(kSearchHitIndex);
        RETURN_IF_ERROR(hit);
        // `passed` grows only for hits, since the right side runs only when the row matched. With
        // `skip` 2, the first two hits see 0 and 1 and are dropped, and the third sees 2 and is
        // kept.
        if (*hit == 0 || passed++ < skip) continue;
        ASSIGN_OR_RETURN(auto item, generation_history_item_from_row(*statement));
        items.push_back(std::move(item));
    }
    // Reached once `want` hits are in hand; the remaining rows of the statement are left unread.
    return Walked(std::move(items));
}

// COUNT(*) without GROUP BY yields one row even when nothing matches, so a missing row can be
// treated as an error.
sqlite::DbResult<std::int64_t> count_where(sqlite::Database& db, const SqlCondition& condition) {
    auto statement = db.prepare("SELECT COUNT(*) FROM generation_history_items WHERE " + condition.text);
    RETURN_IF_ERROR(statement);
    RETURN_IF_ERROR(bind_parameters(*statement, condition.parameters));
    RETURN_IF_ERROR(statement->step_row());
    return statement->integer(0);
}

// The rows a new recent snapshot counts: the summary's total when every
// marked row lies inside the snapshot, else a count of the rows.
sqlite::DbResult<std::int64_t> recent_snapshot_count(sqlite::Database& db, const recent::Cursor& state,
                                                     const SearchRoad* road) {
    // Two separate questions: whether the summary can answer for these filters, and whether it
    // counts only rows that the snapshot also holds. Both must be yes, because the summary call
    // below passes on only the project and the media type.
    auto served = summary_serves(db, state.filters);
    RETURN_IF_ERROR(served);
    if (*served) {
        auto covered = summary_covers_snapshot(db, state.snapshot_at, state.max_registration_seq);
        RETURN_IF_ERROR(covered);
        if (*covered) return summary_item_count(db, state.filters.project_id, state.filters.media_type);
    }
    // The condition is the one the page query uses, without the cursor position, so the total
    // covers the whole snapshot and not just what is left of it.
    return count_where(db, build_recent_history_where(state, road));
}

// The projects a new grouped snapshot walks, latest indexed first, with
// their counts, from the summary when it holds them.
sqlite::DbResult<std::vector<std::pair<std::string, std::int64_t>>> grouped_snapshot_projects(sqlite::Database& db,
                                                                                              std::int64_t now,
                                                                                              const Filters& filters,
                                                                                              const SearchRoad* road) {
    auto served = summary_serves(db, filters);
    RETURN_IF_ERROR(served);
    if (*served) {
        // Grouped snapshots are bounded by time alone, so no registration number is passed and
        // only later `indexed_at` values can rule the summary out.
        auto covered = summary_covers_snapshot(db, now, std::nullopt);
        RETURN_IF_ERROR(covered);
        if (*covered) return summary_projects_by_latest(db, filters.project_id, filters.media_type);
    }
    const SqlCondition condition = build_grouped_history_where(now, filters, road);
    // The id settles ties between projects with the same latest time. The order is the same as in
    // summary_projects_by_latest, so the walk does not depend on which source answered.
    auto statement = db.prepare("SELECT project_id, COUNT(*) FROM generation_history_items WHERE " + condition.text +
                                " GROUP BY project_id ORDER BY MAX(indexed_at) DESC, project_id ASC");
    RETURN_IF_ERROR(statement);
    RETURN_IF_ERROR(bind_parameters(*statement, condition.parameters));
    return read_project_counts(*statement);
}

// A position and total are only meaningful for the filters they were made with, so a cursor sent
// with other filters is refused. `after` is required because a recent cursor is written only once
// a last item is known.
bool recent_cursor_fits(const recent::Cursor& cursor, const Filters& filters) {
    return cursor.version == 1 && cursor.sort == "recent" && cursor.filters == filters && cursor.after &&
           cursor.max_registration_seq >= 0 && cursor.total_count >= 0;
}

bool grouped_cursor_fits(const grouped::Cursor& cursor, const Filters& filters) {
    if (cursor.version != 1 || cursor.filters != filters) return false;
    // This also refuses an empty project list, as index 0 is already past its end.
    if (cursor.project_index >= cursor.project_ids.size() || cursor.total_count < 0) return false;
    // Sorting brings equal ids side by side for adjacent_find. It works on views in a separate
    // vector, so the cursor keeps its walking order. A project listed twice would be walked twice
    // and its items delivered again.
    std::vector<std::string_view> ids(cursor.project_ids.begin(), cursor.project_ids.end());
    std::ranges::sort(ids);
    return std::ranges::adjacent_find(ids) == ids.end();
}

// The recent listing inside its read transaction.
base::Result<ListingPage> recent_page_in_transaction(sqlite::Database& db, const Filters& filters,
                                                     const std::optional<std::string>& cursor_text, std::int64_t limit,
                                                     std::int64_t now) {
    auto planned = road_for(db, filters);
    if (!planned) return base::fail(planned.error().text());
    const std::optional<SearchRoad> road = std::move(*planned);
    recent::Cursor state;
    // The first page freezes the snapshot: the time and the registration counter become upper
    // bounds, so rows registered later cannot shift the following pages.
    if (!cursor_text) {
        auto counter =
            sqlite::first_integer(db, "SELECT value FROM generation_history_registration_sequence WHERE singleton = 1");
        if (!counter) return base::fail(counter.error().text());
        state.snapshot_at = now;
        state.max_registration_seq = *counter;
        state.filters = filters;
        // The count reads its bounds and filters from `state`, so those must be filled in before
        // this call.
        auto count = recent_snapshot_count(db, state, road_pointer(road));
        if (!count) return base::fail(count.error().text());
        state.total_count = *count;
    } else {
        // A text that cannot be read and a cursor that does not fit the filters get different
        // messages. From here on the snapshot bounds and the total come from the cursor, and
        // nothing is counted again.
        auto read = read_recent_cursor(*cursor_text);
        if (!read) return base::fail(std::string(kInvalidCursorText));
        if (!recent_cursor_fits(*read, filters)) return base::fail(std::string(kCursorMismatchText));
        state = std::move(*read);
    }

    // Keyset paging: the query starts right after the last delivered item.
    const auto after_last = [&](SqlCondition& condition) {
        // A first page has no position and adds nothing. The two values go behind those already in
        // the condition, so this must run after the condition is built and before a LIMIT value is
        // added.
        if (!state.after) return;
        // The pair compares left to right: after (100, "b") come (100, "a") and then (90, "z"),
        // but not (100, "c"), which was delivered earlier.
        condition.text += " AND (generated_at, id) < (?, ?)";
        condition.parameters.emplace_back(state.after->generated_at);
        condition.parameters.emplace_back(state.after->id);
    };
    // The id makes the order total among items of the same time. It must stay in step with the
    // pair compared in `after_last`, or items would be repeated or lost between pages.
    constexpr std::string_view kOrder = "generated_at DESC, id DESC";
    std::optional<std::vector<GenerationHistoryItem>> walked;
    if (road) {
        // The walk tests the search itself, so its condition is built from a copy without one.
        // `state` keeps the search, because it is later written into the cursor and compared
        // there.
        recent::Cursor unsearched = state;
        unsearched.filters.search.reset();
        SqlCondition condition = build_recent_history_where(unsearched);
        after_last(condition);
        // One item more than the page holds is asked for, to learn whether another page follows.
        // Nothing is skipped, since the position condition already starts in the right place.
        auto walk = walk_search(db, std::move(condition), kOrder, *filters.search, *road, 0, limit + 1);
        if (!walk) return base::fail(walk.error().text());
        walked = std::move(*walk);
    }
    // Taken without a search, or when the walk gave up. An empty list from a finished walk is
    // still an answer and does not lead here.
    if (!walked) {
        SqlCondition condition = build_recent_history_where(state, road_pointer(road));
        after_last(condition);
        condition.parameters.emplace_back(limit + 1);
        auto read = read_items(db,
                               std::string(kHistoryItemSelect) + " WHERE " + condition.text + " ORDER BY " +
                                   std::string(kOrder) + " LIMIT ?",
                               condition.parameters);
        if (!read) return base::fail(read.error().text());
        walked = std::move(*read);
    }
    auto& items = walked;

    ListingPage page;
    page.total_count = state.total_count;
    page.snapshot_at = state.snapshot_at;
    // With a limit of 50, 51 items mean that more follow: the extra one is cut off and a cursor is
    // written. Exactly 50 items leave `next_cursor` empty, so the caller is not sent to an empty
    // page.
    if (static_cast<std::int64_t>(items->size()) > limit) {
        items->resize(static_cast<std::size_t>(limit));
        // `last` refers into the list, so it is taken after the cut, and the items are moved into
        // the page only once the cursor is written.
        const GenerationHistoryItem& last = items->back();
        state.after = recent::Position{last.generated_at.value_or(last.indexed_at), last.id};
        page.next_cursor = write_cursor(state);
    }
    page.items = std::move(*items);
    return page;
}

// Fills one page across project borders: each pass queries a single project for the room still
// left, and the cursor records the project and the item at which the page ended.
base::Result<ListingPage> grouped_page_in_transaction(sqlite::Database& db, const Filters& filters,
                                                      const std::optional<std::string>& preferred_project_id,
                                                      const std::optional<std::string>& cursor_text, std::int64_t limit,
                                                      std::int64_t now) {
    auto planned = road_for(db, filters);
    if (!planned) return base::fail(planned.error().text());
    const std::optional<SearchRoad> road = std::move(*planned);
    grouped::Cursor state;
    if (cursor_text) {
        auto read = read_grouped_cursor(*cursor_text);
        if (!read) return base::fail(std::string(kInvalidCursorText));
        if (!grouped_cursor_fits(*read, filters)) return base::fail(std::string(kCursorMismatchText));
        state = std::move(*read);
    } else {
        state.snapshot_at = now;
        state.filters = filters;
        auto projects = grouped_snapshot_projects(db, now, filters, road_pointer(road));
        if (!projects) return base::fail(projects.error().text());
        // The total is the sum over the listed projects. It is fixed here and travels in the
        // cursor, like the list itself.
        for (auto& [project_id, count] : *projects) {
            state.project_ids.push_back(std::move(project_id));
            state.total_count += count;
        }
        if (preferred_project_id) {
            if (auto found = find_project_position(state.project_ids, *preferred_project_id); found) {
                // Moves the preferred project to the front and keeps the order of the others: for
                // A, B, C, D with C preferred, `found` is 2 and the result is C, A, B, D. This is
                // done on the first page only; later pages take the order from the cursor.
                std::rotate(state.project_ids.begin(), state.project_ids.begin() + static_cast<std::ptrdiff_t>(*found),
                            state.project_ids.begin() + static_cast<std::ptrdiff_t>(*found) + 1);
            }
        }
    }

    const auto wanted = static_cast<std::size_t>(limit);
    std::vector<GenerationHistoryItem> collected;
    std::uint64_t last_kept_index = 0;
    grouped::Position last_kept;
    // `<=` keeps the loop going until one item beyond the page is found. With a limit of 50 and
    // exactly 50 items in the first project, the next one is still asked for a single item, just
    // to learn whether anything follows.
    while (state.project_index < state.project_ids.size() && collected.size() <= wanted) {
        SqlCondition condition = build_grouped_history_where(state.snapshot_at, filters, road_pointer(road));
        condition.text += " AND project_id = ?";
        condition.parameters.emplace_back(state.project_ids[state.project_index]);
        // The position belongs to the project at which the last page ended. All four columns are
        // compared in the order of the ORDER BY below, and the two must change together.
        if (state.after) {
            condition.text += " AND (indexed_at, modified_at, created_at, id) < (?, ?, ?, ?)";
            condition.parameters.emplace_back(state.after->indexed_at);
            condition.parameters.emplace_back(state.after->modified_at);
            condition.parameters.emplace_back(state.after->created_at);
            condition.parameters.emplace_back(state.after->id);
        }
        // Room left plus the one extra: with a limit of 50 and 30 items collected, 51 - 30 = 21
        // rows are read.
        condition.parameters.emplace_back(limit + 1 - static_cast<std::int64_t>(collected.size()));
        auto items = read_items(db,
                                std::string(kHistoryItemSelect) + " WHERE " + condition.text +
                                    " ORDER BY indexed_at DESC, modified_at DESC, created_at DESC, id DESC LIMIT ?",
                                condition.parameters);
        if (!items) return base::fail(items.error().text());
        for (auto& item : *items) {
            // Remembers the place of the last item that stays on the page; the extra item is
            // collected but not recorded. The position copies the item's id, so it has to be taken
            // before the item is moved away.
            if (collected.size() < wanted) {
                last_kept_index = state.project_index;
                last_kept = grouped::Position{item.indexed_at, item.modified_at, item.created_at, item.id};
            }
            collected.push_back(std::move(item));
        }
        ++state.project_index;
        // The next project starts at its newest item; the old position would wrongly cut off its
        // rows.
        state.after.reset();
    }

    ListingPage page;
    page.total_count = state.total_count;
    page.snapshot_at = state.snapshot_at;
    if (collected.size() > wanted) {
        collected.resize(wanted);
        // The loop has already moved past the last kept item, so index and position are set back
        // to it. If that item ended its project, the next page finds nothing more there and goes
        // on to the following project.
        state.project_index = last_kept_index;
        state.after = std::move(last_kept);
        page.next_cursor = write_cursor(state);
    }
    page.items = std::move(collected);
    return page;
}

// A missing limit gives 50; 0 or a negative one gives 1, and 500 gives 100. The listings rely on
// at least 1, since a cursor is made from the last item kept.
std::int64_t normalized_limit(const std::optional<std::int64_t>& limit) {
    if (!limit) return kDefaultLimit;
    return std::clamp<std::int64_t>(*limit, 1, kMaxLimit);
}

}  // namespace

// The cursor's position is left out on purpose, as the same condition serves the count; the page
// query adds it. A row whose `registration_seq` is NULL fails the comparison and so belongs to no
// recent snapshot.
SqlCondition build_recent_history_where(const recent::Cursor& state, const SearchRoad* road) {
    // "+indexed_at": the snapshot's bound holds nearly every row, so an index
    // led by a project or media type and then indexed_at would only make the
    // rows be sorted again; the planner takes the one in the page's order.
    SqlCondition condition{std::string(kHistoryMarkerCondition) + " AND +indexed_at <= ? AND registration_seq <= ?",
                           {state.snapshot_at, state.max_registration_seq}};
    append_filter_pieces(condition, state.filters, road);
    return condition;
}

// The snapshot time is the first parameter and those of the filters follow; callers append their
// own pieces behind both.
SqlCondition build_grouped_history_where(std::int64_t snapshot_at, const Filters& filters, const SearchRoad* road) {
    SqlCondition condition{std::string(kHistoryMarkerCondition) + " AND indexed_at <= ?", {snapshot_at}};
    append_filter_pieces(condition, filters, road);
    return condition;
}

// An unknown id is no error: the caller then leaves the project order as it is.
std::optional<std::size_t> find_project_position(const std::vector<std::string>& project_ids, std::string_view id) {
    const auto found = std::ranges::find(project_ids, id);
    if (found == project_ids.end()) return std::nullopt;
    return static_cast<std::size_t>(found - project_ids.begin());
}

base::Result<ListingPage> query_recent_history_page(sqlite::Database& db, const Filters& filters,
                                                    const std::optional<std::string>& cursor, std::int64_t limit) {
    // The time matters only for a first page, where it becomes the snapshot's bound; with a cursor
    // the stored bound is used instead.
    const std::int64_t now = base::current_time_millis();
    return sqlite::in_read_transaction(db, [&] { return recent_page_in_transaction(db, filters, cursor, limit, now); });
}

base::Result<ListingPage> query_grouped_history_page(sqlite::Database& db, const Filters& filters,
                                                     const std::optional<std::string>& preferred_project_id,
                                                     const std::optional<std::string>& cursor, std::int64_t limit,
                                                     std::int64_t now) {
    return sqlite::in_read_transaction(
        db, [&] { return grouped_page_in_transaction(db, filters, preferred_project_id, cursor, limit, now); });
}

// Offsets count from the rows as they are at this call, not from a frozen snapshot, so an item
// indexed between two calls pushes the later ones back by one place.
base::Result<std::vector<GenerationHistoryItem>> query_offset_history_page(sqlite::Database& db,
                                                                           const shell::AppHandle& app,
                                                                           const Filters& filters, std::int64_t limit,
                                                                           std::int64_t offset,
                                                                           const SearchRoad* road) {
    constexpr std::string_view kOrder = "indexed_at DESC, modified_at DESC, created_at DESC";
    constexpr sqlite::QueryTexts kTexts{
        "Failed to prepare generation history page query: ", "Failed to query generation history page: ",
        "Failed to read generation history row: "};
    const auto root = storage::resolve_storage_root(app);
    // When no storage root can be resolved, the items are returned as stored rather than failing
    // the listing.
    const auto localized = [&](GenerationHistoryItem item) {
        return root ? localize_generation_history_item(std::move(item), *root) : std::move(item);
    };
    std::vector<GenerationHistoryItem> items;
    if (road && filters.search) {
        Filters unsearched = filters;
        unsearched.search.reset();
        SqlCondition condition{std::string(kHistoryMarkerCondition), {}};
        append_filter_pieces(condition, unsearched);
        // The offset counts hits, so the walk skips that many matches: offset 100 and limit 50
        // drop the first 100 and return up to 50. No extra item is needed, as this listing writes
        // no cursor.
        auto walked = walk_search(db, std::move(condition), kOrder, *filters.search, *road, offset, limit);
        if (!walked) return sqlite::fail_with(kTexts.query, walked.error());
        if (*walked) {
            for (auto& item : **walked) items.push_back(localized(std::move(item)));
            return items;
        }
    }
    SqlCondition condition{std::string(kHistoryMarkerCondition), {}};
    append_filter_pieces(condition, filters, road);
    // Limit before offset, in the order of the two last marks of the statement.
    condition.parameters.emplace_back(limit);
    condition.parameters.emplace_back(offset);
    auto statement = db.prepare(std::string(kHistoryItemSelect) + " WHERE " + condition.text + " ORDER BY " +
                                std::string(kOrder) + " LIMIT ? OFFSET ?");
    if (!statement) return sqlite::fail_with(kTexts.prepare, statement.error());
    if (auto bound = bind_parameters(*statement, condition.parameters); !bound)
        return sqlite::fail_with(kTexts.query, bound.error());
    RETURN_IF_ERROR(
        sqlite::for_each_row(*statement, kTexts, [&](const sqlite::Statement& row) -> sqlite::DbResult<void> {
            ASSIGN_OR_RETURN(auto item, generation_history_item_from_row(row));
            items.push_back(localized(std::move(item)));
            return {};
        }));
    return items;
}

// Lists every project with a count above zero, whatever the page's filters are. An empty or
// missing name on the latest row falls back to the project id, so the name shown is blank only if
// the id is.
base::Result<std::vector<GenerationHistoryProject>> list_generation_history_projects(sqlite::Database& db) {
    return sqlite::read_all_rows<GenerationHistoryProject>(
        db,
        // One row per project from the summary; the name is the latest
        // row's, found by a seek into the project's index.
        "SELECT summary.project_id, COALESCE(NULLIF(( SELECT latest.project_name FROM generation_history_items AS "
        "latest WHERE latest.project_id = summary.project_id AND (latest.snapshot_json LIKE '%canvasImageGeneration%' "
        "OR latest.snapshot_json LIKE '%generationOutputRecord%') ORDER BY latest.indexed_at DESC, latest.modified_at "
        "DESC, latest.created_at DESC, latest.id DESC LIMIT 1 ), ''), summary.project_id) AS project_name, "
        "summary.item_count, summary.max_modified_at FROM generation_history_project_summary AS summary WHERE "
        "summary.item_count > 0 ORDER BY summary.max_indexed_at DESC, summary.max_modified_at DESC, summary.project_id "
        "ASC",
        {"Failed to prepare generation history project query: ", "Failed to query generation history projects: ",
         "Failed to read generation history project row: "},
        [](const sqlite::Statement& row) -> sqlite::DbResult<GenerationHistoryProject> {
            GenerationHistoryProject project;
            // The indexes follow the column order of the SELECT above, so a change there must be
            // repeated here.
            RETURN_IF_ERROR(sqlite::RowReader(row)
                                .text(0, project.project_id)
                                .text(1, project.project_name)
                                .integer(2, project.count)
                                .integer(3, project.updated_at)
                                .finish());
            return project;
        });
}

namespace {

base::Result<GenerationHistoryPage> history_page_in_transaction(sqlite::Database& db, const shell::AppHandle& app,
                                                                const GenerationHistoryListPagePayload& payload) {
    const Filters filters = build_history_filters(payload.project_id, payload.media_type, payload.search);
    GenerationHistoryPage page;
    page.limit = normalized_limit(payload.limit);
    // A missing or negative offset becomes 0, and the page reports the value actually used.
    page.offset = payload.offset && *payload.offset > 0 ? *payload.offset : 0;
    // "recent" wins over `grouped` when both are given; any other sort text is ignored.
    const bool recent = payload.sort && *payload.sort == "recent";

    if (recent || payload.grouped) {
        ListingPage listing;
        if (recent) {
            ASSIGN_OR_RETURN(listing, query_recent_history_page(db, filters, payload.cursor, page.limit));
            page.offset = 0;
            page.sort = "recent";
        } else {
            const std::int64_t now = base::current_time_millis();
            ASSIGN_OR_RETURN(listing, query_grouped_history_page(db, filters, payload.preferred_project_id,
                                                                 payload.cursor, page.limit, now));
        }
        // The root is resolved once for the whole page. Items are localised only after the listing
        // has written its cursor, so the position comes from the stored values.
        const auto root = storage::resolve_storage_root(app);
        for (auto& item : listing.items) {
            page.items.push_back(root ? localize_generation_history_item(std::move(item), *root) : std::move(item));
        }
        page.total_count = listing.total_count;
        page.indexed_at = listing.snapshot_at;
        // This assignment sets the outer optional even when the listing has no further page, which
        // gives null. The offset branch leaves it unset, so there the key is missing.
        page.next_cursor = std::move(listing.next_cursor);
    } else {
        std::optional<SearchRoad> road;
        if (filters.search) {
            // The road is planned once and shared by the count and the page. It is planned here
            // rather than through road_for so that a failure carries the counting message.
            auto planned = plan_search_road(db, *filters.search);
            if (!planned) return base::fail("Failed to count generation history items: " + planned.error().text());
            road = std::move(*planned);
        }
        ASSIGN_OR_RETURN(page.total_count, count_marked_history_items(db, filters, road_pointer(road)));
        ASSIGN_OR_RETURN(page.items,
                         query_offset_history_page(db, app, filters, page.limit, page.offset, road_pointer(road)));
    }
    ASSIGN_OR_RETURN(page.projects, list_generation_history_projects(db));
    // Offset pages have no snapshot time to report, so they give the current time.
    if (!recent && !payload.grouped) page.indexed_at = base::current_time_millis();
    return page;
}

}  // namespace

base::Result<GenerationHistoryPage> list_generation_history_page(const shell::AppHandle& app,
                                                                 const GenerationHistoryListPagePayload& payload) {
    ASSIGN_OR_RETURN(sqlite::Database db, project::open_project_database(app));
    // The upkeep writes, so it runs first; the page, its counts and the
    // project list then come from one snapshot.
    RETURN_IF_ERROR(ensure_generation_history_table_for_command(db, app));
    // The recent and grouped queries call in_read_transaction again on this same database, so it
    // has to work when nested.
    return sqlite::in_read_transaction(db, [&] { return history_page_in_transaction(db, app, payload); });
}

}  // namespace quorvane::history
