#include "image/sheet.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "base/result.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "image/codecs.hpp"
#include "image/decode_budget.hpp"
#include "image/overlay_font.hpp"
#include "image/resize.hpp"
#include "image/source_reader.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "process/shutdown.hpp"

namespace quorvane::image {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr Rgba kSeparator{255, 255, 255, 56};
constexpr Rgba kBadgeBand{0, 0, 0, 166};
constexpr Rgba kNoteBand{0, 0, 0, 153};

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
    return a > kU32Max - b ? kU32Max : a + b;
}
std::uint32_t sat_sub(std::uint32_t a, std::uint32_t b) {
    return a > b ? a - b : 0;
}
std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t v = std::uint64_t{a} * b;
    return v > kU32Max ? kU32Max : static_cast<std::uint32_t>(v);
}

// A pair of hex digits, or '+' and one digit (as base-16 parsing allows).
std::optional<std::uint8_t> hex_pair(char a, char b) {
    const int low = base::hex_digit_value(b);
    if (low < 0) return std::nullopt;
    if (a == '+') return static_cast<std::uint8_t>(low);
    const int high = base::hex_digit_value(a);
    if (high < 0) return std::nullopt;
    return static_cast<std::uint8_t>(high * 16 + low);
}

void blend_pixel(std::uint8_t* pixel, Rgba colour) {
    const std::uint32_t sa = colour.a;
    const std::uint32_t da = pixel[3];
    const std::uint32_t carried = ((255 - sa) * da + 127) / 255;
    const std::uint32_t out_a = sa + carried;
    if (out_a == 0) {
        pixel[0] = pixel[1] = pixel[2] = pixel[3] = 0;
        return;
    }
    const std::uint32_t channels[3] = {colour.r, colour.g, colour.b};
    for (int c = 0; c < 3; ++c) {
        const std::uint32_t v = (channels[c] * sa + (pixel[c] * (255 - sa) * da + 127) / 255 + out_a / 2) / out_a;
        pixel[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
    }
    pixel[3] = static_cast<std::uint8_t>(out_a);
}

void set_pixel(Image& canvas, std::uint32_t x, std::uint32_t y, Rgba c) {
    std::uint8_t* p = canvas.pixel(x, y);
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
}

// UTF-8 byte offsets at which each code point begins, plus the end.
std::vector<std::size_t> code_point_offsets(std::string_view text) {
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
    }
    offsets.push_back(text.size());
    return offsets;
}

// The badge's padding and height and the note band's height follow the font
// size alone: size × factor rounded to a whole pixel, never under `minimum`.
// The product is taken in float, not double: near a half pixel the two can
// round to different sizes.
std::uint32_t scaled_f32(float factor, std::uint32_t font_px, std::uint32_t minimum) {
    const float v = std::round(factor * static_cast<float>(font_px));
    const std::uint32_t r = v >= 4294967295.0f ? kU32Max : v > 0 ? static_cast<std::uint32_t>(v) : 0;
    return std::max(r, minimum);
}

// An 8-bit RGBA image of exactly w × h for a frame.
Image frame_at_size(const Image& frame, std::uint32_t w, std::uint32_t h) {
    if (frame.width == w && frame.height == h) return to_rgba8(frame);
    if (auto fast = fast_resize_rgba(frame, w, h)) return std::move(*fast);
    return to_rgba8(resize_fitted_triangle(frame, w, h));
}

}  // namespace

base::Result<LoadedFrame> load_frame_from_source(std::string_view source, const FrameTarget& target,
                                                 const FrameAdmit& admit) {
    auto opened = open_image_source(source);
    RETURN_IF_ERROR(opened);
    const auto header = probe_image(opened->encoded());
    RETURN_IF_ERROR_WITH(header, base::prefixed("Failed to decode image source: "));
    // Loaded at the size it is drawn at: the full-size frame is never held.
    const auto [width, height] = target(header->width, header->height);
    const std::uint64_t held = bytes_held_decoding(*header, width, height);
    DecodeTicket ticket;
    if (admit) {
        RETURN_IF_ERROR(admit(held));
    } else {
        ASSIGN_OR_RETURN(ticket, reserve_decode(held));
    }
    auto image = decode_image_fitted(opened->encoded(), width, height);
    RETURN_IF_ERROR_WITH(image, base::prefixed("Failed to decode image source: "));
    return LoadedFrame{std::move(*image), header->width, header->height};
}

