// The listings of list_generation_history_page: recent pages over a frozen
// snapshot, grouped pages, offset pages, the project list and the cursors.
#include <array>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "codec/codec.hpp"
#include "history/cursors.hpp"
#include "history/filters.hpp"
#include "history/history_table.hpp"
#include "history/records_codec.hpp"
#include "history/registration.hpp"
#include "history_fixture.hpp"

namespace quorvane::history::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// Rows go in by plain SQL, which gives each test exact control of the sort keys, and are read back
// through the command, so that arguments, cursors and JSON are tested together.
class ListingTest : public HistoryTest {
protected:
    // The command creates the tables and triggers that the inserts below rely on.
    void SetUp() override { ASSERT_EQ(ok("get_generation_history_count"), 0); }

    // A marked row with the given sort keys (indexed, modified and created
    // times all equal to `time` unless given).
    void add(std::string_view id, std::string_view project, std::int64_t generated, std::int64_t indexed = 100,
             std::string_view media = "image", std::string_view name = "") {
        // registration_seq is not named, so the insert trigger numbers the rows in the order they
        // are added. The id also makes the source path and the file name, which is why a search
        // for "r" or "png" finds rows. Values are spliced in and must not contain an apostrophe.
        exec(
            "INSERT INTO generation_history_items (id, project_id, project_name, media_type, source_path, file_name, "
            "indexed_at, modified_at, created_at, generated_at, snapshot_json) VALUES ('" +
            std::string(id) + "', '" + std::string(project) + "', '" + std::string(name) + "', '" + std::string(media) +
            "', '/x/" + std::string(id) + "', '" + std::string(id) + ".png', " + std::to_string(indexed) + ", " +
            std::to_string(indexed) + ", " + std::to_string(indexed) + ", " + std::to_string(generated) +
            ", '{\"source\":\"generationOutputRecord\"}')");
    }
    codec::Json page(codec::Json payload) {
        return ok("list_generation_history_page", {{"payload", std::move(payload)}});
    }
    std::string page_error(codec::Json payload) {
        return error("list_generation_history_page", {{"payload", std::move(payload)}});
    }
    static std::vector<std::string> ids(const codec::Json& page) {
        std::vector<std::string> out;
        for (const auto& item : page["items"]) out.push_back(item["id"].get<std::string>());
        return out;
    }
    // Every page of a listing, following the cursors.
    std::vector<std::string> all_pages(codec::Json payload, int* pages = nullptr) {
        std::vector<std::string> out;
        for (int n = 1;; ++n) {
            const codec::Json p = page(payload);
            for (auto& id : ids(p)) out.push_back(id);
            if (pages) *pages = n;
            // The last page has a null cursor, and an offset listing has no cursor key at all;
            // both end the loop. The bound on n stops a listing whose cursor never ends, after 51
            // pages.
            if (!p.contains("nextCursor") || p["nextCursor"].is_null() || n > 50) return out;
            // The other keys stay in the payload, since a cursor is refused when the filters sent
            // with it differ from those it was made with.
            payload["cursor"] = p["nextCursor"];
        }
    }
};

TEST_F(ListingTest, EmptyRecentListing) {
    const codec::Json p = page({{"sort", "recent"}});
    EXPECT_EQ(p["items"], codec::Json::array());
    EXPECT_EQ(p["totalCount"], 0);
    EXPECT_TRUE(p["nextCursor"].is_null());
    EXPECT_EQ(p["sort"], "recent");
    EXPECT_EQ(p["offset"], 0);
}

// With i / 3 the times are 1000 for r0 to r2, 1001 for r3 to r5 and 1002 for r6. Pages of two then
// break inside a tie, between r5 and r4, where a cursor holding only the time would skip or repeat
// rows; it needs the id as well.
TEST_F(ListingTest, RecentPagesDeliverEveryRowOnceAcrossTies) {
    // Equal generation times across page boundaries come in descending id order.
    for (int i = 0; i < 7; ++i) add("r" + std::to_string(i), "p", 1000 + i / 3);
    int pages = 0;
    EXPECT_THAT(all_pages({{"sort", "recent"}, {"limit", 2}}, &pages),
                ElementsAre("r6", "r5", "r4", "r3", "r2", "r1", "r0"));
    EXPECT_EQ(pages, 4);
    // Seven rows on a page of seven: the cursor is already null, so a full last page is not
    // followed by an empty one.
    EXPECT_EQ(all_pages({{"sort", "recent"}, {"limit", 7}}, &pages).size(), 7u);
    EXPECT_EQ(pages, 1);
}

