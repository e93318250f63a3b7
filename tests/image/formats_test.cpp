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
    int descriptor() const { return fd_; }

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

// The formats that state their size in a header at the file's start are
// probed from their first bytes: the same answer as from the whole bytes,
// the same error for a cut or damaged header, and a long file past its header
// is not needed.
TEST(Formats, AHeaderAtTheStartIsProbedFromTheFileAsFromItsBytes) {
    const auto bytes_of = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    const auto psd = [](std::uint16_t channels, std::uint32_t h, std::uint32_t w, std::uint16_t depth) {
        std::vector<std::uint8_t> out = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
        const auto be16 = [&](std::uint16_t v) { out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v)}); };
        const auto be32 = [&](std::uint32_t v) {
            be16(std::uint16_t(v >> 16));
            be16(std::uint16_t(v));
        };
        be16(channels);
        be32(h);
        be32(w);
        be16(depth);
        be16(3);
        out.resize(out.size() + 64, 0);
        return out;
    };
    const std::string long_comment = "P6\n#" + std::string(70'000, 'c') + "\n7 5\n255\n";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"bmp", fixture::bmp_of(to_rgba8(fixture::gradient(40, 20)))},
        {"psd 8-bit", psd(3, 30, 50, 8)},
        {"psd 16-bit", psd(4, 2, 3, 16)},
        {"pgm", bytes_of("P5 4 3 255\n" + std::string(12, 'x'))},
        {"ppm with comments", bytes_of("P6\n# made here\n# twice\n5\t2\r\n65535\n" + std::string(60, 'x'))},
        {"ppm with a comment past the first bytes", bytes_of(long_comment + std::string(105, 'x'))},
        {"bmp cut in its header", bytes_of("BM\x10\0\0\0")},
        {"psd cut in its header", bytes_of("8BPS\0\1")},
        {"ppm cut in its header", bytes_of("P6 12")},
        {"ppm of no width", bytes_of("P6 x 4 255\n")},
        // Numbers past nine digits would overflow the decoder's int.
        {"pgm of a ten-digit width", bytes_of("P5\n1777717777 2\n255\n" + std::string(8, 'x'))},
        {"ppm of a long maximum", bytes_of("P6 1 1 #x\n99999999999\n" + std::string(8, 'x'))},
    };
    for (const Case& c : cases) {
        const OpenedFile file(c.bytes);
        const auto from_file = probe_image(file.encoded());
        const auto from_bytes = probe_image(c.bytes);
        ASSERT_EQ(from_file.has_value(), from_bytes.has_value()) << c.name;
        if (!from_bytes) {
            EXPECT_EQ(from_file.error(), from_bytes.error()) << c.name;
            continue;
        }
        EXPECT_EQ(from_file->width, from_bytes->width) << c.name;
        EXPECT_EQ(from_file->height, from_bytes->height) << c.name;
        EXPECT_EQ(from_file->channels, from_bytes->channels) << c.name;
        EXPECT_EQ(from_file->sample, from_bytes->sample) << c.name;
        EXPECT_EQ(from_file->format, from_bytes->format) << c.name;
    }
    for (std::string_view text : {std::string_view("P5\n1777717777 2\n255\n"), std::string_view("P6 1 1 99999999999\n"),
                                  std::string_view("P5 #\n 2 0000000000000000001 255\n")}) {
        const auto bytes = bytes_of(std::string(text) + std::string(8, 'x'));
        const auto probed = probe_image(bytes);
        const auto decoded = decode_image(bytes);
        if (text.find("0000") != std::string_view::npos) {
            // Leading zeros keep the number small.
            ASSERT_TRUE(probed) << probed.error();
            EXPECT_EQ(probed->height, 1u);
            continue;
        }
        ASSERT_FALSE(probed) << text;
        EXPECT_EQ(probed.error(), "invalid pnm header");
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), "invalid pnm header");
    }
    // A large file past a small header: probed as its first bytes are.
    const auto head = fixture::bmp_of(to_rgba8(fixture::gradient(40, 20)));
    const OpenedFile large(head);
    ASSERT_EQ(::ftruncate(large.descriptor(), 300 << 20), 0);
    const auto header = probe_image(large.encoded());
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->width, 40u);
    EXPECT_EQ(header->height, 20u);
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
