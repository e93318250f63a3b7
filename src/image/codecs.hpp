#pragma once
// Decoding and encoding of image files. Formats are recognised from their
// leading bytes only; a file's name or declared type never picks the decoder.
// libvips decodes JPEG, PNG, WebP, GIF, TIFF, HEIF/AVIF and OpenEXR with every other
// vips loader blocked; stb_image decodes BMP, PSD and PNM.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "image/decode_budget.hpp"
#include "image/image.hpp"

namespace quorvane::image {

// An encoded image: its bytes in memory, or an opened regular file that the
// streaming loaders read in pieces from its start, never whole (only the
// formats decoded whole, OpenEXR, BMP, PSD and PNM, are read into memory).
// The caller keeps the bytes or the descriptor open while it decodes.
class EncodedImage {
public:
    EncodedImage(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    EncodedImage(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    static EncodedImage file(int descriptor) {
        EncodedImage in(std::span<const std::uint8_t>{});
        in.descriptor_ = descriptor;
        return in;
    }
    bool is_file() const { return descriptor_ >= 0; }
    std::span<const std::uint8_t> bytes() const { return bytes_; }
    int descriptor() const { return descriptor_; }

private:
    std::span<const std::uint8_t> bytes_;
    int descriptor_ = -1;
};

enum class ImageFormat { Png, Jpeg, Gif, Webp, Tiff, Heif, Exr, Bmp, Psd, Pnm };

std::string_view image_format_name(ImageFormat format);
std::optional<ImageFormat> guess_image_format(std::span<const std::uint8_t> bytes);

struct ImageHeader {
    ImageFormat format;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t channels = 0;
    SampleType sample = SampleType::U8;
    // The loader holds the whole picture even when it is drawn smaller
    // (interlaced PNG, GIF, TIFF, HEIF, OpenEXR, BMP, PSD, PNM).
    bool loads_whole = false;
    // Full-size copies of the pixels held at once by a decode at full size:
    // 2 where the loader keeps its own whole picture while the result is
    // copied out of it (interlaced PNG, and the formats stb_image decodes).
    std::uint8_t whole_copies = 1;
    // Bytes the decoded pixels take, as the loader gives them (a PNG's tRNS
    // chunk adds an alpha band).
    std::uint64_t decoded_size() const {
        return saturating_product(std::uint64_t{width} * height, std::uint64_t{channels} * sample_size(sample));
    }
    // Bytes a decode at full size holds at once; the size limit judges this.
    std::uint64_t held_size() const { return saturating_product(decoded_size(), whole_copies); }
};

// What decoding the image drawn at width × height holds, for the decoding
// budget: the result with an 8-bit RGBA copy beside it, and the full picture
// where the loader holds it (at any size when the loader keeps a copy of its
// own).
std::uint64_t bytes_held_decoding(const ImageHeader& header, std::uint32_t width, std::uint32_t height);

// Decoded pixel data above this (all the full-size copies a decode holds at
// once) is refused before any pixel is decoded.
inline constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{1} << 29;

// The header only; no pixel is decoded. Errors: an unknown format, or a
// header that does not read.
[[nodiscard]] base::Result<ImageHeader> probe_image(const EncodedImage& input);

struct DecodeOptions {
    std::uint64_t max_decoded_bytes = kMaxDecodedBytes;
    // When set, a JPEG may be decoded at 1/2, 1/4 or 1/8 of its size as long
    // as both sides stay at least this large (shrink-on-load). Only callers
    // that go on to shrink the image below these sizes ask for it.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_min_size;
};

[[nodiscard]] base::Result<Image> decode_image(const EncodedImage& input, const DecodeOptions& options = {});

// An image decoded whole that holds its share of the decoding budget for as
// long as it lives.
struct BudgetedImage {
    Image image;
    DecodeTicket ticket;
};

// decode_image under the decoding budget: what it will hold (with an RGBA
// copy beside it) is reserved from the header before any pixel is decoded,
// waiting for others to finish or refused when it could never fit.
[[nodiscard]] base::Result<BudgetedImage> decode_image_budgeted(const EncodedImage& input,
                                                                const DecodeOptions& options = {});

// The image drawn at exactly `width` × `height` (the caller keeps the
// aspect), decoded at that size: shrink-on-load where the format allows, else
// scaled as its rows stream from the loader. Only OpenEXR, BMP, PSD and PNM
// are decoded whole first. `jpeg_min_size` is not used.
[[nodiscard]] base::Result<Image> decode_image_fitted(const EncodedImage& input, std::uint32_t width,
                                                      std::uint32_t height, const DecodeOptions& options = {});

// Only the rectangle (inside the image) of the decoded image.
[[nodiscard]] base::Result<Image> decode_image_area(const EncodedImage& input, std::uint32_t x, std::uint32_t y,
                                                    std::uint32_t width, std::uint32_t height,
                                                    const DecodeOptions& options = {});

// One iTXt chunk written uncompressed ahead of the image data.
struct PngTextChunk {
    std::string keyword;
    std::string text;  // UTF-8
};

// PNG in the image's own layout (float samples are written as 8 bits),
// default zlib settings. With `text`, the file is 8-bit RGBA and holds
// exactly IHDR, the iTXt chunk, IDAT and IEND.
[[nodiscard]] base::Result<std::vector<std::uint8_t>> encode_png(const Image& image);
// The most bytes encode_png writes for w × h pixels of `pixel_bytes` bytes
// (besides a text chunk); its buffer is sized to this at once.
std::uint64_t png_encoded_bound(std::uint32_t width, std::uint32_t height, std::uint64_t pixel_bytes);
[[nodiscard]] base::Result<std::vector<std::uint8_t>> encode_png_with_text(const Image& rgba8,
                                                                           const PngTextChunk& text);
// Baseline JPEG of the image's colour (alpha dropped) at the given quality.
[[nodiscard]] base::Result<std::vector<std::uint8_t>> encode_jpeg(const Image& image, int quality);

// Sets up the image library once (loader blocking, no operation cache).
void ensure_image_library();

}  // namespace quorvane::image
