/*
 * Checks how an encoded picture becomes a stored original, preview and thumbnail, and when the
 * original's path serves in place of a smaller copy. The tests pass fixture bytes or data URLs to
 * the library with a MediaStore sink, then use the returned paths to look up the stored bytes and
 * probe their size. The store's list of writes shows what was stored and how often, including on
 * failure. Files are named by content, so storing the same bytes twice would not show in the map
 * of files, but it does in that list.
 */
#include "image/node_image.hpp"

#include <gtest/gtest.h>

#include "image/base64.hpp"
#include "image/codecs.hpp"
#include "image/fixtures.hpp"
#include "image/media_store.hpp"
#include "image/resize.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::image {
namespace {

// Reads the dimensions from the stored bytes, not from what the library reported. Unreadable bytes
// record a failure and give a default Size, so the calling test carries on.
Size size_of(const std::vector<std::uint8_t>& png) {
    auto header = probe_image(png);
    EXPECT_TRUE(header);
    return header ? Size{header->width, header->height} : Size{};
}

// Preview sizes are clamped to 64 to 4096, with 256 when none is given. Thumbnail sizes are
// instead picked from a fixed set: 200 lies between two accepted sizes, yet falls back to 96 and
// is not moved to the nearest. Ratio labels are divided by the greatest common divisor, 120 for
// 1920 × 1080, so 1023 × 767, which share no factor, stay as they are.
TEST(NodeImage, SizeSettingsAndRatioLabels) {
    EXPECT_EQ(resolve_preview_dimension(std::nullopt), 256u);
    EXPECT_EQ(resolve_preview_dimension(10), 64u);
    EXPECT_EQ(resolve_preview_dimension(100000), 4096u);
    for (auto [in, out] : {std::pair{std::optional<std::uint32_t>{}, 96u},
                           {200u, 96u},
                           {96u, 96u},
                           {128u, 128u},
                           {512u, 512u},
                           {0u, 96u}}) {
        EXPECT_EQ(resolve_thumbnail_dimension(in), out);
    }
    EXPECT_EQ(aspect_ratio_label(1920, 1080), "16:9");
    EXPECT_EQ(aspect_ratio_label(1000, 1000), "1:1");
    EXPECT_EQ(aspect_ratio_label(1023, 767), "1023:767");
    EXPECT_EQ(aspect_ratio_label(0, 0), "1:1");
    EXPECT_EQ(aspect_ratio_label(80, 40), "2:1");
}

// At 80 × 40 the picture fits both default limits, 256 and 96, so all three paths are the same and
// the sink is called once.
TEST(NodeImage, SmallImageIsStoredOnceWithoutDecoding) {
    fixture::MediaStore store;
    fixture::InfoLogs logs;
    auto prepared = prepare_node_image_binary(fixture::png_of(fixture::gradient(80, 40)), std::nullopt, std::nullopt,
                                              std::nullopt, store.sink());
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->preview_image_path, prepared->image_path);
    EXPECT_EQ(prepared->thumbnail_image_path, prepared->image_path);
    EXPECT_EQ(prepared->thumbnail_max_dimension, 96u);
    EXPECT_EQ(prepared->aspect_ratio, "2:1");
    EXPECT_EQ(store.writes.size(), 1u);
    EXPECT_TRUE(logs.contains(log::Level::Info, "quorvane_lib::commands::image", "bypass_preview=true"));
    EXPECT_TRUE(
        logs.contains(log::Level::Info, "quorvane_lib::commands::image", "prepare_node_image done [binary]: bytes="));
}

