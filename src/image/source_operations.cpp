/*
 * Crops, splits, merges and tags images given as a source text, and reads back the storyboard
 * metadata of a PNG. A source text handled here is trimmed, refused when empty and opened with
 * open_image_source, so inline, remote and local images take one path. Where pixels are decoded
 * here, the order is fixed: probe the header, reserve memory from its figures, then decode. New
 * images are handed to the caller's persist as PNG bytes, and its answer is passed back.
 */
#include "image/source_operations.hpp"

#include <algorithm>
#include <chrono>

#include "base/result.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "image/codecs.hpp"
#include "image/decode_budget.hpp"
#include "image/overlay_font.hpp"
#include "image/png_metadata.hpp"
#include "image/sheet.hpp"
#include "image/source_reader.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::image {
namespace {

constexpr std::string_view kTarget = log::targets::kCommandsImage;

using base::ms_since;

}  // namespace

base::Result<std::string> crop_image_source(const CropImageSourcePayload& payload, const PersistMedia& persist) {
    const std::string_view source = base::trim_unicode_white_space(payload.source);
    if (source.empty()) return std::unexpected(std::string("Image source is empty"));
    auto opened = open_image_source(source);
    RETURN_IF_ERROR(opened);
    const auto header = probe_image(opened->encoded());
    RETURN_IF_ERROR_WITH(header, base::prefixed("Failed to decode image source: "));
    // The rectangle comes from the probed size before any pixel is decoded, so both the
    // reservation and the decoding can be limited to it. A 1920x1080 source with no crop fields
    // and no aspect ratio gives x 420, y 0 and 1080x1080.
    const Rect rect = crop_rectangle(header->width, header->height, payload);
    // Only the rectangle is decoded and held.
    ASSIGN_OR_RETURN(const DecodeTicket ticket, reserve_decode(bytes_held_decoding(*header, rect.width, rect.height)));
    auto image = decode_image_area(opened->encoded(), rect.x, rect.y, rect.width, rect.height);
    RETURN_IF_ERROR_WITH(image, base::prefixed("Failed to decode image source: "));
    auto png = encode_png(*image);
    RETURN_IF_ERROR_WITH(png, base::prefixed("Failed to encode cropped image: "));
    return persist(*png, "png", "original");
}

base::Result<std::vector<std::string>> split_image_source(std::string_view source, const SplitRequest& request,
                                                          const PersistMedia& persist) {
    const auto start = std::chrono::steady_clock::now();
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(std::string("Image source is empty"));
    // Zero rows or columns are logged as 1 because split_rectangles counts them so. The thickness
    // is the requested one, which the split may still reduce to fit the image.
    log::info(kTarget, "Splitting source image into {}x{}, line thickness={}", std::max<std::uint32_t>(request.rows, 1),
              std::max<std::uint32_t>(request.cols, 1), request.line_thickness);
    auto opened = open_image_source(trimmed);
    RETURN_IF_ERROR(opened);
    // For a remote source this time includes the download. A local file has only been opened by
    // now, so reading it counts towards the split's decode time.
    const auto resolve_ms = ms_since(start);
    auto split = split_image_to_storage(opened->encoded(), request, persist);
    RETURN_IF_ERROR(split);
    log::info(kTarget,
              "split_image_source done: {} frames, resolve_source={}ms, decode={}ms, blocking={}ms, total={}ms",
              split->tile_paths.size(), resolve_ms, split->decode_ms, split->total_ms, ms_since(start));
    // The paths are a member of the result, not a local of their own, so without the explicit move
    // the whole vector would be copied.
    return std::move(split->tile_paths);
}

base::Result<MergedStoryboardImage> merge_storyboard_images_from_sources(const MergeStoryboardImagesPayload& payload,
                                                                         const PersistMedia& persist) {
    // The font is passed as a callable, so it is not looked up here but when the merge asks for
    // it.
    SheetTools tools{load_frame_from_source, [] { return storyboard_overlay_font(); }, persist};
    return merge_storyboard_images(payload, tools);
}

base::Result<std::string> embed_storyboard_image_metadata(std::string_view source,
                                                          const StoryboardImageMetadata& metadata,
                                                          const PersistMedia& persist) {
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(std::string("Image source is empty"));
    auto opened = open_image_source(trimmed);
    RETURN_IF_ERROR(opened);
    const auto header = probe_image(opened->encoded());
    RETURN_IF_ERROR_WITH(header, base::prefixed("Failed to decode image for metadata embedding: "));
    ASSIGN_OR_RETURN(const DecodeTicket ticket,
                     reserve_decode(bytes_held_decoding(*header, header->width, header->height)));
    // The whole picture is decoded because a new PNG is encoded from its pixels; a source in
    // another format therefore comes out as PNG too.
    auto image = decode_image(opened->encoded());
    RETURN_IF_ERROR_WITH(image, base::prefixed("Failed to decode image for metadata embedding: "));
    auto png = encode_png_with_storyboard_metadata(*image, metadata);
    RETURN_IF_ERROR(png);
    return persist(*png, "png", "original");
}

base::Result<std::optional<StoryboardImageMetadata>> read_storyboard_image_metadata(std::string_view source) {
    const std::string_view trimmed = base::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(std::string("Image source is empty"));
    auto opened = open_image_source(trimmed);
    RETURN_IF_ERROR(opened);
    // The extension decides, not the content, and another type is a success with an empty optional
    // rather than an error. Raw Base64 always passes this test, since it is labelled "png" when
    // read.
    if (opened->read.extension != "png") return std::optional<StoryboardImageMetadata>();
    // Only the chunks ahead of the image data are read of a file.
    if (opened->file) return read_png_storyboard_metadata_file(opened->file->descriptor(), kLocalReadFailure);
    return read_png_storyboard_metadata(opened->read.bytes);
}

}  // namespace quorvane::image
