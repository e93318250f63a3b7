#include "image/sheet.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <map>

#include <gtest/gtest.h>

#include "base/memory_budget.hpp"
#include "image/base64.hpp"
#include "image/codecs.hpp"
#include "image/fixtures.hpp"
#include "image/overlay_font.hpp"
#include "log/log.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::image {
namespace {

TEST(SheetColour, ParsesHexTexts) {
    struct Case {
        std::string_view text;
        Rgba expected;
    };
    const Case cases[] = {
        {"#ffffff", {255, 255, 255, 255}},
        {"##FFFFFF", {255, 255, 255, 255}},
        {"  #00000080 ", {0, 0, 0, 128}},
        {"+f+f+f", {15, 15, 15, 255}},
        {"#fff", kFallbackColour},
        {"red", kFallbackColour},
        {"", kFallbackColour},
        {"#gg0000", kFallbackColour},
        {"#ff00ff0", kFallbackColour},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_overlay_color(c.text), c.expected) << c.text;
}

TEST(SheetBlend, ExactIntegerSourceOver) {
    Image img = Image::rgba8(3, 1, 255, 255, 255, 255);
    img.pixel(1, 0)[3] = 0;  // transparent white in the middle
    img.pixel(1, 0)[0] = img.pixel(1, 0)[1] = img.pixel(1, 0)[2] = 0;
    fill_rect_blended(img, 0, 0, 2, 1, {0, 0, 0, 153});
    EXPECT_EQ(std::vector<std::uint8_t>(img.pixel(0, 0), img.pixel(0, 0) + 4),
              (std::vector<std::uint8_t>{102, 102, 102, 255}));
    EXPECT_EQ(std::vector<std::uint8_t>(img.pixel(1, 0), img.pixel(1, 0) + 4),
              (std::vector<std::uint8_t>{0, 0, 0, 153}));
    EXPECT_EQ(img.pixel(2, 0)[0], 255);  // outside the rectangle

    Image clip = Image::rgba8(4, 4, 9, 9, 9, 255);
    const Image before = clip;
    fill_rect_blended(clip, 4, 0, 10, 10, {0, 0, 0, 255});  // starts beyond the right edge
    fill_rect_blended(clip, 0, 0, 0, 10, {0, 0, 0, 255});
    fill_rect_blended(clip, 0, 0, 10, 10, {0, 0, 0, 0});
    EXPECT_EQ(clip, before);
    fill_rect_blended(clip, 2, 2, 0xffffffffu, 0xffffffffu, {1, 2, 3, 255});  // cut at the edges
    EXPECT_EQ(clip.pixel(3, 3)[0], 1);
    EXPECT_EQ(clip.pixel(1, 3)[0], 9);
}

const OverlayFont* test_font() {
    static const auto font = OverlayFont::load("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
    return font.get();
}

TEST(SheetText, FitsNotesByCodePoints) {
    const OverlayFont* font = test_font();
    ASSERT_NE(font, nullptr) << "fonts-wqy-microhei is installed by scripts/install-deps";
    EXPECT_EQ(fit_overlay_text(*font, 20, "  two\nlines\t here  ", 1000), "two lines here");
    EXPECT_EQ(fit_overlay_text(*font, 20, "note", 0), "...");
    EXPECT_EQ(fit_overlay_text(*font, 20, " \u3000 ", 10), "");
    const std::string note = "镜头缓缓推近主角的脸庞，背景是下雨的城市夜景";
    const std::string fitted = fit_overlay_text(*font, 20, note, 120);
    ASSERT_TRUE(fitted.ends_with("...")) << fitted;
    EXPECT_LE(font->measure(fitted, 20).width, 120u);
    const std::string kept = fitted.substr(0, fitted.size() - 3);
    EXPECT_TRUE(note.starts_with(kept));
    // Shortening goes by whole code points: one more character would not fit.
    const std::size_t next = kept.size() + 3;  // each of these characters is 3 bytes
    EXPECT_GT(font->measure(note.substr(0, next) + "...", 20).width, 120u);
}

struct FakeFrames {
    std::map<std::string, Image> images;
    std::vector<std::string> asked;
    std::expected<LoadedFrame, std::string> operator()(std::string_view source, const FrameTarget& target,
                                                       const FrameAdmit& admit) {
        asked.emplace_back(source);
        auto it = images.find(std::string(source));
        if (it == images.end()) return std::unexpected(std::string("Failed to read local image source: missing"));
        // As the real loader: the drawn size from the header, then the
        // decode and its RGBA copy counted before any pixel is decoded.
        const auto [w, h] = target(it->second.width, it->second.height);
        if (admit) {
            auto admitted = admit(std::uint64_t{w} * h * 8);
            if (!admitted) return std::unexpected(admitted.error());
        }
        return LoadedFrame{it->second, it->second.width, it->second.height};
    }
};

MergeStoryboardImagesPayload two_by_two() {
    MergeStoryboardImagesPayload p;
    p.frame_sources = {"a", "b", "c"};
    p.rows = 2;
    p.cols = 2;
    p.cell_gap = 10;
    p.outer_padding = 20;
    p.note_height = 30;
    p.font_size = 24;
    p.background_color = "#102030";
    p.max_dimension = 2048;
    return p;
}

TEST(SheetMerge, LayoutSeparatorsAndEmptyCells) {
    FakeFrames frames;
    frames.images = {{"a", Image::rgba8(100, 50, 200, 0, 0, 255)},
                     {"b", Image::rgba8(100, 50, 0, 200, 0, 255)},
                     {"c", Image::rgba8(100, 50, 0, 0, 200, 255)}};
    std::vector<std::uint8_t> stored;
    SheetTools tools{std::ref(frames), [] { return test_font(); },
                     [&](std::span<const std::uint8_t> bytes, std::string_view ext,
                         std::string_view role) -> std::expected<std::string, std::string> {
                         EXPECT_EQ(ext, "png");
                         EXPECT_EQ(role, "original");
                         stored.assign(bytes.begin(), bytes.end());
                         return std::string("/store/sheet.png");
                     }};
    fixture::InfoLogs logs;
    auto merged = merge_storyboard_images(two_by_two(), tools);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(merged->image_path, "/store/sheet.png");
    EXPECT_EQ(merged->canvas_width, 250u);
    EXPECT_EQ(merged->canvas_height, 210u);
    EXPECT_EQ(merged->cell_width, 100u);
    EXPECT_EQ(merged->note_height, 30u);
    EXPECT_EQ(merged->font_size, 24u);
    EXPECT_TRUE(merged->text_overlay_applied);

    auto sheet = decode_image(stored);
    ASSERT_TRUE(sheet) << sheet.error();
    auto at = [&](std::uint32_t x, std::uint32_t y) {
        const auto* p = sheet->pixel(x, y);
        return Rgba{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(at(119, 40), (Rgba{255, 255, 255, 56}));  // right edge of cell 1
    EXPECT_EQ(at(50, 69), (Rgba{255, 255, 255, 56}));   // bottom edge of cell 1
    EXPECT_EQ(at(50, 40), (Rgba{200, 0, 0, 255}));
    EXPECT_EQ(at(200, 40), (Rgba{0, 200, 0, 255}));
    EXPECT_EQ(at(229, 40), (Rgba{0, 200, 0, 255}));       // right column: no separator
    EXPECT_EQ(at(180, 140), (Rgba{255, 255, 255, 255}));  // cell 4 has no frame: white
    EXPECT_EQ(at(5, 5), (Rgba{16, 32, 48, 255}));         // padding: background
    EXPECT_EQ(at(50, 85), (Rgba{16, 32, 48, 255}));       // note strip: background
    EXPECT_TRUE(
        logs.contains(log::Level::Info, "quorvane_lib::commands::image", "merge_storyboard_images done: 4 cells"));
}

TEST(SheetMerge, GridRulesAndFailures) {
    FakeFrames frames;
    frames.images = {{"wide", Image::rgba8(1000, 500, 9, 9, 9, 255)}};
    SheetTools tools{std::ref(frames), [] { return static_cast<const OverlayFont*>(nullptr); },
                     [](std::span<const std::uint8_t>, std::string_view,
                        std::string_view) -> std::expected<std::string, std::string> { return std::string("/p.png"); }};

    auto p = two_by_two();
    p.frame_sources = {" ", "missing", ""};
    auto none = merge_storyboard_images(p, tools);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "没有可导出的图片");

    p.rows = p.cols = 0;
    p.frame_sources = {"wide", "x", "y"};
    p.max_dimension = 100;  // acts as 1024
    auto one = merge_storyboard_images(p, tools);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(frames.asked, (std::vector<std::string>{"missing", "wide"}));
    // Natural 1040 × 580 against 1024: scaled down, never up.
    EXPECT_EQ(one->canvas_width, 1025u);  // 985 + 2 × 20: rounding may pass maxDim by a pixel
    EXPECT_TRUE(one->text_overlay_applied);

    p.show_frame_index = true;  // text wanted, no font
    auto without_font = merge_storyboard_images(p, tools);
    ASSERT_TRUE(without_font);
    EXPECT_FALSE(without_font->text_overlay_applied);

    p.rows = p.cols = 40;
    auto too_many = merge_storyboard_images(p, tools);
    ASSERT_FALSE(too_many);
    EXPECT_NE(too_many.error().find("1024"), std::string::npos);
}

const PersistMedia kDiscard = [](std::span<const std::uint8_t>, std::string_view,
                                 std::string_view) -> std::expected<std::string, std::string> {
    return std::string("/p.png");
};

FakeFrames three_frames() {
    FakeFrames frames;
    frames.images = {{"a", Image::rgba8(100, 50, 200, 0, 0, 255)},
                     {"b", Image::rgba8(100, 50, 0, 200, 0, 255)},
                     {"c", Image::rgba8(100, 50, 0, 0, 200, 255)}};
    return frames;
}

// While each frame loads, the budget holds the canvas, the most its encode
// can take and that one frame (its decode and RGBA copy); the composed sheet
// keeps only the canvas and its encode, and gives them back when it ends.
TEST(SheetBudget, CountsTheCanvasItsEncodeAndOneFrameAtATime) {
    FakeFrames frames = three_frames();
    const std::uint64_t before = base::memory_budget_held();
    std::vector<std::uint64_t> held_while_loading;
    SheetTools tools{[&](std::string_view source, const FrameTarget& target, const FrameAdmit& admit) {
                         auto frame = frames(source, target, admit);
                         held_while_loading.push_back(base::memory_budget_held() - before);
                         return frame;
                     },
                     [] { return static_cast<const OverlayFont*>(nullptr); }, kDiscard};
    {
        auto sheet = compose_storyboard_sheet(two_by_two(), tools);
        ASSERT_TRUE(sheet) << sheet.error();
        const SheetLayout& l = sheet->layout;
        ASSERT_EQ(l.cell_width, 100u);
        const std::uint64_t canvas = sheet_canvas_bytes(l.canvas_width, l.canvas_height);
        EXPECT_GT(canvas, 2ull * l.canvas_width * l.canvas_height * 4);
        EXPECT_EQ(held_while_loading, std::vector<std::uint64_t>(3, canvas + 100 * 50 * 8));
        EXPECT_EQ(sheet->budget.bytes(), canvas);
        EXPECT_EQ(base::memory_budget_held() - before, canvas);
    }
    EXPECT_EQ(base::memory_budget_held(), before);
    ASSERT_TRUE(merge_storyboard_images(two_by_two(), tools));
    EXPECT_EQ(base::memory_budget_held(), before);
}

// A sheet asked for while others hold the whole budget waits for them, then
// is made.
TEST(SheetBudget, ASheetWaitsWhileOthersHoldTheBudget) {
    FakeFrames frames = three_frames();
    SheetTools tools{std::ref(frames), [] { return static_cast<const OverlayFont*>(nullptr); }, kDiscard};
    auto others = base::try_reserve_memory(base::memory_budget_bytes() - base::memory_budget_held());
    ASSERT_TRUE(others);
    auto made = std::async(std::launch::async, [&] { return merge_storyboard_images(two_by_two(), tools); });
    EXPECT_EQ(made.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    others.reset();
    const auto sheet = made.get();
    ASSERT_TRUE(sheet) << sheet.error();
    EXPECT_EQ(sheet->canvas_width, 250u);
}

// A frame larger than those before it grows the sheet's share for itself,
// and a frame that can never fit beside the canvas is left out as any frame
// that does not load.
TEST(SheetBudget, FramesThatCouldNeverFitAreLeftOut) {
    FakeFrames frames = three_frames();
    SheetTools tools{[&](std::string_view source, const FrameTarget& target,
                         const FrameAdmit& admit) -> std::expected<LoadedFrame, std::string> {
                         if (source == "huge") {
                             target(100, 50);
                             auto admitted = admit(base::memory_budget_bytes());
                             if (!admitted) return std::unexpected(admitted.error());
                             ADD_FAILURE() << "a frame larger than the budget was admitted";
                         }
                         return frames(source, target, admit);
                     },
                     [] { return static_cast<const OverlayFont*>(nullptr); }, kDiscard};
    auto p = two_by_two();
    p.frame_sources = {"huge", "a", "huge", "b"};
    const std::uint64_t before = base::memory_budget_held();
    auto sheet = compose_storyboard_sheet(p, tools);
    ASSERT_TRUE(sheet) << sheet.error();
    // Padding 20, cells of 100 × 50 with a gap of 10: the first cell is
    // left white, the second holds "a".
    EXPECT_EQ(sheet->canvas.pixel(20 + 50, 20 + 25)[1], 255u);
    EXPECT_EQ(sheet->canvas.pixel(20 + 110 + 50, 20 + 25)[0], 200u);
    EXPECT_EQ(sheet->canvas.pixel(20 + 110 + 50, 20 + 25)[1], 0u);
    sheet = std::unexpected(std::string());
    EXPECT_EQ(base::memory_budget_held(), before);
}

// Four sheets whose later frame is larger than the first, side by side, with
// room for all four first frames but for none to grow: none waits while it
// holds its share; each that finds no room gives it back and starts again
// with room for the larger frame, and all four are made.
TEST(SheetBudget, GrowingSheetsSideBySideAllAnswer) {
    constexpr int kSheets = 4;
    FakeFrames frames;
    // "tall" covers a cell of 100 × 50 at 100 × 200: four times "a".
    frames.images = {{"a", Image::rgba8(100, 50, 200, 0, 0, 255)}, {"tall", Image::rgba8(50, 100, 0, 200, 0, 255)}};
    std::latch all_hold(kSheets);
    std::atomic<int> first_frames = 0;
    SheetTools tools{[&](std::string_view source, const FrameTarget& target,
                         const FrameAdmit& admit) -> std::expected<LoadedFrame, std::string> {
                         // A loader of its own: the sheets load side by side.
                         FakeFrames loader{frames.images, {}};
                         auto frame = loader(source, target, admit);
                         // Every sheet holds its first share before any grows.
                         if (source == "a" && first_frames++ < kSheets) all_hold.arrive_and_wait();
                         return frame;
                     },
                     [] { return static_cast<const OverlayFont*>(nullptr); }, kDiscard};
    auto p = two_by_two();
    p.frame_sources = {"a", "tall"};
    const std::uint64_t canvas = sheet_canvas_bytes(250, 210);
    const std::uint64_t first = canvas + 100 * 50 * 8;
    const std::uint64_t before = base::memory_budget_held();
    auto others = base::try_reserve_memory(base::memory_budget_bytes() - before - kSheets * first - 1000);
    ASSERT_TRUE(others);
    std::vector<std::future<base::Result<MergedStoryboardImage>>> sheets;
    for (int i = 0; i < kSheets; ++i)
        sheets.push_back(std::async(std::launch::async, [&] { return merge_storyboard_images(p, tools); }));
    for (auto& sheet : sheets) {
        ASSERT_EQ(sheet.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto made = sheet.get();
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(made->canvas_width, 250u);
    }
    others.reset();
    EXPECT_EQ(base::memory_budget_held(), before);
}

TEST(SheetMerge, TinyCellsKeepTheirMinimums) {
    auto p = two_by_two();
    p.rows = 1;
    p.cols = 1000;
    p.frame_sources = {"a"};
    const SheetLayout l = compute_sheet_layout(p, 10, 10);
    EXPECT_EQ(l.cell_width, 8u);
    EXPECT_EQ(l.cell_height, 8u);
    EXPECT_EQ(l.font_size, 9u);
}

// Writes a sheet with Chinese notes and badges for a person to look at:
// QUORVANE_SHEET_PREVIEW=/path.png keeps it.
TEST(SheetMerge, DrawsLegibleChineseNotesInsideTheirBands) {
    FakeFrames frames;
    frames.images = {{"a", fixture::gradient(320, 180)},
                     {"b", fixture::gradient(180, 320)},
                     {"c", fixture::noise_rgb(320, 180)},
                     {"d", fixture::gradient(320, 180)}};
    std::vector<std::uint8_t> stored;
    SheetTools tools{std::ref(frames), [] { return test_font(); },
                     [&](std::span<const std::uint8_t> bytes, std::string_view,
                         std::string_view) -> std::expected<std::string, std::string> {
                         stored.assign(bytes.begin(), bytes.end());
                         return std::string("/p.png");
                     }};
    auto p = two_by_two();
    p.frame_sources = {"a", "b", "c", "d"};
    p.background_color = "#0f1115";
    p.show_frame_index = true;
    p.show_frame_note = true;
    p.image_fit = "CONTAIN";
    p.frame_notes = std::vector<std::string>{"开场：城市夜景，雨", "主角特写\n回头", "",
                                             "这是一段很长很长的备注，需要被截断显示在一行之内"};
    auto merged = merge_storyboard_images(p, tools);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_TRUE(merged->text_overlay_applied);
    auto sheet = decode_image(stored);
    ASSERT_TRUE(sheet);
    // Note text of cell 1 lies inside its band: light text pixels in the band
    // rows, none below the cell.
    const std::uint32_t band_top = 20 + merged->cell_height - 32;  // band height 1.35 × 24
    int light_in_band = 0;
    for (std::uint32_t y = band_top; y < 20 + merged->cell_height; ++y) {
        for (std::uint32_t x = 27; x < 20 + merged->cell_width - 7; ++x) {
            if (sheet->pixel(x, y)[0] > 200 && sheet->pixel(x, y)[1] > 200) ++light_in_band;
        }
    }
    EXPECT_GT(light_in_band, 50);
    if (const char* keep = std::getenv("QUORVANE_SHEET_PREVIEW")) {
        std::ofstream(keep, std::ios::binary).write(reinterpret_cast<const char*>(stored.data()), stored.size());
    }
}

}  // namespace
}  // namespace quorvane::image

namespace quorvane::image {
namespace {

TEST(SheetMerge, LargeFramesAreLoadedAtTheirDrawnSizeButLaidOutByTheirDeclaredSize) {
    const auto jpeg = fixture::jpeg_of(fixture::gradient(4000, 2000), 80);
    const std::string url = "data:image/jpeg;base64," + base64_encode(jpeg);
    auto frame = load_frame_from_source(url, [](std::uint32_t w, std::uint32_t h) {
        EXPECT_EQ(w, 4000u);
        EXPECT_EQ(h, 2000u);
        return std::pair{1024u, 512u};
    });
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->width, 4000u);
    // Loaded at the size it is drawn at, never at full size.
    EXPECT_EQ(frame->image.width, 1024u);
    EXPECT_EQ(frame->image.height, 512u);

    MergeStoryboardImagesPayload p;
    p.frame_sources = {url};
    p.rows = p.cols = 1;
    p.background_color = "#000000";
    SheetTools tools{load_frame_from_source, [] { return static_cast<const OverlayFont*>(nullptr); },
                     [](std::span<const std::uint8_t>, std::string_view,
                        std::string_view) -> std::expected<std::string, std::string> { return std::string("/p.png"); }};
    auto sheet = compose_storyboard_sheet(p, tools);
    ASSERT_TRUE(sheet) << sheet.error();
    EXPECT_EQ(sheet->layout.cell_width, 1024u);
    EXPECT_EQ(sheet->layout.cell_height, 512u);
}

}  // namespace
}  // namespace quorvane::image
