// Which item texts name local files, the containment test against a media
// folder, copying model files, and the item's path and reference rows.
#include "assets/paths.hpp"

#include <gtest/gtest.h>

#include "asset_fixture.hpp"
#include "assets/records.hpp"
#include "project/writer_gate.hpp"

namespace quorvane::assets {
namespace {

using testing::AssetTest;

// Checks how texts are judged and turned into paths, then how copying a model and writing item
// rows act on files and the database. The plain tests work on strings alone and create none of the
// paths they name. The ModelSourceTest cases build on the AssetTest fixture: they call the
// function under test, then read the copied file or the stored rows back. Rows are written through
// a writer taken from enter_writer_gate.
TEST(LocalPathFromSource, TextRulesOnly) {
    const struct {
        std::string_view source;
        std::optional<std::string> local;
    } cases[] = {
        {"  C:\\clips\\a.png \u3000", "C:\\clips\\a.png"},
        {"d:/a.png", "d:/a.png"},
        {"C:a.png", std::nullopt},
        {"1:/a.png", std::nullopt},
        {"\\\\server\\share\\a.png", "\\\\server\\share\\a.png"},
        {"/home/u/a.png", "/home/u/a.png"},
        {"/", "/"},
        {"clips/a.png", std::nullopt},
        {"a.png", std::nullopt},
        {"file:///C:/my%20clips/a.png", "C:/my clips/a.png"},
        {"file:///home/u/a%2Fb.png", "/home/u/a/b.png"},
        {"FILE:///C:/x%20y.png", "FILE:///C:/x y.png"},
        {"file:///bad%ff.png", "/bad%ff.png"},
        {"file://file:///x%zz.png", "/x%zz.png"},
        {"HTTP://host/a.png", std::nullopt},
        {"https://host/a.png", std::nullopt},
        {"Data:image/png;base64,AAAA", std::nullopt},
        {"blob:abc", std::nullopt},
        {"sb://storage/images/a.png", std::nullopt},
        {"asset://localhost/a.png", std::nullopt},
        {"", std::nullopt},
        {" \u00a0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(local_path_from_source(c.source), c.local) << c.source;
}

TEST(IsLocalFileOutsideDir, ComparesKeysNotPrefixes) {
    const std::filesystem::path dir = "C:\\Root\\media\\x";
    // The key c:/root/media/xy/a.png starts with c:/root/media/x yet is outside, because a match
    // must end at a slash or at the end of the key. False does not mean inside: URLs and relative
    // paths are not local and give false too.
    const struct {
        std::string_view source;
        bool outside;
    } cases[] = {
        {"c:/root/media/x/a.png", false}, {"C:\\Root\\media\\x", false},
        {"C:\\Root\\media\\x\\", false},  {"C:\\Root\\media\\xy\\a.png", true},
        {"D:\\other\\a.png", true},       {"https://host/a.png", false},
        {"relative/a.png", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_file_outside_dir(dir, c.source), c.outside) << c.source;
    EXPECT_FALSE(is_local_file_outside_dir("/srv/media", "file:///srv/media/a%20b.png"));
    EXPECT_TRUE(is_local_file_outside_dir("/srv/media", "/srv/mediax/a.png"));
    EXPECT_EQ(path_prefix_key("C:\\A\\B\\\\"), "c:/a/b");
}

TEST(TrimOptionalText, BlankIsNone) {
    EXPECT_EQ(trim_optional_text(std::optional<std::string>(" \u3000a b\u00a0")), "a b");
    EXPECT_EQ(trim_optional_text(std::optional<std::string>(" ")), std::nullopt);
    EXPECT_EQ(trim_optional_text(std::optional<std::string>()), std::nullopt);
}

class ModelSourceTest : public AssetTest {};

TEST_F(ModelSourceTest, KnownExtensionsKeptOthersAreBin) {
    const auto context = asset_media_persist_context("model");
    const struct {
        std::string_view name;
        std::string_view extension;
    } cases[] = {
        {"Robot.GLB", ".glb"}, {"scene.gltf", ".gltf"}, {"rig.fbx", ".fbx"}, {"mesh.obj", ".bin"}, {"noext", ".bin"}};
    int n = 0;
    for (const auto& c : cases) {
        const auto file = env.root() / "outside" / std::string(c.name);
        // The counter gives each file its own bytes, so the comparison below would notice a copy
        // taken from another case.
        test::write_file(file, "model bytes " + std::to_string(n++));
        auto stored = persist_model_source(app, "  " + file.string() + " ", context);
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(std::filesystem::path(*stored).extension(), c.extension) << c.name;
        EXPECT_TRUE(std::filesystem::path(*stored).string().starts_with(storage_root().string())) << *stored;
        // The source is read after the call, so it must still be there: the model is copied, not
        // moved.
        EXPECT_EQ(test::read_file(*stored), test::read_file(file));
    }
    EXPECT_EQ(persist_model_source(app, "https://host/a.glb", context).error(),
              "Model source must be a readable local file");
    // Unlike the URL above, this text passes the local path check and fails only when the file is
    // read.
    const auto missing = persist_model_source(app, (env.root() / "gone.glb").string(), context);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to read model source: ")) << missing.error();
}

TEST_F(ModelSourceTest, ImageRefsOneRowPerKeyAndPathUpdateWithoutPreview) {
    // Both texts reduce to the key c:/x/a.png once blanks, case, backslashes and the trailing
    // slash are evened out, so they share one row.
    ASSERT_TRUE(replace_asset_item_image_refs(project::enter_writer_gate(*db).writer(*db), "a", "C:\\X\\A.png",
                                              " c:/x/a.png/ "));
    EXPECT_EQ(texts("SELECT path FROM asset_image_refs WHERE asset_id = 'a'"), std::vector<std::string>{"c:/x/a.png"});
    ASSERT_TRUE(
        replace_asset_item_image_refs(project::enter_writer_gate(*db).writer(*db), "a", std::nullopt, std::nullopt));
    EXPECT_TRUE(texts("SELECT path FROM asset_image_refs WHERE asset_id = 'a'").empty());

    // Both preview columns start filled, so the update below has something to clear.
    exec(
        "INSERT INTO asset_items (id, library_id, category, name, created_at, updated_at, preview_path, "
        "preview_image_path) VALUES ('i', 'l', 'c', 'n', 1, 2, '/p.png', '/p.png')");
    ASSERT_TRUE(update_asset_item_paths(project::enter_writer_gate(*db).writer(*db), "i", "sb://storage/images/a.png",
                                        std::nullopt));
    // In SQL, joining NULL with || makes the whole text NULL, hence the COALESCE. With no preview
    // given, preview_path becomes NULL but preview_image_path becomes an empty text, seen as the
    // gap between the last two bars; updated_at keeps its 2.
    EXPECT_EQ(texts("SELECT source_path || '|' || image_path || '|' || COALESCE(preview_path, '<null>') || '|' || "
                    "preview_image_path || '|' || updated_at FROM asset_items"),
              std::vector<std::string>{"sb://storage/images/a.png|sb://storage/images/a.png|<null>||2"});
    EXPECT_EQ(texts("SELECT path FROM asset_image_refs WHERE asset_id = 'i'"),
              std::vector<std::string>{"sb://storage/images/a.png"});
    // An id that names no row is no error.
    EXPECT_TRUE(update_asset_item_paths(project::enter_writer_gate(*db).writer(*db), "none", "/x.png", "/y.png"));
}

}  // namespace
}  // namespace quorvane::assets
