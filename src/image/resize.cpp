/*
 * Computes fitted sizes and resamples images through libvips. The two RGBA resizers share one
 * routine that converts to 8-bit RGBA, filters premultiplied pixels and returns an error on
 * failure. The general resizer keeps the image's own layout and copies nearest pixels by hand when
 * libvips fails. resize_to_max_dimension ties them together: fitted size first, then the fast
 * path, then the general one.
 */
#include "image/resize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <vips/vips8>

#include "base/result.hpp"
#include "image/codecs.hpp"
#include "image/internal/vips_support.hpp"

namespace quorvane::image {
namespace {

// The vips image points at the pixels of `image` without copying them, and libvips computes
// lazily, so `image` must stay alive and unchanged until the result has been written.
vips::VImage wrap(const Image& image) {
    return vips::VImage::new_from_memory(const_cast<std::uint8_t*>(image.data.data()), image.data.size(),
                                         static_cast<int>(image.width), static_cast<int>(image.height), image.channels,
                                         vips_format_of(image.sample));
}

// Writes a vips image of the expected layout into a fresh Image.
bool write_into(const vips::VImage& source, Image& out) {
    // Width, height, channels and sample type must be set on `out` beforehand, since the buffer
    // size follows from them. The buffer must not be resized again while `target` points into it.
    out.data.resize(out.row_size() * out.height);
    VipsImage* target =
        vips_image_new_from_memory(out.data.data(), out.data.size(), static_cast<int>(out.width),
                                   static_cast<int>(out.height), out.channels, vips_format_of(out.sample));
    if (target == nullptr) return false;
    // The lazy pipeline behind `source` is computed here, so a filter error can first show up as
    // this return code.
    const int rc = vips_image_write(source.get_image(), target);
    // Releases the wrapper alone; the pixels belong to `out`.
    g_object_unref(target);
    return rc == 0;
}

// Exactly target_w × target_h in 8-bit RGBA with the given kernel; alpha
// premultiplied while filtering. `what` names the resize in error texts.
base::Result<Image> resize_rgba_exact(const Image& image, std::uint32_t target_w, std::uint32_t target_h,
                                      VipsKernel kernel, std::string_view what) {
    ensure_image_library();
    const std::uint32_t tw = std::max<std::uint32_t>(target_w, 1);
    const std::uint32_t th = std::max<std::uint32_t>(target_h, 1);
    const Image rgba = to_rgba8(image);
    // libvips is handed the raw buffer, so its length has to match the sides exactly, four bytes a
    // pixel.
    if (rgba.width == 0 || rgba.height == 0 || rgba.data.size() != std::size_t{rgba.width} * rgba.height * 4) {
        return std::unexpected(
            std::string(fmt::format("Failed to create source image for {}: image has no pixels", what)));
    }
    Image out;
    out.width = tw;
    out.height = th;
    // At the right size already, the converted pixels are returned unfiltered.
    if (rgba.width == tw && rgba.height == th) return rgba;
    try {
        // Each axis has its own scale because the target sides were rounded separately. For
        // 1000x333 to 512x170 they are 0.512 and about 0.5105.
        const double hscale = static_cast<double>(tw) / rgba.width;
        const double vscale = static_cast<double>(th) / rgba.height;
        vips::VImage resized = wrap(rgba).premultiply().resize(
            hscale, vips::VImage::option()->set("vscale", vscale)->set("kernel", kernel));
        if (static_cast<std::uint32_t>(resized.width()) != tw || static_cast<std::uint32_t>(resized.height()) != th) {
            // Rounding inside the resampler can miss by a pixel: pad or cut
            // with the edge pixels to the exact size.
            resized = resized.embed(0, 0, static_cast<int>(tw), static_cast<int>(th),
                                    vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
        // The cast to 8 bits drops the fraction, so half is added first: 127.6 becomes 128.1 and
        // then 128.
        vips::VImage result = resized.unpremultiply().linear(1.0, 0.5).cast(VIPS_FORMAT_UCHAR);
        if (!write_into(result, out)) {
            return std::unexpected(fmt::format("Failed to run {}: {}", what, take_vips_error("resize failed")));
        }
    } catch (const vips::VError& e) {
        // The libvips error buffer is shared and accumulates, so it is emptied to keep this text
        // out of later messages; the exception carries its own copy.
        vips_error_clear();
        return std::unexpected(fmt::format("Failed to run {}: {}", what, e.what()));
    }
    if (out.data.size() != std::size_t{tw} * th * 4) {
        return std::unexpected(std::string("Failed to build RGBA image from resized buffer"));
    }
    return out;
}

}  // namespace

std::uint32_t round_to_u32(double value) {
    // Written as a negation so that NaN, for which every ordering test is false, also ends here.
    if (!(value > 0.0)) return 0;
    const double rounded = std::round(value);  // halves away from zero
    // Converting a double beyond the target's range is undefined, so large values are caught
    // before the cast.
    if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(rounded);
}

// Never enlarges. 4000x3000 with limit 2048 scales by 0.512 to 2048x1536; 10000x2 with limit 512
// would round the short side to 0, so it is raised to 1.
Size fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t limit) {
    const std::uint32_t w = std::max<std::uint32_t>(width, 1);
    const std::uint32_t h = std::max<std::uint32_t>(height, 1);
    const std::uint32_t longer = std::max(w, h);
    if (longer <= limit) return {w, h};
    const double scale = static_cast<double>(limit) / static_cast<double>(longer);
    return {std::max<std::uint32_t>(round_to_u32(static_cast<double>(w) * scale), 1),
            std::max<std::uint32_t>(round_to_u32(static_cast<double>(h) * scale), 1)};
}

base::Result<Image> fast_resize_rgba(const Image& image, std::uint32_t target_w, std::uint32_t target_h) {
    return resize_rgba_exact(image, target_w, target_h, VIPS_KERNEL_LINEAR, "fast image resize");
}

base::Result<Image> lanczos3_resize_rgba(const Image& image, std::uint32_t target_w, std::uint32_t target_h) {
    return resize_rgba_exact(image, target_w, target_h, VIPS_KERNEL_LANCZOS3, "Lanczos3 image resize");
}

// The smaller of the two ratios decides, so both sides fit: 1000x500 into 300x300 uses 0.3 and
// gives 300x150. A box larger than the image enlarges it. Alpha is not premultiplied here.
Image resize_fitted_triangle(const Image& image, std::uint32_t box_w, std::uint32_t box_h) {
    ensure_image_library();
    const std::uint32_t w = std::max<std::uint32_t>(image.width, 1);
    const std::uint32_t h = std::max<std::uint32_t>(image.height, 1);
    if (box_w == image.width && box_h == image.height) return image;
    const double ratio = std::min(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
    Image out;
    out.width = std::max<std::uint32_t>(round_to_u32(w * ratio), 1);
    out.height = std::max<std::uint32_t>(round_to_u32(h * ratio), 1);
    out.channels = image.channels;
    out.sample = image.sample;
    try {
        vips::VImage resized = wrap(image).resize(static_cast<double>(out.width) / w,
                                                  vips::VImage::option()
                                                      ->set("vscale", static_cast<double>(out.height) / h)
                                                      ->set("kernel", VIPS_KERNEL_LINEAR));
        if (static_cast<std::uint32_t>(resized.width()) != out.width ||
            static_cast<std::uint32_t>(resized.height()) != out.height) {
            resized = resized.embed(0, 0, static_cast<int>(out.width), static_cast<int>(out.height),
                                    vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
        // As above, half makes the truncating cast round; whole values come out unchanged. Float
        // samples keep their fraction and need none.
        if (image.sample != SampleType::F32) resized = resized.linear(1.0, 0.5);
        // A failed write falls through to the manual copy below, just as an exception does.
        if (write_into(resized.cast(vips_format_of(image.sample)), out)) return out;
    } catch (const vips::VError&) {
        vips_error_clear();
    }
    // Last resort so that this never fails: nearest neighbour by hand.
    out.data.resize(out.row_size() * out.height);
    // `out.data` is sized again because the attempt above may have stopped before allocating it.
    // Each target pixel maps back by proportion: with 100 source rows and 40 target rows, row 39
    // reads row 97. The product is taken in 64 bits so that large sides cannot overflow.
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::uint32_t sy =
            std::min<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{y} * h / out.height), image.height - 1);
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const std::uint32_t sx =
                std::min<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{x} * w / out.width), image.width - 1);
            std::copy_n(image.pixel(sx, sy), image.pixel_size(), out.pixel(x, y));
        }
    }
    return out;
}

// The layout of the result depends on the path: the fast path returns 8-bit RGBA, while the plain
// copy and the fallback keep the layout of `image`. Callers that need a particular layout must
// convert it themselves.
Image resize_to_max_dimension(const Image& image, std::uint32_t limit) {
    const std::uint32_t longer = std::max({image.width, image.height, std::uint32_t{1}});
    if (longer <= limit) return image;
    const Size target = fit_within(image.width, image.height, limit);
    if (auto fast = fast_resize_rgba(image, target.width, target.height)) return std::move(*fast);
    return resize_fitted_triangle(image, target.width, target.height);
}

}  // namespace quorvane::image
