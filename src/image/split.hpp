#pragma once
// Cutting an image into a grid of tiles with optional divider lines, and the
// crop rectangle of the crop command.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "image/codecs.hpp"
#include "image/image.hpp"
#include "image/media_sink.hpp"
#include "image/records.hpp"

namespace quorvane::image {

inline constexpr std::string_view kSplitTooThickText = "分割线过粗，无法完成切割";
// One split makes at most this many tiles (and files).
inline constexpr std::uint64_t kMaxSplitTiles = 1024;

std::vector<std::uint32_t> distribute_length_evenly(std::uint32_t length, std::uint32_t segments);
std::vector<std::uint32_t> distribute_length_by_ratios(std::uint32_t length, std::uint32_t segments,
                                                       std::span<const double> ratios);

struct Rect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct SplitRequest {
    std::uint32_t rows = 1;
    std::uint32_t cols = 1;
    std::uint32_t line_thickness = 0;
    std::optional<std::vector<double>> col_ratios;
    std::optional<std::vector<double>> row_ratios;
};

// The tiles in row-major order, or the "too thick" text. Refuses more than
// kMaxSplitTiles tiles. Needs only the image's size.
[[nodiscard]] base::Result<std::vector<Rect>> split_rectangles(std::uint32_t width, std::uint32_t height,
                                                               const SplitRequest& request);

struct SplitTilesResult {
    std::uint64_t decode_ms = 0;
    std::vector<std::string> tile_paths;
    std::uint64_t total_ms = 0;
};

// Decodes (a file from its descriptor, in pieces), cuts, encodes each tile as
// PNG and stores it (role "original"), one tile at a time. Tiles stored
// before a failure stay.
[[nodiscard]] base::Result<SplitTilesResult> split_image_to_storage(const EncodedImage& input,
                                                                    const SplitRequest& request,
                                                                    const PersistMedia& persist);

// The `split_image` command's work: PNG data URLs of the tiles.
[[nodiscard]] base::Result<std::vector<std::string>> split_base64_image(std::string_view image_base64,
                                                                        const SplitRequest& request);

// Width ÷ height of a "w:h" text; none for "free", for malformed text and for
// sides that are zero, negative or not finite.
std::optional<double> parse_crop_aspect_ratio(std::string_view text);

// The rectangle that the crop command cuts out of a width × height image.
Rect crop_rectangle(std::uint32_t width, std::uint32_t height, const CropImageSourcePayload& payload);

}  // namespace quorvane::image
