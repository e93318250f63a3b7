// Reference keys, image pools, the gathering of a project's references, and
// the per-source rows with their roll-up.
#include "project/refs.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "graph_fixture.hpp"
#include "project/graph_refs.hpp"
#include "project/media_fields.hpp"
#include "project/writer_gate.hpp"
#include "storage/path_text.hpp"

namespace quorvane::project {
namespace {

using test_util::GraphDatabaseTest;

// Gives the keys a fixed order, so comparisons do not depend on how the set iterates.
std::vector<std::string> sorted(const KeySet& set) {
    std::vector<std::string> out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(RefPathKey, NormalisesSpellingsOfOnePath) {
    const struct {
        std::string_view path;
        std::optional<std::string> key;
    } cases[] = {
        {" C:\\Media\\Shot.PNG\\ ", "c:/media/shot.png"},
        {"c:/media/shot.png/", "c:/media/shot.png"},
        {"D:\\R\\A.PNG", "d:/r/a.png"},
        {"///", std::nullopt},
        {" \u3000 ", std::nullopt},
        {"/Ä/B", "/Ä/b"},  // only ASCII letters are lowered
    };
    for (const auto& c : cases) EXPECT_EQ(storage::trimmed_lower_path_key(c.path), c.key) << c.path;
}

// The 7 is skipped when the pool is built, so b.png sits at position 1 and not at its JSON index
// 2.
TEST(ImagePool, StringsOnlyCountAndMarkersResolveByPosition) {
    const auto document = codec::parse_json(R"({"imagePool":["a.png",7,"b.png"]})").value();
    const auto pool = image_pool_of(document);
    ASSERT_EQ(pool, (std::vector<std::string>{"a.png", "b.png"}));
    // The prefix must match exactly, without leading space or other case, and the rest must be a
    // whole decimal number. A single plus sign is accepted; a minus, trailing letters, a position
    // past the end or a number too large to hold gives no value.
    const struct {
        std::string_view text;
        std::optional<std::string> resolved;
    } cases[] = {
        {"__img_ref__:1", "b.png"},        {"__img_ref__:+0", "a.png"},
        {"__img_ref__:2", std::nullopt},   {"__img_ref__:", std::nullopt},
        {"__img_ref__:+", std::nullopt},   {"__img_ref__:-", std::nullopt},
        {"__img_ref__:-1", std::nullopt},  {"__img_ref__:1x", std::nullopt},
        {"__img_ref__:++1", std::nullopt}, {"__img_ref__:99999999999999999999999", std::nullopt},
        {"__IMG_REF__:1", std::nullopt},   {" __img_ref__:1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_image_pool_ref(c.text, pool), c.resolved) << c.text;
}

TEST(ProjectImagePaths, OnlyNodeDataCountsAndThePoolFallsBackToTheHistory) {
    // The pool here has no strings, so lookup falls back to the history's pool and __img_ref__:0
    // becomes /Pool/H.png, stored as /pool/h.png. Position 9 lies past its end and adds nothing.
    // Objects inside arrays are searched, but imageUrl beside data, a miscased key and a number
    // are not taken.
    const std::string nodes = R"({"imagePool":[1],"nodes":[
        {"id":"n1","imageUrl":"/top/level.png","data":{"imageUrl":"/A.png","deep":[{"posePath":"/Pose.json"}],
         "ImageUrl":"/case.png","videoUrl":5,"thumbnailUrl":"__img_ref__:0","other":"/not.png"}},
        {"id":"n2","data":{"sourceUrl":"__img_ref__:9"}}]})";
    // Pool entries count only when a marker points at them, so /unused.png is absent. Steps give
    // paths from nodes and from nodePatch entries, where a null or absent node is passed over.
    const std::string history = R"({"imagePool":["/Pool/H.png","/unused.png"],"past":[
        {"nodes":[{"data":{"audioUrl":"/a.mp3"}}]},
        {"kind":"nodePatch","entries":[{"node":null},{"node":{"data":{"maskImageUrl":"/m.png"}}},{}]},
        {"kind":"NodePatch","entries":[{"node":{"data":{"imageUrl":"/ignored.png"}}}]}],
        "future":[{"nodes":[{"imageUrl":"/outside-data.png"}]}]})";
    EXPECT_EQ(sorted(collect_project_image_paths(nodes, history)),
              (std::vector<std::string>{"/a.mp3", "/a.png", "/m.png", "/pool/h.png", "/pose.json"}));
    // A text that does not parse adds nothing and is no error.
    EXPECT_EQ(sorted(collect_project_image_paths("not json", history)), (std::vector<std::string>{"/a.mp3", "/m.png"}));
}

