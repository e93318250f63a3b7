/*
 * Checks how the text of an image reference becomes either a URL to pass on or PNG bytes to send.
 * Web and data URLs go through as trimmed text, while a local path is read and wrapped in a data
 * URL. The two PNG loaders decode the picture and re-encode it, and their result carries a share
 * of the process-wide memory budget that lasts as long as the bytes are held. The tests write
 * their pictures into a temporary directory, so nothing depends on fixture files.
 */
#include <gtest/gtest.h>

#include "ai/providers/kit/references.hpp"
#include "ai/providers/kit/request_helpers.hpp"
#include "ai/providers/newapi/reference_images.hpp"
#include "base/memory_budget.hpp"
#include "image/base64.hpp"
#include "image/codecs.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::ai::newapi {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The URL of a reference as the gateway's image parts carry it.
Result<std::string> resolve_reference_image_url(std::string_view source) {
    return kit::reference_image_url(source, kit::kImageReaderUrlRule);
}

TEST(NewApiReferenceImages, WebAndDataUrlsPassUnchanged) {
    // Only the outer spaces go. In the refusal below, the message quotes the data URL up to its
    // comma, so the payload does not end up in the error text.
    EXPECT_EQ(resolve_reference_image_url("  https://x/a.png  "), "https://x/a.png");
    // A data URL is passed on only when it holds a picture.
    EXPECT_EQ(resolve_reference_image_url(" data:text/plain;base64,nonsense ").error().message,
              "Reference image is not an image: data:text/plain;base64");
    EXPECT_EQ(resolve_reference_image_url(" data:image/png;base64,iVBORw0KGgo= "),
              "data:image/png;base64,iVBORw0KGgo=");
    // Not a web URL in capitals: it goes to the loader as a path.
    auto capital = resolve_reference_image_url("HTTPS://x/a.png");
    ASSERT_FALSE(capital);
    EXPECT_EQ(capital.error().kind, AiErrorKind::InvalidRequest);
    EXPECT_TRUE(capital.error().message.starts_with("Failed to read local image source: ")) << capital.error().message;
}

TEST(NewApiReferenceImages, BlankSourcesAreRefusedByAllThree) {
    // The second source mixes a space, a tab and U+3000, the ideographic space, so blank means
    // Unicode white space and not just ASCII. The three entry points must agree on the wording.
    for (std::string_view source : {"", " \t\u3000"}) {
        EXPECT_EQ(resolve_reference_image_url(source).error().text(), "Invalid request: image source is empty");
        EXPECT_EQ(kit::read_reference_image_bytes(source).error().text(), "Invalid request: image source is empty");
        EXPECT_EQ(load_reference_image_as_png(source).error().text(), "Invalid request: image source is empty");
    }
}

TEST(NewApiReferenceImages, MimeTypeComesFromTheSourceText) {
    test::TempDir dir;
    image::ensure_image_library();
    auto png = image::encode_png(image::Image::rgba8(3, 2, 10, 20, 30, 255));
    ASSERT_TRUE(png);
    const std::string encoded = image::base64_encode(*png);
    // All four files hold the same PNG bytes, so the expected types can only come from the names.
    // An unlisted extension such as tiff, or none at all, falls back to image/png, and JPEG in
    // capitals still matches.
    for (const auto& [name, mime] : {std::pair{"photo.JPEG", "image/jpeg"}, std::pair{"scan.tiff", "image/png"},
                                     std::pair{"noext", "image/png"}, std::pair{"a.webp", "image/webp"}}) {
        test::write_file(dir.path() / name, as_text(*png));
        auto url = resolve_reference_image_url(" " + (dir.path() / name).string() + " ");
        ASSERT_TRUE(url) << url.error().text();
        EXPECT_EQ(*url, std::string("data:") + mime + ";base64," + encoded) << name;
    }
    EXPECT_EQ(kit::image_extension_for_source("file:///C:/my%20pics/a.webp"), "webp");
    // The query hides the extension: the text ends in "webp?v=2", which is no known type, so the
    // result is the png fallback.
    EXPECT_EQ(kit::image_extension_for_source("https://x/a.webp?v=2"), "png");
    EXPECT_EQ(kit::image_extension_for_source(" DATA:IMAGE/JPG;base64,x"), "jpg");
}

TEST(NewApiReferenceImages, PngReencodingKeepsTheSizeAndAddsAlpha) {
    test::TempDir dir;
    image::ensure_image_library();
    // The size is uneven on purpose of the checks below: 37 by 21 must survive re-encoding
    // exactly. JPEG stores no alpha, so the four channels found later were added by the loader.
    auto jpeg = image::encode_jpeg(image::Image::rgba8(37, 21, 200, 100, 50, 255), 90);
    ASSERT_TRUE(jpeg);
    test::write_file(dir.path() / "ref.jpg", as_text(*jpeg));
    // Taken after the JPEG is encoded and written, so the later comparisons measure only what the
    // two loaded results hold.
    const std::uint64_t before = base::memory_budget_held();
    auto png = load_reference_image_as_png((dir.path() / "ref.jpg").string());
    ASSERT_TRUE(png) << png.error().text();
    auto header = image::probe_image(png->bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->format, image::ImageFormat::Png);
    EXPECT_EQ(header->width, 37u);
    EXPECT_EQ(header->height, 21u);
    EXPECT_EQ(header->channels, 4);
    EXPECT_EQ(header->sample, image::SampleType::U8);
    // The PNG stays counted while it is held, shrunk or not.
    EXPECT_EQ(png->share.bytes(), png->bytes.size());
    EXPECT_GE(base::memory_budget_held(), before + png->bytes.size());
    auto shrunk = load_reference_image_shrunk_png((dir.path() / "ref.jpg").string(), 16);
    ASSERT_TRUE(shrunk) << shrunk.error().text();
    EXPECT_EQ(image::probe_image(shrunk->bytes)->width, 16u);
    EXPECT_EQ(shrunk->share.bytes(), shrunk->bytes.size());
    // Both results are alive here, so the budget must cover the two together. Assigning empty
    // values then drops their shares, and the total has to return exactly to the starting figure.
    EXPECT_GE(base::memory_budget_held(), before + png->bytes.size() + shrunk->bytes.size());
    *png = {};
    *shrunk = {};
    EXPECT_EQ(base::memory_budget_held(), before);

    // The .png name does not help: the contents are checked, and the error names the path rather
    // than a decoder message.
    test::write_file(dir.path() / "junk.png", "not an image at all");
    auto junk = load_reference_image_as_png((dir.path() / "junk.png").string());
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().kind, AiErrorKind::InvalidRequest);
    EXPECT_EQ(junk.error().message, "Reference image is not an image: " + (dir.path() / "junk.png").string());

    // AVIF passes as a data URL but is refused for re-encoding.
    const std::string avif = std::string(
        "\0\0\0\x1c"
        "ftypavif\0\0\0\0avifmif1miaf",
        28);
    // The length of 28 is given explicitly because the text contains zero bytes, and a plain C
    // string would end at the first of them. It adds up as 4 + 8 + 4 + 12 bytes.
    test::write_file(dir.path() / "a.avif", avif);
    auto url = resolve_reference_image_url((dir.path() / "a.avif").string());
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->starts_with("data:image/avif;base64,"));
    auto refused = load_reference_image_as_png((dir.path() / "a.avif").string());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("Failed to decode reference image for NewAPI generateContent: "));
}

}  // namespace
}  // namespace quorvane::ai::newapi
