// Every format the library decodes through vips, written here by vips' own
// savers so that the loaders' options are exercised on real files.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "image/codecs.hpp"
#include "image/fixtures.hpp"

namespace quorvane::image {
namespace {

std::vector<std::uint8_t> saved_as(const Image& rgba, const char* suffix) {
    ensure_image_library();
    VipsImage* in = vips_image_new_from_memory(rgba.data.data(), rgba.data.size(), static_cast<int>(rgba.width),
                                               static_cast<int>(rgba.height), 4, VIPS_FORMAT_UCHAR);
    void* buffer = nullptr;
    std::size_t length = 0;
    const int rc = vips_image_write_to_buffer(in, suffix, &buffer, &length, nullptr);
    g_object_unref(in);
    if (rc != 0) {
        vips_error_clear();
        return {};
    }
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
    g_free(buffer);
    return out;
}

TEST(Formats, WebpTiffGifAndHeifDecodeByTheirSignature) {
    const Image source = fixture::gradient(40, 24);
    struct Case {
        const char* suffix;
        ImageFormat format;
        bool exact;  // lossless round trip
    };
    for (const Case& c : {Case{".webp[lossless]", ImageFormat::Webp, true}, Case{".tif", ImageFormat::Tiff, true},
                          Case{".gif", ImageFormat::Gif, false}, Case{".avif", ImageFormat::Heif, false}}) {
        const auto bytes = saved_as(source, c.suffix);
        if (bytes.empty()) {
            ADD_FAILURE() << "vips could not write " << c.suffix;
            continue;
        }
        EXPECT_EQ(guess_image_format(bytes), c.format) << c.suffix;
        auto decoded = decode_image(bytes);
        ASSERT_TRUE(decoded) << c.suffix << ": " << decoded.error();
        EXPECT_EQ(decoded->width, 40u) << c.suffix;
        EXPECT_EQ(decoded->height, 24u) << c.suffix;
        if (c.exact) {
            EXPECT_EQ(to_rgba8(*decoded), source) << c.suffix;
        }
        auto truncated = bytes;
        truncated.resize(truncated.size() * 2 / 3);
        EXPECT_FALSE(decode_image(truncated)) << c.suffix << " cut short still decoded";
    }
}

TEST(Formats, OtherLoadersStayBlocked) {
    // An SVG, a PDF and a vips-native file are not images here, whatever vips
    // itself could read.
    for (std::string_view text : {std::string_view("<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>"),
                                  std::string_view("%PDF-1.4\n"), std::string_view("\x08\xf2\xa6\xb6")}) {
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        EXPECT_FALSE(decode_image(bytes)) << text;
    }
    ensure_image_library();
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>";
    VipsImage* out = nullptr;
    EXPECT_NE(vips_svgload_buffer(const_cast<char*>(svg.data()), svg.size(), &out, nullptr), 0)
        << "the SVG loader is not blocked";
    if (out != nullptr) g_object_unref(out);
    vips_error_clear();
}

}  // namespace
}  // namespace quorvane::image