TEST(ProjectAssetIds, TrimmedAndFoundAnywhere) {
    // Unlike image paths, asset ids are picked up at any depth and outside data too. They are
    // trimmed but keep their case, while an empty string, a number and the key AssetId are
    // ignored.
    const std::string nodes = R"([{"assetId":" A-17 ","data":{"list":[{"assetId":"B"}],"assetId":""}},
        {"assetId":5},{"data":{"AssetId":"C"}}])";
    EXPECT_EQ(sorted(collect_project_asset_ids(nodes, R"({"past":[{"assetId":"\u3000H\u3000"}]})")),
              (std::vector<std::string>{"A-17", "B", "H"}));
}

TEST(ProjectMediaFieldWalk, RewritesMediaFieldsOnly) {
    // An empty result from a mapper means the value stays as it is.
    const MediaPathMapper to_y = [](std::string_view v) -> std::optional<std::string> {
        return v == "x" || v == "m" ? std::optional<std::string>("y") : std::nullopt;
    };
    // Returns the very same text, to show that a mapping which alters nothing is not reported as a
    // change.
    const MediaPathMapper same = [](std::string_view v) { return std::optional<std::string>(std::string(v)); };
    // A string directly under a media key is mapped, and an object there is searched for further
    // media fields. Strings in an array under such a key are left alone, so ["x","x"] stays.
    const struct {
        std::string_view input;
        const MediaPathMapper* mapper;
        bool changed;
        std::string_view output;
    } cases[] = {
        {R"({"imageUrl":"x"})", &to_y, true, R"({"imageUrl":"y"})"},
        {R"({"imageUrl":"x"})", &same, false, R"({"imageUrl":"x"})"},
        {R"({"imageUrl":["x","x"]})", &to_y, false, R"({"imageUrl":["x","x"]})"},
        {R"({"data":{"modelPath":"m"}})", &to_y, true, R"({"data":{"modelPath":"y"}})"},
        {R"({"imageUrl":5})", &to_y, false, R"({"imageUrl":5})"},
        {R"({"imageUrl":{"posePath":"x"}})", &to_y, true, R"({"imageUrl":{"posePath":"y"}})"},
        {"[]", &to_y, false, "[]"},
        {"{}", &to_y, false, "{}"},
        {"null", &to_y, false, "null"},
    };
    // The walk edits the parsed value in place, so each case needs its own parse. Both the
    // returned flag and the written text are checked, since either could be wrong alone.
    for (const auto& c : cases) {
        auto value = codec::parse_json(c.input).value();
        EXPECT_EQ(rewrite_project_media_fields(value, *c.mapper), c.changed) << c.input;
        EXPECT_EQ(codec::write_json(value), c.output) << c.input;
    }
}

TEST(ProjectMediaFieldWalk, DeepDocumentsAreAParseErrorNotACrash) {
    // The brackets balance, so only the nesting of 100000 levels makes this text unacceptable. The
    // parser has to refuse it before recursion uses up the stack; the collector then returns an
    // empty set, while the rewriter passes the failure on.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(collect_project_image_paths(deep, deep).empty());
    auto rewritten = rewrite_payload_texts(deep, "{}", [](std::string_view) { return std::nullopt; });
    ASSERT_FALSE(rewritten);
    EXPECT_TRUE(rewritten.error().starts_with("Failed to parse project nodes json for media rewrite: "))
        << rewritten.error();
}