// Being larger than the preview limit is not enough to get a preview: both 1600 × 1200 JPEGs
// exceed the default 256, but only the one over 2 MB gets a 256 × 192 copy. The thumbnail is
// decided separately, so an original can serve as the preview and still get a thumbnail.
TEST(NodeImage, PreviewAndThumbnailDecisions) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<std::uint32_t> preview;
        std::optional<Size> preview_size;  // none: the original serves
        std::optional<Size> thumbnail_size;
    };
    // Noise makes JPEGs large: quality 95 at 1600 × 1200 is well over 2 MB.
    const auto big_jpeg = fixture::jpeg_of(fixture::noise_rgb(1600, 1200), 95);
    // The two JPEG rows differ only in byte size, so the test stops if an encoder change moves
    // either file across the 2 MB mark.
    ASSERT_GT(big_jpeg.size(), 2'000'000u);
    const auto small_jpeg = fixture::jpeg_of(fixture::gradient(1600, 1200), 60);
    ASSERT_LT(small_jpeg.size(), 2'000'000u);
    const auto wide = fixture::png_of(fixture::gradient(3000, 1000));
    // Sizes round to the nearest pixel: 1000 × 2048 / 3000 = 682.67 gives 683. The last two rows
    // sit on either side of the thumbnail limit, where 97 is scaled down and exactly 96 is kept.
    const Case cases[] = {
        {"200x100 png", fixture::png_of(fixture::gradient(200, 100)), std::nullopt, std::nullopt, Size{96, 48}},
        {"1600x1200 jpeg under 2 MB", small_jpeg, std::nullopt, std::nullopt, Size{96, 72}},
        {"1600x1200 jpeg over 2 MB", big_jpeg, std::nullopt, Size{256, 192}, Size{96, 72}},
        {"3000x1000 with P 4096", wide, 4096u, std::nullopt, Size{96, 32}},
        {"3000x1000 with P 2048", wide, 2048u, Size{2048, 683}, Size{96, 32}},
        {"97 square", fixture::png_of(fixture::gradient(97, 97)), std::nullopt, std::nullopt, Size{96, 96}},
        {"96 square", fixture::png_of(fixture::gradient(96, 96)), std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        fixture::MediaStore store;
        // Every row passes the same extension, PNG bytes included. The stored name follows this
        // argument, trimmed, lowercased and with jpeg turned into jpg, and not the content.
        auto prepared =
            prepare_node_image_binary(c.bytes, std::string(" .JPEG"), c.preview, std::nullopt, store.sink());
        ASSERT_TRUE(prepared) << c.name << ": " << prepared.error();
        EXPECT_TRUE(prepared->image_path.ends_with(".jpg")) << c.name;
        EXPECT_EQ(store.files[prepared->image_path].bytes, c.bytes) << c.name;
        if (c.preview_size) {
            // Checked first because the lookups below would otherwise inspect the original.
            ASSERT_NE(prepared->preview_image_path, prepared->image_path) << c.name;
            EXPECT_EQ(store.files[prepared->preview_image_path].role, "preview");
            EXPECT_EQ(size_of(store.files[prepared->preview_image_path].bytes), *c.preview_size) << c.name;
        } else {
            EXPECT_EQ(prepared->preview_image_path, prepared->image_path) << c.name;
        }
        if (c.thumbnail_size) {
            ASSERT_NE(prepared->thumbnail_image_path, prepared->image_path) << c.name;
            EXPECT_EQ(store.files[prepared->thumbnail_image_path].role, "thumbnail");
            EXPECT_EQ(size_of(store.files[prepared->thumbnail_image_path].bytes), *c.thumbnail_size) << c.name;
        } else {
            EXPECT_EQ(prepared->thumbnail_image_path, prepared->image_path) << c.name;
        }
    }
}

TEST(NodeImage, FailuresAndWhatStaysStored) {
    fixture::MediaStore store;
    const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    auto not_image = prepare_node_image_binary(junk, std::nullopt, std::nullopt, std::nullopt, store.sink());
    ASSERT_FALSE(not_image);
    EXPECT_TRUE(not_image.error().starts_with("Failed to parse image dimensions: "));
    EXPECT_TRUE(store.writes.empty());

    // Half a PNG keeps its header, so the dimensions still parse and the failure comes only when
    // pixels are decoded. At 300 × 300 it exceeds both limits passed below, so a source has to be
    // decoded too.
    auto damaged = fixture::png_of(fixture::noise_rgb(300, 300));
    damaged.resize(damaged.size() / 2);
    // A source is stored before it is decoded, so the original survives the failure. A generation
    // result is decoded first and must add no write.
    auto source_damaged = prepare_node_image(damaged, "png", 256, 96, NodeImageOrigin::Source, store.sink());
    ASSERT_FALSE(source_damaged);
    EXPECT_TRUE(source_damaged.error().starts_with("Failed to decode image source: "));
    EXPECT_EQ(store.writes.size(), 1u);  // the original stays
    auto result_damaged = prepare_node_image(damaged, "png", 256, 96, NodeImageOrigin::GenerationResult, store.sink());
    ASSERT_FALSE(result_damaged);
    EXPECT_EQ(store.writes.size(), 1u);  // verified before anything is stored

    EXPECT_EQ(prepare_node_image_binary({}, std::nullopt, std::nullopt, std::nullopt, store.sink()).error(),
              "Image bytes are empty");
    // Blank text counts as empty, since the source is trimmed before the check.
    EXPECT_EQ(prepare_node_image_source(" \t", std::nullopt, std::nullopt, store.sink()).error(),
              "Image source is empty");
}

