/*
 * Computes the tile grid and the crop rectangle for an image, and carries out the splits.
 * split_rectangles first limits the divider thickness, then shares the remaining width and height
 * among columns and rows, and turns the sizes into offsets. Both split functions probe the header
 * and lay out the grid before they reserve memory and decode, so an impossible grid costs no
 * decoding. One stores its tiles through persist, the other returns them as data URLs.
 * crop_rectangle is separate pure arithmetic on the image size and the payload.
 */
#include "image/split.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/result.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "image/base64.hpp"
#include "image/codecs.hpp"
#include "image/decode_budget.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::image {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Reduces the divider so that each tile can keep at least one pixel in both directions. With width
// 100, 3 columns and 60 requested, (100 - 3) / 2 allows 48: two lines take 96 and leave 4 pixels
// for 3 columns. A single row or column has no divider and sets no limit, which also avoids
// dividing by zero.
std::uint32_t effective_thickness(std::uint32_t requested, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t rows, std::uint32_t cols) {
    if (requested == 0) return 0;
    const std::uint32_t col_limit = cols <= 1 ? requested : (width > cols ? width - cols : 0) / (cols - 1);
    const std::uint32_t row_limit = rows <= 1 ? requested : (height > rows ? height - rows : 0) / (rows - 1);
    return std::min({requested, col_limit, row_limit});
}

// The part count must be at least 1, or the subtraction wraps. The product is taken in 64 bits so
// that many thick lines can't overflow into a small number, and lines that use up the length leave
// 0.
std::uint32_t available(std::uint32_t length, std::uint32_t parts, std::uint32_t thickness) {
    const std::uint64_t lines = std::uint64_t{parts - 1} * thickness;
    const std::uint64_t used = std::min<std::uint64_t>(lines, kU32Max);
    return length > used ? static_cast<std::uint32_t>(length - used) : 0;
}

// A list of the wrong length is not an error; the caller then splits that direction evenly.
bool usable_ratios(const std::optional<std::vector<double>>& ratios, std::uint32_t parts) {
    return ratios && ratios->size() == parts;
}

// Each offset is the previous one plus the previous size and one divider: sizes 34, 33, 33 with
// thickness 2 start at 0, 36 and 71. Additions saturate, so an overflow lands beyond the image
// instead of wrapping back into it.
std::vector<std::uint32_t> offsets_of(const std::vector<std::uint32_t>& sizes, std::uint32_t thickness) {
    std::vector<std::uint32_t> offsets(sizes.size(), 0);
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        offsets[i] = base::saturating_add<std::uint32_t>(
            base::saturating_add<std::uint32_t>(offsets[i - 1], sizes[i - 1]), thickness);
    }
    return offsets;
}

}  // namespace

std::vector<std::uint32_t> distribute_length_evenly(std::uint32_t length, std::uint32_t segments) {
    const std::uint32_t n = std::max<std::uint32_t>(segments, 1);
    const std::uint32_t base = length / n;
    const std::uint32_t remainder = length % n;
    std::vector<std::uint32_t> out(n, base);
    // The first segments take the remainder, one pixel each, so the sizes add up to the length: 10
    // in 3 gives 4, 3, 3.
    for (std::uint32_t i = 0; i < remainder; ++i) ++out[i];
    return out;
}

