// The library listing with its migration pass, and the preview repair.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "asset_fixture.hpp"
#include "assets/item_files.hpp"
#include "assets/records_codec.hpp"
#include "codec/codec.hpp"
#include "image/codecs.hpp"
#include "image/image.hpp"
#include "project/media_fields.hpp"

namespace quorvane::assets {
namespace {

using codec::Json;
using testing::AssetTest;

// Padding puts a long text into the PNG beside the picture, so a file can pass a size limit in
// bytes while its width and height stay the same.
std::vector<std::uint8_t> png_bytes(std::uint32_t w, std::uint32_t h, std::size_t padded_to = 0) {
    image::Image picture = image::Image::rgba8(w, h, 9, 8, 7, 255);
    auto bytes = padded_to == 0 ? image::encode_png(picture)
                                : image::encode_png_with_text(picture, {"pad", std::string(padded_to, 'x')});
    EXPECT_TRUE(bytes);
    if (padded_to != 0) {
        // Makes sure that the padding really counts in full, since a text stored in fewer bytes
        // would leave the file below the size a test asks for.
        EXPECT_GT(bytes->size(), padded_to);
    }
    return *bytes;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// A file that is written anew and moved into place gets another inode, so an equal inode shows
// that the stored file was not replaced, which equal bytes alone would not show.
ino_t inode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

class ListingTest : public AssetTest {
protected:
    void SetUp() override {
        AssetTest::SetUp();
        // The later update time, 9 against 5, puts "new" before "lib" in every listing below.
        exec("INSERT INTO asset_libraries VALUES ('lib', 'Lib', 1, 5), ('new', 'New', 1, 9)");
        // The trigger notes each update of an item row. It is part of the database, so it also
        // fires for writes made over the commands' own connection. Inserts are not counted, which
        // leaves put_item out.
        exec(
            "CREATE TABLE item_writes (id TEXT); CREATE TRIGGER count_item_writes AFTER UPDATE ON asset_items BEGIN "
            "INSERT INTO item_writes VALUES (NEW.id); END");
    }
    // The preview is pasted in as an SQL expression: callers pass NULL or a text with its own
    // single quotes. The source is quoted here. Rows start with an update time of 2, which later
    // checks use to see whether it moved.
    void put_item(std::string_view id, std::string_view source, std::string_view preview = "NULL",
                  std::string_view media_type = "image", std::string_view library = "lib") {
        // The older path columns hold the same values, as every writer stores
        // them, so the opener's backfills leave the row alone.
        exec(
            "INSERT INTO asset_items (id, library_id, category, media_type, name, source_path, preview_path, "
            "image_path, preview_image_path, created_at, updated_at) VALUES ('" +
            std::string(id) + "', '" + std::string(library) + "', 'c', '" + std::string(media_type) + "', '" +
            std::string(id) + "', '" + std::string(source) + "', " + std::string(preview) + ", '" +
            std::string(source) + "', COALESCE(" + std::string(preview) + ", ''), 1, 2)");
    }
    Json list() { return ok("list_asset_libraries", Json::object()); }
    // Searches all libraries and answers null for an item that is not listed, so a test can
    // compare with nullptr to show its absence.
    Json item_of(const Json& libraries, std::string_view id) {
        for (const Json& library : libraries) {
            for (const Json& item : library["items"]) {
                if (item["id"] == id) return item;
            }
        }
        return nullptr;
    }
    std::string row(std::string_view id, std::string_view expression) {
        return text("SELECT " + std::string(expression) + " FROM asset_items WHERE id = '" + std::string(id) + "'");
    }
};

TEST_F(ListingTest, OrderAndOrphans) {
    // Libraries without any items are listed too.
    EXPECT_EQ(ok("list_asset_libraries", Json::object()).size(), 2u);
    put_item("b", "https://h/b.png");
    put_item("A", "https://h/a.png");
    // Neither this item nor the subcategory below has a library that exists; both must be left out
    // without failing the listing.
    put_item("orphan", "https://h/o.png", "NULL", "image", "gone");
    exec("INSERT INTO asset_subcategories VALUES ('s', 'gone', 'c', 'n', 1, 1)");
    const Json libraries = list();
    ASSERT_EQ(libraries.size(), 2u);
    EXPECT_EQ(libraries[0]["id"], "new");
    EXPECT_EQ(libraries[1]["items"].size(), 2u);
    // "A" comes first although "b" was inserted before it.
    EXPECT_EQ(libraries[1]["items"][0]["id"], "A");
    EXPECT_EQ(libraries[0]["subcategories"], Json::array());
    // Web sources have nothing to bring in, so reading the list must not write to the item rows.
    EXPECT_EQ(text("SELECT COUNT(*) FROM item_writes"), "0");
}

TEST_F(ListingTest, OutsideFilesAreCopiedOnceAndLaterListingsWriteNothing) {
    const auto outside = env.root() / "outside" / "a.png";
    test::write_file(outside, as_text(png_bytes(5, 5)));
    const auto preview = env.root() / "outside" / "a-preview.png";
    test::write_file(preview, as_text(png_bytes(2, 2)));
    // Source and preview both lie outside the storage root, so one listing has two files to copy
    // for the same item.
    put_item("i", outside.string(), "'" + preview.string() + "'");
    put_item("web", "https://h/w.png");
    // The node knows the item's id but has no picture URL yet; the listing is expected to fill it
    // in.
    put_project("p", R"([{"id":"n","data":{"assetId":"i"}}])");

    const Json first = item_of(list(), "i");
    const std::string source = first["sourcePath"];
    const std::string stored_preview = first["previewPath"];
    EXPECT_TRUE(source.starts_with(storage_root().string())) << source;
    EXPECT_TRUE(stored_preview.starts_with(storage_root().string())) << stored_preview;
    EXPECT_TRUE(row("i", "source_path").starts_with("sb://storage/"));
    // Moving the files is not an edit by the user, so the update time stays at 2.
    EXPECT_EQ(row("i", "updated_at"), "2");
    // One reference row for the source and one for the preview.
    EXPECT_EQ(texts("SELECT path FROM asset_image_refs WHERE asset_id = 'i' ORDER BY path").size(), 2u);
    const Json nodes = codec::parse_json(text("SELECT nodes_json FROM projects")).value();
    // The project document gets the portable reference, not the full path that the listing
    // answers.
    EXPECT_TRUE(nodes[0]["data"]["imageUrl"].get<std::string>().starts_with("sb://storage/"));
    // Both paths are stored by a single update of the row, and the web item causes none.
    EXPECT_EQ(text("SELECT COUNT(*) FROM item_writes"), "1");

    // Inodes, revision and write count are taken after the first listing, which did all the
    // copying. The second one must leave each of them alone.
    const ino_t source_inode = inode_of(source);
    const ino_t preview_inode = inode_of(stored_preview);
    const std::string revision = text("SELECT graph_revision FROM projects");
    const Json second = item_of(list(), "i");
    EXPECT_EQ(second, first);
    EXPECT_EQ(text("SELECT COUNT(*) FROM item_writes"), "1");
    EXPECT_EQ(inode_of(source), source_inode);
    EXPECT_EQ(inode_of(stored_preview), preview_inode);
    // An equal revision shows that the project was not stored again, even with the same content.
    EXPECT_EQ(text("SELECT graph_revision FROM projects"), revision);
    EXPECT_EQ(item_of(list(), "web")["sourcePath"], "https://h/w.png");
}

// Items stored in the app's plain reference form are answered without the
// general conversions; every form must still answer what those give, and only
// files outside their folder are copied.
TEST_F(ListingTest, StoredReferencesAnswerTheirLocalFilesInEveryForm) {
    const auto relative = [&](const base::Result<std::filesystem::path>& dir) {
        EXPECT_TRUE(dir) << dir.error();
        return dir->lexically_relative(storage_root()).generic_string();
    };
    const std::string originals = relative(asset_originals_dir(app, "image"));
    const std::string previews = relative(asset_previews_dir(app));
    // The cases differ in how the reference is spelt and where its file lies. The blank in front
    // of "padded" stays in the row, yet the answer is the proper local path. The "%20" of
    // "encoded" has to be decoded to find "two words.png", and that row is stored anew.
    // "elsewhere" is under the root but not in the originals folder, so it is copied there.
    const struct {
        const char* id;
        std::string file;    // written under the root; the stored reference names it
        std::string stored;  // the reference as stored
        bool rewritten;      // copied into the originals folder and stored anew
        bool local;          // answered as the file under the originals folder
    } cases[] = {
        {"plain", originals + "/Shot_1.a-b.png", "sb://storage/" + originals + "/Shot_1.a-b.png", false, true},
        {"encoded", originals + "/two words.png", "sb://storage/" + originals + "/two%20words.png", true, true},
        {"padded", originals + "/padded.png", " sb://storage/" + originals + "/padded.png", false, true},
        // A dot segment is no storage reference: the text is answered as stored.
        {"dotted", originals + "/dotted.png", "sb://storage/" + originals + "/./dotted.png", false, false},
        {"elsewhere", "elsewhere/other.png", "sb://storage/elsewhere/other.png", true, true},
    };
    for (const auto& c : cases) {
        test::write_file(storage_root() / c.file, as_text(png_bytes(3, 3)));
        put_item(c.id, c.stored);
    }
    test::write_file(storage_root() / previews / "p.png", as_text(png_bytes(2, 2)));
    // This item shares its source with the case "plain" and adds a preview that is already in its
    // folder, so neither path needs to change.
    put_item("with-preview", "sb://storage/" + originals + "/Shot_1.a-b.png", "'sb://storage/" + previews + "/p.png'");

    const Json libraries = list();
    const project::StorageUris uris(app);
    for (const auto& c : cases) {
        const std::string answered = item_of(libraries, c.id)["sourcePath"];
        const std::string stored_now = row(c.id, "source_path");
        // A rewrite is seen by the stored text having changed from what the test put in.
        EXPECT_EQ(stored_now != c.stored, c.rewritten) << c.id << ": " << stored_now;
        // For local cases the answer must equal what the general conversion makes of the reference
        // as it is stored now, after the listing, so a rewritten row is checked against its new
        // reference.
        EXPECT_EQ(answered, c.local ? uris.to_local(stored_now) : c.stored) << c.id;
        EXPECT_EQ(answered.starts_with((storage_root() / originals).string() + "/"), c.local)
            << c.id << ": " << answered;
        // Where nothing was rewritten the answer has to be the very file the test wrote, which
        // does not depend on the conversion used above.
        if (c.local && !c.rewritten) {
            EXPECT_EQ(answered, (storage_root() / c.file).string()) << c.id;
        }
    }
    const Json with_preview = item_of(libraries, "with-preview");
    EXPECT_EQ(with_preview["sourcePath"], (storage_root() / originals / "Shot_1.a-b.png").string());
    EXPECT_EQ(with_preview["previewPath"], (storage_root() / previews / "p.png").string());
    EXPECT_EQ(row("with-preview", "preview_path"), "sb://storage/" + previews + "/p.png");
    // A second listing finds everything settled and writes nothing.
    const std::string writes = text("SELECT COUNT(*) FROM item_writes");
    EXPECT_EQ(list(), libraries);
    EXPECT_EQ(text("SELECT COUNT(*) FROM item_writes"), writes);
}

TEST_F(ListingTest, AnItemWhoseOutsideFileIsGoneStaysListedAndDeletable) {
    // The missing item comes first, so a listing that stopped at it would
    // leave the good one and the other library unanswered.
    put_item("a-missing", (env.root() / "outside" / "gone.png").string());
    put_item("b-ok", (env.root() / "outside" / "fine.png").string());
    test::write_file(env.root() / "outside" / "fine.png", as_text(png_bytes(2, 2)));
    // The same outside file also serves an item of the other library, which shows that both
    // libraries are worked through after the failure.
    put_item("c-other", (env.root() / "outside" / "fine.png").string(), "NULL", "image", "new");

    const Json libraries = list();
    ASSERT_EQ(libraries.size(), 2u);
    EXPECT_EQ(item_of(libraries, "a-missing")["sourcePath"], (env.root() / "outside" / "gone.png").string());
    // The item whose file is gone keeps its path both in the answer and in the row; nothing is
    // blanked out.
    EXPECT_EQ(row("a-missing", "source_path"), (env.root() / "outside" / "gone.png").string());
    EXPECT_TRUE(row("b-ok", "source_path").starts_with("sb://storage/"));
    EXPECT_TRUE(row("c-other", "source_path").starts_with("sb://storage/"));
    EXPECT_TRUE(item_of(libraries, "c-other")["sourcePath"].get<std::string>().starts_with(storage_root().string()));

    // Deleting needs no file, so the user can still get rid of such an item.
    EXPECT_EQ(ok("delete_asset_item", {{"assetItemId", "a-missing"}}), nullptr);
    EXPECT_EQ(item_of(list(), "a-missing"), nullptr);
}

// The listing is written as text straight from its rows: it must be the very
// text the records give when the codec writes them (the answer the page has
// always read), with every kind of field, text outside ASCII and control
// characters, empty libraries and lists, and items brought in from outside
// written at their rows' places.
TEST_F(ListingTest, TheListingIsTheTextItsRecordsGive) {
    // Same helper as in the reference test: the folder below the root, as a reference spells it.
    const auto relative = [&](const base::Result<std::filesystem::path>& dir) {
        EXPECT_TRUE(dir) << dir.error();
        return dir->lexically_relative(storage_root()).generic_string();
    };
    const std::string originals = relative(asset_originals_dir(app, "image"));
    test::write_file(storage_root() / originals / "settled.png", as_text(png_bytes(3, 3)));
    const auto outside = env.root() / "outside" / "brought.png";
    test::write_file(outside, as_text(png_bytes(2, 2)));
    // The library name holds quotes, a tab and text outside ASCII, all of which the writer has to
    // escape or pass on correctly. The library has neither items nor subcategories, and the orphan
    // subcategory must not appear.
    exec(
        "INSERT INTO asset_libraries VALUES ('empty', '空的 \"库\"\t✓', 2, 7);"
        "INSERT INTO asset_subcategories VALUES ('s2', 'lib', 'c', 'beta', 1, 2), ('s1', 'lib', 'c', 'Alpha', 3, 4),"
        " ('s0', 'lib', 'a', 'zeta', 5, 6), ('orphan', 'gone', 'c', 'x', 1, 1);");
    const auto put = [&](std::string_view values) {
        exec(
            "INSERT INTO asset_items (id, library_id, category, media_type, subcategory_id, name, description, "
            "tags_json, source_path, preview_path, image_path, preview_image_path, mime_type, duration_ms, "
            "aspect_ratio, metadata_json, created_at, updated_at) VALUES (" +
            std::string(values) + ")");
    };
    // Every field has a value here. The description ends in the control character 1 and a line
    // feed. The update time is 2^53 + 1, which a double cannot hold, so a detour through floating
    // point would change it. The metadata keys are out of order on purpose.
    put("'full', 'lib', 'c', 'audio', 's1', 'a full', '说明 \"q\" \\ ' || char(1) || char(10), '[\"a\",\"标签\"]', "
        "'https://h/a.mp3', 'https://h/a.png', 'https://h/a.mp3', 'https://h/a.png', 'audio/mpeg', 1200, '16:9', "
        "'{\"z\":\"文\",\"b\":1.5,\"a\":[true,null,-3]}', -1, 9007199254740993");
    // The opposite of the row above: an empty kind, tags that are not JSON, an empty source with
    // only the older image_path filled, and NULL wherever the columns allow it.
    put("'bare', 'lib', 'c', '', NULL, 'B bare', '', 'not json', '', NULL, 'https://h/old.png', '', NULL, NULL, "
        "'1:1', '{}', 0, 0");
    // Already in its folder, so it is listed without being copied. Its metadata is the JSON text
    // "null".
    put("'settled', 'lib', 'c', 'image', NULL, 'c settled', '', '[]', 'sb://storage/" + originals +
        "/settled.png', NULL, '', '', 'image/png', NULL, '4:3', 'null', 1, 2");
    // The one file that the first round has to bring in. Its metadata consists of blanks only.
    put("'brought', 'lib', 'c', 'image', NULL, 'b brought', '', '[]', '" + outside.string() +
        "', NULL, '', '', NULL, NULL, '1:1', '   ', 1, 2");
    // Its file does not exist, so it stays unsettled in both rounds. The metadata tests objects
    // and lists nested in each other.
    put("'gone', 'lib', 'c', 'image', NULL, 'd gone', '', '[]', '" + (env.root() / "outside" / "gone.png").string() +
        "', NULL, '', '', NULL, NULL, '1:1', '{\"n\":{\"deep\":[{}]}}', 1, 2");
    // The only item of the library "new", with metadata that is a list and not an object.
    put("'voice', 'new', 'voice', 'image', NULL, 'ü voice', '', '[]', 'https://h/v.wav', NULL, '', '', NULL, 5, '1:1', "
        "'[1,2]', 1, 2");
    // Names a library that does not exist, so no library below may contain it.
    put("'lost', 'gone', 'c', 'image', NULL, 'lost', '', '[]', 'https://h/l.png', NULL, '', '', NULL, NULL, '1:1', "
        "'{}', 1, 2");

    // In the first round a row changes while the list is being answered; in the second the file is
    // already in place. The same expectations hold for both.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "with an item brought in" : "all settled");
        const shell::Answer answer = call("list_asset_libraries");
        ASSERT_TRUE(answer.ok) << answer.json;
        const auto records = codec::from_text<std::vector<AssetLibraryRecord>>(answer.json);
        ASSERT_TRUE(records) << records.error().text();
        // Reading the answer into records and writing these again must give the same bytes. This
        // catches differences in key order, escaping or left-out fields that a comparison of
        // parsed values would miss.
        EXPECT_EQ(codec::to_text(*records), answer.json);

        std::vector<std::string> libraries;
        for (const auto& library : *records) libraries.push_back(library.id);
        // The newest library comes first: the update times are 9, 7 and 5.
        EXPECT_EQ(libraries, (std::vector<std::string>{"new", "empty", "lib"}));
        const AssetLibraryRecord& empty = records->at(1);
        EXPECT_EQ(empty.name, "空的 \"库\"\t✓");
        EXPECT_TRUE(empty.items.empty());
        EXPECT_TRUE(empty.subcategories.empty());
        const AssetLibraryRecord& lib = records->at(2);
        std::vector<std::string> subcategories, items;
        for (const auto& subcategory : lib.subcategories) subcategories.push_back(subcategory.id);
        for (const auto& item : lib.items) items.push_back(item.id);
        // Category goes before name: s0 leads with category "a" although it is called "zeta", then
        // "Alpha" and "beta" follow within "c".
        EXPECT_EQ(subcategories, (std::vector<std::string>{"s0", "s1", "s2"}));
        // Names are ordered without regard to case: "a full", "B bare", "b brought", "c settled",
        // "d gone". The item brought in keeps its place between the others.
        EXPECT_EQ(items, (std::vector<std::string>{"full", "bare", "brought", "settled", "gone"}));
        const AssetItemRecord& full = lib.items.at(0);
        EXPECT_EQ(full.media_type, "audio");
        EXPECT_EQ(full.subcategory_id, "s1");
        EXPECT_EQ(full.description, "说明 \"q\" \\ \x01\n");
        EXPECT_EQ(full.tags, (std::vector<std::string>{"a", "标签"}));
        EXPECT_EQ(full.preview_path, "https://h/a.png");
        EXPECT_EQ(full.duration_ms, 1200);
        // A value rounded to a double would read 9007199254740992 here.
        EXPECT_EQ(full.updated_at, 9007199254740993);
        EXPECT_EQ(full.metadata, codec::parse_json(R"({"a":[true,null,-3],"b":1.5,"z":"文"})").value());
        const AssetItemRecord& bare = lib.items.at(1);
        // An empty kind is answered as "image".
        EXPECT_EQ(bare.media_type, "image");
        // With an empty source the older image_path is answered in its place.
        EXPECT_EQ(bare.source_path, "https://h/old.png");
        EXPECT_TRUE(bare.tags.empty());
        // Stored metadata of "{}" means none, as in the answer to a library rename.
        EXPECT_EQ(bare.metadata, std::nullopt);
        EXPECT_EQ(bare.mime_type, std::nullopt);
        // A search limited to position 0 that finds the root there means that the path begins with
        // it.
        EXPECT_EQ(lib.items.at(2).source_path.rfind(storage_root().string(), 0), 0u) << lib.items.at(2).source_path;
        EXPECT_EQ(lib.items.at(3).source_path, (storage_root() / originals / "settled.png").string());
        EXPECT_EQ(lib.items.at(4).source_path, (env.root() / "outside" / "gone.png").string());
        EXPECT_EQ(records->at(0).items.at(0).metadata, codec::parse_json("[1,2]").value());
    }
}

// The extension tells a viewer how to read a model. A ".fbx" file keeps its own when it is copied
// in, while ".obj" is not among the kept ones and is stored as ".bin".
TEST_F(ListingTest, ModelFilesKeepTheirKind) {
    test::write_file(env.root() / "outside" / "m.fbx", "fbx");
    test::write_file(env.root() / "outside" / "m.obj", "obj");
    put_item("fbx", (env.root() / "outside" / "m.fbx").string(), "NULL", "model");
    put_item("obj", (env.root() / "outside" / "m.obj").string(), "NULL", "model");
    const Json libraries = list();
    EXPECT_TRUE(item_of(libraries, "fbx")["sourcePath"].get<std::string>().ends_with(".fbx"));
    EXPECT_TRUE(item_of(libraries, "obj")["sourcePath"].get<std::string>().ends_with(".bin"));
}

class RepairTest : public ListingTest {
protected:
    // A null dimension leaves the preview size to the command's default, which the table below
    // shows to be 512 for the longer side.
    Json repair(std::string_view id, Json dimension = nullptr) {
        return ok("repair_asset_item_preview", {{"assetItemId", id}, {"maxPreviewDimension", dimension}});
    }
};

TEST_F(RepairTest, PreviewSizesAroundTheLimits) {
    // The cases lie on both sides of two limits. A longer side of 2048 still allows a plain copy
    // and 2049 does not. The same 2000 by 1500 picture is copied at about 1.5 million bytes and
    // scaled at about 2.5 million. Scaling sets the longer side to 512 and rounds the other: 100 *
    // 512 / 2049 is 24.99, giving 25, and 2000 * 512 / 3000 is 341.33, giving 341.
    const struct {
        std::uint32_t w, h;
        std::size_t padded_to;
        bool copy_of_source;
        std::uint32_t preview_w, preview_h;
    } cases[] = {
        {300, 200, 0, true, 300, 200},
        {2000, 1500, 1'500'000, true, 2000, 1500},
        {2000, 1500, 2'500'000, false, 512, 384},
        {2048, 100, 0, true, 2048, 100},
        {2049, 100, 0, false, 512, 25},
        {3000, 2000, 0, false, 512, 341},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Ids run from i0 to i5 and appear in the messages, so a failure points to its row in the
        // table.
        const std::string id = "i" + std::to_string(n++);
        const auto source = env.root() / "src" / (id + ".png");
        const auto bytes = png_bytes(c.w, c.h, c.padded_to);
        test::write_file(source, as_text(bytes));
        put_item(id, source.string());
        const Json repaired = repair(id);
        const std::string preview = repaired["previewPath"];
        // Copy means the same bytes under a ".png" name. For the scaled cases the whole condition
        // has to be false.
        EXPECT_EQ(preview.ends_with(".png") && test::read_file(preview) == as_text(bytes), c.copy_of_source) << id;
        const auto data = test::read_file(preview);
        // The size is read from the file that was written, so a copied preview is measured in the
        // same way as a scaled one.
        auto header = image::probe_image(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
        ASSERT_TRUE(header) << header.error();
        EXPECT_EQ(header->width, c.preview_w) << id;
        EXPECT_EQ(header->height, c.preview_h) << id;
        EXPECT_EQ(row(id, "preview_path"), "sb://storage/" + preview.substr(storage_root().string().size() + 1));
        // A repair that makes a preview counts as a change to the item, unlike the copying done by
        // a listing.
        EXPECT_NE(row(id, "updated_at"), "2");
    }
}

TEST_F(RepairTest, KeepsUsablePreviewsAndLeavesOtherKindsAlone) {
    // No such file exists, and none is needed: for audio the command answers the item as it is and
    // makes no preview.
    put_item("audio", "/x.mp3", "NULL", "audio");
    EXPECT_EQ(repair("audio")["previewPath"], nullptr);
    EXPECT_EQ(row("audio", "updated_at"), "2");
    const auto preview = env.root() / "p.png";
    // A preview counts as usable when its file exists and is not empty. Its content is not
    // decoded, which this text file shows.
    test::write_file(preview, "not an image but not empty");
    put_item("kept", "https://h/a.png", "'" + preview.string() + "'");
    // A requested size of 10 does not lead to a new preview while the present one is usable.
    EXPECT_EQ(repair("kept", 10)["previewPath"], preview.string());
    // Neither the audio item nor the kept preview may cause a write up to this point.
    EXPECT_EQ(text("SELECT COUNT(*) FROM item_writes"), "0");
    // The same usable file, this time given as a file URL. The file is kept, but the row is
    // changed to the plain path.
    put_item("url", "https://h/a.png", "'file://" + preview.string() + "'");
    EXPECT_EQ(repair("url")["previewPath"], preview.string());
    EXPECT_EQ(row("url", "preview_path"), preview.string());
    // With no preview to fall back on the command needs a local source, and it does not fetch one
    // from the web.
    put_item("web", "https://h/a.png");
    EXPECT_EQ(error("repair_asset_item_preview", {{"assetItemId", "web"}}),
              "Local image source path is required, got non-local value: https://h/a.png");
    // A source of blanks is reported as empty, with a message different from the one for a web
    // address.
    put_item("blank", " ");
    EXPECT_EQ(error("repair_asset_item_preview", {{"assetItemId", "blank"}}), "Asset source path is empty");
    EXPECT_EQ(error("repair_asset_item_preview", {{"assetItemId", "none"}}),
              "Failed to reload asset item: Query returned no rows");
    // A negative size is refused while the arguments are read, so the error about the web source
    // seen above does not come up.
    EXPECT_TRUE(error("repair_asset_item_preview", {{"assetItemId", "web"}, {"maxPreviewDimension", -1}})
                    .starts_with("invalid args `maxPreviewDimension`"));
}

}  // namespace
}  // namespace quorvane::assets
