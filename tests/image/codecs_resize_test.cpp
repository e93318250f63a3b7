/*
 * Checks image decoding and resizing on pictures built in memory. The codec tests follow bytes
 * from format guess through header probe to full decode, including refusals that must come from
 * the header alone, before any pixel is read. The resize tests cover the size arithmetic, the
 * layout of the result and the treatment of transparent pixels. Encoded fixtures are compared with
 * the image they came from, exactly where the format is lossless and by size and channels for
 * JPEG.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include "image/codecs.hpp"
#include "image/fixtures.hpp"
#include "image/resize.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::image {
namespace {

using fixture::gradient;

// A PNG that holds only a signature and an IHDR: enough for the header.
std::vector<std::uint8_t> png_header_only(std::uint32_t w, std::uint32_t h, std::uint8_t colour_type) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The chunk type stands in the same array as the data because a PNG checksum covers both, but
    // not the length field.
    const std::uint8_t body[] = {'I',
                                 'H',
                                 'D',
                                 'R',
                                 std::uint8_t(w >> 24),
                                 std::uint8_t(w >> 16),
                                 std::uint8_t(w >> 8),
                                 std::uint8_t(w),
                                 std::uint8_t(h >> 24),
                                 std::uint8_t(h >> 16),
                                 std::uint8_t(h >> 8),
                                 std::uint8_t(h),
                                 8,
                                 colour_type,
                                 0,
                                 0,
                                 0};
    // The length counts the data alone: 4 bytes of width, 4 of height and 5 single bytes make 13,
    // although the array with its type holds 17. PNG numbers are big-endian.
    out.insert(out.end(), {0, 0, 0, 13});
    out.insert(out.end(), std::begin(body), std::end(body));
    const auto crc = crc32(0, body, sizeof body);
    out.insert(out.end(),
               {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)});
    return out;
}

TEST(Codecs, RecognisesFormatsFromTheirLeadingBytesOnly) {
    const Image img = gradient(8, 4);
    EXPECT_EQ(guess_image_format(fixture::png_of(img)), ImageFormat::Png);
    EXPECT_EQ(guess_image_format(fixture::jpeg_of(img)), ImageFormat::Jpeg);
    EXPECT_EQ(guess_image_format(fixture::bmp_of(img)), ImageFormat::Bmp);
    // SVG is text with no leading signature, so the guess must come back empty rather than name
    // some raster format.
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'/>";
    EXPECT_FALSE(guess_image_format(std::vector<std::uint8_t>(svg.begin(), svg.end())));
}

TEST(Codecs, DecodesPngJpegAndBmp) {
    const Image img = gradient(20, 10);
    auto png = decode_image(fixture::png_of(img));
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(*png, img);

    auto bmp = decode_image(fixture::bmp_of(img));
    ASSERT_TRUE(bmp) << bmp.error();
    EXPECT_EQ(bmp->channels, 3);
    // The BMP comes back with three channels, so it is widened to RGBA before the comparison. This
    // can only match because the gradient is opaque.
    EXPECT_EQ(to_rgba8(*bmp), img);

    auto jpeg = decode_image(fixture::jpeg_of(img));
    ASSERT_TRUE(jpeg) << jpeg.error();
    // JPEG is lossy, so pixel values are not compared here.
    EXPECT_EQ(jpeg->width, 20u);
    EXPECT_EQ(jpeg->height, 10u);
    EXPECT_EQ(jpeg->channels, 3);
}

TEST(Codecs, KeepsSixteenBitAndGreyLayouts) {
    Image grey16;
    grey16.width = 3;
    grey16.height = 2;
    grey16.channels = 1;
    grey16.sample = SampleType::U16;
    // Six samples of two bytes each. The largest value written below is 5 * 10000 + 7 = 50007,
    // which still fits 16 bits.
    grey16.data.resize(12);
    for (std::size_t i = 0; i < 6; ++i) {
        const std::uint16_t v = static_cast<std::uint16_t>(i * 10000 + 7);
        std::memcpy(&grey16.data[i * 2], &v, 2);
    }
    auto decoded = decode_image(fixture::png_of(grey16));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, grey16);
    const Image rgba = to_rgba8(*decoded);
    // Adding 32767, half the divisor, rounds to the nearest value. Sample 10007 gives 2584552 /
    // 65535 = 39, where plain truncation would give 38.
    EXPECT_EQ(rgba.pixel(1, 0)[0], (10007u * 255 + 32767) / 65535);
    EXPECT_EQ(rgba.pixel(1, 0)[3], 255);
}

TEST(Codecs, RefusesOversizedImagesFromTheHeaderAlone) {
    // 12000 × 12000 RGBA needs 576,000,000 bytes: over 512 MiB.
    auto rgba = decode_image(png_header_only(12000, 12000, 6));
    // Colour type 6 is RGBA and 2 is RGB. Both files lack pixels and both fail, so only the word
    // "limit" in the message shows which check stopped them.
    ASSERT_FALSE(rgba);
    EXPECT_NE(rgba.error().find("limit"), std::string::npos) << rgba.error();
    // RGB of the same size (432,000,000 bytes) passes the limit and then fails
    // only because this file has no pixel data.
    auto rgb = decode_image(png_header_only(12000, 12000, 2));
    ASSERT_FALSE(rgb);
    EXPECT_EQ(rgb.error().find("limit"), std::string::npos) << rgb.error();
    auto header = probe_image(png_header_only(12000, 12000, 2));
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->width, 12000u);
}

TEST(Codecs, AWholeDecodeIsCountedAgainstTheBudgetBeforeAnyPixel) {
    // 12000 × 13000 RGB is within the limit, but with its RGBA copy it would
    // hold 1,092,000,000 bytes: more than the whole budget, refused at once.
    const auto budget = decode_budget_bytes();
    // The sum is 156,000,000 pixels times 3 bytes for the decoded RGB, 468,000,000, plus 4 bytes
    // each for the RGBA copy, 624,000,000. The budget in the expected text is read at run time, so
    // the test holds for whatever size is in force.
    auto refused = decode_image_budgeted(png_header_only(12000, 13000, 2));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("image needs 1092000000 bytes decoded, more than the decoding budget of " +
                                   std::to_string(budget) + " bytes"),
              std::string::npos)
        << refused.error();
    // One that fits holds its share for as long as it lives.
    auto small = decode_image_budgeted(fixture::png_of(gradient(100, 50)));
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(small->image.width, 100u);
    // A lower bound: the RGBA pixels alone take 20,000 bytes, and the ticket may cover more than
    // that.
    EXPECT_GE(small->ticket.bytes(), 100u * 50 * 4);
}

TEST(Codecs, DamagedPixelsFailToDecodeButTheHeaderReads) {
    // Noise hardly compresses, so half the file is still far more than the 33 bytes of signature
    // and IHDR. The cut therefore falls in the pixel data and leaves the header whole.
    auto png = fixture::png_of(fixture::noise_rgb(64, 64));
    png.resize(png.size() / 2);
    EXPECT_TRUE(probe_image(png));
    EXPECT_FALSE(decode_image(png));
}

// The shorter side is scaled by limit / longer side, rounded, and kept at one or more. For 4x2 in
// 3 it is 1.5, which becomes 2; for 3000x1000 in 2048 it is 682.67, which becomes 683; for 10000x1
// in 96 it rounds to 0 and is raised to 1. A size that already fits is not enlarged.
TEST(Resize, FitsTheLongerSideWithHalvesAwayFromZero) {
    struct Case {
        std::uint32_t w, h, limit, ew, eh;
    };
    const Case cases[] = {
        {4000, 3000, 96, 96, 72},    {1000, 10, 96, 96, 1},         {10000, 1, 96, 96, 1}, {4, 2, 3, 3, 2},
        {97, 97, 96, 96, 96},        {2, 1000, 100, 1, 100},        {96, 40, 96, 96, 40},  {0, 0, 5, 1, 1},
        {1600, 1200, 256, 256, 192}, {3000, 1000, 2048, 2048, 683},
    };
    for (const auto& c : cases) {
        // The parentheses around Size{...} are needed: the macro would otherwise split its
        // arguments at the comma inside the braces.
        EXPECT_EQ(fit_within(c.w, c.h, c.limit), (Size{c.ew, c.eh})) << c.w << "x" << c.h << " in " << c.limit;
    }
}

TEST(Resize, AnImageThatFitsKeepsItsOwnLayout) {
    Image img16;
    img16.width = 96;
    img16.height = 40;
    img16.channels = 3;
    img16.sample = SampleType::U16;
    // Six bytes a pixel: three channels of 16 bits.
    img16.data.assign(96 * 40 * 6, 0x40);
    EXPECT_EQ(resize_to_max_dimension(img16, 96), img16);
    // One column over the limit is enough to force a resize, and the result is then 8-bit RGBA
    // whatever the source layout was. The height 40 * 96 / 97 = 39.6 rounds back to 40.
    img16.width = 97;
    img16.data.assign(97 * 40 * 6, 0x40);
    const Image shrunk = resize_to_max_dimension(img16, 96);
    EXPECT_TRUE(shrunk.is_rgba8());
    EXPECT_EQ(shrunk.width, 96u);
    EXPECT_EQ(shrunk.height, 40u);
}

TEST(Resize, FastAndLanczosResizesHitExactSizesIncludingZero) {
    const Image img = gradient(101, 37);
    for (auto resize : {fast_resize_rgba, lanczos3_resize_rgba}) {
        // The targets move the two axes independently: from 101x37, 7x300 shrinks the width while
        // it stretches the height, and 256x3 does the reverse.
        for (auto [tw, th] : {std::pair{0u, 0u}, {1u, 1u}, {50u, 19u}, {7u, 300u}, {256u, 3u}, {34u, 12u}}) {
            auto out = resize(img, tw, th);
            ASSERT_TRUE(out) << out.error();
            // A requested side of zero is treated as one, so the result is never empty.
            EXPECT_EQ(out->width, std::max(tw, 1u));
            EXPECT_EQ(out->height, std::max(th, 1u));
            EXPECT_EQ(out->data.size(), std::size_t{out->width} * out->height * 4);
        }
    }
}

TEST(Resize, TransparentPixelsLendNoColour) {
    // Left half opaque white, right half fully transparent black.
    Image img = Image::rgba8(64, 8, 0, 0, 0, 0);
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 32; ++x) {
            auto* p = img.pixel(x, y);
            p[0] = p[1] = p[2] = p[3] = 255;
        }
    }
    // The shrink is by four, so the border at x = 32 falls exactly between output columns 7 and 8.
    // Columns near it mix both halves only because the filter reaches further than one output
    // pixel.
    auto out = fast_resize_rgba(img, 16, 2);
    ASSERT_TRUE(out) << out.error();
    bool saw_edge = false;
    for (std::uint32_t x = 0; x < 16; ++x) {
        const auto* p = out->pixel(x, 0);
        if (p[3] > 0) {
            // Colour has to be weighted by alpha. A plain average would pull the white edge
            // towards the black stored in the invisible pixels; 250 instead of 255 leaves room for
            // rounding.
            EXPECT_GE(p[0], 250) << "x=" << x << " darkened towards the transparent black";
            EXPECT_GE(p[2], 250) << "x=" << x;
        }
        if (p[3] > 0 && p[3] < 255) saw_edge = true;
    }
    // Without a partly transparent pixel the colour checks above would prove nothing about mixing,
    // so one must have been seen.
    EXPECT_TRUE(saw_edge);
    EXPECT_EQ(out->pixel(15, 0)[3], 0);
    EXPECT_EQ(out->pixel(0, 0)[3], 255);
}

}  // namespace
}  // namespace quorvane::image

namespace quorvane::image {
namespace {

TEST(Codecs, OpenExrGoesThroughAPrivateTemporaryCopy) {
    test::IsolatedEnvironment env;
    std::vector<std::uint8_t> exr = {0x76, 0x2f, 0x31, 0x01, 2, 0, 0, 0};
    // The zeros end the header before any attribute, so the file is recognised by its first bytes
    // but cannot be decoded. That makes the next check cover clean-up on the failing path.
    exr.resize(64, 0);
    EXPECT_EQ(guess_image_format(exr), ImageFormat::Exr);
    EXPECT_FALSE(decode_image(exr));
    EXPECT_TRUE(std::filesystem::is_empty(env.tmp())) << "the temporary copy was left behind";
}

}  // namespace
}  // namespace quorvane::image
