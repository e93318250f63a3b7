/*
 * Turns a reference source into RGBA pixels and then into PNG bytes that are counted against the
 * memory budget. load_reference_image_rgba opens, checks and decodes; encode_counted_png reserves
 * the worst-case size, encodes, and cuts the share back to the real size. The public loaders
 * differ in who owns the share and whether the pixels are shrunk in between. The share must stay
 * with the bytes for as long as they live, or the budget no longer matches the memory in use.
 */
#include "ai/providers/newapi/reference_images.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "ai/providers/kit/inline_body.hpp"
#include "ai/providers/kit/references.hpp"
#include "image/codecs.hpp"
#include "image/resize.hpp"
#include "image/source_reader.hpp"
#include "process/shutdown.hpp"

namespace quorvane::ai::newapi {

namespace {

constexpr std::string_view kDecodeFailure = "Failed to decode reference image for NewAPI generateContent: ";
constexpr std::string_view kEncodeFailure = "Failed to re-encode reference image as PNG for NewAPI generateContent: ";
constexpr std::string_view kResizedEncodeFailure =
    "Failed to re-encode resized reference image as PNG for NewAPI generateContent: ";

// How much of a file on disk is read for the format guess; inline and downloaded bytes are passed
// to it whole.
constexpr std::size_t kHeadBytes = 64;

// The format is judged from the first bytes, not from a name or declared type, and refused before
// any decoding work starts.
Result<image::BudgetedImage> decode_reference_image(const image::OpenedImageSource& opened,
                                                    std::span<const std::uint8_t> head) {
    // The gateway path takes no HEIF or AVIF input, though our decoder could read it.
    if (image::guess_image_format(head) == image::ImageFormat::Heif)
        return std::unexpected(
            AiError::invalid_request(std::string(kDecodeFailure) + "the HEIF/AVIF image format is not supported"));
    image::DecodeOptions options;
    // Caps the pixels rather than the input, since a small compressed image can unfold into a very
    // large one.
    options.max_decoded_bytes = image::kMaxDecodedBytes;
    auto decoded = image::decode_image_budgeted(opened.encoded(), options);
    if (!decoded) return std::unexpected(AiError::invalid_request(std::string(kDecodeFailure) + decoded.error()));
    return std::move(*decoded);
}

// Opened (a file stays on disk, read by the decoder in pieces; inline and
// downloaded bytes held with their share), decoded and converted to 8-bit
// RGBA, holding its share of the decoding budget; the source is let go as
// soon as the pixels exist.
Result<image::BudgetedImage> load_reference_image_rgba(std::string_view source) {
    auto opened = kit::open_reference_image(source);
    RETURN_IF_ERROR(opened);
    std::array<std::uint8_t, kHeadBytes> head_bytes{};
    std::span<const std::uint8_t> head = opened->read.bytes;
    if (opened->file) {
        auto n = opened->file->fill(head_bytes);
        if (!n) return std::unexpected(AiError::invalid_request(std::string(image::kLocalReadFailure) + n.error()));
        // The decoder reads through the same open file, so without this seek it would start behind
        // the head.
        if (auto back = opened->file->seek(0); !back)
            return std::unexpected(AiError::invalid_request(std::string(image::kLocalReadFailure) + back.error()));
        // A file may be shorter than the buffer: one of 20 bytes gives a head of 20, and the zeros
        // after it stay out of the guess.
        head = std::span(head_bytes).first(*n);
    }
    auto decoded = decode_reference_image(*opened, head);
    RETURN_IF_ERROR(decoded);
    *opened = {};
    // The source is released by now, so `head` may point at freed bytes and must not be used below
    // this point. The converted pixels replace the old ones inside the budgeted image, which keeps
    // its share.
    if (!decoded->image.is_rgba8()) decoded->image = image::to_rgba8(decoded->image);
    return std::move(*decoded);
}

// Room for a PNG of `rgba` before it is encoded: the first share may wait,
// one that holds memory only grows into room there is now.
base::Status count_png(const image::Image& rgba, base::MemoryShare& share) {
    // The 4 is the channel count and holds because load_reference_image_rgba has already converted
    // the pixels to RGBA.
    const std::uint64_t bound = image::png_encoded_bound(rgba.width, rgba.height, 4);
    if (share.bytes() == 0) {
        auto taken =
            base::reserve_memory(bound, "a reference image's PNG", process::stop_token(), base::memory_wait_deadline());
        RETURN_IF_ERROR(taken);
        share = std::move(*taken);
        return {};
    }
    // The argument is the new total, not the increase: with 3 MB held and a bound of 5 MB it asks
    // for 8 MB. Failing at once keeps a request that already holds PNGs from waiting on others
    // that may be waiting for it.
    if (!share.try_grow_to(share.bytes() + bound))
        return base::fail(
            fmt::format("a reference image's PNG of {} bytes found no room in the memory budget beside "
                        "what is held",
                        bound));
    return {};
}

// The share goes up by the bound and comes down to what was held plus the real size. With 1000
// bytes held, a bound of 500 and a PNG of 200, it reads 1500 during encoding and 1200 afterwards;
// a failed encode puts it back to 1000.
Result<std::vector<std::uint8_t>> encode_counted_png(const image::Image& rgba, base::MemoryShare& share,
                                                     std::string_view failure) {
    const std::uint64_t held = share.bytes();
    if (auto room = count_png(rgba, share); !room)
        return std::unexpected(AiError::invalid_request(std::move(room.error())).unsent());
    auto png = image::encode_png(rgba);
    if (!png) {
        share.shrink_to(held);
        return std::unexpected(AiError::provider(std::string(failure) + png.error()).unsent());
    }
    share.shrink_to(held + png->size());
    return std::move(*png);
}

}  // namespace

Result<std::vector<std::uint8_t>> load_reference_image_as_counted_png(std::string_view source,
                                                                      base::MemoryShare& share) {
    auto loaded = load_reference_image_rgba(source);
    RETURN_IF_ERROR(loaded);
    return encode_counted_png(loaded->image, share, kEncodeFailure);
}

// The share starts empty, so this call may wait for room.
Result<kit::HeldReference> load_reference_image_as_png(std::string_view source) {
    base::MemoryShare share;
    auto png = load_reference_image_as_counted_png(source, share);
    RETURN_IF_ERROR(png);
    return kit::HeldReference{std::move(*png), std::move(share)};
}

Result<kit::HeldReference> load_reference_image_shrunk_png(std::string_view source, std::uint32_t max_side) {
    auto loaded = load_reference_image_rgba(source);
    RETURN_IF_ERROR(loaded);
    image::Image* rgba = &loaded->image;
    // A side equal to the limit is left alone. With max_side 1024, a 2048x1000 image becomes
    // 1024x500, while 1024x1024 passes unchanged. Shrinking before encoding also lowers the bound
    // that has to be reserved.
    if (rgba->width > max_side || rgba->height > max_side) {
        const image::Size target = image::fit_within(rgba->width, rgba->height, max_side);
        auto resized = image::lanczos3_resize_rgba(*rgba, target.width, target.height);
        if (!resized) return std::unexpected(AiError::invalid_request(std::string(kDecodeFailure) + resized.error()));
        *rgba = std::move(*resized);
    }
    base::MemoryShare share;
    auto png = encode_counted_png(*rgba, share, kResizedEncodeFailure);
    RETURN_IF_ERROR(png);
    return kit::HeldReference{std::move(*png), std::move(share)};
}

}  // namespace quorvane::ai::newapi
