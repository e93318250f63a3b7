/*
 * Builds repeatable pictures in memory and encodes them for tests to feed to the library. Raw
 * pixels come from gradient or noise_rgb; png_of and jpeg_of pass them through the library's
 * encoders, while bmp_of lays out its bytes without one. InfoLogs changes the log filter while it
 * exists, so it has to be created before the call whose records a test wants.
 */
#pragma once
// Small images for the image tests, built in memory.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/codecs.hpp"
#include "image/image.hpp"
#include "log/log.hpp"
#include "support/captured_records.hpp"

namespace quorvane::image::fixture {

// Every pixel different: red = x, green = y, blue = x ^ y, alpha opaque.
inline Image gradient(std::uint32_t w, std::uint32_t h) {
    Image img = Image::rgba8(w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = img.pixel(x, y);
            // The casts keep the low eight bits, so the pattern repeats every 256 pixels: x = 300
            // gives red 44.
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x ^ y);
            p[3] = 255;
        }
    }
    return img;
}

// Random RGB noise: compresses badly, so a JPEG of it is large.
inline Image noise_rgb(std::uint32_t w, std::uint32_t h, unsigned seed = 7) {
    Image img;
    img.width = w;
    img.height = h;
    img.channels = 3;
    img.data.resize(std::size_t{w} * h * 3);
    // The same seed gives the same pixels on every run.
    std::mt19937 rng(seed);
    for (auto& b : img.data) b = static_cast<std::uint8_t>(rng());
    return img;
}

inline std::vector<std::uint8_t> png_of(const Image& img) {
    auto bytes = encode_png(img);
    // EXPECT records the failure and carries on, so the return below must cope with a missing
    // value: the caller then gets an empty vector.
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

inline std::vector<std::uint8_t> jpeg_of(const Image& img, int quality = 90) {
    auto bytes = encode_jpeg(img, quality);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// Captures the image commands' info records while it lives.
struct InfoLogs : log::CapturedRecords {
    InfoLogs() { log::set_filter(log::Filter::parse("warn,quorvane_lib::commands::image=info")); }
    ~InfoLogs() { log::set_filter(log::Filter::parse(log::kStartupFilter)); }
};

inline std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// A 24-bit BMP written by hand.
inline std::vector<std::uint8_t> bmp_of(const Image& rgba) {
    // Rows are padded to a multiple of four bytes: width 5 needs 15 and takes 16.
    const std::uint32_t row = (rgba.width * 3 + 3) & ~3u;
    const std::uint32_t size = 54 + row * rgba.height;
    std::vector<std::uint8_t> out(size, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&out[at], &v, 4); };
    auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&out[at], &v, 2); };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, size);
    put32(10, 54);
    put32(14, 40);
    put32(18, rgba.width);
    put32(22, rgba.height);
    put16(26, 1);
    put16(28, 24);
    put32(34, row * rgba.height);
    for (std::uint32_t y = 0; y < rgba.height; ++y) {
        for (std::uint32_t x = 0; x < rgba.width; ++x) {
            // A positive height in the header means bottom row first, so file row 0 is image row
            // height - 1.
            const auto* p = rgba.pixel(x, rgba.height - 1 - y);
            std::uint8_t* o = &out[54 + y * row + x * 3];
            o[0] = p[2];
            o[1] = p[1];
            o[2] = p[0];
        }
    }
    return out;
}

}  // namespace quorvane::image::fixture