// Shares a length by largest remainder after giving each segment one pixel. Length 10 with ratios
// 1, 1, 2 leaves a surplus of 7, shared as 1.75, 1.75 and 3.5. The whole parts make 2, 2, 4, and
// the 2 pixels left go to the largest fractions, giving 3, 3, 4.
std::vector<std::uint32_t> distribute_length_by_ratios(std::uint32_t length, std::uint32_t segments,
                                                       std::span<const double> ratios) {
    const std::uint32_t n = std::max<std::uint32_t>(segments, 1);
    // One unusable ratio discards the whole list, because the others have no meaning without it.
    if (ratios.size() != n ||
        std::any_of(ratios.begin(), ratios.end(), [](double r) { return !std::isfinite(r) || r <= 0.0; })) {
        return distribute_length_evenly(length, n);
    }
    // The list is empty here, not filled with zeros, so a caller that indexes it by segment must
    // rule out length 0. split_rectangles does so by requiring at least one pixel per segment.
    if (length == 0) return {};
    // Starting at 1 keeps a tiny ratio from producing an empty tile: length 10 with ratios 1000
    // and 1 gives 9 and 1.
    std::vector<std::uint32_t> out(n, 1);
    if (length <= n) return out;
    const std::uint32_t surplus = length - n;
    double sum = 0.0;
    for (double r : ratios) sum += r;
    if (!(sum > 0.0)) return distribute_length_evenly(length, n);
    std::vector<double> fractions(n);
    std::uint32_t used = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const double share = (ratios[i] / sum) * static_cast<double>(surplus);
        const double whole = std::floor(share);
        // Converting a double outside the range of the integer type is undefined in C++, so both
        // ends are cut off before the cast.
        const std::uint32_t add = whole <= 0.0 ? 0 : whole >= kU32Max ? kU32Max : static_cast<std::uint32_t>(whole);
        out[i] = base::saturating_add<std::uint32_t>(out[i], add);
        used += add;
        fractions[i] = share - whole;
    }
    if (used >= surplus) return out;
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // The stable sort lets the earlier segment win among equal fractions, so the same input always
    // gives the same sizes.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return fractions[a] > fractions[b]; });
    // Rounding down normally leaves fewer pixels than there are segments, so one pass is enough;
    // the modulo keeps the index valid if rounding error leaves more.
    for (std::uint32_t left = surplus - used, k = 0; left > 0; --left, k = (k + 1) % n) {
        out[order[k]] = base::saturating_add<std::uint32_t>(out[order[k]], 1);
    }
    return out;
}

base::Result<std::vector<Rect>> split_rectangles(std::uint32_t width, std::uint32_t height,
                                                 const SplitRequest& request) {
    const std::uint32_t rows = std::max<std::uint32_t>(request.rows, 1);
    const std::uint32_t cols = std::max<std::uint32_t>(request.cols, 1);
    const std::uint32_t thickness = effective_thickness(request.line_thickness, width, height, rows, cols);
    const std::uint32_t avail_w = available(width, cols, thickness);
    const std::uint32_t avail_h = available(height, rows, thickness);
    // Passing this guarantees one pixel per column and row, which the distribution functions need
    // to return full lists.
    if (avail_w < cols || avail_h < rows) return std::unexpected(std::string(kSplitTooThickText));
    // The product is computed in 64 bits, since 65536 x 65536 would wrap to 0 in 32 and pass. It
    // is checked before the size lists and rectangles are allocated.
    if (std::uint64_t{rows} * cols > kMaxSplitTiles) {
        return std::unexpected(
            fmt::format("Split grid is too large: {}x{} pieces exceed the limit of {}", rows, cols, kMaxSplitTiles));
    }
    const auto widths = usable_ratios(request.col_ratios, cols)
                            ? distribute_length_by_ratios(avail_w, cols, *request.col_ratios)
                            : distribute_length_evenly(avail_w, cols);
    const auto heights = usable_ratios(request.row_ratios, rows)
                             ? distribute_length_by_ratios(avail_h, rows, *request.row_ratios)
                             : distribute_length_evenly(avail_h, rows);
    const auto xs = offsets_of(widths, thickness);
    const auto ys = offsets_of(heights, thickness);
    std::vector<Rect> out;
    out.reserve(std::size_t{rows} * cols);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c) {
            Rect rect{xs[c], ys[r], widths[c], heights[r]};
            // Floating-point error in the ratio split may overshoot by a
            // pixel; a tile never reaches outside the image.
            rect.width = std::min(rect.width, width > rect.x ? width - rect.x : 0);
            rect.height = std::min(rect.height, height > rect.y ? height - rect.y : 0);
            // One empty tile fails the whole split, so a caller never gets a grid with gaps.
            if (rect.width == 0 || rect.height == 0) return std::unexpected(std::string(kSplitTooThickText));
            out.push_back(rect);
        }
    }
    return out;
}

