/*
 * Checks how exported images are named and where they land, using real files in temporary folders.
 * Name cleaning and the choice of a free path are tested alone first. The savers come next: they
 * take raw bytes or a data URL and answer with the path written or an error text. Most of the
 * tests pin that an existing file is kept and the new one gets a number; saving to an exact path
 * is the exception and replaces the file.
 */
#include "image/save_copy.hpp"

#include <gtest/gtest.h>

#include "image/base64.hpp"
#include "image/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::image {
namespace {

namespace fs = std::filesystem;

// A data URL carries its own pixels, so the savers need neither a source file nor a network.
std::string png_url() {
    return "data:image/png;base64," + base64_encode(fixture::png_of(fixture::gradient(3, 3)));
}
// The JPEG twin lets a test tell an extension taken from the source (jpg) from the png default.
std::string jpeg_url() {
    return "data:image/jpeg;base64," + base64_encode(fixture::jpeg_of(fixture::gradient(3, 3)));
}

TEST(ExportNames, SanitizedStems) {
    // Forbidden characters are dropped, not replaced, and outer spaces and dots are trimmed; when
    // nothing remains, the stem becomes storyboard-image. Device names match in any letter case
    // but as the whole stem: Com7 gets -file, while COM0, LPT10 and con.txt stay as they are.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  Shot 12: close/up? ", "Shot 12 closeup"},
        {". notes .", "notes"},
        {"...", "storyboard-image"},
        {"", "storyboard-image"},
        {"con", "con-file"},
        {"Com7", "Com7-file"},
        {"COM0", "COM0"},
        {"LPT10", "LPT10"},
        {"con.txt", "con.txt"},
        {"clock$", "clock$-file"},
        {"a\x01\u0085b", "ab"},
        {"分镜 <1>", "分镜 1"},
        {"??", "storyboard-image"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(sanitize_export_file_stem(in), out) << in;
}

TEST(ExportNames, UniquePaths) {
    test::TempDir dir;
    test::write_file(dir / "a.png", "1");
    test::write_file(dir / "a-1.png", "2");
    test::write_file(dir / "notes", "3");
    // a.png and a-1.png are taken, so counting goes on to 2. A name without an extension gains
    // .png when it is numbered, as notes shows.
    EXPECT_EQ(unique_export_path(dir / "a.png"), dir / "a-2.png");
    EXPECT_EQ(unique_export_path(dir / "free.png"), dir / "free.png");
    EXPECT_EQ(unique_export_path(dir / "notes"), dir / "notes-1.png");
}

TEST(SaveCopy, NeverReplacesAndNumbersClashes) {
    test::TempDir dir;
    const std::vector<std::uint8_t> first = {1, 2, 3};
    auto a = save_as_new_file(dir / "x.png", first);
    ASSERT_TRUE(a) << a.error();
    auto b = save_as_new_file(dir / "x.png", std::vector<std::uint8_t>{9});
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*a, dir / "x.png");
    EXPECT_EQ(*b, dir / "x-1.png");
    EXPECT_EQ(test::read_file(dir / "x.png"), std::string("\1\2\3", 3));
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

    test::TempDir full;
    test::write_file(full / "f.png", "u");
    // Takes f.png and f-1.png to f-9999.png, which is 10000 files and leaves no name to try.
    for (int n = 1; n <= kMaxNumberedNames; ++n) test::write_file(full / ("f-" + std::to_string(n) + ".png"), "u");
    auto none = save_as_new_file(full / "f.png", first);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "every name from f.png to f-9999.png is taken");
    EXPECT_EQ(test::read_file(full / "f.png"), "u");
    // Still 10000 entries: the failed save added nothing, not even a temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(full.path()), fs::directory_iterator()), 10000);
}

