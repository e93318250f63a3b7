#pragma once
// The font that storyboard sheets draw frame numbers and notes with: the first
// candidate file that parses (first face of a collection), found once per
// process.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "image/image.hpp"

namespace quorvane::image {

struct TextExtent {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class OverlayFont {
public:
    // None when the file cannot be read or parsed as a font.
    static std::unique_ptr<OverlayFont> load(const std::filesystem::path& file);
    ~OverlayFont();
    OverlayFont(const OverlayFont&) = delete;
    OverlayFont& operator=(const OverlayFont&) = delete;

    // The line's advance width and its layout height (ascent + descent) at a
    // pixel size.
    TextExtent measure(std::string_view utf8, std::uint32_t pixel_size) const;
    // Draws one line with the top-left of its layout box at (x, y), mixing the
    // colour into the image by glyph coverage; clipped to the image.
    void draw(Image& rgba, std::int64_t x, std::int64_t y, std::string_view utf8, std::uint32_t pixel_size,
              Rgba colour) const;

private:
    struct Face;
    explicit OverlayFont(std::unique_ptr<Face> face);
    std::unique_ptr<Face> face_;
    mutable std::mutex mutex_;  // a FreeType face is not safe to share unlocked
};

// Noto CJK, WenQuanYi Micro Hei, Droid Sans Fallback, DejaVu Sans.
std::vector<std::filesystem::path> default_overlay_font_candidates();
// The first candidate that loads; logs which (or that none did).
std::unique_ptr<OverlayFont> load_first_overlay_font(std::span<const std::filesystem::path> candidates);
// The process-wide font over the default candidates, searched once.
const OverlayFont* storyboard_overlay_font();

}  // namespace quorvane::image
