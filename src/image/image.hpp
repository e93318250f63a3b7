#pragma once
// A decoded image held in plain memory: rows from the top, no padding,
// samples in the machine's byte order. Grey, grey with alpha, RGB and RGBA,
// in 8 or 16 bits or 32-bit float, as the codecs produce them.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane::image {

enum class SampleType : std::uint8_t { U8, U16, F32 };

// Sizes computed from a header that outside input writes: a product past
// 64 bits stays at the largest value instead of wrapping to a small one, so
// the size limits still refuse it.
constexpr std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

constexpr std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

constexpr std::size_t sample_size(SampleType type) {
    switch (type) {
        case SampleType::U8: return 1;
        case SampleType::U16: return 2;
        case SampleType::F32: return 4;
    }
    return 1;
}

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t channels = 4;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    SampleType sample = SampleType::U8;
    std::vector<std::uint8_t> data;

    std::size_t pixel_size() const { return channels * sample_size(sample); }
    std::size_t row_size() const { return std::size_t{width} * pixel_size(); }
    bool is_rgba8() const { return channels == 4 && sample == SampleType::U8; }
    bool has_alpha() const { return channels == 2 || channels == 4; }

    std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) { return data.data() + y * row_size() + x * pixel_size(); }
    const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
        return data.data() + y * row_size() + x * pixel_size();
    }

    // A w × h 8-bit RGBA image filled with one colour.
    static Image rgba8(std::uint32_t w, std::uint32_t h, std::uint8_t r = 0, std::uint8_t g = 0, std::uint8_t b = 0,
                       std::uint8_t a = 0);
    friend bool operator==(const Image&, const Image&) = default;
};

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// The same pixels as 8-bit RGBA: grey is copied into red, green and blue, a
// missing alpha becomes 255, 16-bit and float samples are scaled to 8 bits.
Image to_rgba8(const Image& image);
// The same pixels as 8-bit RGB; alpha is dropped (not blended).
Image to_rgb8(const Image& image);
// A copy of the rectangle, in the image's own layout. The caller keeps the
// rectangle inside the image.
Image crop_image(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h);
// True when some pixel is not fully opaque; stops at the first one.
bool has_transparent_pixel(const Image& image);

}  // namespace quorvane::image
