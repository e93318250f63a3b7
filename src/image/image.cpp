/*
 * Converts, crops and inspects uncompressed pixel buffers. One sample of whichever type becomes 8
 * bits in to_u8, and both the RGBA conversion and the transparency test go through it, so they
 * round alike. The RGB conversion builds on the RGBA one and drops each fourth byte. The length of
 * data must match width, height, channels and sample, since the loops step through memory by those
 * fields.
 */
#include "image/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvane::image {
namespace {

std::uint8_t to_u8(const std::uint8_t* sample, SampleType type) {
    switch (type) {
        case SampleType::U8: return *sample;
        case SampleType::U16: {
            std::uint16_t v;
            // A sample in a byte buffer need not be aligned for its type, so it is copied out
            // instead of read through a cast pointer.
            std::memcpy(&v, sample, 2);
            // Adding half the divisor rounds to nearest: 32768 gives (8355840 + 32767) / 65535 =
            // 128, and 65535 gives 255.
            return static_cast<std::uint8_t>((std::uint32_t{v} * 255 + 32767) / 65535);
        }
        case SampleType::F32: {
            float v;
            std::memcpy(&v, sample, 4);
            if (!(v > 0.0f)) return 0;  // NaN and negatives
            // Keeps the cast below in range for large values and infinity. Between the limits 0.5
            // gives lround(127.5) = 128.
            if (v >= 1.0f) return 255;
            return static_cast<std::uint8_t>(std::lround(v * 255.0f));
        }
    }
    return 0;
}

}  // namespace

Image Image::rgba8(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    Image out;
    out.width = w;
    out.height = h;
    out.channels = 4;
    out.sample = SampleType::U8;
    // Widening w first avoids a 32-bit product, in which 65536 × 65536 would wrap to 0.
    out.data.resize(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < out.data.size(); i += 4) {
        out.data[i] = r;
        out.data[i + 1] = g;
        out.data[i + 2] = b;
        out.data[i + 3] = a;
    }
    return out;
}

Image to_rgba8(const Image& image) {
    if (image.is_rgba8()) return image;
    Image out;
    out.width = image.width;
    out.height = image.height;
    // The defaults of Image already say four channels of U8, so only the size and data are filled
    // in.
    out.data.resize(std::size_t{image.width} * image.height * 4);
    const std::size_t step = sample_size(image.sample);
    const std::size_t pixels = std::size_t{image.width} * image.height;
    const std::uint8_t* in = image.data.data();
    std::uint8_t* o = out.data.data();
    for (std::size_t i = 0; i < pixels; ++i, in += image.pixel_size(), o += 4) {
        switch (image.channels) {
            case 1:
            case 2: {
                const std::uint8_t v = to_u8(in, image.sample);
                o[0] = o[1] = o[2] = v;
                o[3] = image.channels == 2 ? to_u8(in + step, image.sample) : 255;
                break;
            }
            // Three or four channels; three samples are read here whatever the count.
            default:
                o[0] = to_u8(in, image.sample);
                o[1] = to_u8(in + step, image.sample);
                o[2] = to_u8(in + 2 * step, image.sample);
                o[3] = image.channels == 4 ? to_u8(in + 3 * step, image.sample) : 255;
        }
    }
    return out;
}

Image to_rgb8(const Image& image) {
    const Image rgba = to_rgba8(image);
    Image out;
    out.width = rgba.width;
    out.height = rgba.height;
    out.channels = 3;
    out.data.resize(std::size_t{rgba.width} * rgba.height * 3);
    for (std::size_t i = 0, j = 0; i < rgba.data.size(); i += 4, j += 3) {
        out.data[j] = rgba.data[i];
        out.data[j + 1] = rgba.data[i + 1];
        out.data[j + 2] = rgba.data[i + 2];
    }
    return out;
}

Image crop_image(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    Image out;
    out.width = w;
    out.height = h;
    out.channels = image.channels;
    out.sample = image.sample;
    // row_size() is computed from width, channels and sample, so those must be set before this
    // line.
    out.data.resize(out.row_size() * h);
    for (std::uint32_t row = 0; row < h; ++row) {
        std::memcpy(out.data.data() + row * out.row_size(), image.pixel(x, y + row), out.row_size());
    }
    return out;
}

bool has_transparent_pixel(const Image& image) {
    if (!image.has_alpha()) return false;
    const std::size_t step = sample_size(image.sample);
    // Alpha is the last sample of a pixel: in 16-bit RGBA it starts at byte 6, and the loop then
    // moves 8 bytes at a time.
    const std::size_t alpha_offset = (image.channels - 1) * step;
    for (std::size_t i = alpha_offset; i < image.data.size(); i += image.pixel_size()) {
        // The test is made after scaling, so a 16-bit alpha of 65500, which rounds to 255, counts
        // as opaque.
        if (to_u8(&image.data[i], image.sample) < 255) return true;
    }
    return false;
}

}  // namespace quorvane::image
