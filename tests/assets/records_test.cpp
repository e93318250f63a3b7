// The item row query's fall-backs for older rows, and the tag, metadata and
// media-type rules every reader and writer of items shares.
#include "assets/records.hpp"

#include <gtest/gtest.h>

#include "asset_fixture.hpp"
#include "assets/item_load.hpp"
#include "assets/records_codec.hpp"
#include "codec/codec.hpp"

namespace quorvane::assets {
namespace {

using testing::AssetTest;

// Rows go into the database as raw SQL and come back through load_asset_item, so the fall-backs
// seen here belong to the read and not to some earlier write. The other tests need no database:
// they call the shared parsers, the media-type rule and the persist context directly. Where
// several inputs share a rule they stand in a table of cases, and each failure prints the input
// that caused it.
class ItemRowTest : public AssetTest {
protected:
    // One row with the given column texts (SQL literals) under the id.
    AssetItemRecord row_with(std::string_view id, std::string_view columns, std::string_view values) {
        // Category is the last fixed column, so `values` must open with its literal while
        // `columns` names only what follows: "mime_type" with "'prop', '  '" stores category prop
        // and a blank mime type. The texts are pasted in unescaped, so callers do their own
        // quoting.
        exec("INSERT INTO asset_items (id, library_id, name, created_at, updated_at, category, " +
             std::string(columns) + ") VALUES ('" + std::string(id) + "', 'lib', 'N', 1, 2, " + std::string(values) +
             ")");
        // A function that returns a value can't use ASSERT_TRUE, so a failed load is recorded and
        // an empty record goes back; the caller's comparisons then run against defaults.
        auto item = load_asset_item(*db, id);
        EXPECT_TRUE(item) << item.error();
        return item.value_or(AssetItemRecord{});
    }
};

TEST_F(ItemRowTest, OlderRowsReadWithTheQueryFallBacks) {
    // A blank media_type falls back to audio only for the exact category 'voice'; 'Voice' gives
    // image. A blank source_path gives way to image_path, which keeps its spaces (' old.png '),
    // while a filled one is trimmed. Only a NULL preview_path lets preview_image_path in: an empty
    // one ends as no preview.
    const struct {
        std::string_view columns;
        std::string_view values;
        std::string media_type;
        std::string source;
        std::optional<std::string> preview;
        std::optional<std::string> mime;
    } cases[] = {
        {"media_type", "'voice', '  '", "audio", "", std::nullopt, std::nullopt},
        {"media_type", "'Voice', ''", "image", "", std::nullopt, std::nullopt},
        {"media_type", "'prop', ' model '", "model", "", std::nullopt, std::nullopt},
        {"source_path, image_path", "'prop', ' ', ' old.png '", "image", " old.png ", std::nullopt, std::nullopt},
        {"source_path, image_path", "'prop', ' /a.png ', '/b.png'", "image", "/a.png", std::nullopt, std::nullopt},
        {"preview_path, preview_image_path", "'prop', '', '/p.png'", "image", "", std::nullopt, std::nullopt},
        {"preview_path, preview_image_path", "'prop', NULL, ' /p.png '", "image", "", "/p.png", std::nullopt},
        {"preview_path, mime_type", "'prop', ' /q.png ', ' image/png '", "image", "", "/q.png", "image/png"},
        {"mime_type", "'prop', '  '", "image", "", std::nullopt, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The cases share one database, so each row gets an id of its own, i0, i1 and so on.
        const auto item = row_with("i" + std::to_string(n++), c.columns, c.values);
        EXPECT_EQ(item.media_type, c.media_type) << c.values;
        EXPECT_EQ(item.source_path, c.source) << c.values;
        EXPECT_EQ(item.preview_path, c.preview) << c.values;
        EXPECT_EQ(item.mime_type, c.mime) << c.values;
    }
}

TEST_F(ItemRowTest, AbsentValuesAreWrittenAsNullKeys) {
    // Columns the insert leaves out show their defaults: an empty description and sourcePath and
    // the ratio 1:1 are values, while previewPath, mimeType and durationMs stay as keys holding
    // null.
    const auto item = row_with("bare", "metadata_json", "'prop', ''");
    EXPECT_EQ(codec::to_text(item),
              R"({"id":"bare","libraryId":"lib","category":"prop","mediaType":"image","subcategoryId":null,)"
              R"("name":"N","description":"","tags":[],"sourcePath":"","previewPath":null,"mimeType":null,)"
              R"("durationMs":null,"aspectRatio":"1:1","metadata":null,"createdAt":1,"updatedAt":2})");
}

TEST_F(ItemRowTest, AWrongColumnTypeFailsTheRead) {
    // X'41' is a blob literal, so the name is stored as a blob and not as the text A. The insert
    // succeeds and only the read objects.
    exec(
        "INSERT INTO asset_items (id, library_id, category, name, created_at, updated_at) VALUES ('x', 'l', 'c', "
        "X'41', 1, 2)");
    auto item = load_asset_item(*db, "x");
    ASSERT_FALSE(item);
    EXPECT_TRUE(item.error().starts_with("Failed to reload asset item: Invalid column type")) << item.error();
    // Ids are matched exactly. Row x exists, so trimming " x" would have given the column type
    // error instead of no rows.
    EXPECT_EQ(load_asset_item(*db, " x").error(), "Failed to reload asset item: Query returned no rows");
}

TEST(AssetTags, OnlyAnArrayOfStringsCounts) {
    // It is all or nothing: one number among the strings, or text after the closing bracket,
    // empties the whole list. Accepted tags keep their order, spaces, duplicates and empty
    // strings.
    const struct {
        std::string_view text;
        std::vector<std::string> tags;
    } cases[] = {
        {R"( ["a", " b", "a", ""] )", {"a", " b", "a", ""}},
        {"[]", {}},
        {R"(["a", 1])", {}},
        {R"({"a":"b"})", {}},
        {"not json", {}},
        {R"(["a"] x)", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_asset_tags_json(c.text), c.tags) << c.text;
}

TEST(AssetMetadata, EmptyObjectWrittenTightIsNone) {
    // Only {} with nothing between the braces means none, blanks around it aside; "{ }" is parsed
    // and stays an empty object. Unreadable text gives none too.
    const struct {
        std::string_view text;
        std::optional<std::string> metadata;  // compact JSON of the value
    } cases[] = {
        {"", std::nullopt},
        {" \u3000", std::nullopt},
        {"NULL", std::nullopt},
        {"null", std::nullopt},
        {"{}", std::nullopt},
        {" {} ", std::nullopt},
        {"{ }", "{}"},
        {"[]", "[]"},
        {"{x", std::nullopt},
        {R"({"b":1,"a":[true]})", R"({"a":[true],"b":1})"},
        {"\"text\"", "\"text\""},
        {"0", "0"},
        {"false", "false"},
    };
    for (const auto& c : cases) {
        const auto value = parse_asset_metadata_json(c.text);
        // The test is whether a value came back, not what it holds, so 0 and false still count as
        // metadata. Written keys come out sorted, a before b.
        EXPECT_EQ(value ? std::optional<std::string>(codec::write_json(*value)) : std::nullopt, c.metadata) << c.text;
    }
}

TEST(AssetMediaType, VoiceWinsThenAudioOrModelElseImage) {
    // Both inputs are compared trimmed, wide and no-break spaces included, and without regard to
    // case, unlike the row query's fall-back. The category must be the whole word: "voices" leaves
    // the decision to the media type.
    const struct {
        std::string_view category, media_type, stored;
    } cases[] = {
        {" VOICE ", "model", "audio"}, {"voice", "", "audio"},
        {"prop", " MODEL ", "model"},  {"prop", "Audio", "audio"},
        {"prop", "video", "image"},    {"prop", "", "image"},
        {"voices", "image", "image"},  {"\u3000voice\u00a0", "image", "audio"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_asset_media_type(c.category, c.media_type), c.stored) << c.category << "/" << c.media_type;
}

TEST(AssetPersistContext, SharedFolderOfTheKind) {
    // Without a second argument the role stays unset, not empty.
    const auto source = asset_media_persist_context("model");
    EXPECT_FALSE(source.project_id);
    EXPECT_FALSE(source.project_name);
    EXPECT_EQ(source.media_type, "model");
    EXPECT_FALSE(source.role);
    EXPECT_EQ(asset_media_persist_context("image", "preview").role, "preview");
}

}  // namespace
}  // namespace quorvane::assets