// A source that already fits is returned as its own trimmed text, with nothing stored. A larger
// one gives the path of a new file with the thumbnail role.
TEST(NodeImage, ThumbnailSource) {
    fixture::MediaStore store;
    const std::string small = "data:image/png;base64," + base64_encode(fixture::png_of(fixture::gradient(80, 60)));
    auto kept = create_node_thumbnail_source("  " + small + " ", std::nullopt, store.sink());
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, small);
    EXPECT_TRUE(store.writes.empty());

    const std::string wide = "data:image/png;base64," + base64_encode(fixture::png_of(fixture::gradient(1024, 512)));
    struct Case {
        std::optional<std::uint32_t> size;
        Size expected;
    };
    // 300 is not an accepted size, so it gives the default 96 and not a 300-pixel thumbnail; zero
    // does the same.
    for (const Case& c :
         {Case{256u, {256, 128}}, Case{300u, {96, 48}}, Case{std::nullopt, {96, 48}}, Case{0u, {96, 48}}}) {
        auto path = create_node_thumbnail_source(wide, c.size, store.sink());
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(size_of(store.files[*path].bytes), c.expected);
        EXPECT_EQ(store.files[*path].role, "thumbnail");
    }
    // Scaling 10 rows by 96 / 3000 gives 0.32, which would round to zero; the short side is held
    // at one pixel.
    auto thin = create_node_thumbnail_source(
        "data:image/png;base64," + base64_encode(fixture::png_of(fixture::gradient(3000, 10))), 96u, store.sink());
    ASSERT_TRUE(thin);
    EXPECT_EQ(size_of(store.files[*thin].bytes), (Size{96, 1}));
    // Equal paths here mean that the thumbnail is encoded to the same bytes each time, as the
    // store's names depend on content.
    auto again = create_node_thumbnail_source(wide, 256u, store.sink());
    EXPECT_EQ(*again, *create_node_thumbnail_source(wide, 256u, store.sink()));

    // A longer side equal to the limit already counts as within it. Unlike
    // create_node_thumbnail_source, this function has no source text to hand back, so it reports
    // an error.
    auto at_limit = create_thumbnail_from_bytes(fixture::png_of(fixture::gradient(256, 100)), 256, store.sink());
    ASSERT_FALSE(at_limit);
    EXPECT_EQ(at_limit.error(), "Image is already within thumbnail size");
}

// Only the file's kind and length matter: a single byte that is no image passes. A missing path, a
// directory and an empty file each give their own message.
TEST(NodeImage, PersistedFileCheck) {
    test::TempDir dir;
    test::write_file(dir / "one", "x");
    test::write_file(dir / "empty", "");
    EXPECT_TRUE(check_persisted_generated_image(dir / "one"));
    EXPECT_TRUE(check_persisted_generated_image(dir / "missing")
                    .error()
                    .starts_with("Failed to inspect persisted generated image: "));
    EXPECT_EQ(check_persisted_generated_image(dir.path()).error(),
              "Persisted generated image is not a file: " + dir.path().string());
    EXPECT_EQ(check_persisted_generated_image(dir / "empty").error(),
              "Persisted generated image is empty: " + (dir / "empty").string());
}

TEST(ImagePersistence, SourcesAndBinaries) {
    fixture::MediaStore store;
    fixture::InfoLogs logs;
    const auto png = fixture::png_of(fixture::gradient(4, 4));
    struct Case {
        std::optional<std::string> extension;
        std::string stored;
    };
    // Absent and empty extensions both become png. In the last row the path parts after the slash
    // must not reach the stored name.
    for (const Case& c : {Case{" .JPEG", "jpg"}, Case{" webp ", "webp"}, Case{"", "png"}, Case{std::nullopt, "png"},
                          Case{"png/../../x", "png"}}) {
        auto path = persist_image_binary(png, c.extension, store.sink());
        ASSERT_TRUE(path);
        EXPECT_EQ(store.files[*path].extension, c.stored);
        EXPECT_EQ(store.files[*path].role, "original");
    }
    EXPECT_TRUE(logs.contains(log::Level::Info, "quorvane_lib::commands::image", "persist_image_binary done: bytes="));
    EXPECT_EQ(persist_image_binary({}, std::nullopt, store.sink()).error(), "Image bytes are empty");
    EXPECT_EQ(persist_source_image_file("   ", store.sink()).error(), "Image source is empty");
    // The bytes are a PNG, but the extension follows the media type declared in the data URL.
    auto webp = persist_source_image_file("data:image/webp;base64," + base64_encode(png), store.sink());
    ASSERT_TRUE(webp);
    EXPECT_EQ(store.files[*webp].extension, "webp");
    // Earlier calls have already written to this store, so the failed read is checked against the
    // count at this point, not against zero.
    const std::size_t before = store.writes.size();
    auto unreadable = persist_source_image_file("/nonexistent/quorvane/a.png", store.sink());
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("Failed to read local image source: "));
    EXPECT_EQ(store.writes.size(), before);
}

}  // namespace
}  // namespace quorvane::image
