#pragma once
// Storyboard sheets: frames laid out on a grid of equal cells, with an
// optional frame-number badge and a one-line note per cell.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "image/image.hpp"
#include "image/media_sink.hpp"
#include "image/records.hpp"

namespace quorvane::image {

class OverlayFont;

inline constexpr std::string_view kNoExportableImagesText = "没有可导出的图片";
inline constexpr Rgba kFallbackColour{15, 17, 21, 255};
// A sheet holds at most this many cells and this many pixels.
inline constexpr std::uint64_t kMaxSheetCells = 1024;
inline constexpr std::uint64_t kMaxSheetPixels = std::uint64_t{1} << 28;

// "#RRGGBB" or "#RRGGBBAA" (any number of '#'); anything else the fallback.
Rgba parse_overlay_color(std::string_view text);
// Source-over of one colour onto a rectangle of an 8-bit RGBA image, in exact
// integer arithmetic; clipped to the image.
void fill_rect_blended(Image& rgba, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                       Rgba colour);
// One line: words joined by single blanks, shortened by code points with
// "..." until it fits `max_width`.
std::string fit_overlay_text(const OverlayFont& font, std::uint32_t pixel_size, std::string_view text,
                             std::uint32_t max_width);

struct SheetLayout {
    std::uint32_t rows = 1, cols = 1;
    std::uint32_t cell_width = 0, cell_height = 0;
    std::uint32_t gap = 0, padding = 0, note_height = 0, font_size = 0;
    std::uint32_t row_height = 0;
    std::uint32_t canvas_width = 0, canvas_height = 0;
};

// The scaled layout for a first frame of ref_w × ref_h.
SheetLayout compute_sheet_layout(const MergeStoryboardImagesPayload& payload, std::uint32_t ref_w, std::uint32_t ref_h);

// A frame as loaded: its pixels, possibly decoded at a reduced size, and the
// size its file declares, which the layout follows.
struct LoadedFrame {
    Image image;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Given a frame's declared size, the size it will be drawn at: a loader may
// decode a JPEG at a fraction of its size as long as it stays this large.
using FrameTarget = std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t, std::uint32_t)>;

// Called by a frame loader, before it decodes, with the bytes the decode and
// the frame's RGBA copy hold: the sheet counts them against the memory
// budget (with its canvas and encode), or refuses.
using FrameAdmit = std::function<base::Status(std::uint64_t bytes)>;

struct SheetTools {
    // Reads and decodes one (trimmed) frame source.
    std::function<base::Result<LoadedFrame>(std::string_view source, const FrameTarget& target,
                                            const FrameAdmit& admit)>
        load_frame;
    // The overlay font, asked for only when text is wanted; may be null.
    std::function<const OverlayFont*()> font;
    PersistMedia persist;
};

[[nodiscard]] base::Result<MergedStoryboardImage> merge_storyboard_images(const MergeStoryboardImagesPayload& payload,
                                                                          const SheetTools& tools);

// The composed sheet without encoding or storing it (for the command above
// and for tests that look at pixels).
struct ComposedSheet {
    Image canvas;
    SheetLayout layout;
    bool text_overlay_applied = true;
    std::uint64_t load_ms = 0;
    // The canvas and its PNG encode, counted against the memory budget.
    base::MemoryShare budget;
};

// What a sheet of w × h holds besides its frames: the RGBA canvas and the
// most its PNG encode can take.
std::uint64_t sheet_canvas_bytes(std::uint32_t width, std::uint32_t height);

// The loader of the command: read_image_source_bytes, the header, then a
// decode shrunk on load where the format allows. Without `admit`, the decode
// takes its own share of the budget for as long as it runs.
[[nodiscard]] base::Result<LoadedFrame> load_frame_from_source(std::string_view source, const FrameTarget& target,
                                                               const FrameAdmit& admit = {});

[[nodiscard]] base::Result<ComposedSheet> compose_storyboard_sheet(const MergeStoryboardImagesPayload& payload,
                                                                   const SheetTools& tools);

}  // namespace quorvane::image