TEST_F(ListingTest, RowsRegisteredAfterTheFirstPageStayOut) {
    for (int i = 0; i < 5; ++i) add("r" + std::to_string(i), "p", 1000 + i);
    // Delivers r4 and r3. Its cursor fixes what belongs to the listing: the five rows registered
    // so far.
    const codec::Json first = page({{"sort", "recent"}, {"limit", 2}});
    EXPECT_EQ(first["totalCount"], 5);
    // This row has the same indexed_at of 100 as the first five, so a time bound could not tell it
    // from them. Its registration number, 6, lies above the highest one kept in the cursor.
    add("late", "p", 1);                            // would sort last
    record(output((root() / "new.png").string()));  // sorts first, indexed now
    codec::Json payload{{"sort", "recent"}, {"limit", 2}, {"cursor", first["nextCursor"]}};
    std::vector<std::string> rest;
    for (;;) {
        const codec::Json p = page(payload);
        // The total and indexedAt are those of the first page, although the table holds seven rows
        // by now.
        EXPECT_EQ(p["totalCount"], 5);
        EXPECT_EQ(p["indexedAt"], first["indexedAt"]);
        for (auto& id : ids(p)) rest.push_back(id);
        if (p["nextCursor"].is_null()) break;
        payload["cursor"] = p["nextCursor"];
    }
    EXPECT_THAT(rest, ElementsAre("r2", "r1", "r0"));
    // A listing begun without a cursor takes a new snapshot and so counts both later rows.
    EXPECT_EQ(page({{"sort", "recent"}})["totalCount"], 7);
}

