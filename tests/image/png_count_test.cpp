// A PNG is counted from its header as the loader will hold it: the alpha band
// a tRNS chunk adds, 16-bit samples, and an interlaced picture held whole by
// the loader beside the result. Header-only files show the count; those over
// the limit are refused before any pixel is decoded.
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "image/codecs.hpp"

namespace quorvane::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_be32(Bytes& out, std::uint32_t v) {
    out.insert(out.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}

void put_chunk(Bytes& out, std::string_view type, const Bytes& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(4 + data.size()))));
}

struct Ihdr {
    std::uint32_t width, height;
    std::uint8_t depth, colour, interlace;
};

// The signature, IHDR, the chunks given, an empty IDAT and IEND: enough for
// the header count, never decoded.
Bytes header_png(Ihdr h, const std::vector<std::pair<std::string, Bytes>>& early = {}) {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put_be32(ihdr, h.width);
    put_be32(ihdr, h.height);
    ihdr.insert(ihdr.end(), {h.depth, h.colour, 0, 0, h.interlace});
    put_chunk(out, "IHDR", ihdr);
    for (const auto& [type, data] : early) put_chunk(out, type, data);
    put_chunk(out, "IDAT", {});
    put_chunk(out, "IEND", {});
    return out;
}

const std::pair<std::string, Bytes> kGreyTrns{"tRNS", {0, 0}};
const std::pair<std::string, Bytes> kPalette{"PLTE", {0, 0, 0, 255, 255, 255}};
const std::pair<std::string, Bytes> kPaletteTrns{"tRNS", {0}};

TEST(PngCount, TheHeaderCountsWhatTheLoaderHolds) {
    struct Case {
        const char* name;
        Bytes png;
        int channels;
        std::size_t sample_bytes;
        bool loads_whole;
        std::uint64_t held_at_full_size;  // the decode, the RGBA copy and the loader's own picture
    };
    constexpr std::uint64_t kPixels = 1000 * 1000;
    const Case cases[] = {
        {"grey", header_png({1000, 1000, 8, 0, 0}), 1, 1, false, kPixels * (1 + 4)},
        {"grey with tRNS", header_png({1000, 1000, 1, 0, 0}, {kGreyTrns}), 2, 1, false, kPixels * (2 + 4)},
        {"palette", header_png({1000, 1000, 1, 3, 0}, {kPalette}), 3, 1, false, kPixels * (3 + 4)},
        {"palette with tRNS", header_png({1000, 1000, 1, 3, 0}, {kPalette, kPaletteTrns}), 4, 1, false,
         kPixels * (4 + 4)},
        {"16-bit RGB with tRNS", header_png({1000, 1000, 16, 2, 0}, {{"tRNS", Bytes(6, 0)}}), 4, 2, false,
         kPixels * (8 + 4)},
        {"grey and alpha ignore tRNS", header_png({1000, 1000, 8, 4, 0}, {kGreyTrns}), 2, 1, false, kPixels * (2 + 4)},
        {"tRNS after other chunks", header_png({1000, 1000, 8, 2, 0}, {{"gAMA", Bytes(4, 0)}, {"tRNS", Bytes(6, 0)}}),
         4, 1, false, kPixels * (4 + 4)},
        {"tRNS after the image data does not count",
         [] {
             Bytes png = header_png({1000, 1000, 8, 2, 0});
             Bytes tail(png.end() - 12, png.end());
             png.resize(png.size() - 12);
             put_chunk(png, "tRNS", Bytes(6, 0));
             png.insert(png.end(), tail.begin(), tail.end());
             return png;
         }(),
         3, 1, false, kPixels * (3 + 4)},
        // Whole bytes that end before the image data have none to decode.
        {"cut before the image data",
         [] {
             Bytes png = header_png({1000, 1000, 8, 2, 0});
             png.resize(33);
             return png;
         }(),
         3, 1, false, kPixels * (3 + 4)},
        {"interlaced grey with tRNS", header_png({1000, 1000, 1, 0, 1}, {kGreyTrns}), 2, 1, true,
         kPixels * (2 + 4) + kPixels * 2},
        {"interlaced palette with tRNS", header_png({1000, 1000, 1, 3, 1}, {kPalette, kPaletteTrns}), 4, 1, true,
         kPixels * (4 + 4) + kPixels * 4},
    };
    for (const Case& c : cases) {
        const auto header = probe_image(c.png);
        ASSERT_TRUE(header) << c.name << ": " << header.error();
        EXPECT_EQ(header->channels, c.channels) << c.name;
        EXPECT_EQ(sample_size(header->sample), c.sample_bytes) << c.name;
        EXPECT_EQ(header->loads_whole, c.loads_whole) << c.name;
        EXPECT_EQ(header->decoded_size(), kPixels * c.channels * c.sample_bytes) << c.name;
        EXPECT_EQ(header->held_size(), header->decoded_size() * (c.loads_whole ? 2 : 1)) << c.name;
        EXPECT_EQ(bytes_held_decoding(*header, 1000, 1000), c.held_at_full_size) << c.name;
    }
}

