/*
 * Checks how reference pictures are made ready for an API: the limits taken from the options, the
 * choice of JPEG or PNG, the shrinking to a side and a byte budget, and the errors. Sources go in
 * as data URLs made from fixture pictures, and the results land in an in-memory store whose sink
 * each call is given. Reports come back in the order of the sources, so the tests pick them by
 * index.
 */
#include "image/reference_optimize.hpp"

#include <gtest/gtest.h>

#include "image/base64.hpp"
#include "image/codecs.hpp"
#include "image/fixtures.hpp"
#include "image/media_store.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::image {
namespace {

using Options = OptimizeReferenceImagesForApiOptions;

std::string data_url(const std::vector<std::uint8_t>& png) {
    return "data:image/png;base64," + base64_encode(png);
}

TEST(ReferenceOptimize, Limits) {
    struct Case {
        std::optional<Options> options;
        std::uint32_t side;
        std::uint64_t budget;
    };
    // The side is held between 512 and 2048 and the budget to at least 262,144 bytes, while a
    // missing option takes 2048 or 3,145,728. So a side of 100 becomes 512, 5000 becomes 2048, and
    // 1000 with 500,000 pass unchanged.
    const Case cases[] = {
        {std::nullopt, 2048, 3'145'728},
        {Options{100u, std::nullopt}, 512, 3'145'728},
        {Options{5000u, std::nullopt}, 2048, 3'145'728},
        {Options{std::nullopt, 1000u}, 2048, 262'144},
        {Options{1000u, 500'000u}, 1000, 500'000},
    };
    for (const auto& c : cases) {
        const auto limits = resolve_reference_limits(c.options);
        EXPECT_EQ(limits.max_dimension, c.side);
        EXPECT_EQ(limits.max_bytes, c.budget);
    }
}

TEST(ReferenceOptimize, OpaqueTransparentAndForcedOutputs) {
    fixture::MediaStore store;
    Image opaque_png = fixture::gradient(1000, 500);  // RGBA with every alpha 255
    Image transparent = fixture::gradient(600, 300);
    // One alpha of 254 in the very last pixel is enough to keep the picture a PNG; a scan that
    // stopped early or allowed a tolerance would miss it.
    transparent.pixel(599, 299)[3] = 254;
    const std::vector<std::string> sources = {data_url(fixture::png_of(opaque_png)),
                                              data_url(fixture::png_of(transparent)),
                                              data_url(fixture::jpeg_of(fixture::noise_rgb(2200, 2200), 95))};
    // A budget of 1 byte is raised to the 262,144 minimum, which the third report is held to
    // below.
    auto reports = optimize_reference_images_for_api(sources, Options{std::nullopt, 1u}, store.sink());
    ASSERT_TRUE(reports) << reports.error();
    ASSERT_EQ(reports->size(), 3u);

    const auto& a = (*reports)[0];
    EXPECT_EQ(a.output_format, "jpg");
    EXPECT_EQ(a.original_format, "png");
    EXPECT_EQ(a.output_width, 1000u);
    EXPECT_EQ(a.output_height, 500u);
    EXPECT_FALSE(a.resized);
    EXPECT_FALSE(a.transparent);
    EXPECT_EQ(store.files[a.image_path].role, "cache");
    EXPECT_EQ(a.output_bytes, store.files[a.image_path].bytes.size());

    const auto& b = (*reports)[1];
    EXPECT_EQ(b.output_format, "png");
    EXPECT_TRUE(b.transparent);

    // Noise does not fit the smallest budget at full size: the side steps
    // down the 0.85 ladder until some quality fits.
    const auto& c = (*reports)[2];
    EXPECT_EQ(c.output_format, "jpg");
    // Each step is 0.85 of the one before, rounded: 2048 gives 1740.8, so 1741, then 1480. After
    // 558 the next would be 474, so the ladder ends at the 512 minimum.
    const std::uint32_t ladder[] = {2048, 1741, 1480, 1258, 1069, 909, 773, 657, 558, 512};
    // The search starts one past the beginning, so a result still at 2048 fails.
    EXPECT_NE(std::find(std::begin(ladder) + 1, std::end(ladder), std::max(c.output_width, c.output_height)),
              std::end(ladder));
    EXPECT_TRUE(c.resized);
    EXPECT_LE(c.output_bytes, 262'144u);
    EXPECT_EQ(c.original_width, 2200u);
}

TEST(ReferenceOptimize, LargeImagesShrinkToTheSide) {
    fixture::MediaStore store;
    auto reports = optimize_reference_images_for_api({data_url(fixture::png_of(fixture::gradient(2100, 2100)))},
                                                     std::nullopt, store.sink());
    ASSERT_TRUE(reports) << reports.error();
    EXPECT_LE((*reports)[0].output_width, 2048u);
    EXPECT_TRUE((*reports)[0].resized);
}

TEST(ReferenceOptimize, EmptyListsAndEmptySources) {
    fixture::MediaStore store;
    fixture::InfoLogs logs;
    auto none = optimize_reference_images_for_api({}, std::nullopt, store.sink());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(logs.contains(log::Level::Info, "quorvane_lib::commands::image",
                              "optimize_reference_images_for_api done: count=0"));
    const std::string ok = data_url(fixture::png_of(fixture::gradient(10, 10)));
    // A source of spaces counts as empty, and the message numbers sources from 1.
    auto failed = optimize_reference_images_for_api({ok, "  ", ok}, std::nullopt, store.sink());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Reference image 2 source is empty");
    // The first picture was already stored when the second failed, and the third was never
    // reached; earlier writes are not undone.
    EXPECT_EQ(store.writes.size(), 1u);
    // AAAA is valid base64 for three zero bytes, so the failure comes from decoding the picture.
    auto junk = optimize_reference_images_for_api({"data:image/png;base64,AAAA"}, std::nullopt, store.sink());
    ASSERT_FALSE(junk);
    EXPECT_TRUE(junk.error().starts_with("Failed to decode reference image for API optimization: "));
}

}  // namespace
}  // namespace quorvane::image