TEST_F(ListingTest, RecentCursorChecks) {
    for (int i = 0; i < 3; ++i) add("r" + std::to_string(i), "p", 1000 + i);
    const codec::Json first = page({{"sort", "recent"}, {"limit", 1}, {"search", "r"}});
    const std::string cursor = first["nextCursor"];
    const codec::Json grouped_first = page({{"grouped", true}, {"limit", 1}});
    // Changes one spot of the cursor text. The piece looked for must occur in it, because
    // replace() throws when find() comes back empty-handed; the pieces therefore follow the exact
    // spelling of write_cursor.
    const auto with = [&](std::string_view from, std::string_view to) {
        std::string text = cursor;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::string mismatch(kCursorMismatchText), invalid(kInvalidCursorText);
    // Two kinds of refusal: a mismatch is a cursor that reads well but does not fit the request or
    // holds a value not allowed, while invalid means that it cannot be read. So version 2 is a
    // mismatch and version 256 is invalid. Search terms are compared with their case, "R" against
    // "r". Text after the JSON makes it invalid, though the newline added further down is
    // accepted.
    const struct {
        codec::Json payload;
        std::string expected;
    } cases[] = {
        {{{"search", "R"}, {"cursor", cursor}}, mismatch},
        {{{"search", "r"}, {"mediaType", "video"}, {"cursor", cursor}}, mismatch},
        {{{"cursor", cursor}}, mismatch},
        {{{"search", "r"}, {"cursor", with("\"version\":1", "\"version\":2")}}, mismatch},
        {{{"search", "r"}, {"cursor", with("\"sort\":\"recent\"", "\"sort\":\"grouped\"")}}, mismatch},
        {{{"search", "r"}, {"cursor", with("\"totalCount\":3", "\"totalCount\":-1")}}, mismatch},
        {{{"search", "r"}, {"cursor", with("\"after\":{", "\"after\":null,\"x\":{")}}, mismatch},
        {{{"search", "r"}, {"cursor", ""}}, invalid},
        {{{"search", "r"}, {"cursor", "not json"}}, invalid},
        {{{"search", "r"}, {"cursor", cursor + "x"}}, invalid},
        {{{"search", "r"}, {"cursor", with("\"version\":1", "\"version\":256")}}, invalid},
        {{{"cursor", grouped_first["nextCursor"]}}, invalid},
    };
    for (const auto& c : cases) {
        codec::Json payload = c.payload;
        // Set here for all the cases, so that each is read as a recent listing, the grouped cursor
        // included.
        payload["sort"] = "recent";
        EXPECT_EQ(page_error(payload), c.expected) << payload.dump();
    }
    // An unaccepted media type is no filter, so the listing goes on.
    EXPECT_THAT(ids(page({{"sort", "recent"}, {"search", " r "}, {"mediaType", "Image"}, {"cursor", cursor + "\n"}})),
                ElementsAre("r1", "r0"));
    // And a recent cursor is no grouped cursor.
    EXPECT_EQ(page_error({{"grouped", true}, {"search", "r"}, {"cursor", cursor}}), invalid);
}

// Projects come in the order of their newest item: a with 302, the empty id with 250, b with 200.
// The generation time is 0 throughout, so it cannot be what orders them. b1 and b2 tie on every
// time and come in descending id order.
TEST_F(ListingTest, GroupedPagesGoProjectByProject) {
    // Project a: 3 items, newest indexed last; b: 2 items with equal keys; "": 1.
    add("a1", "a", 0, 300);
    add("a2", "a", 0, 301);
    add("a3", "a", 0, 302);
    add("b1", "b", 0, 200);
    add("b2", "b", 0, 200);
    add("n1", "", 0, 250);
    // The offset of 7 is repeated in the answer but skips nothing: the page still begins with a3.
    const codec::Json first = page({{"grouped", true}, {"limit", 3}, {"offset", 7}});
    EXPECT_THAT(ids(first), ElementsAre("a3", "a2", "a1"));
    EXPECT_EQ(first["totalCount"], 6);
    EXPECT_EQ(first["offset"], 7);
    EXPECT_FALSE(first.contains("sort"));
    // The extra row came from the next project: the cursor stays at a's last item.
    const auto cursor = read_grouped_cursor(first["nextCursor"].get<std::string>());
    ASSERT_TRUE(cursor);
    // The project order is stored in the cursor, so later pages keep to it. The index is still 0
    // although a has no item left; the next page finds nothing after a1 and moves on to the next
    // project.
    EXPECT_THAT(cursor->project_ids, ElementsAre("a", "", "b"));
    EXPECT_EQ(cursor->project_index, 0u);
    EXPECT_EQ(cursor->after->id, "a1");
    int pages = 0;
    // One item a page crosses both project borders, and the six items take exactly six pages.
    EXPECT_THAT(all_pages({{"grouped", true}, {"limit", 1}}, &pages), ElementsAre("a3", "a2", "a1", "n1", "b2", "b1"));
    EXPECT_EQ(pages, 6);
    // The preferred project moves to the front and the others keep their order. The empty id is a
    // project like the others and can be preferred; "B" matches none, as case counts, and changes
    // nothing.
    EXPECT_THAT(ids(page({{"grouped", true}, {"preferredProjectId", "b"}})),
                ElementsAre("b2", "b1", "a3", "a2", "a1", "n1"));
    EXPECT_THAT(ids(page({{"grouped", true}, {"preferredProjectId", ""}})),
                ElementsAre("n1", "a3", "a2", "a1", "b2", "b1"));
    EXPECT_THAT(ids(page({{"grouped", true}, {"preferredProjectId", "B"}}))[0], "a3");

    const std::string text = first["nextCursor"];
    // Returns a changed copy, so the last check can apply a second change to the result. There the
    // position is found in the unchanged text; it still fits, as "0" and "2" are equally long. The
    // inserted x renames the key "after", which then reads as absent and so as null.
    const auto with = [&](std::string_view from, std::string_view to) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    const std::string mismatch(kCursorMismatchText);
    // These all read well but break a rule: index 3 is one past the three projects, the version is
    // unknown, the total is negative, and the last one names project a twice.
    for (const std::string& bad :
         {with("\"projectIndex\":0", "\"projectIndex\":3"), with("\"version\":1", "\"version\":2"),
          with("\"totalCount\":6", "\"totalCount\":-6"), with("\"b\"]", "\"a\"]")}) {
        EXPECT_EQ(page_error({{"grouped", true}, {"limit", 3}, {"cursor", bad}}), mismatch) << bad;
    }
    EXPECT_EQ(page_error({{"grouped", true}, {"search", "a"}, {"cursor", text}}), mismatch);
    EXPECT_EQ(page_error({{"grouped", true}, {"cursor", text + " {}"}}), std::string(kInvalidCursorText));
    // `after` null starts at the top of the project at projectIndex.
    EXPECT_THAT(
        ids(page({{"grouped", true},
                  {"limit", 2},
                  {"cursor",
                   with("\"projectIndex\":0", "\"projectIndex\":2").replace(text.find("\"after\":{") + 1, 0, "x")}})),
        ElementsAre("b2", "b1"));
}

TEST_F(ListingTest, OffsetListingAndLimits) {
    // Makes 120 rows, o1000 to o1119, more than the largest page can hold. indexed_at rises with
    // the number, so o1119 comes first.
    exec(
        "WITH RECURSIVE n(x) AS (SELECT 1000 UNION ALL SELECT x + 1 FROM n WHERE x < 1119) INSERT INTO "
        "generation_history_items (id, project_id, indexed_at, snapshot_json) SELECT 'o' || x, 'p', x, "
        "'{\"source\":\"generationOutputRecord\"}' FROM n");
    // Out-of-range values are brought into range and not refused: 1000 becomes the maximum of 100
    // and -3 becomes 0. The cursor is not even read, or this text would fail as invalid.
    const codec::Json p = page({{"limit", 1000}, {"offset", -3}, {"cursor", "ignored"}});
    EXPECT_EQ(p["items"].size(), 100u);
    EXPECT_EQ(p["items"][0]["id"], "o1119");
    EXPECT_EQ(p["totalCount"], 120);
    EXPECT_EQ(p["offset"], 0);
    EXPECT_FALSE(p.contains("nextCursor"));
    EXPECT_FALSE(p.contains("sort"));
    // 120 - 118 leaves 2 rows. An offset past the end gives an empty page and no error.
    EXPECT_EQ(page({{"offset", 118}})["items"].size(), 2u);
    EXPECT_EQ(page({{"offset", 500}})["items"].size(), 0u);
    // Without a limit the page holds 50. A limit of zero or below, as in the next two lines, is
    // raised to 1.
    EXPECT_EQ(page(codec::Json::object())["items"].size(), 50u);
    EXPECT_EQ(page({{"limit", 0}})["items"].size(), 1u);
    EXPECT_EQ(page({{"limit", -5}, {"sort", " recent"}})["items"].size(), 1u);
    // A value of the wrong type is refused while the payload is read, before there is a number to
    // bring into range: a fraction for the limit, or null for grouped.
    EXPECT_THAT(page_error({{"limit", 2.5}}), ::testing::HasSubstr("invalid args `payload`"));
    EXPECT_THAT(page_error({{"grouped", nullptr}}), ::testing::HasSubstr("invalid args `payload`"));
}

// The searched listings look the rows up in the trigram index, or walk the
// page's order testing each row, and answer exactly what the LIKE over the
// three columns answers on every road: ASCII capitals equal, other capitals
// not, "%" and "_" wildcards, terms of fewer than three characters between
// them read row by row.
TEST_F(ListingTest, SearchesAnswerWhatTheirLikeAnswers) {
    // The limits are shared by the whole process, so they are copied here and put back by the
    // destructor, which also runs when an ASSERT leaves the test early.
    const SearchRoadLimits kept = search_road_limits();
    const struct Restore {
        SearchRoadLimits kept;
        ~Restore() { search_road_limits() = kept; }
    } restore{kept};
    struct Road {
        std::string name;
        SearchRoadLimits limits;
    };
    // The answers must not depend on the road, so each road is forced in turn over the same rows
    // and held to the same expectation.
    const std::vector<Road> roads{
        {"as planned", kept},
        // Every trigram rare: the index at once.
        {"index", {1'000'000, 1'000'000, 0, 0}},
        // No trigram rare: walks that read every row.
        {"walk", {0, 0, 1'000'000, 1'000'000}},
        // Walks that give way after two rows, to the index or to a read of
        // every row.
        {"short walk, index", {1'000'000, 1'000'000, 2, 2}},
        {"short walk, rows", {0, 0, 2, 2}},
    };
    // File name, project name and source path, written as the inside of a JSON string: the
    // backslash and quote in the seventh row stand for one quote character, which json_extract
    // restores on insert.
    const std::vector<std::array<std::string, 3>> rows = {
        {"Sunset.PNG", "Beach Trip", "/media/one/Sunset.PNG"},
        {"sunrise.png", "beach trip", "/media/two/sunrise.png"},
        {"\u00dcber.png", "\u00fcber uns", "/media/\u00dcber.png"},
        {"\u591c\u666f\u6d77\u62a5.png", "\u591c\u666f", "/media/\u591c\u666f.png"},
        {"100%_done.png", "percent", "/media/100%_done.png"},
        {"1000 done.png", "percent", "/media/1000 done.png"},
        {"a\\\"quote.png", "quote", "/media/q.png"},
        {"ab.png", "x", "/m/ab.png"},
    };
    int n = 0;
    for (const auto& [file, project_name, source] : rows) {
        ++n;
        // The row's number serves as both indexed_at and generated_at, so the offset and the
        // recent listing share one order, highest number first, and one expected list does for
        // both.
        exec(
            "INSERT INTO generation_history_items (id, project_id, project_name, source_path, file_name, indexed_at, "
            "generated_at, media_type, snapshot_json) VALUES ('s" +
            std::to_string(n) + "', 'p', json_extract('\"" + project_name + "\"', '$'), json_extract('\"" + source +
            "\"', '$'), json_extract('\"" + file + "\"', '$'), " + std::to_string(n) + ", " + std::to_string(n) +
            ", 'image', '{\"source\":\"generationOutputRecord\"}')");
    }
    // A path rewritten and a row deleted after they were indexed.
    exec("UPDATE generation_history_items SET source_path = '/moved/sunrise.png' WHERE id = 's2'");
    // With s6 gone, "1000" and "0_d" find nothing, and after the path change above "media/two"
    // finds nothing while "moved/sun" finds s2. Index entries left behind by either change would
    // show here.
    exec("DELETE FROM generation_history_items WHERE id = 's6'");
    for (const Road& road : roads) {
        search_road_limits() = road.limits;
        SCOPED_TRACE(road.name);
        for (const std::string search : {"sunset",    "SUNSET",    "png",       "beach",  "media/two",
                                         "moved/sun", "\u00fcber", "\u00dcBER", "\u00dc", "\u591c\u666f\u6d77",
                                         "\u6d77",    "100%_d",    "%_d",       "0_d",    "1000",
                                         "a\\\"qu",   "\\\"",      "ab",        "b.",     "s_nr",
                                         "sun%png",   "%",         "_",         "zzzz"}) {
            // The terms are written in JSON form like the rows and decoded the same way, so an
            // escaped quote becomes one character.
            const std::string term = codec::Json::parse("\"" + search + "\"").get<std::string>();
            const std::string pattern = "%" + base::ascii_lower(term) + "%";
            std::vector<std::string> expected;
            // The expected ids come from a plain LIKE over the three columns, without the search
            // index or the command, so they do not change with the limits set above.
            auto db = database();
            auto statement = db.prepare(
                "SELECT id FROM generation_history_items WHERE LOWER(file_name) LIKE ?1 OR LOWER(project_name) LIKE ?1 "
                "OR "
                "LOWER(source_path) LIKE ?1 ORDER BY indexed_at DESC");
            ASSERT_TRUE(statement);
            ASSERT_TRUE(statement->bind(pattern));
            while (statement->step().value_or(false)) expected.push_back(statement->text(0).value_or(""));
            SCOPED_TRACE(search);
            EXPECT_THAT(ids(page({{"search", term}, {"limit", 100}})), ElementsAreArray(expected));
            // Pages of two make the recent listing resume from a cursor in the middle of the
            // matches, also where a walk gives way to another road.
            EXPECT_THAT(all_pages({{"search", term}, {"sort", "recent"}, {"limit", 2}}), ElementsAreArray(expected));
            // The total is checked apart from the page, as it has to cover all matches and not
            // just those delivered.
            EXPECT_EQ(page({{"search", term}})["totalCount"], expected.size());
            EXPECT_EQ(page({{"search", term}, {"sort", "recent"}})["totalCount"], expected.size());
            // An offset past the first rows the walk passes.
            const auto past_two =
                expected.size() > 2 ? std::vector(expected.begin() + 2, expected.end()) : std::vector<std::string>();
            EXPECT_THAT(ids(page({{"search", term}, {"limit", 100}, {"offset", 2}})), ElementsAreArray(past_two));
            EXPECT_THAT(ids(page({{"search", term}, {"grouped", true}, {"limit", 100}})),
                        UnorderedElementsAreArray(expected));
        }
    }
}

// Counts and pages of one media type come from the per-type summary and its
// indexes, and follow every insert, change of type and delete.
TEST_F(ListingTest, MediaTypeListingsFollowTheirRows) {
    add("i1", "a", 1, 101, "image");
    add("v1", "a", 2, 102, "video");
    add("v2", "b", 3, 103, "video");
    add("u1", "b", 4, 104, "audio");
    // After these two changes image has no row left and b has no video. Both the type that a row
    // leaves and the one it joins have to be adjusted.
    exec("UPDATE generation_history_items SET media_type = 'video' WHERE id = 'i1'");
    exec("DELETE FROM generation_history_items WHERE id = 'v2'");
    add("v3", "c", 5, 105, "video");
    // The number at the end counts the summary rows of the type, one for each project that has
    // such items: video is left in a and c, so 2.
    for (const auto& [media, expected, projects] : std::vector<std::tuple<std::string, std::vector<std::string>, int>>{
             {"video", {"v3", "v1", "i1"}, 2}, {"image", {}, 0}, {"audio", {"u1"}, 1}}) {
        SCOPED_TRACE(media);
        EXPECT_THAT(ids(page({{"mediaType", media}})), ElementsAreArray(expected));
        EXPECT_THAT(all_pages({{"mediaType", media}, {"sort", "recent"}, {"limit", 1}}), ElementsAreArray(expected));
        EXPECT_EQ(page({{"mediaType", media}, {"sort", "recent"}})["totalCount"], expected.size());
        EXPECT_EQ(page({{"mediaType", media}, {"grouped", true}})["totalCount"], expected.size());
        EXPECT_EQ(page({{"mediaType", media}})["totalCount"], expected.size());
        // For image this expects 0 rows: a summary row goes away when its last item does and does
        // not stay behind with a count of zero.
        EXPECT_EQ(column("SELECT COUNT(*) FROM generation_history_media_summary WHERE media_type = '" + media + "'")[0],
                  std::to_string(projects));
    }
    // Project c comes first with 105, then a with v1 at 102 and i1 at 101.
    EXPECT_THAT(ids(page({{"mediaType", "video"}, {"grouped", true}})), ElementsAre("v3", "v1", "i1"));
    EXPECT_EQ(page({{"mediaType", "video"}, {"projectId", "a"}})["totalCount"], 2);
}

TEST_F(ListingTest, ProjectsIgnoreFiltersAndNameTheLatestItem) {
    // The name is taken from the project's newest item, so a is called "New name". For b the
    // newest is b1 at 200, and the empty name of b2 does not replace "Bee". c has no name at all
    // and shows its id.
    add("a1", "a", 0, 100, "image", "Old name");
    add("a2", "a", 0, 300, "video", "New name");
    add("b1", "b", 0, 200, "image", "Bee");
    add("b2", "b", 0, 150, "image", "");
    add("c1", "c", 0, 50, "image", "");
    const std::vector<codec::Json> expected{
        {{"projectId", "a"}, {"projectName", "New name"}, {"count", 2}, {"updatedAt", 300}},
        {{"projectId", "b"}, {"projectName", "Bee"}, {"count", 2}, {"updatedAt", 200}},
        {{"projectId", "c"}, {"projectName", "c"}, {"count", 1}, {"updatedAt", 50}},
    };
    // Each payload but the first would narrow or reorder the items, and the search matches none of
    // them; the project list stays complete with its full counts.
    for (const codec::Json& payload :
         {codec::Json::object(), codec::Json{{"projectId", "a"}, {"mediaType", "video"}},
          codec::Json{{"sort", "recent"}, {"search", "zzz"}}, codec::Json{{"grouped", true}, {"projectId", "c"}}}) {
        const codec::Json p = page(payload);
        EXPECT_THAT(p["projects"], ElementsAreArray(expected)) << payload.dump();
    }
    EXPECT_THAT(ids(page({{"sort", "recent"}, {"projectId", "a"}, {"mediaType", "video"}})), ElementsAre("a2"));
    // The search ignores ASCII case and finds both b rows by their file names; b1 leads as the
    // more recently indexed.
    EXPECT_THAT(ids(page({{"grouped", true}, {"search", "B"}})), ElementsAre("b1", "b2"));
}

// Reading checks the form only. Whether the values make sense for a request is decided later,
// which is why a sort of "s" reads without complaint here.
TEST(HistoryCursors, RoundTripsAndReadingRules) {
    recent::Cursor r;
    r.snapshot_at = 5;
    r.max_registration_seq = 9;
    r.total_count = 2;
    r.filters.search = "a\"b\\c";
    // Pins the exact text: key order, no spaces, absent values written as null, and quotes and
    // backslashes escaped. The listing tests that alter a cursor search for pieces of just this
    // spelling.
    EXPECT_EQ(write_cursor(r), R"({"version":1,"sort":"recent","after":null,"snapshotAt":5,"maxRegistrationSeq":9,)"
                               R"("totalCount":2,"filters":{"projectId":null,"mediaType":null,"search":"a\"b\\c"}})");
    EXPECT_EQ(read_recent_cursor(write_cursor(r)), r);
    // A negative time and an empty id still make a position. It must come back as one and not as
    // the null that means the start of the listing.
    r.after = recent::Position{-7, ""};
    EXPECT_EQ(read_recent_cursor(write_cursor(r)), r);
    grouped::Cursor g;
    g.project_ids = {"", "p"};
    g.project_index = 1;
    EXPECT_EQ(read_grouped_cursor(write_cursor(g)), g);
    g.after = grouped::Position{1, 2, 3, "x"};
    EXPECT_EQ(read_grouped_cursor(write_cursor(g)), g);

    // Spaces around the object, unknown keys such as "note" and an absent "after" are accepted;
    // the absent one reads as null.
    EXPECT_EQ(read_recent_cursor(R"( {"version":1,"sort":"s","snapshotAt":1,"maxRegistrationSeq":2,"totalCount":3,)"
                                 R"("filters":{},"note":[1]} )")
                  ->after,
              std::nullopt);
    // The fields may also come as an array in their declared order, the filters likewise as three
    // values.
    EXPECT_EQ(read_recent_cursor(R"([1,"recent",null,1,2,3,[null,null,null]])")->total_count, 3);
    // Refused in turn: a filter array with two of its three values, a key given twice, a number
    // written as text, a time written as a floating-point number, and a position without its id.
    for (std::string_view bad :
         {R"([1,"recent",null,1,2,3,[null,null]])",
          R"({"version":1,"version":1,"sort":"s","snapshotAt":1,"maxRegistrationSeq":2,)"
          R"("totalCount":3,"filters":{}})",
          R"({"version":1,"sort":"s","snapshotAt":"1","maxRegistrationSeq":2,"totalCount":3,"filters":{}})",
          R"({"version":1,"sort":"s","after":{"generatedAt":1.7e12,"id":"x"},"snapshotAt":1,"maxRegistrationSeq":2,)"
          R"("totalCount":3,"filters":{}})",
          R"({"version":1,"sort":"s","after":{"generatedAt":1},"snapshotAt":1,"maxRegistrationSeq":2,"totalCount":3,)"
          R"("filters":{}})"}) {
        EXPECT_EQ(read_recent_cursor(bad), std::nullopt) << bad;
    }
    // A negative index cannot be read at all, unlike the index past the end in the grouped test,
    // which reads and is then refused as a mismatch.
    EXPECT_EQ(read_grouped_cursor(R"({"version":1,"projectIds":[],"projectIndex":-1,"snapshotAt":1,"totalCount":0,)"
                                  R"("filters":{}})"),
              std::nullopt);
    auto short_array = codec::from_text<recent::Cursor>(R"([1,"recent",null,1])");
    ASSERT_FALSE(short_array);
    EXPECT_THAT(short_array.error().text(),
                ::testing::HasSubstr("invalid length 4, expected struct Cursor with 7 elements"));
}