base::Result<SplitTilesResult> split_image_to_storage(const EncodedImage& input, const SplitRequest& request,
                                                      const PersistMedia& persist) {
    const auto start = std::chrono::steady_clock::now();
    // The grid is checked against the header before the pixels are decoded.
    const auto header = probe_image(input);
    RETURN_IF_ERROR_WITH(header, base::prefixed("Failed to decode source image: "));
    auto rects = split_rectangles(header->width, header->height, request);
    RETURN_IF_ERROR(rects);
    // The reservation is for the full image, because all tiles are cut from one decoded copy that
    // stays in memory until the last is stored.
    ASSIGN_OR_RETURN(const DecodeTicket ticket,
                     reserve_decode(bytes_held_decoding(*header, header->width, header->height)));
    auto decoded = decode_image(input);
    RETURN_IF_ERROR_WITH(decoded, base::prefixed("Failed to decode source image: "));
    SplitTilesResult result;
    // Counted from the start of the function, so it includes probing, laying out the grid and
    // reserving as well as decoding.
    result.decode_ms = base::ms_since(start);
    for (const Rect& r : *rects) {
        auto png = encode_png(crop_image(*decoded, r.x, r.y, r.width, r.height));
        RETURN_IF_ERROR_WITH(png, base::prefixed("Failed to encode split image: "));
        auto path = persist(*png, "png", "original");
        RETURN_IF_ERROR(path);
        // Paths are added in the order of the rectangles, so the position in the list gives the
        // tile's row and column.
        result.tile_paths.push_back(std::move(*path));
    }
    result.total_ms = base::ms_since(start);
    return result;
}

base::Result<std::vector<std::string>> split_base64_image(std::string_view image_base64, const SplitRequest& request) {
    const std::uint32_t rows = std::max<std::uint32_t>(request.rows, 1);
    const std::uint32_t cols = std::max<std::uint32_t>(request.cols, 1);
    log::info(log::targets::kCommandsImage, "Splitting image into {}x{}, line thickness={}", rows, cols,
              request.line_thickness);
    auto bytes = base64_decode(image_base64);
    RETURN_IF_ERROR_WITH(bytes, base::prefixed("Failed to decode base64: "));
    const auto header = probe_image(*bytes);
    RETURN_IF_ERROR_WITH(header, base::prefixed("Failed to load image: "));
    // Works on a copy with the ratios removed, so this function splits evenly even when the
    // request carries ratios.
    SplitRequest even = request;
    even.col_ratios.reset();
    even.row_ratios.reset();
    auto rects = split_rectangles(header->width, header->height, even);
    RETURN_IF_ERROR(rects);
    ASSIGN_OR_RETURN(const DecodeTicket ticket,
                     reserve_decode(bytes_held_decoding(*header, header->width, header->height)));
    auto decoded = decode_image(*bytes);
    RETURN_IF_ERROR_WITH(decoded, base::prefixed("Failed to load image: "));
    std::vector<std::string> out;
    for (const Rect& r : *rects) {
        auto png = encode_png(crop_image(*decoded, r.x, r.y, r.width, r.height));
        RETURN_IF_ERROR_WITH(png, base::prefixed("Failed to encode cropped image: "));
        // The encoded tiles are kept in memory together until the return, and a failure at a later
        // tile discards the earlier ones.
        out.push_back("data:image/png;base64," + base64_encode(*png));
    }
    log::info(log::targets::kCommandsImage, "Split into {} images", out.size());
    return out;
}

