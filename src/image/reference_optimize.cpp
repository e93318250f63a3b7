/*
 * Makes a smaller copy of each reference image and reports what was done to it. An image's header
 * is probed first, memory for the decode is reserved, and the pixels are decoded once; a loop then
 * resizes and encodes them at falling sides until an encoding fits the byte budget or the smallest
 * side is reached. The accepted encoding alone goes to `persist`, after the loop. The batch
 * function resolves the limits once and handles the sources one after another, so files stored for
 * earlier sources remain when a later one fails.
 */
#include "image/reference_optimize.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/result.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "image/codecs.hpp"
#include "image/decode_budget.hpp"
#include "image/resize.hpp"
#include "image/source_reader.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::image {
namespace {

// Highest quality first, so the first encoding that fits is also the best one at that side. The
// last entry marks the final try in the loop below, so the list must stay in falling order.
constexpr int kQualityLadder[] = {92, 88, 84, 80, 76, 72, 68, 62};
// From 2048 the sides tried are 2048, 1741, 1480, 1258, 1069, 909, 773, 657, 558 and 512.
constexpr double kShrinkFactor = 0.85;
// At this side an encoding is accepted whatever its size, which is what ends the loop.
constexpr std::uint32_t kSmallestSide = 512;
constexpr std::uint64_t kSmallestBudget = 262'144;
constexpr std::string_view kTarget = log::targets::kCommandsImage;

using base::ms_since;

}  // namespace

// Missing options keep the defaults of ReferenceLimits. A side is held within 512 to 2048, so 100
// becomes 512 and 5000 becomes 2048. The byte budget has a floor but no ceiling: 0 becomes 262144,
// while 50 million stays as given.
ReferenceLimits resolve_reference_limits(const std::optional<OptimizeReferenceImagesForApiOptions>& options) {
    ReferenceLimits limits;
    if (!options) return limits;
    if (options->max_dimension) limits.max_dimension = std::clamp<std::uint32_t>(*options->max_dimension, 512, 2048);
    if (options->max_bytes) limits.max_bytes = *options->max_bytes;
    limits.max_bytes = std::max(limits.max_bytes, kSmallestBudget);
    return limits;
}

