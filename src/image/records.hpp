/*
 * Plain aggregates with no behaviour beyond one equality operator, passed by value between the
 * image code and its callers. Numbers and flags start from the defaults given here, while a
 * std::optional member can tell an absent value from a zero, false or empty one. Their JSON keys
 * are declared separately, in records_codec.hpp, so a member added or renamed here needs the
 * matching change there.
 */
#pragma once
// The records the image commands exchange with the page.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::image {

// The layout a storyboard sheet carries inside its PNG file.
struct StoryboardImageMetadata {
    // Nothing in the type ties the number of notes to rows times columns, so code reading a sheet
    // should not assume they agree.
    std::uint32_t grid_rows = 0;
    std::uint32_t grid_cols = 0;
    std::vector<std::string> frame_notes;
    // Compares all three members; the same notes in another order count as different.
    friend bool operator==(const StoryboardImageMetadata&, const StoryboardImageMetadata&) = default;
};

struct CropImageSourcePayload {
    std::string source;
    std::optional<std::string> aspect_ratio;
    // Each crop value can be absent on its own, which is distinct from 0.
    std::optional<double> crop_x;
    std::optional<double> crop_y;
    std::optional<double> crop_width;
    std::optional<double> crop_height;
};

struct MergeStoryboardImagesPayload {
    std::vector<std::string> frame_sources;
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    std::uint32_t cell_gap = 0;
    std::uint32_t outer_padding = 0;
    std::uint32_t note_height = 0;
    std::uint32_t font_size = 0;
    std::string background_color;
    std::uint32_t max_dimension = 0;
    std::optional<bool> show_frame_index;
    std::optional<bool> show_frame_note;
    std::optional<std::string> note_placement;
    std::optional<std::string> image_fit;
    std::optional<std::string> frame_index_prefix;
    std::optional<std::string> text_color;
    // An absent list differs from a present but empty one.
    std::optional<std::vector<std::string>> frame_notes;
};

struct MergedStoryboardImage {
    std::string image_path;
    std::uint32_t canvas_width = 0;
    std::uint32_t canvas_height = 0;
    std::uint32_t cell_width = 0;
    std::uint32_t cell_height = 0;
    std::uint32_t gap = 0;
    std::uint32_t padding = 0;
    std::uint32_t note_height = 0;
    std::uint32_t font_size = 0;
    // Starts as true, so code that leaves the text out has to clear it.
    bool text_overlay_applied = true;
};

struct PreparedNodeImage {
    std::string image_path;
    std::string preview_image_path;
    std::string thumbnail_image_path;
    std::uint32_t thumbnail_max_dimension = 96;
    std::string aspect_ratio;
};

struct GenerationResultContext {
    std::optional<std::uint64_t> timeout_ms;
};

struct OptimizeReferenceImagesForApiOptions {
    std::optional<std::uint32_t> max_dimension;
    std::optional<std::uint64_t> max_bytes;
};

struct ReferenceImageOptimization {
    std::string source;
    std::string image_path;
    std::string original_format;
    std::string output_format;
    std::uint32_t original_width = 0;
    std::uint32_t original_height = 0;
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
    // Byte counts are 64-bit, unlike the 32-bit dimensions.
    std::uint64_t original_bytes = 0;
    std::uint64_t output_bytes = 0;
    bool resized = false;
    bool transparent = false;
};

struct LocalImageBinary {
    std::vector<std::uint8_t> bytes;
    std::string mime_type;
};

}  // namespace quorvane::image
