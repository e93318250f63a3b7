/*
 * Maps each image record to its JSON form at compile time. Each Declaration specialisation holds
 * one constexpr table that names the record and pairs JSON keys with pointers to members, so the
 * codec can find a record's fields from its type alone. The req entries name plain members and the
 * opt entries name std::optional ones. The specialisations must be visible wherever a record is
 * converted, as in the PNG metadata code, which includes this header for that reason.
 */
#pragma once
// JSON forms of the image records; keys in declaration order, which is also
// the order in which they are written.
#include "codec/record.hpp"
#include "image/records.hpp"

namespace quorvane::codec {

// This form is also stored inside PNG files, so it outlives the process: with a key renamed, the
// table would no longer match sheets already written.
template <>
struct Declaration<image::StoryboardImageMetadata> {
    using R = image::StoryboardImageMetadata;
    // The pointers to members tie each key to a field, so renaming a member without updating its
    // entry fails to compile, whereas a member with no entry is silently left out.
    static constexpr auto value = record<R>("StoryboardImageMetadata", req("gridRows", &R::grid_rows),
                                            req("gridCols", &R::grid_cols), req("frameNotes", &R::frame_notes));
};

template <>
struct Declaration<image::CropImageSourcePayload> {
    using R = image::CropImageSourcePayload;
    // Just the source is required; each crop value has its own optional key, so a partial set can
    // be expressed.
    static constexpr auto value =
        record<R>("CropImageSourcePayload", req("source", &R::source), opt("aspectRatio", &R::aspect_ratio),
                  opt("cropX", &R::crop_x), opt("cropY", &R::crop_y), opt("cropWidth", &R::crop_width),
                  opt("cropHeight", &R::crop_height));
};

template <>
struct Declaration<image::MergeStoryboardImagesPayload> {
    using R = image::MergeStoryboardImagesPayload;
    // The layout numbers and background colour are required, while the text and fitting choices
    // are optional. A new setting that older callers do not send belongs among the opt entries,
    // with a std::optional member.
    static constexpr auto value =
        record<R>("MergeStoryboardImagesPayload", req("frameSources", &R::frame_sources), req("rows", &R::rows),
                  req("cols", &R::cols), req("cellGap", &R::cell_gap), req("outerPadding", &R::outer_padding),
                  req("noteHeight", &R::note_height), req("fontSize", &R::font_size),
                  req("backgroundColor", &R::background_color), req("maxDimension", &R::max_dimension),
                  opt("showFrameIndex", &R::show_frame_index), opt("showFrameNote", &R::show_frame_note),
                  opt("notePlacement", &R::note_placement), opt("imageFit", &R::image_fit),
                  opt("frameIndexPrefix", &R::frame_index_prefix), opt("textColor", &R::text_color),
                  opt("frameNotes", &R::frame_notes));
};

template <>
struct Declaration<image::MergedStoryboardImage> {
    using R = image::MergedStoryboardImage;
    // The spacing keys here are "gap" and "padding", whereas the merge request calls them
    // "cellGap" and "outerPadding"; the two tables are not interchangeable.
    static constexpr auto value = record<R>(
        "MergedStoryboardImage", req("imagePath", &R::image_path), req("canvasWidth", &R::canvas_width),
        req("canvasHeight", &R::canvas_height), req("cellWidth", &R::cell_width), req("cellHeight", &R::cell_height),
        req("gap", &R::gap), req("padding", &R::padding), req("noteHeight", &R::note_height),
        req("fontSize", &R::font_size), req("textOverlayApplied", &R::text_overlay_applied));
};

template <>
struct Declaration<image::PreparedNodeImage> {
    using R = image::PreparedNodeImage;
    // The thumbnail size is a required key even though the member has a default in the struct.
    static constexpr auto value =
        record<R>("PreparedNodeImage", req("imagePath", &R::image_path),
                  req("previewImagePath", &R::preview_image_path), req("thumbnailImagePath", &R::thumbnail_image_path),
                  req("thumbnailMaxDimension", &R::thumbnail_max_dimension), req("aspectRatio", &R::aspect_ratio));
};

template <>
struct Declaration<image::GenerationResultContext> {
    using R = image::GenerationResultContext;
    // With its single entry optional, an empty object can stand for this record.
    static constexpr auto value = record<R>("GenerationResultContext", opt("timeoutMs", &R::timeout_ms));
};

template <>
struct Declaration<image::OptimizeReferenceImagesForApiOptions> {
    using R = image::OptimizeReferenceImagesForApiOptions;
    // Both limits are independent, so either can be given without the other.
    static constexpr auto value = record<R>("OptimizeReferenceImagesForApiOptions",
                                            opt("maxDimension", &R::max_dimension), opt("maxBytes", &R::max_bytes));
};

template <>
struct Declaration<image::ReferenceImageOptimization> {
    using R = image::ReferenceImageOptimization;
    // Original and output values are separate keys, which lets a reader compare them without
    // knowing how the image was processed.
    static constexpr auto value =
        record<R>("ReferenceImageOptimization", req("source", &R::source), req("imagePath", &R::image_path),
                  req("originalFormat", &R::original_format), req("outputFormat", &R::output_format),
                  req("originalWidth", &R::original_width), req("originalHeight", &R::original_height),
                  req("outputWidth", &R::output_width), req("outputHeight", &R::output_height),
                  req("originalBytes", &R::original_bytes), req("outputBytes", &R::output_bytes),
                  req("resized", &R::resized), req("transparent", &R::transparent));
};

template <>
struct Declaration<image::LocalImageBinary> {
    using R = image::LocalImageBinary;
    static constexpr auto value =
        record<R>("LocalImageBinary", req("bytes", &R::bytes), req("mimeType", &R::mime_type));
};

}  // namespace quorvane::codec