// One thread pages through a recent listing while another registers
// outputs: the listing neither repeats nor loses an item and keeps its total.
TEST_F(ListingTest, PagingWhileRegistering) {
    for (int i = 0; i < 60; ++i) record(output((root() / ("base" + std::to_string(i) + ".png")).string()));
    // The writer calls record_generation_output directly and not through record(), so its project
    // must exist before the thread starts.
    add_project("p");
    std::atomic<bool> done = false;
    // A plain string is enough: the writer alone touches it while running, and the test reads it
    // after join().
    std::string writer_error;
    // Between here and join() the test's own checks use EXPECT. An ASSERT would return with the
    // thread still joinable, and destroying such a thread ends the process.
    std::thread writer([&] {
        for (int i = 0; !done && i < 200; ++i) {
            RecordGenerationOutputPayload payload{
                "p", "P", "image", (root() / ("w" + std::to_string(i) + ".png")).string(), {}, "", {}, {}, {}, {}, {}};
            auto item = record_generation_output(app, payload);
            if (!item) writer_error = item.error();
        }
    });
    std::vector<std::string> seen;
    codec::Json payload{{"sort", "recent"}, {"limit", 7}};
    std::int64_t total = -1;
    // At most 60 + 200 rows can be in the listing, which is 38 pages of 7, so the bound of 50 is
    // not reached unless the cursors fail to end.
    for (int n = 0; n < 50; ++n) {
        const codec::Json p = page(payload);
        // The writer may have added rows before the first page, so the total cannot be known
        // beforehand; the first page sets it and later ones must repeat it.
        if (total < 0) total = p["totalCount"];
        EXPECT_EQ(p["totalCount"], total);
        for (auto& id : ids(p)) seen.push_back(id);
        if (p["nextCursor"].is_null()) break;
        payload["cursor"] = p["nextCursor"];
    }
    // Set before join(), so that the writer stops after its current item instead of going through
    // all 200.
    done = true;
    writer.join();
    EXPECT_EQ(writer_error, "");
    // The two counts work together: as many ids as the total, and all of them different, so that a
    // lost item cannot be hidden by a repeated one.
    EXPECT_EQ(static_cast<std::int64_t>(seen.size()), total);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

// A database from before the per-media-type summary and the search index:
// the first commands answer at once, reading the rows, while the fill runs
// beside them; once it has run they read through what it made.
TEST_F(ListingTest, PagesAnswerWhileAnOlderDatabaseIsFilled) {
    // Removes the summary, the search index and the triggers that keep them up to date. The rows
    // added below therefore enter neither, as in an older database.
    exec(
        "DROP TABLE generation_history_media_summary; DROP TRIGGER generation_history_media_summary_insert; "
        "DROP TRIGGER generation_history_media_summary_delete; DROP TRIGGER generation_history_media_summary_update; "
        "DROP TABLE generation_history_search; DROP TRIGGER generation_history_search_insert; "
        "DROP TRIGGER generation_history_search_delete; DROP TRIGGER generation_history_search_update;");
    // Collects the fill jobs instead of running them, so the test decides when the fill happens.
    std::vector<std::function<void()>> held;
    set_history_fill_runner([&](const shell::AppHandle&, std::function<void()> job) { held.push_back(std::move(job)); },
                            0);
    // Declared after held and so destroyed before it: the runner, which refers to held, is
    // replaced while held still exists.
    const struct Restore {
        ~Restore() { set_history_fill_runner(nullptr, 50'000); }
    } restore;
    add("i1", "a", 1, 101, "image");
    add("v1", "a", 2, 102, "video");
    add("v2", "b", 3, 103, "video");
    // Opens its own connection each time and takes a failed query as not ready.
    const auto ready = [&] {
        auto db = database();
        return std::pair{media_summary_ready(db).value_or(false), search_index_ready(db).value_or(false)};
    };
    // Used before and after the fill, with the same expectations: the fill may change how the rows
    // are found but not the answers.
    const auto check_pages = [&] {
        EXPECT_THAT(ids(page({{"mediaType", "video"}})), ElementsAre("v2", "v1"));
        EXPECT_EQ(page({{"mediaType", "video"}, {"grouped", true}})["totalCount"], 2);
        EXPECT_EQ(page({{"mediaType", "video"}, {"sort", "recent"}})["totalCount"], 2);
        EXPECT_THAT(ids(page({{"search", "v2.PNG"}})), ElementsAre("v2"));
        EXPECT_THAT(ids(page({{"search", "png"}, {"sort", "recent"}})), ElementsAre("v2", "v1", "i1"));
        EXPECT_EQ(page({{"search", "/x/"}})["totalCount"], 3);
    };
    check_pages();
    EXPECT_EQ(ready(), std::pair(false, false));
    // One fill however many commands found the objects missing.
    ASSERT_EQ(held.size(), 1u);
    // Runs the fill to its end on this thread, so both parts can be expected ready on the next
    // line.
    held.front()();
    EXPECT_EQ(ready(), std::pair(true, true));
    check_pages();
    // v1 was inserted while no trigger existed, so this count can only come from the fill having
    // read the rows.
    EXPECT_EQ(column("SELECT item_count FROM generation_history_media_summary WHERE media_type = 'video' AND "
                     "project_id = 'a'")[0],
              "1");
    auto db = database();
    auto searched = plan_search_road(db, "v2.png");
    ASSERT_TRUE(searched);
    // The right pages alone could still come from reading the rows. A plan with a match shows that
    // the search now goes through the index.
    EXPECT_TRUE(searched->match.has_value());
}

}  // namespace
}  // namespace quorvane::history::testing
