/*
 * Checks two ways of cutting an image: into a grid of tiles and down to one rectangle. The split
 * tests work from the arithmetic outward: a length is shared among segments, segments become
 * rectangles, and rectangles become PNG tiles that are handed to a storage callback or answered as
 * data URLs. The crop tests cover reading a ratio text, then choosing the rectangle. Expected
 * values are literal pixels, so a change in rounding fails here.
 */
#include <map>

#include <gtest/gtest.h>

#include "image/base64.hpp"
#include "image/codecs.hpp"
#include "image/fixtures.hpp"
#include "image/split.hpp"

namespace quorvane::image {
namespace {

using U = std::vector<std::uint32_t>;

// Leftover pixels go to the front: 100 over 3 is 33 each with 1 left, so the first segment gets
// 34. Zero segments act as one.
TEST(Split, EvenAndRatioDistributions) {
    EXPECT_EQ(distribute_length_evenly(100, 3), (U{34, 33, 33}));
    EXPECT_EQ(distribute_length_evenly(7, 0), (U{7}));
    struct Case {
        std::uint32_t length, segments;
        std::vector<double> ratios;
        U expected;
    };
    const double nan = std::nan("");
    // One unusable ratio discards the whole list in favour of the even split. A tiny share is
    // raised to 1 pixel: 1e-300 still gets 1 of the 10, and with 3 pixels for 3 segments the ratio
    // 5 gains nothing.
    const Case cases[] = {
        {100, 3, {1, 2, 1}, {25, 50, 25}},   {100, 3, {1, 1, 1}, {34, 33, 33}},
        {100, 3, {1, 2}, {34, 33, 33}},       // wrong count: even
        {100, 3, {1, 0, 1}, {34, 33, 33}},    // zero: even
        {100, 3, {1, -1, 1}, {34, 33, 33}},   // negative: even
        {100, 3, {1, nan, 1}, {34, 33, 33}},  // not a number: even
        {3, 3, {5, 1, 1}, {1, 1, 1}},         // no surplus
        {10, 2, {1, 1e-300}, {9, 1}},        {0, 2, {1, 1}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(distribute_length_by_ratios(c.length, c.segments, c.ratios), c.expected) << c.length;
    }
}

TEST(Split, GridPositionsWithLinesThinned) {
    struct Case {
        std::uint32_t width, cols, thickness;
        std::vector<Rect> expected;  // the first row
    };
    // Lines lie only between columns and get thinner when they would use up the columns' pixels.
    // For 10 px in 4 columns, three lines of 5 need 15, so they shrink to 2: 10 - 6 leaves four
    // columns of 1, starting at 0, 3, 6 and 9.
    const Case cases[] = {
        {100, 3, 0, {{0, 0, 34, 10}, {34, 0, 33, 10}, {67, 0, 33, 10}}},
        {100, 3, 2, {{0, 0, 32, 10}, {34, 0, 32, 10}, {68, 0, 32, 10}}},
        {10, 4, 5, {{0, 0, 1, 10}, {3, 0, 1, 10}, {6, 0, 1, 10}, {9, 0, 1, 10}}},
        {10, 3, 1, {{0, 0, 3, 10}, {4, 0, 3, 10}, {8, 0, 2, 10}}},
        {10, 3, 5, {{0, 0, 2, 10}, {5, 0, 1, 10}, {9, 0, 1, 10}}},
        {10, 1, 500, {{0, 0, 10, 10}}},  // one column: only rows limit the lines
    };
    for (const auto& c : cases) {
        SplitRequest request{1, c.cols, c.thickness, {}, {}};
        auto rects = split_rectangles(c.width, 10, request);
        ASSERT_TRUE(rects) << rects.error();
        EXPECT_EQ(*rects, c.expected) << c.width << " px in " << c.cols << " at " << c.thickness;
    }
    // Three pixels can't hold four columns even without lines, so thinning doesn't help and
    // thickness 0 gets the same refusal.
    for (std::uint32_t thickness : {0u, 1u, 9u}) {
        auto refused = split_rectangles(3, 10, SplitRequest{1, 4, thickness, {}, {}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "分割线过粗，无法完成切割");
    }
    auto ratio = split_rectangles(100, 10, SplitRequest{1, 3, 0, std::vector<double>{1, 2, 1}, {}});
    ASSERT_TRUE(ratio);
    EXPECT_EQ((*ratio)[1], (Rect{25, 0, 50, 10}));
    // 40 by 40 asks for 1600 tiles of 125 px a side; the refusal must mention 1024.
    auto huge = split_rectangles(5000, 5000, SplitRequest{40, 40, 0, {}, {}});
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().find("1024"), std::string::npos);
}

TEST(Split, TilesArePixelIdenticalCopiesInRowMajorOrder) {
    const Image source = fixture::gradient(100, 100);
    std::map<std::string, std::vector<std::uint8_t>> stored;
    // The bytes arrive as a view, so they are copied. The path uses the map's size before the
    // insertion, which numbers the tiles from 0 in call order.
    PersistMedia persist = [&](std::span<const std::uint8_t> bytes, std::string_view ext,
                               std::string_view role) -> std::expected<std::string, std::string> {
        EXPECT_EQ(ext, "png");
        EXPECT_EQ(role, "original");
        const std::string path = "/store/" + std::to_string(stored.size()) + ".png";
        stored[path].assign(bytes.begin(), bytes.end());
        return path;
    };
    auto result = split_image_to_storage(fixture::png_of(source), SplitRequest{3, 3, 0, {}, {}}, persist);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->tile_paths.size(), 9u);
    const std::uint32_t offsets[] = {0, 34, 67};
    const std::uint32_t sizes[] = {34, 33, 33};
    // Tile 5 is row 1, column 2, so it must equal the 33 by 33 crop at x 67, y 34. PNG is
    // lossless, which allows an exact comparison after the round trip.
    for (std::size_t k = 0; k < 9; ++k) {
        const auto r = k / 3, c = k % 3;
        auto tile = decode_image(stored[result->tile_paths[k]]);
        ASSERT_TRUE(tile);
        EXPECT_EQ(*tile, crop_image(source, offsets[c], offsets[r], sizes[c], sizes[r])) << "tile " << k;
    }
}

TEST(Split, FailuresStopAndKeepEarlierTiles) {
    int calls = 0;
    // Four tiles are due and the second store fails; a count of 2 shows that the last two were not
    // attempted.
    PersistMedia failing_second = [&](std::span<const std::uint8_t>, std::string_view,
                                      std::string_view) -> std::expected<std::string, std::string> {
        if (++calls == 2) return std::unexpected(std::string("Failed to persist media: disk full"));
        return std::string("/t.png");
    };
    auto failed = split_image_to_storage(fixture::png_of(fixture::gradient(10, 10)), SplitRequest{2, 2, 0, {}, {}},
                                         failing_second);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to persist media: disk full");
    EXPECT_EQ(calls, 2);
    const std::vector<std::uint8_t> junk = {'n', 'o', 'p', 'e'};
    auto undecodable = split_image_to_storage(junk, SplitRequest{}, failing_second);
    ASSERT_FALSE(undecodable);
    EXPECT_TRUE(undecodable.error().starts_with("Failed to decode source image: "));
}

TEST(Split, Base64VariantAnswersDataUrls) {
    const Image source = fixture::gradient(10, 4);
    // Zero rows and columns act as one each, so the single tile is the entire source.
    auto tiles = split_base64_image(base64_encode(fixture::png_of(source)), SplitRequest{0, 0, 0, {}, {}});
    ASSERT_TRUE(tiles) << tiles.error();
    ASSERT_EQ(tiles->size(), 1u);
    ASSERT_TRUE((*tiles)[0].starts_with("data:image/png;base64,"));
    auto bytes = base64_decode(std::string_view((*tiles)[0]).substr(22));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*decode_image(*bytes), source);
    // Input must be bare base64 although the answers carry the prefix, so an answer can't be fed
    // straight back.
    auto with_prefix =
        split_base64_image("data:image/png;base64," + base64_encode(fixture::png_of(source)), SplitRequest{});
    ASSERT_FALSE(with_prefix);
    EXPECT_TRUE(with_prefix.error().starts_with("Failed to decode base64: "));
    auto not_image = split_base64_image(base64_encode(std::vector<std::uint8_t>{1, 2, 3}), SplitRequest{});
    ASSERT_FALSE(not_image);
    EXPECT_TRUE(not_image.error().starts_with("Failed to load image: "));
}

TEST(Crop, AspectRatioTexts) {
    struct Case {
        std::string_view text;
        std::optional<double> expected;
    };
    // Spaces, a single plus sign and an exponent are accepted: 1.5e1:10 is 15 / 10. A zero on
    // either side gives no ratio, nor does more than one colon.
    const Case cases[] = {
        {"16:9", 16.0 / 9},      {" 4 : 3 ", 4.0 / 3},    {"+3:+2", 1.5},           {"1.5e1:10", 1.5},
        {"FREE", std::nullopt},  {"", std::nullopt},      {"16x9", std::nullopt},   {"0:1", std::nullopt},
        {"1:2:3", std::nullopt}, {"-1:2", std::nullopt},  {"0x10:1", std::nullopt}, {"++1:1", std::nullopt},
        {"inf:1", std::nullopt}, {"nan:1", std::nullopt}, {"1:0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_crop_aspect_ratio(c.text), c.expected) << c.text;
}

TEST(Crop, Rectangles) {
    using P = CropImageSourcePayload;
    // Rectangles are pulled into the image: x 5000 becomes 999 with width 1. Position and size are
    // truncated separately, so 10.9 and 20.9 give 10 and 20.
    auto explicit_rect = [](double x, double w) { return P{"s", std::nullopt, x, 0.0, w, 10.0}; };
    auto ratio = [](std::optional<std::string> text) {
        return P{"s", std::move(text), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    };
    struct Case {
        const char* name;
        std::uint32_t w, h;
        P payload;
        Rect expected;
    };
    // An absent ratio means a centred square, but a text that can't be parsed means the full
    // image. For 16:9 on 1000 by 1000 the height is 562.5, and the offset comes from that
    // unrounded value: (1000 - 562.5) / 2 = 218.75, cut to 218. Using 562 would give 219.
    const Case cases[] = {
        {"default square", 1000, 500, ratio(std::nullopt), {250, 0, 500, 500}},
        {"16:9 on a square", 1000, 1000, ratio("16:9"), {0, 218, 1000, 562}},
        {"free", 1000, 500, ratio("free"), {0, 0, 1000, 500}},
        {"no colon", 1000, 500, ratio("wide"), {0, 0, 1000, 500}},
        {"1:0", 1000, 500, ratio("1:0"), {0, 0, 1000, 500}},
        {"empty text", 1000, 500, ratio(""), {0, 0, 1000, 500}},
        {"width 0 falls back", 1000, 500, explicit_rect(10, 0), {250, 0, 500, 500}},
        {"three of four", 1000, 500, P{"s", std::nullopt, 1.0, 2.0, 3.0, std::nullopt}, {250, 0, 500, 500}},
        {"negative x", 1000, 500, explicit_rect(-20, 100), {0, 0, 100, 10}},
        {"beyond right", 1000, 500, explicit_rect(990, 100), {990, 0, 10, 10}},
        {"outside", 1000, 500, explicit_rect(5000, 100), {999, 0, 1, 10}},
        {"fractions", 1000, 500, explicit_rect(10.9, 20.9), {10, 0, 20, 10}},
    };
    for (const auto& c : cases) EXPECT_EQ(crop_rectangle(c.w, c.h, c.payload), c.expected) << c.name;
}

}  // namespace
}  // namespace quorvane::image
