/*
 * Checks the rules that turn free-form size, ratio, quality and model text into the exact strings
 * an image request carries. Each test walks tables of inputs and expected results, where nullopt
 * stands for a refusal. The shared kit rules come first; the provider's own rules follow and are
 * more lenient, falling back to the plain ratio or to auto where a pixel size cannot be worked
 * out. A change in rounding, trimming or case handling shows up here as a changed row.
 */
#include "ai/providers/kit/gpt_image_rules.hpp"

#include <cmath>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>

#include "ai/providers/grsai/grsai_params.hpp"
#include "codec/value.hpp"

namespace quorvane::ai {
namespace {

using kit::PixelSize;

// Size comes first here, while the rows that feed it list the ratio first; both are strings, so a
// swap would still compile.
GenerateRequestDto sized(std::string size, std::string aspect_ratio) {
    GenerateRequestDto request;
    request.size = std::move(size);
    request.aspect_ratio = std::move(aspect_ratio);
    return request;
}

// The quality is Json so that a row can also pass a number; the optional map has to be created
// before anything is put in it.
GenerateRequestDto with_quality(codec::Json quality) {
    GenerateRequestDto request;
    request.extra_params.emplace();
    request.extra_params->emplace("quality", std::move(quality));
    return request;
}

TEST(GptImageSize, ResolvesEveryFormOfSizeAndRatio) {
    // A blank or auto size gives auto whatever the ratio. Tiers round to multiples of 16: 1k at
    // 4:3 is 1024 x 4/3 = 1365.3, or 85.3 units, hence 85 x 16 = 1360. At 4k no side passes 3840
    // and no area passes 3840 x 2160 = 8294400: 4:3 would round to 3328x2496, which is 8306688
    // pixels, so 3312x2480 is expected. Ratios near 16:9 take its size at 2k, so 5:3 gives a
    // height of 1152 and not 1232.
    const std::tuple<const char*, const char*, std::optional<std::string>> rows[] = {
        {"", "16:9", "auto"},
        {"   ", "1:4", "auto"},
        {"AUTO", "16:9", "auto"},
        {" 1024 X 768 ", "", "1024x768"},
        {"+0512 X 768", "", "512x768"},
        {"+512x512", "9:16", "512x512"},
        {"99999x1", "", "99999x1"},  // explicit sizes skip the grid
        {"1024x0", "", std::nullopt},
        {"-1x5", "", std::nullopt},
        {"4294967296x5", "", std::nullopt},
        {"1K", "16:9", "1536x1024"},
        {"1K", "", "1024x1024"},
        {"1K", "auto", "1024x1024"},
        {"1k", "a:b", "1024x1024"},
        {"1k", "0:5", "1024x1024"},
        {"1k", "-4:3", "1024x1024"},
        {"1k", "4:3", "1360x1024"},
        {"1k", "3:4", "1024x1360"},
        {"1k", "3:2", "1536x1024"},
        {"1k", "5:4", "1280x1024"},
        {"1k", "21:9", "2384x1024"},
        {"1k", "1:3", "1024x3072"},
        {"1k", "3:1", "3072x1024"},
        {"1k", " 4 : 3", "1360x1024"},
        {"2k", "4:3", "2048x1536"},
        {"2k", "3:2", "2048x1360"},
        {"2k", "2:3", "1152x2048"},
        {"2k", "5:3", "2048x1152"},
        {"2k", "9:5", "2048x1152"},
        {"2k", "21:9", "2048x880"},
        {"2k", "1:3", "688x2048"},
        {"4k", "1:1", "2880x2880"},
        {"4k", "4:3", "3312x2480"},
        {"4k", "3:2", "3520x2352"},
        {"4k", "5:4", "3216x2576"},
        {"4k", "21:9", "3840x1648"},
        {"4k", "3:1", "3840x1280"},
        {"4k", "16:9", "3840x2160"},
        {"4k", "9:16", "2160x3840"},
        {"1k", "1:4", std::nullopt},
        {"2k", "4:1", std::nullopt},
        {"4k", "NaN:1", std::nullopt},
        {"4k", "inf:1", std::nullopt},
        {"8k", "16:9", std::nullopt},
        {"1024", "", std::nullopt},
    };
    for (const auto& [size, ratio, expected] : rows)
        EXPECT_EQ(kit::resolve_gpt_image_size(size, ratio), expected) << "size=" << size << " ratio=" << ratio;
}

TEST(GptImageSize, FitKeepsTheGridAndNeverScalesUp) {
    // An oversized pair shrinks by one factor: 4000x1000 times 0.96 is 3840x960. Each side then
    // goes to the nearest multiple of 16 but never below 16, so 100 becomes 96 and 1 becomes 16.
    // Zero, negative and non-finite sides are refused.
    const std::tuple<float, float, std::optional<PixelSize>> rows[] = {
        {4000.0f, 1000.0f, PixelSize{3840, 960}},
        {100.0f, 100.0f, PixelSize{96, 96}},
        {1.0f, 1.0f, PixelSize{16, 16}},
        {8.0f, 100.0f, PixelSize{16, 96}},  // 0.5 units round away from zero
        {1e30f, 1e-30f, PixelSize{3840, 16}},
        {0.0f, 100.0f, std::nullopt},
        {-5.0f, 100.0f, std::nullopt},
        {std::numeric_limits<float>::infinity(), 100.0f, std::nullopt},
        {std::numeric_limits<float>::quiet_NaN(), 100.0f, std::nullopt},
    };
    for (const auto& [width, height, expected] : rows)
        EXPECT_EQ(kit::fit_pixel_size(width, height), expected) << width << "x" << height;
}

TEST(GptImageRules, QualityAndSupportedRatios) {
    EXPECT_EQ(kit::resolve_gpt_image_quality(GenerateRequestDto{}), "auto");
    const std::tuple<codec::Json, const char*> qualities[] = {
        {"high ", "high"}, {"HIGH", "high"}, {" Low", "low"}, {"medium", "medium"},
        {"ultra", "auto"}, {3, "auto"},      {"", "auto"},
    };
    // Both resolvers have to agree on trimming, on case and on auto for unknown words and
    // non-strings.
    for (const auto& [quality, expected] : qualities) {
        EXPECT_EQ(kit::resolve_gpt_image_quality(with_quality(quality)), expected) << quality.dump();
        EXPECT_EQ(grsai::resolve_grsai_gpt_image_quality(with_quality(quality)), expected) << quality.dump();
    }

    for (const char* ratio : {"21:9", "1:1", "1:8", "8:1", "9:16"})
        EXPECT_TRUE(kit::is_supported_image_aspect_ratio(ratio));
    // The match is on exact text, with no trimming or reduction, and 9:21 is refused although its
    // mirror 21:9 is accepted.
    for (const char* ratio : {"9:21", "2:1", "16:10", "", " 1:1", "16/9", "16:09"})
        EXPECT_FALSE(kit::is_supported_image_aspect_ratio(ratio)) << ratio;
}

TEST(GptImageRules, PixelSizeTextTakesOnlyALowerCaseX) {
    // The size resolver above takes a capital X, this parser does not; outer and inner spaces and
    // a leading plus are still accepted.
    const std::tuple<const char*, std::optional<PixelSize>> rows[] = {
        {" 1024 x 768 ", PixelSize{1024, 768}},
        {"+512x64", PixelSize{512, 64}},
        {"1024X768", std::nullopt},
        {"0x768", std::nullopt},
        {"1024x0", std::nullopt},
        {"x768", std::nullopt},
        {"1024x", std::nullopt},
        {"16:9", std::nullopt},
        {"1e3x5", std::nullopt},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(kit::parse_pixel_size(text), expected) << text;
}

TEST(GrsaiGptImageParams, ModelFamilyAndName) {
    // Names are compared whole after trimming and lower-casing. An unknown or empty name counts as
    // gpt-image, so nano-banana-3 does too.
    const std::tuple<const char*, bool> family[] = {
        {"nano-banana-pro", false},
        {"NANO-BANANA-PRO-VIP", false},
        {"Nano-Banana-2", false},
        {"nano-banana-fast", false},
        {" nano-banana ", false},
        {"gpt-image-2", true},
        {"", true},
        {"nano-banana-3", true},
    };
    for (const auto& [model, gpt_image] : family) EXPECT_EQ(grsai::is_grsai_gpt_image_model(model), gpt_image) << model;

    const std::tuple<const char*, const char*> names[] = {
        {" GPT-IMAGE-2 ", "gpt-image-2-vip"},
        {"gpt-image-2-vip", "gpt-image-2-vip"},
        {"", "gpt-image-2-vip"},
        {"Gpt-Image-1", "gpt-image-1"},
    };
    for (const auto& [model, expected] : names) EXPECT_EQ(grsai::normalize_grsai_gpt_image_model(model), expected);
}

TEST(GrsaiGptImageParams, AspectRatioFromRatioAndTier) {
    // Without a tier a known ratio goes out as text and an unknown one such as 7:5 as auto. With a
    // tier the ratio becomes pixels; where that fails, as for 10:1 or for the size 8k, the ratio
    // text is sent instead.
    const std::tuple<const char*, const char*, const char*> rows[] = {
        // ratio, size, aspectRatio sent
        {"", "2k", "auto"},
        {"AUTO", "2k", "auto"},
        {"16:9", "", "16:9"},
        {"16:9", "Auto", "16:9"},
        {"7:5", "", "auto"},
        {"1:4", "", "1:3"},
        {"8:1", "", "3:1"},
        {"9:21", "", "9:21"},
        {" 1536x1024 ", "", "1536x1024"},
        {"1536 x 1024", "", "1536 x 1024"},
        {"16:9", "2K", "2048x1152"},
        {"4:3", "1k", "1360x1024"},
        {"1:1", "4k", "2880x2880"},
        {"16:9", "1024x768", "1024x768"},
        {"1536x1024", "2k", "1536x1024"},  // a ratio that is a pixel size wins
        {"1:8", "1k", "1024x3072"},        // brought to 1:3 before the tier
        {"10:1", "1k", "10:1"},
        {"16:9", "8k", "16:9"},
        {"16:9", "hd", "16:9"},
        {"16:9", "1080", "16:9"},
        {"nan:1", "1k", "1024x1024"},  // an unreadable side counts as ratio 1
    };
    for (const auto& [ratio, size, expected] : rows)
        EXPECT_EQ(grsai::resolve_grsai_gpt_image_aspect_ratio(sized(size, ratio)), expected)
            << "ratio=" << ratio << " size=" << size;
}

TEST(GrsaiGptImageParams, RatioNormalisation) {
    // This is no general clamp: 1:4 and 1:8 become 1:3, yet 1:5 passes unchanged.
    const std::tuple<const char*, const char*> rows[] = {
        {"1:4", "1:3"}, {" 1:8 ", "1:3"}, {"4:1", "3:1"}, {"8:1", "3:1"}, {" 16:9", "16:9"}, {"1:5", "1:5"},
    };
    for (const auto& [ratio, expected] : rows) EXPECT_EQ(grsai::normalize_grsai_aspect_ratio(ratio), expected);
}

}  // namespace
}  // namespace quorvane::ai
