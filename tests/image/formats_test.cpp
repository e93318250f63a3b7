// Every format the library decodes through vips, written here by vips' own
// savers so that the loaders' options are exercised on real files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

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

// The bytes written to a private file and opened, as a local source is.
class OpenedFile {
public:
    explicit OpenedFile(const std::vector<std::uint8_t>& bytes) {
        char name[] = "/tmp/quorvane-formats-XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        if (fd_ >= 0 && ::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fd_ = -1;
        // Left at the end: the decoders read from the start whatever the
        // descriptor's position.
    }
    ~OpenedFile() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    EncodedImage encoded() const { return EncodedImage::file(fd_); }

private:
    int fd_ = -1;
    std::string path_;
};

TEST(Formats, AFileIsDecodedFromItsDescriptorAsItsBytesAreAndACutOneAlwaysFails) {
    // Large enough for many bands of rows, so that the worker threads finish
    // some before the loader reaches the cut.
    const Image source = fixture::noise_rgb(1600, 1200);
    const Image rgba = to_rgba8(source);
    for (const char* suffix : {".png", ".jpg", ".webp", ".tif", ".bmp"}) {
        const auto bytes = std::string_view(suffix) == ".bmp" ? fixture::bmp_of(rgba) : saved_as(rgba, suffix);
        ASSERT_FALSE(bytes.empty()) << suffix;
        const OpenedFile file(bytes);
        const auto header = probe_image(file.encoded());
        ASSERT_TRUE(header) << suffix << ": " << header.error();
        EXPECT_EQ(header->width, 1600u) << suffix;
        EXPECT_EQ(header->height, 1200u) << suffix;
        const auto from_file = decode_image_fitted(file.encoded(), 400, 300);
        const auto from_bytes = decode_image_fitted(bytes, 400, 300);
        ASSERT_TRUE(from_file && from_bytes) << suffix;
        EXPECT_EQ(*from_file, *from_bytes) << suffix;
        const auto area = decode_image_area(file.encoded(), 100, 200, 50, 40);
        ASSERT_TRUE(area) << suffix << ": " << area.error();
        EXPECT_EQ(*area, crop_image(*decode_image(bytes), 100, 200, 50, 40)) << suffix;

        // stb's BMP reader fills a short file's missing rows: only the
        // library's loaders are held to failing.
        if (std::string_view(suffix) == ".bmp") continue;
        auto cut = bytes;
        cut.resize(cut.size() * 2 / 3);
        const OpenedFile cut_file(cut);
        for (int round = 0; round < 5; ++round) {
            EXPECT_FALSE(decode_image(cut)) << suffix << " cut short still decoded";
            EXPECT_FALSE(decode_image(cut_file.encoded())) << suffix << " cut short still decoded from its file";
            EXPECT_FALSE(decode_image_fitted(cut_file.encoded(), 400, 300)) << suffix << " cut short still scaled";
        }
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
