/*
 * Loads a font through FreeType and measures or draws single lines of text on an RGBA image. The
 * font file is read into memory that must live as long as the FreeType face built on it. Measuring
 * and drawing walk the same glyph sequence: one keeps just the final pen position, the other
 * blends each rendered glyph into the pixels. Both change the face's current size and glyph slot,
 * so they take turns under one lock.
 */
#include "image/overlay_font.hpp"

#include <ft2build.h>

#include "base/text.hpp"
#include "file/regular_file_read.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include FT_FREETYPE_H

#include <algorithm>
#include <iterator>

namespace quorvane::image {

// The largest CJK collections run to a few tens of MiB.
constexpr std::uint64_t kMaxFontBytes = std::uint64_t{128} << 20;

struct OverlayFont::Face {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::vector<FT_Byte> bytes;  // FreeType reads the face from this memory
    // The face is released before the library it belongs to, and both before bytes, which is
    // destroyed after this body has run.
    ~Face() {
        if (face != nullptr) FT_Done_Face(face);
        if (library != nullptr) FT_Done_FreeType(library);
    }
};

namespace {

constexpr std::string_view kTarget = log::targets::kCommandsImage;

// FreeType's 26.6 values hold 64 units to a pixel; this rounds to whole pixels with halves going
// up, so 95 gives 1 and 96 gives 2.
long round_26_6(FT_Pos value) {
    return (value + 32) >> 6;
}

// Source-over blending on straight, not premultiplied, alpha. For opaque white at coverage 128
// over opaque black, sa is 128, carried is 127 and out_a is 255, so each channel becomes (255 *
// 128 + 127) / 255 = 128.
void blend_coverage(std::uint8_t* pixel, Rgba colour, std::uint32_t coverage) {
    const std::uint32_t sa = (coverage * colour.a + 127) / 255;
    // Besides saving work, this keeps out_a above zero for the division below, even on a fully
    // transparent pixel.
    if (sa == 0) return;
    const std::uint32_t da = pixel[3];
    const std::uint32_t carried = ((255 - sa) * da + 127) / 255;
    const std::uint32_t out_a = sa + carried;
    const std::uint8_t channels[3] = {colour.r, colour.g, colour.b};
    for (int c = 0; c < 3; ++c) {
        const std::uint32_t v = (channels[c] * sa + (pixel[c] * (255 - sa) * da + 127) / 255 + out_a / 2) / out_a;
        pixel[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
    }
    pixel[3] = static_cast<std::uint8_t>(out_a);
}

// Walks the line's glyphs with kerning, giving each glyph index and the pen
// position (26.6) before it; `load_flags` as FT_Load_Glyph takes them. Ends
// with the pen after the last advance.
template <class Visit>
FT_Pos walk_glyphs(FT_Face face, std::string_view utf8, FT_Int32 load_flags, Visit visit) {
    FT_Pos pen = 0;
    FT_UInt previous = 0;
    for (char32_t cp : base::decode_utf8(utf8)) {
        const FT_UInt glyph = FT_Get_Char_Index(face, cp);
        if (previous != 0 && glyph != 0 && FT_HAS_KERNING(face)) {
            FT_Vector delta{};
            FT_Get_Kerning(face, previous, glyph, FT_KERNING_DEFAULT, &delta);
            pen += delta.x;
        }
        // Glyph 0 stands for a character the font lacks: it is still visited and advanced over,
        // but takes no part in kerning.
        previous = glyph;
        // A glyph that fails to load adds no advance, so the rest of the line closes up over it.
        if (FT_Load_Glyph(face, glyph, load_flags) != 0) continue;
        visit(face->glyph, pen);
        pen += face->glyph->advance.x;
    }
    return pen;
}

}  // namespace

OverlayFont::OverlayFont(std::unique_ptr<Face> face) : face_(std::move(face)) {}
OverlayFont::~OverlayFont() = default;

std::unique_ptr<OverlayFont> OverlayFont::load(const std::filesystem::path& file) {
    // Fonts are commonly links (the system's font packages make them).
    auto bytes = file::read_regular_file(file, {.refuse_final_link = false, .max_bytes = kMaxFontBytes});
    if (!bytes) return nullptr;
    auto face = std::make_unique<Face>();
    face->bytes.assign(bytes->begin(), bytes->end());
    if (face->bytes.empty() || FT_Init_FreeType(&face->library) != 0) return nullptr;
    // FreeType does not copy the buffer, so bytes must not change from here on. Index 0 picks the
    // first face of a collection.
    if (FT_New_Memory_Face(face->library, face->bytes.data(), static_cast<FT_Long>(face->bytes.size()), 0,
                           &face->face) != 0) {
        face->face = nullptr;
        return nullptr;
    }
    // Callers ask for arbitrary pixel sizes, which a font holding just fixed-size bitmaps cannot
    // give.
    if (!FT_IS_SCALABLE(face->face)) return nullptr;
    return std::unique_ptr<OverlayFont>(new OverlayFont(std::move(face)));
}

TextExtent OverlayFont::measure(std::string_view utf8, std::uint32_t pixel_size) const {
    std::lock_guard lock(mutex_);
    FT_Face face = face_->face;
    // A width of 0 tells FreeType to use the height for both; a requested size of 0 is raised to
    // 1.
    FT_Set_Pixel_Sizes(face, 0, std::max<std::uint32_t>(pixel_size, 1));
    const FT_Pos pen = walk_glyphs(face, utf8, FT_LOAD_DEFAULT, [](FT_GlyphSlot, FT_Pos) {});
    // The descender is normally negative, so subtracting it adds the part below the baseline: 15
    // and -4 give a height of 19.
    const long height = round_26_6(face->size->metrics.ascender) - round_26_6(face->size->metrics.descender);
    return {static_cast<std::uint32_t>(std::max<long>(round_26_6(pen), 0)),
            static_cast<std::uint32_t>(std::max<long>(height, 0))};
}

void OverlayFont::draw(Image& rgba, std::int64_t x, std::int64_t y, std::string_view utf8, std::uint32_t pixel_size,
                       Rgba colour) const {
    std::lock_guard lock(mutex_);
    FT_Face face = face_->face;
    FT_Set_Pixel_Sizes(face, 0, std::max<std::uint32_t>(pixel_size, 1));
    const std::int64_t baseline = y + round_26_6(face->size->metrics.ascender);
    // Rendering keeps the default hinting that measure uses, so pen positions agree with the
    // measured width. The slot is reused by the next load, so its bitmap is consumed within the
    // visit.
    walk_glyphs(face, utf8, FT_LOAD_RENDER, [&](FT_GlyphSlot slot, FT_Pos pen) {
        const FT_Bitmap& bitmap = slot->bitmap;
        const std::int64_t left = x + round_26_6(pen) + slot->bitmap_left;
        // bitmap_top counts upwards from the baseline while image rows count downwards: baseline
        // 25 and bitmap_top 12 start the glyph at row 13.
        const std::int64_t top = baseline - slot->bitmap_top;
        for (unsigned row = 0; row < bitmap.rows; ++row) {
            const std::int64_t py = top + row;
            if (py < 0 || py >= rgba.height) continue;
            for (unsigned col = 0; col < bitmap.width; ++col) {
                const std::int64_t px = left + col;
                if (px < 0 || px >= rgba.width) continue;
                const std::uint8_t coverage = bitmap.buffer[row * bitmap.pitch + col];
                if (coverage == 0) continue;
                blend_coverage(rgba.pixel(static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py)), colour,
                               coverage);
            }
        }
    });
}

// The order is the preference, as the search stops at the first file that loads.
std::vector<std::filesystem::path> default_overlay_font_candidates() {
    return {
        "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
        "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    };
}

std::unique_ptr<OverlayFont> load_first_overlay_font(std::span<const std::filesystem::path> candidates) {
    for (const auto& candidate : candidates) {
        if (auto font = OverlayFont::load(candidate)) {
            log::info(kTarget, "Loaded storyboard overlay font from {}", candidate.string());
            return font;
        }
    }
    log::info(kTarget, "No suitable system font found for storyboard text overlay");
    return nullptr;
}

const OverlayFont* storyboard_overlay_font() {
    // Initialised once even when threads race here. A null result is kept too, so a font installed
    // later is not noticed until the process restarts. Callers borrow the pointer and must not
    // delete it.
    static const std::unique_ptr<OverlayFont> font = [] {
        const auto candidates = default_overlay_font_candidates();
        return load_first_overlay_font(candidates);
    }();
    return font.get();
}

}  // namespace quorvane::image