base::Result<ReferenceImageOptimization> optimize_reference_image(std::string_view source, const EncodedImage& input,
                                                                  std::uint64_t original_bytes,
                                                                  std::string_view extension, ReferenceLimits limits,
                                                                  const PersistMedia& persist) {
    // The header alone gives the sizes that the reservation below needs before any pixels are
    // held.
    const auto header = probe_image(input);
    RETURN_IF_ERROR_WITH(header, base::prefixed("Failed to decode reference image for API optimization: "));
    const std::uint32_t w0 = std::max<std::uint32_t>(header->width, 1);
    const std::uint32_t h0 = std::max<std::uint32_t>(header->height, 1);
    // Clamped again because ReferenceLimits is a plain struct that a caller may fill without
    // resolve_reference_limits. Starting at 512 or more also means the sides can only fall towards
    // the floor.
    std::uint32_t side = std::clamp<std::uint32_t>(limits.max_dimension, kSmallestSide, 2048);
    // Never drawn larger than the first size tried: decoded at that size.
    const Size largest = fit_within(w0, h0, side);
    // Held in a named local, so the ticket lives through the resizing and encoding as well, until
    // the function returns.
    ASSIGN_OR_RETURN(const DecodeTicket ticket,
                     reserve_decode(bytes_held_decoding(*header, largest.width, largest.height)));
    // An image already within `side` is decoded in full; a 4000x3000 one with side 2048 is decoded
    // fitted to 2048x1536.
    auto decoded = largest.width == w0 && largest.height == h0
                       ? decode_image(input)
                       : decode_image_fitted(input, largest.width, largest.height);
    RETURN_IF_ERROR_WITH(decoded, base::prefixed("Failed to decode reference image for API optimization: "));
    // Settled once from the decoded pixels, so the output format cannot change between rounds.
    const bool transparent = has_transparent_pixel(*decoded);
    const std::uint64_t budget = std::max(limits.max_bytes, kSmallestBudget);

    std::vector<std::uint8_t> taken;
    std::string output_extension;
    Image fitted;
    while (true) {
        // Every size starts again from the decoded source.
        fitted = resize_to_max_dimension(*decoded, side);
        if (!transparent) {
            // Converted once per side and shared by the whole ladder.
            const Image rgb = to_rgb8(fitted);
            for (int quality : kQualityLadder) {
                auto jpeg = encode_jpeg(rgb, quality);
                RETURN_IF_ERROR_WITH(jpeg, base::prefixed("Failed to encode JPEG reference image: "));
                // The second half accepts the lowest quality at the smallest side even when it is
                // over budget, so the byte limit is a goal and not a guarantee.
                if (jpeg->size() <= budget ||
                    (quality == kQualityLadder[std::size(kQualityLadder) - 1] && side == kSmallestSide)) {
                    taken = std::move(*jpeg);
                    output_extension = "jpg";
                    break;
                }
            }
        } else {
            auto png = encode_png(fitted);
            RETURN_IF_ERROR_WITH(png, base::prefixed("Failed to encode PNG reference image: "));
            // PNG has no quality ladder here: each side gets one try, and the smallest side is
            // taken at any size.
            if (png->size() <= budget || side == kSmallestSide) {
                taken = std::move(*png);
                output_extension = "png";
            }
        }
        // The break inside the ladder leaves that inner loop alone; a filled extension is the sign
        // that an encoding was taken.
        if (!output_extension.empty()) break;
        const double next = std::round(side * kShrinkFactor);
        // `next` is already a whole number, so 512 or less lands exactly on the floor that the
        // tests above compare with. From 558 the product is 474.3, which becomes 512.
        side = next < 513.0 ? kSmallestSide : static_cast<std::uint32_t>(next);
    }
    auto path = persist(taken, output_extension, "cache");
    RETURN_IF_ERROR(path);
    // `fitted` still holds the round that was accepted, so its sides are those of the stored file.
    return ReferenceImageOptimization{std::string(source),
                                      std::move(*path),
                                      std::string(extension),
                                      output_extension,
                                      w0,
                                      h0,
                                      fitted.width,
                                      fitted.height,
                                      original_bytes,
                                      taken.size(),
                                      fitted.width != w0 || fitted.height != h0,
                                      transparent};
}

base::Result<std::vector<ReferenceImageOptimization>> optimize_reference_images_for_api(
    const std::vector<std::string>& sources, const std::optional<OptimizeReferenceImagesForApiOptions>& options,
    const PersistMedia& persist) {
    const auto start = std::chrono::steady_clock::now();
    const ReferenceLimits limits = resolve_reference_limits(options);
    std::vector<ReferenceImageOptimization> reports;
    std::uint64_t before = 0, after = 0;
    // Counted from 1 because the number appears in the error text and the log.
    for (std::size_t n = 1; n <= sources.size(); ++n) {
        const std::string_view source = base::trim_unicode_white_space(sources[n - 1]);
        if (source.empty()) return std::unexpected("Reference image " + std::to_string(n) + " source is empty");
        const auto item_start = std::chrono::steady_clock::now();
        auto opened = open_image_source(source);
        RETURN_IF_ERROR(opened);
        auto report = optimize_reference_image(source, opened->encoded(), opened->size(), opened->read.extension,
                                               limits, persist);
        RETURN_IF_ERROR(report);
        log::info(
            kTarget,
            "optimize_reference_images_for_api item {} done: original_bytes={}, output_bytes={}, output={}x{} {}, "
            "resolve={}ms",
            n, report->original_bytes, report->output_bytes, report->output_width, report->output_height,
            report->output_format, ms_since(item_start));
        before += report->original_bytes;
        after += report->output_bytes;
        reports.push_back(std::move(*report));
    }
    log::info(kTarget,
              "optimize_reference_images_for_api done: count={}, total_before={}, total_after={}, max_dimension={}, "
              "max_bytes={}, elapsed={}ms",
              reports.size(), before, after, limits.max_dimension, limits.max_bytes, ms_since(start));
    return reports;
}

}  // namespace quorvane::image