// Reads the per-source tables back as joined, sorted text, so one comparison covers every listed
// column and does not depend on insertion order.
class ProjectRefRowsTest : public GraphDatabaseTest {
protected:
    std::vector<std::string> image_sources() {
        return texts(
            "SELECT project_id || '|' || source_kind || '|' || source_id || '|' || path FROM project_image_ref_sources "
            "ORDER BY 1");
    }
    std::vector<std::string> asset_sources() {
        return texts(
            "SELECT project_id || '|' || source_kind || '|' || source_id || '|' || asset_id FROM "
            "project_asset_ref_sources ORDER BY 1");
    }
    // Fixes the project to p1 and the kind to node, so tests vary only the source id and its JSON.
    std::expected<void, std::string> collect(std::string_view source_id, std::string_view json) {
        return collect_graph_media_refs(StorageUris(app), project::enter_writer_gate(*db).writer(*db), "p1", "node",
                                        source_id, json);
    }
};

TEST_F(ProjectRefRowsTest, SourceRowsHoldKeysOfLocalPaths) {
    // The storage root comes from the fixture, so the expected key is computed from it instead of
    // being written out.
    const std::string root = storage_root().string();
    ASSERT_TRUE(collect("n1", R"({"id":"n1","data":{"imageUrl":"D:\\R\\A.PNG","thumbnailUrl":"d:/r/a.png/",
        "previewPath":"sb://storage/projects/P1/A.png","modelPath":"sb://storage/M/X.glb","sourceUrl":"   ",
        "maskImageUrl":"__img_ref__:0","assetId":" A-17 "}})"));
    std::vector<std::string> expected = {"p1|node|n1|d:/r/a.png", "p1|node|n1|sb://storage/m/x.glb",
                                         "p1|node|n1|" + *storage::trimmed_lower_path_key(root + "/projects/P1/A.png")};
    // The position of the root-based key depends on the root, so the expected list is sorted to
    // match the query's order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(image_sources(), expected);
    EXPECT_EQ(asset_sources(), (std::vector<std::string>{"p1|node|n1|A-17"}));

    // A text that is not JSON leaves the source's rows as they were.
    auto broken = collect("n1", "{");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Failed to parse media ref json payload: ")) << broken.error();
    EXPECT_EQ(image_sources(), expected);

    // A source that no longer references anything ends with no rows.
    ASSERT_TRUE(collect("n1", R"({"id":"n1","data":{}})"));
    EXPECT_TRUE(image_sources().empty());
    EXPECT_TRUE(asset_sources().empty());
}

// Two nodes name the same file in different case and the same asset, so the roll-up must hold one
// row of each for p1.
TEST_F(ProjectRefRowsTest, RollUpIsTheDistinctSourceRowsAndReplacesOtherWriters) {
    ASSERT_TRUE(collect("n1", R"({"data":{"imageUrl":"/same.png","assetId":"A"}})"));
    ASSERT_TRUE(collect("n2", R"({"data":{"imageUrl":"/SAME.png","assetId":"A"}})"));
    // The stale p1 row has no source behind it and must vanish in the rebuild, while the p2 row
    // must survive because a rebuild touches one project only.
    exec(
        "INSERT INTO project_image_refs VALUES ('p1', '/stale.png'); "
        "INSERT INTO project_image_refs VALUES ('p2', '/other.png')");
    ASSERT_TRUE(rebuild_project_ref_tables(project::enter_writer_gate(*db).writer(*db), "p1"));
    EXPECT_EQ(texts("SELECT project_id || '|' || path FROM project_image_refs ORDER BY 1"),
              (std::vector<std::string>{"p1|/same.png", "p2|/other.png"}));
    EXPECT_EQ(texts("SELECT project_id || '|' || asset_id FROM project_asset_refs"),
              (std::vector<std::string>{"p1|A"}));

    // The source rows go first and the rebuild follows, since the roll-up is derived from them.
    // With no sources left, p1 ends without any rows and only p2 remains.
    ASSERT_TRUE(clear_project_ref_sources(project::enter_writer_gate(*db).writer(*db), "p1", "node", "n1"));
    ASSERT_TRUE(clear_project_ref_sources(project::enter_writer_gate(*db).writer(*db), "p1", "node", "n2"));
    ASSERT_TRUE(rebuild_project_ref_tables(project::enter_writer_gate(*db).writer(*db), "p1"));
    EXPECT_EQ(texts("SELECT project_id FROM project_image_refs UNION ALL SELECT project_id FROM project_asset_refs"),
              (std::vector<std::string>{"p2"}));
}