TEST(SaveCopy, ToDirectory) {
    test::TempDir dir;
    // Neither folder exists yet; the first save has to create both.
    const fs::path target = dir / "new" / "folder";
    auto first = save_image_source_to_directory(png_url(), target.string(), std::string("scene 3: close-up?"));
    // The spaces around the directory are trimmed, so this save meets the first one's file and is
    // numbered -1.
    auto second =
        save_image_source_to_directory(png_url(), "  " + target.string() + " ", std::string("scene 3: close-up?"));
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(fs::path(*first).filename(), "scene 3 close-up.png");
    EXPECT_EQ(fs::path(*second).filename(), "scene 3 close-up-1.png");
    EXPECT_EQ(test::read_file(*first), test::read_file(*second));

    // No name and the sanitizer's own fallback name are treated alike: both get a generated name.
    // The fallback itself would fail the check below, since storyboard-image does not begin with
    // storyboard-1.
    for (const std::optional<std::string>& suggested :
         {std::optional<std::string>(), std::optional<std::string>("storyboard-image")}) {
        auto stamped = save_image_source_to_directory(jpeg_url(), target.string(), suggested);
        ASSERT_TRUE(stamped);
        const std::string name = fs::path(*stamped).filename().string();
        EXPECT_TRUE(name.starts_with("storyboard-1")) << name;
        EXPECT_TRUE(name.ends_with(".jpg")) << name;
    }
    EXPECT_EQ(save_image_source_to_directory(png_url(), "   ", std::nullopt).error(), "Target directory is empty");
    EXPECT_EQ(save_image_source_to_directory(" ", target.string(), std::nullopt).error(), "Image source is empty");
}

TEST(SaveCopy, ToDownloadsFromUserDirs) {
    test::IsolatedEnvironment env;
    // With the variable unset, the folder has to come from the user-dirs file or, without one,
    // from the home folder.
    env.env().unset("XDG_DOWNLOAD_DIR");
    // No user-dirs file: the home folder.
    auto home = save_image_source_to_downloads(png_url(), std::string("shot"));
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(fs::path(*home), env.home() / "shot.png");

    fs::create_directories(env.config_home());
    test::write_file(env.config_home() / "user-dirs.dirs",
                     "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    // The .jpg in the suggested name counts as part of the stem. The real extension follows it,
    // and the number goes between the two.
    for (const char* expected : {"frame.jpg.png", "frame.jpg-1.png"}) {
        auto saved = save_image_source_to_downloads(png_url(), std::string("frame.jpg"));
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(fs::path(*saved), env.home() / "Fetched" / expected);
    }
    env.env().unset("HOME");
    EXPECT_EQ(save_image_source_to_downloads(png_url(), std::nullopt).error(), "Failed to resolve user dirs");
}

TEST(SaveCopy, ToPathReplacesAndAddsExtension) {
    test::TempDir dir;
    auto shot = save_image_source_to_path(jpeg_url(), (dir / "out" / "shot").string());
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_EQ(fs::path(*shot), dir / "out" / "shot.jpg");
    // The out folder is there because the save above created it.
    test::write_file(dir / "out" / "shot.png", "old");
    // An extension already in the path is kept even when it disagrees with the data: JPEG bytes
    // replace the old content under the .png name.
    auto replaced = save_image_source_to_path(jpeg_url(), (dir / "out" / "shot.png").string());
    ASSERT_TRUE(replaced);
    EXPECT_NE(test::read_file(dir / "out" / "shot.png"), "old");
    // Both arguments are blank here, which pins that the source is checked before the path.
    EXPECT_EQ(save_image_source_to_path(" ", "  ").error(), "Image source is empty");
    EXPECT_EQ(save_image_source_to_path(png_url(), "  ").error(), "Target path is empty");
}

TEST(SaveCopy, ToDebugFolder) {
    test::TempDir dir;
    // The folder is passed as a callable that may fail, so the saver must handle its error as well
    // as its path.
    auto debug = [&]() -> std::expected<fs::path, std::string> { return dir / "debug"; };
    auto grid = save_image_source_to_app_debug_dir(debug, png_url(), std::nullopt, std::string("a"));
    ASSERT_TRUE(grid) << grid.error();
    EXPECT_EQ(fs::path(*grid), dir / "debug" / "grid" / "a.png");
    // The slash is removed from the category, so a/b becomes the single folder ab and not two
    // levels. Without a category, as above, the folder is grid.
    auto nested = save_image_source_to_app_debug_dir(debug, png_url(), std::string("a/b"), std::nullopt);
    ASSERT_TRUE(nested);
    EXPECT_EQ(fs::path(*nested).parent_path(), dir / "debug" / "ab");
    EXPECT_TRUE(fs::path(*nested).filename().string().starts_with("debug-"));
    auto failing = []() -> std::expected<fs::path, std::string> {
        return std::unexpected(std::string("no storage root"));
    };
    // The callable's error reaches the caller unchanged.
    EXPECT_EQ(save_image_source_to_app_debug_dir(failing, png_url(), std::nullopt, std::nullopt).error(),
              "no storage root");
}

}  // namespace
}  // namespace quorvane::image