Rgba parse_overlay_color(std::string_view text) {
    std::string_view s = base::trim_unicode_white_space(text);
    while (!s.empty() && s.front() == '#') s.remove_prefix(1);
    if (s.size() != 6 && s.size() != 8) return kFallbackColour;
    std::uint8_t parts[4] = {0, 0, 0, 255};
    for (std::size_t i = 0; i < s.size() / 2; ++i) {
        const auto v = hex_pair(s[2 * i], s[2 * i + 1]);
        if (!v) return kFallbackColour;
        parts[i] = *v;
    }
    return {parts[0], parts[1], parts[2], parts[3]};
}

void fill_rect_blended(Image& rgba, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                       Rgba colour) {
    if (width == 0 || height == 0) return;
    const std::uint32_t right = std::min(rgba.width, sat_add(x, width));
    const std::uint32_t bottom = std::min(rgba.height, sat_add(y, height));
    if (x >= right || y >= bottom || colour.a == 0) return;
    for (std::uint32_t py = y; py < bottom; ++py) {
        for (std::uint32_t px = x; px < right; ++px) {
            if (colour.a == 255) {
                set_pixel(rgba, px, py, colour);
            } else {
                blend_pixel(rgba.pixel(px, py), colour);
            }
        }
    }
}

std::string fit_overlay_text(const OverlayFont& font, std::uint32_t pixel_size, std::string_view text,
                             std::uint32_t max_width) {
    const std::string line = std::string(base::trim_unicode_white_space(base::collapse_white_space(text)));
    if (line.empty()) return line;
    if (font.measure(line, pixel_size).width <= max_width) return line;
    const auto offsets = code_point_offsets(line);
    const std::size_t count = offsets.size() - 1;
    // Drop code points from the end until the rest plus "..." fits. The
    // width of a prefix grows with its length, so a binary search finds the
    // longest candidate; the step down below settles kerning at the seam.
    auto fits = [&](std::size_t keep) {
        return font.measure(line.substr(0, offsets[keep]) + "...", pixel_size).width <= max_width;
    };
    if (count < 2) return "...";
    std::size_t low = 1, high = count - 1;  // candidates keep 1 .. count-1 code points
    if (!fits(low)) return "...";
    while (low < high) {
        const std::size_t mid = low + (high - low + 1) / 2;
        if (fits(mid)) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return line.substr(0, offsets[low]) + "...";
}

SheetLayout compute_sheet_layout(const MergeStoryboardImagesPayload& payload, std::uint32_t ref_w,
                                 std::uint32_t ref_h) {
    SheetLayout l;
    l.rows = std::max<std::uint32_t>(payload.rows, 1);
    l.cols = std::max<std::uint32_t>(payload.cols, 1);
    const std::uint32_t gap = std::min<std::uint32_t>(payload.cell_gap, 240);
    const std::uint32_t pad = std::min<std::uint32_t>(payload.outer_padding, 360);
    const std::uint32_t note = std::min<std::uint32_t>(payload.note_height, 360);
    const std::uint32_t font = std::clamp<std::uint32_t>(payload.font_size, 10, 240);
    const std::uint32_t max_dim = std::clamp<std::uint32_t>(payload.max_dimension, 1024, 8192);
    ref_w = std::max<std::uint32_t>(ref_w, 1);
    ref_h = std::max<std::uint32_t>(ref_h, 1);
    const std::uint64_t natural_w = std::uint64_t{ref_w} * l.cols + 2ull * pad + std::uint64_t{l.cols - 1} * gap;
    const std::uint64_t natural_h =
        (std::uint64_t{ref_h} + note) * l.rows + 2ull * pad + std::uint64_t{l.rows - 1} * gap;
    const std::uint64_t longest = std::max<std::uint64_t>({natural_w, natural_h, 1});
    const double scale = std::min(static_cast<double>(max_dim) / static_cast<double>(longest), 1.0);
    l.cell_width = std::max<std::uint32_t>(round_to_u32(ref_w * scale), 8);
    l.cell_height = std::max<std::uint32_t>(round_to_u32(ref_h * scale), 8);
    l.gap = round_to_u32(gap * scale);
    l.padding = round_to_u32(pad * scale);
    l.note_height = round_to_u32(note * scale);
    l.font_size = std::max<std::uint32_t>(round_to_u32(font * scale), 9);
    l.row_height = sat_add(l.cell_height, l.note_height);
    l.canvas_width = std::max<std::uint32_t>(
        sat_add(sat_add(sat_mul(l.cols, l.cell_width), sat_mul(2, l.padding)), sat_mul(l.cols - 1, l.gap)), 1);
    l.canvas_height = std::max<std::uint32_t>(
        sat_add(sat_add(sat_mul(l.rows - 1, l.gap), sat_mul(2, l.padding)), sat_mul(l.rows, l.row_height)), 1);
    return l;
}

namespace {

// What a sheet holds against the memory budget, in one share: the canvas
// and its encode, and room for one frame at a time (its decode and its RGBA
// copy). The share is taken whole, while the sheet holds nothing else, when
// the first frame's header fixes the layout; later frames no larger than the
// room need no budget call at all. A larger frame grows the share when the
// budget has room now; when it has not, the sheet never waits while it holds
// the share (sheets waiting on each other would wait for ever): it gives it
// all back and starts again with room for that frame from the start.
class SheetBudget {
public:
    explicit SheetBudget(std::uint64_t first_room) : first_room_(first_room) {}

    // The layout a frame of w × h would give, were it the first to load.
    void propose(const SheetLayout& layout) { proposed_ = layout; }

    base::Status admit(std::uint64_t frame_bytes) {
        if (!share_.bytes()) {
            const SheetLayout& l = proposed_;
            if (std::uint64_t{l.canvas_width} * l.canvas_height > kMaxSheetPixels) {
                return fail(fmt::format("Storyboard sheet is too large: {}x{} pixels exceed the limit of {}",
                                        l.canvas_width, l.canvas_height, kMaxSheetPixels));
            }
            fixed_ = sheet_canvas_bytes(l.canvas_width, l.canvas_height);
            const std::string what = fmt::format("Storyboard sheet of {}x{} pixels", l.canvas_width, l.canvas_height);
            if (fixed_ > base::memory_budget_bytes()) return fail(base::memory_refusal(what, fixed_));
            // A frame that could never fit beside the canvas fails alone, as
            // any frame that does not load.
            const std::uint64_t room = std::max(frame_bytes, first_room_);
            if (fixed_ + room > base::memory_budget_bytes())
                return std::unexpected(base::memory_refusal(what + " with its first frame", fixed_ + room));
            // A wait that ends (the core's stop, the deadline) ends the sheet.
            auto share = base::reserve_memory(fixed_ + room, what + " with its first frame", process::stop_token(),
                                              base::memory_wait_deadline());
            if (!share) return fail(std::move(share).error());
            share_ = std::move(*share);
            room_ = room;
            return {};
        }
        if (frame_bytes <= room_) return {};
        if (share_.try_grow_to(fixed_ + frame_bytes)) {
            room_ = frame_bytes;
            return {};
        }
        // A frame that could never fit beside the canvas fails alone.
        if (fixed_ + frame_bytes > base::memory_budget_bytes())
            return std::unexpected(base::memory_refusal("Storyboard frame beside its sheet", fixed_ + frame_bytes));
        again_with_room_ = frame_bytes;
        return std::unexpected(std::string("Storyboard sheet starts again with more room"));
    }

    bool holds() const { return share_.bytes() > 0; }
    // The first frame did not load after all: what it took goes back.
    void forget() { share_ = {}; }
    // The frames are all drawn: only the canvas and its encode stay.
    base::MemoryShare canvas_share() {
        share_.shrink_to(fixed_);
        return std::move(share_);
    }
    const std::optional<std::string>& refusal() const { return refusal_; }
    // The room a new start needs, when a frame found no room beside the share.
    std::optional<std::uint64_t> again_with_room() const { return again_with_room_; }

private:
    base::Status fail(std::string text) {
        refusal_ = text;
        return std::unexpected(std::move(text));
    }
    std::uint64_t first_room_;
    SheetLayout proposed_;
    base::MemoryShare share_;
    std::uint64_t fixed_ = 0;
    std::uint64_t room_ = 0;
    std::optional<std::string> refusal_;
    std::optional<std::uint64_t> again_with_room_;
};

// The frame, centred on an opaque white tile of the cell's size (cropped by
// the tile in "cover").
void draw_frame_tile(Image& canvas, const Image& frame, std::uint32_t x0, std::uint32_t y0, const SheetLayout& l) {
    const std::int64_t ox = (static_cast<std::int64_t>(l.cell_width) - frame.width) / 2;
    const std::int64_t oy = (static_cast<std::int64_t>(l.cell_height) - frame.height) / 2;
    for (std::uint32_t ty = 0; ty < l.cell_height; ++ty) {
        const std::int64_t fy = ty - oy;
        const std::uint64_t cy = std::uint64_t{y0} + ty;
        if (fy < 0 || fy >= frame.height || cy >= canvas.height) continue;
        for (std::uint32_t tx = 0; tx < l.cell_width; ++tx) {
            const std::int64_t fx = tx - ox;
            const std::uint64_t cx = std::uint64_t{x0} + tx;
            if (fx < 0 || fx >= frame.width || cx >= canvas.width) continue;
            const std::uint8_t* src = frame.pixel(static_cast<std::uint32_t>(fx), static_cast<std::uint32_t>(fy));
            std::uint8_t* dst = canvas.pixel(static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(cy));
            std::uint8_t tile[4] = {255, 255, 255, 255};
            if (src[3] == 255) {
                std::copy_n(src, 4, tile);
            } else {
                blend_pixel(tile, {src[0], src[1], src[2], src[3]});
            }
            std::copy_n(tile, 4, dst);
        }
    }
}

// The faint lines inside the right and bottom edge of inner cells.
void draw_cell_separators(Image& canvas, std::uint32_t x0, std::uint32_t y0, std::uint32_t r, std::uint32_t c,
                          const SheetLayout& l) {
    const std::uint32_t right = sat_sub(sat_add(x0, l.cell_width), 1);
    const std::uint32_t bottom = sat_sub(sat_add(y0, l.cell_height), 1);
    if (c + 1 < l.cols && right < canvas.width) {
        for (std::uint32_t y = y0; y <= bottom && y < canvas.height; ++y) set_pixel(canvas, right, y, kSeparator);
    }
    if (r + 1 < l.rows && bottom < canvas.height) {
        for (std::uint32_t x = x0; x <= right && x < canvas.width; ++x) set_pixel(canvas, x, bottom, kSeparator);
    }
}

// How the frame numbers and notes are drawn; no font when neither is shown
// or none could be loaded.
struct SheetText {
    const OverlayFont* font = nullptr;
    bool show_index = false;
    bool show_note = false;
    bool bottom_notes = false;
    Rgba colour;
    std::string prefix;
    std::uint32_t font_px = 0;
    std::uint32_t pad_x = 0;
    std::uint32_t badge_h = 0;
    std::uint32_t band_h = 0;
    std::uint32_t note_limit = 0;
};

SheetText sheet_text_style(const MergeStoryboardImagesPayload& payload, const SheetTools& tools, const SheetLayout& l) {
    SheetText text;
    text.show_index = payload.show_frame_index.value_or(false);
    text.show_note = payload.show_frame_note.value_or(false);
    text.font = (text.show_index || text.show_note) && tools.font ? tools.font() : nullptr;
    text.colour = parse_overlay_color(payload.text_color.value_or("#f8fafc"));
    text.bottom_notes = base::iequals_ascii(payload.note_placement.value_or("overlay"), "bottom");
    text.prefix = payload.frame_index_prefix.value_or("S");
    if (base::is_blank(text.prefix)) text.prefix = "S";
    text.font_px = l.font_size;
    text.pad_x = scaled_f32(0.35f, text.font_px, 6);
    text.badge_h = scaled_f32(1.15f, text.font_px, 18);
    text.band_h = scaled_f32(1.35f, text.font_px, 18);
    text.note_limit = sat_sub(l.cell_width, 14);
    return text;
}

// The frame number ("S1") on a badge in the cell's top-left corner.
void draw_frame_badge(Image& canvas, const SheetText& text, std::uint32_t x0, std::uint32_t y0, std::uint32_t index) {
    const std::string label = text.prefix + std::to_string(index + 1);
    const TextExtent extent = text.font->measure(label, text.font_px);
    fill_rect_blended(canvas, sat_add(x0, 6), sat_add(y0, 6), sat_add(extent.width, sat_mul(2, text.pad_x)),
                      text.badge_h, kBadgeBand);
    text.font->draw(canvas, std::int64_t{x0} + 6 + text.pad_x,
                    std::int64_t{y0} + 6 + sat_sub(text.badge_h, extent.height) / 2, label, text.font_px, text.colour);
}

// The note, cut to the cell's width: below the cell when notes go to the
// bottom and there is room, else on a band over the cell's lower edge.
void draw_frame_note(Image& canvas, const SheetText& text, std::uint32_t x0, std::uint32_t y0, std::string_view note,
                     const SheetLayout& l) {
    note = base::trim_unicode_white_space(note);
    if (note.empty()) return;
    const std::string fitted = fit_overlay_text(*text.font, text.font_px, note, text.note_limit);
    if (fitted.empty()) return;
    const std::uint32_t th = text.font->measure(fitted, text.font_px).height;
    if (text.bottom_notes && l.note_height > 0) {
        text.font->draw(canvas, std::int64_t{x0} + 4,
                        std::int64_t{sat_add(y0, l.cell_height)} + sat_sub(l.note_height, th) / 2, fitted, text.font_px,
                        text.colour);
    } else {
        const std::uint32_t band_y = sat_sub(sat_add(y0, l.cell_height), text.band_h);
        fill_rect_blended(canvas, x0, band_y, l.cell_width, text.band_h, kNoteBand);
        text.font->draw(canvas, std::int64_t{x0} + 7, std::int64_t{band_y} + sat_sub(text.band_h, th) / 2, fitted,
                        text.font_px, text.colour);
    }
}

}  // namespace

std::uint64_t sheet_canvas_bytes(std::uint32_t width, std::uint32_t height) {
    return std::uint64_t{width} * height * 4 + png_encoded_bound(width, height, 4);
}

namespace {

// One pass over the frames within `budget`; when a frame finds no room the
// pass ends early and the budget says what the next needs.
base::Result<ComposedSheet> compose_within(const MergeStoryboardImagesPayload& payload, const SheetTools& tools,
                                           SheetBudget& budget, std::chrono::steady_clock::time_point start) {
    const std::uint32_t rows = std::max<std::uint32_t>(payload.rows, 1);
    const std::uint32_t cols = std::max<std::uint32_t>(payload.cols, 1);
    const std::uint64_t cells = std::uint64_t{rows} * cols;
    if (cells > kMaxSheetCells) {
        return std::unexpected(fmt::format("Storyboard grid is too large: {}x{} cells exceed the limit of {}", rows,
                                           cols, kMaxSheetCells));
    }
    const bool contain = base::iequals_ascii(payload.image_fit.value_or("cover"), "contain");
    const Rgba background = parse_overlay_color(payload.background_color);
    const std::vector<std::string> no_notes;
    const auto& notes = payload.frame_notes ? *payload.frame_notes : no_notes;

    // Frames are loaded in cell order; the first that loads fixes the
    // layout, and the canvas is made then. Each frame is drawn as soon as it
    // is loaded and freed before the next, so only one is held at a time.
    std::optional<SheetLayout> layout;
    std::optional<SheetText> text;
    Image canvas;
    std::uint32_t drawn = 0;  // cells drawn so far
    const auto draw_cells_to = [&](std::uint32_t end, const Image* frame) {
        const SheetLayout& l = *layout;
        for (; drawn < end; ++drawn) {
            const std::uint32_t i = drawn;
            const std::uint32_t r = i / l.cols;
            const std::uint32_t c = i % l.cols;
            const std::uint32_t x0 = sat_add(sat_mul(c, sat_add(l.cell_width, l.gap)), l.padding);
            const std::uint32_t y0 = sat_add(sat_mul(r, sat_add(l.row_height, l.gap)), l.padding);
            fill_rect_blended(canvas, x0, y0, l.cell_width, l.cell_height, {255, 255, 255, 255});
            if (frame != nullptr && i + 1 == end) draw_frame_tile(canvas, *frame, x0, y0, l);
            draw_cell_separators(canvas, x0, y0, r, c, l);
            if (text->font != nullptr && text->show_index) draw_frame_badge(canvas, *text, x0, y0, i);
            if (text->font != nullptr && text->show_note && i < notes.size())
                draw_frame_note(canvas, *text, x0, y0, notes[i], l);
        }
    };

    for (std::uint32_t i = 0; i < cells && i < payload.frame_sources.size(); ++i) {
        const std::string_view source = base::trim_unicode_white_space(payload.frame_sources[i]);
        if (source.empty()) continue;
        // The size a frame of w × h is drawn at: the layout of the first
        // frame that loads, or the one this frame would set.
        auto target_of = [&](std::uint32_t w, std::uint32_t h) {
            const SheetLayout l = layout ? *layout : compute_sheet_layout(payload, w, h);
            if (!layout) budget.propose(l);
            const std::uint32_t iw = std::max<std::uint32_t>(w, 1);
            const std::uint32_t ih = std::max<std::uint32_t>(h, 1);
            const double sx = static_cast<double>(l.cell_width) / iw;
            const double sy = static_cast<double>(l.cell_height) / ih;
            const double sc = contain ? std::min(sx, sy) : std::max(sx, sy);
            return std::pair{std::max<std::uint32_t>(round_to_u32(iw * sc), 1),
                             std::max<std::uint32_t>(round_to_u32(ih * sc), 1)};
        };
        auto frame = tools.load_frame(source, target_of, [&](std::uint64_t bytes) { return budget.admit(bytes); });
        if (budget.refusal()) return std::unexpected(*budget.refusal());
        if (budget.again_with_room()) return std::unexpected(std::string("Storyboard sheet starts again"));
        if (!frame) {
            if (!layout) budget.forget();
            continue;
        }
        const auto [tw, th] = target_of(frame->width, frame->height);
        if (!layout) {
            // A loader that asked for no share still has its frame counted.
            if (!budget.holds()) {
                budget.propose(compute_sheet_layout(payload, frame->width, frame->height));
                RETURN_IF_ERROR(budget.admit(std::uint64_t{tw} * th * 8));
            }
            layout = compute_sheet_layout(payload, frame->width, frame->height);
            canvas = Image::rgba8(layout->canvas_width, layout->canvas_height, background.r, background.g, background.b,
                                  background.a);
            text = sheet_text_style(payload, tools, *layout);
        }
        {
            const Image scaled = frame_at_size(frame->image, tw, th);
            frame->image = Image{};
            draw_cells_to(i + 1, &scaled);
        }
    }
    if (!layout) return std::unexpected(std::string(kNoExportableImagesText));
    const auto load_ms = base::ms_since(start);
    draw_cells_to(static_cast<std::uint32_t>(cells), nullptr);
    const bool text_applied = !(text->show_index || text->show_note) || text->font != nullptr;
    return ComposedSheet{std::move(canvas), *layout, text_applied, load_ms, budget.canvas_share()};
}

}  // namespace

base::Result<ComposedSheet> compose_storyboard_sheet(const MergeStoryboardImagesPayload& payload,
                                                     const SheetTools& tools) {
    const auto start = std::chrono::steady_clock::now();
    // Each new start has room for a frame larger than any before, so there
    // are no more of them than frames.
    std::uint64_t first_room = 0;
    for (;;) {
        SheetBudget budget(first_room);
        auto sheet = compose_within(payload, tools, budget, start);
        if (!budget.again_with_room()) return sheet;
        first_room = *budget.again_with_room();
    }
}

base::Result<MergedStoryboardImage> merge_storyboard_images(const MergeStoryboardImagesPayload& payload,
                                                            const SheetTools& tools) {
    const auto start = std::chrono::steady_clock::now();
    auto sheet = compose_storyboard_sheet(payload, tools);
    RETURN_IF_ERROR(sheet);
    auto png = encode_png(sheet->canvas);
    RETURN_IF_ERROR_WITH(png, base::prefixed("Failed to encode merged storyboard image: "));
    // Only the encoded file is left to store.
    sheet->canvas = Image{};
    sheet->budget.shrink_to(png->capacity());
    auto path = tools.persist(*png, "png", "original");
    RETURN_IF_ERROR(path);
    const SheetLayout& l = sheet->layout;
    const auto total_ms = base::ms_since(start);
    log::info(log::targets::kCommandsImage,
              "merge_storyboard_images done: {} cells, load={}ms, total={}ms, text_overlay_applied={}",
              std::uint64_t{l.rows} * l.cols, sheet->load_ms, total_ms, sheet->text_overlay_applied);
    return MergedStoryboardImage{std::move(*path), l.canvas_width,
                                 l.canvas_height,  l.cell_width,
                                 l.cell_height,    l.gap,
                                 l.padding,        l.note_height,
                                 l.font_size,      sheet->text_overlay_applied};
}

}  // namespace quorvane::image