std::optional<double> parse_crop_aspect_ratio(std::string_view text) {
    const std::string_view trimmed = base::trim_unicode_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    if (base::iequals_ascii(trimmed, "free")) {
        return std::nullopt;
    }
    const auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto read = [](std::string_view side) -> std::optional<double> {
        side = base::trim_unicode_white_space(side);
        // from_chars does not accept a leading plus, so one is removed by hand. A second sign is
        // then refused, which also rules out "+-3".
        if (!side.empty() && side.front() == '+') side.remove_prefix(1);
        // from_chars in general format reads decimal forms only (no hex).
        if (side.empty() || side.front() == '+' || side.front() == '-') return std::nullopt;
        double value = 0;
        const auto [end, ec] = std::from_chars(side.data(), side.data() + side.size(), value);
        // The whole side must be consumed, so "16:9px" and "1:2:3" give no ratio.
        if (ec != std::errc() || end != side.data() + side.size()) return std::nullopt;
        return value;
    };
    const auto width = read(trimmed.substr(0, colon));
    const auto height = read(trimmed.substr(colon + 1));
    if (!width || !height || !(*width > 0.0) || !(*height > 0.0)) return std::nullopt;
    const double ratio = *width / *height;
    // from_chars also reads "inf", which passes the test for positive sides. The quotient catches
    // it: "inf:1" is infinite and "1:inf" is 0.
    if (!std::isfinite(ratio) || !(ratio > 0.0)) return std::nullopt;
    return ratio;
}

Rect crop_rectangle(std::uint32_t width, std::uint32_t height, const CropImageSourcePayload& payload) {
    const double w = width;
    const double h = height;
    // NaN and negative values fail the first comparison and become 0; values too large for the
    // type stop at its maximum, as casting them would be undefined.
    auto to_u32 = [](double v) -> std::uint32_t {
        if (!(v > 0.0)) return 0;
        return v >= kU32Max ? kU32Max : static_cast<std::uint32_t>(v);
    };
    double left = 0, top = 0, frame_w = w, frame_h = h;
    // The four fields count only together. If one is missing, not finite or has no positive size,
    // all are ignored and the aspect ratio decides.
    const bool explicit_rect = payload.crop_x && payload.crop_y && payload.crop_width && payload.crop_height &&
                               std::isfinite(*payload.crop_x) && std::isfinite(*payload.crop_y) &&
                               std::isfinite(*payload.crop_width) && std::isfinite(*payload.crop_height) &&
                               *payload.crop_width > 0 && *payload.crop_height > 0;
    if (explicit_rect) {
        // The corner is moved onto the image first, then the size is cut to what remains from
        // there. In an image 100 wide, x 150 becomes 99 and leaves a width of 1; x -5 becomes 0
        // and the requested width is not shortened for it.
        left = std::clamp(std::floor(*payload.crop_x), 0.0, std::max(w - 1, 0.0));
        top = std::clamp(std::floor(*payload.crop_y), 0.0, std::max(h - 1, 0.0));
        frame_w = std::min(w - left, std::max(std::floor(*payload.crop_width), 1.0));
        frame_h = std::min(h - top, std::max(std::floor(*payload.crop_height), 1.0));
    } else if (const auto ratio = parse_crop_aspect_ratio(payload.aspect_ratio.value_or("1:1"))) {
        // The larger centred frame that fits is chosen. An image wider than the ratio keeps its
        // full height; otherwise it keeps its full width, so 1080x1920 at 16:9 gives a height of
        // 607.5 from 656.25, floored below to 607 and 656. A ratio that can't be parsed, like
        // "free", leaves the whole image.
        if (w / h > *ratio) {
            frame_w = h * *ratio;
            left = (w - frame_w) * 0.5;
        } else {
            frame_h = w / *ratio;
            top = (h - frame_h) * 0.5;
        }
    }
    Rect rect;
    rect.x = to_u32(std::floor(left));
    rect.y = to_u32(std::floor(top));
    // Flooring can bring a thin frame to 0, so each side is raised to 1. A 1x1000 image at 16:9
    // has a frame height of about 0.56 and yields one pixel at y 499.
    rect.width = std::min(std::max<std::uint32_t>(width > rect.x ? width - rect.x : 0, 1),
                          std::max<std::uint32_t>(to_u32(std::floor(frame_w)), 1));
    rect.height = std::min(std::max<std::uint32_t>(height > rect.y ? height - rect.y : 0, 1),
                           std::max<std::uint32_t>(to_u32(std::floor(frame_h)), 1));
    return rect;
}

}  // namespace quorvane::image