// The header of the bytes as an opened file.
base::Result<ImageHeader> probe_as_file(const Bytes& bytes) {
    const int fd = ::memfd_create("png", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return std::unexpected(std::string("could not write the file"));
    auto header = probe_image(EncodedImage::file(fd));
    ::close(fd);
    return header;
}

// A file is probed from its first bytes: when a long chunk ahead of the
// image data runs past them, a tRNS chunk may follow and is counted.
TEST(PngCount, AFileWhoseFirstBytesEndBeforeTheDataCountsATrns) {
    const std::pair<std::string, Bytes> long_chunk{"prVt", Bytes(100'000, 7)};
    for (const bool trns : {false, true}) {
        const Bytes png = trns ? header_png({1000, 1000, 8, 2, 0}, {long_chunk, {"tRNS", Bytes(6, 0)}})
                               : header_png({1000, 1000, 8, 2, 0}, {long_chunk});
        const auto from_bytes = probe_image(png);
        ASSERT_TRUE(from_bytes) << from_bytes.error();
        EXPECT_EQ(from_bytes->channels, trns ? 4 : 3);
        const auto from_file = probe_as_file(png);
        ASSERT_TRUE(from_file) << from_file.error();
        EXPECT_EQ(from_file->channels, 4) << "tRNS " << trns;
    }
    // A small file is read whole: one cut before its data counts as its bytes do.
    Bytes cut = header_png({1000, 1000, 8, 2, 0});
    cut.resize(36);
    const auto from_file = probe_as_file(cut);
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(from_file->channels, 3);
}

TEST(PngCount, InterlacedPicturesAreCountedWholeWhenDrawnSmaller) {
    const auto header = probe_image(header_png({8000, 6000, 8, 2, 1}, {{"tRNS", Bytes(6, 0)}}));
    ASSERT_TRUE(header) << header.error();
    // The 400 × 300 result with its RGBA copy, beside the loader's whole picture.
    EXPECT_EQ(bytes_held_decoding(*header, 400, 300), 400ull * 300 * (4 + 4) + 8000ull * 6000 * 4);
}

// The hostile files: tiny on disk, each over the limit once counted as held,
// refused at the header by every decode.
TEST(PngCount, PicturesOverTheLimitAreRefusedAtTheHeader) {
    struct Case {
        const char* name;
        Bytes png;
        std::uint64_t need;
    };
    const Case cases[] = {
        {"interlaced 1-bit grey with tRNS", header_png({23000, 23000, 1, 0, 1}, {kGreyTrns}), 2ull * 23000 * 23000 * 2},
        {"interlaced palette with tRNS", header_png({13300, 13300, 1, 3, 1}, {kPalette, kPaletteTrns}),
         2ull * 13300 * 13300 * 4},
        {"1-bit grey with tRNS", header_png({23000, 23000, 1, 0, 0}, {kGreyTrns}), 23000ull * 23000 * 2},
        {"interlaced 1-bit grey", header_png({23000, 23000, 1, 0, 1}), 2ull * 23000 * 23000},
        // 2^63 bytes held twice passes 64 bits: the count stays at the top
        // instead of wrapping to nothing.
        {"interlaced 16-bit RGBA of 2^30 x 2^30", header_png({1u << 30, 1u << 30, 16, 6, 1}), UINT64_MAX},
    };
    for (const Case& c : cases) {
        const auto header = probe_image(c.png);
        ASSERT_TRUE(header) << c.name << ": " << header.error();
        const std::string dims = std::to_string(header->width) + "x" + std::to_string(header->height);
        const std::string refusal = "image of " + dims + " needs " + std::to_string(c.need) +
                                    " bytes decoded, more than the limit of " + std::to_string(kMaxDecodedBytes) +
                                    " bytes";
        const auto whole = decode_image(c.png);
        ASSERT_FALSE(whole) << c.name;
        EXPECT_EQ(whole.error(), refusal) << c.name;
        const auto budgeted = decode_image_budgeted(c.png);
        ASSERT_FALSE(budgeted) << c.name;
        EXPECT_EQ(budgeted.error(), refusal) << c.name;
        const auto fitted = decode_image_fitted(c.png, 256, 256);
        ASSERT_FALSE(fitted) << c.name;
        EXPECT_EQ(fitted.error(), refusal) << c.name;
    }
    // The same size without tRNS and not interlaced stays within the limit.
    const auto plain = probe_image(header_png({23000, 23000, 1, 0, 0}));
    ASSERT_TRUE(plain);
    EXPECT_LE(plain->held_size(), kMaxDecodedBytes);
}

}  // namespace
}  // namespace quorvane::image
