#pragma once
// Shrinking to a longest side, and the fast 8-bit RGBA resampler: bilinear
// with alpha premultiplied while filtering, so fully transparent pixels lend
// no colour to their neighbours (no dark fringes).
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "image/image.hpp"

namespace quorvane::image {

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Rounds halves away from zero and clamps to 0..4294967295 (NaN gives 0).
std::uint32_t round_to_u32(double value);

// The size that fits `limit` on the longer side: unchanged when it already
// fits, else each side scaled by limit / longer, rounded, at least 1.
Size fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t limit);

// Exactly target_w × target_h (a side of 0 counts as 1), 8-bit RGBA.
[[nodiscard]] base::Result<Image> fast_resize_rgba(const Image& image, std::uint32_t target_w, std::uint32_t target_h);

// As fast_resize_rgba, with a Lanczos3 filter (sharper, slower).
[[nodiscard]] base::Result<Image> lanczos3_resize_rgba(const Image& image, std::uint32_t target_w,
                                                       std::uint32_t target_h);

// The general resize: fitted into the box keeping the aspect ratio, with a
// triangle filter, in the image's own layout. Never fails.
Image resize_fitted_triangle(const Image& image, std::uint32_t box_w, std::uint32_t box_h);

// A copy when the image already fits `limit`, else the fast resize to the
// fitted size (falling back to the general resize). Never fails.
Image resize_to_max_dimension(const Image& image, std::uint32_t limit);

}  // namespace quorvane::image