TEST_F(ProjectRefRowsTest, RebuildFromJsonClearsAndWritesTheAggregate) {
    exec("INSERT INTO project_image_refs VALUES ('p1', '/old.png')");
    // The nodes text does not parse, yet the call succeeds and takes what the history offers:
    // /H.png as /h.png and the asset id Z from an unrelated key. The old aggregate row is cleared,
    // and no per-source rows are written.
    ASSERT_TRUE(rebuild_project_refs_from_json(project::enter_writer_gate(*db).writer(*db), "p1", "not json",
                                               R"({"past":[{"nodes":[{"data":{"imageUrl":"/H.png"}}]}],)"
                                               R"("future":[],"x":{"assetId":"Z"}})"));
    EXPECT_EQ(texts("SELECT path FROM project_image_refs"), (std::vector<std::string>{"/h.png"}));
    EXPECT_EQ(texts("SELECT asset_id FROM project_asset_refs"), (std::vector<std::string>{"Z"}));
    EXPECT_TRUE(texts("SELECT path FROM project_image_ref_sources").empty());
}

TEST_F(ProjectRefRowsTest, AssetLookupsAndAssetImageRows) {
    // The step's source id joins the side and the index, here future:3, and the asset id is
    // trimmed to A before it is stored.
    ASSERT_TRUE(insert_project_asset_ref_source(project::enter_writer_gate(*db).writer(*db), "p2", "history",
                                                format_history_step_source_id("future", 3), " A "));
    ASSERT_TRUE(insert_project_asset_ref(project::enter_writer_gate(*db).writer(*db), "p1", "A"));
    // A blank asset id is accepted without an error, and a lookup with a blank id finds no
    // project.
    ASSERT_TRUE(insert_project_asset_ref(project::enter_writer_gate(*db).writer(*db), "p3", "  "));
    EXPECT_EQ(asset_sources(), (std::vector<std::string>{"p2|history|future:3|A"}));
    // The lookup joins both tables: p1 is known only from the roll-up and p2 only from a source
    // row.
    EXPECT_EQ(list_projects_referencing_asset(*db, "A").value(), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_TRUE(list_projects_referencing_asset(*db, " ").value().empty());

    // Both arguments lead to the key c:/x.png, which must be stored once.
    ASSERT_TRUE(replace_asset_image_refs(project::enter_writer_gate(*db).writer(*db), "a1", std::string("C:\\X.PNG"),
                                         std::string("c:/x.png/")));
    EXPECT_EQ(texts("SELECT path FROM asset_image_refs WHERE asset_id = 'a1'"), (std::vector<std::string>{"c:/x.png"}));
    // An absent path and a blank one yield no key, and the call still removes the previous row,
    // leaving the asset without images.
    ASSERT_TRUE(
        replace_asset_image_refs(project::enter_writer_gate(*db).writer(*db), "a1", std::nullopt, std::string(" ")));
    EXPECT_TRUE(texts("SELECT path FROM asset_image_refs").empty());
}

}  // namespace
}  // namespace quorvane::project
