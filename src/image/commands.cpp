/*
 * Offers the image operations as named commands and gives them what they need from the
 * application's storage. Handlers are thin: those that store a result turn the AppHandle and
 * Context of the call into a PersistMedia writer and pass it along with the arguments, so the
 * operation receives its storage as two callbacks. Reading runs the other way, from load_image
 * through load_local_image_bytes to resolve_local_image_file, which finds an existing file before
 * anything is read. Failures travel back as error strings, and nothing is kept here between calls.
 */
#include "image/commands.hpp"

#include "base/result.hpp"
#include "base/text.hpp"
#include "image/base64.hpp"
#include "image/clipboard.hpp"
#include "image/node_image.hpp"
#include "image/records_codec.hpp"
#include "image/reference_optimize.hpp"
#include "image/remote_fetch.hpp"
#include "image/result_download.hpp"
#include "image/save_copy.hpp"
#include "image/source_names.hpp"
#include "image/source_operations.hpp"
#include "image/source_reader.hpp"
#include "ipc/registry.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "shell/shell.hpp"
#include "storage/media.hpp"
#include "storage/references.hpp"

namespace quorvane::image {
namespace {

using shell::AppHandle;
using storage::MediaPersistContext;
using Context = std::optional<MediaPersistContext>;

// The handlers' short form of media_writer_for, with default write options. Each handler owns its
// Context by value and has no further use for it, so it is moved in.
PersistMedia persist_into(const AppHandle& app, Context context) {
    return media_writer_for(app, std::move(context));
}

}  // namespace

// Builds the two ways an operation can store something: the first callback takes bytes in memory,
// the second a MediaSource, so a file need not be loaded first. Both capture app, context and
// options by value, so the writer does not depend on the arguments of this call staying alive. The
// callbacks are not mutable and cannot move the context out, so one writer can store several
// results of an operation under the same context.
PersistMedia media_writer_for(const AppHandle& app, std::optional<MediaPersistContext> context,
                              storage::MediaWriteOptions options) {
    return PersistMedia(
        [app, context, options](std::span<const std::uint8_t> bytes, std::string_view extension,
                                std::string_view role) {
            return storage::persist_media_bytes(app, bytes, extension, context, role, options);
        },
        [app, context, options](const storage::MediaSource& source, std::string_view extension, std::string_view role) {
            return storage::persist_media_file(app, source, extension, context, role, options);
        });
}

// The source goes on as given: resolve_local_image_file is not called on this path, so its search
// for a moved file is not made here.
base::Result<std::string> persist_image_source_into(const AppHandle& app, std::string_view source, Context context,
                                                    const storage::MediaWriteOptions& options) {
    return persist_source_image_file(source, media_writer_for(app, std::move(context), options));
}

// Works in stages: a storage reference becomes its present location, that text becomes a path, and
// the path must pass check_persisted_generated_image. Only when the check fails is the storage
// layer asked for another place, and that place must pass the same check. A returned path has
// therefore passed it once, but the file can still disappear before the caller opens it.
base::Result<std::filesystem::path> resolve_local_image_file(const AppHandle& app, std::string_view source) {
    const std::string resolved = storage::resolve_storage_uri(app, source);
    const auto path = local_image_source_path(resolved);
    if (!path) {
        // The message shows the text after storage resolution, trimmed, which can differ from the
        // source the caller passed.
        return std::unexpected("Local image source path is required, got non-local value: " +
                               std::string(base::trim_unicode_white_space(resolved)));
    }
    // Tested before relocating, so a file still in its place is returned without a search.
    if (check_persisted_generated_image(*path)) return *path;
    auto moved = storage::relocate_stored_media_path(app, path->string());
    RETURN_IF_ERROR(moved);
    // Two layers are unwrapped here: RETURN_IF_ERROR has already dealt with a failed lookup, and
    // an empty inner value means that no other place was found. Dereferencing twice is valid only
    // after that inner test.
    if (*moved && check_persisted_generated_image(**moved)) return std::filesystem::path(**moved);
    // Names the path first resolved, even when a relocated one was found and failed the check.
    return std::unexpected("Local image file is missing or empty: " + path->string());
}

// Holds the whole file in memory. The MIME type comes from the resolved path, not from the source
// text, so a stored reference without an extension still gets the type of the file behind it. Only
// read failures get the prefix; errors from resolving pass through unchanged.
base::Result<LocalImageBinary> load_local_image_bytes(const AppHandle& app, std::string_view source) {
    auto path = resolve_local_image_file(app, source);
    RETURN_IF_ERROR(path);
    auto bytes = read_whole_file(*path);
    RETURN_IF_ERROR_WITH(bytes, base::prefixed("Failed to read local image file: "));
    return LocalImageBinary{std::move(*bytes), image_mime_for_path(path->string())};
}

// Base64 turns every 3 bytes into 4 characters, so a 3,000,000-byte file gives 4,000,000
// characters after the prefix, and the raw bytes stay in memory while the string is built.
base::Result<std::string> load_image(const AppHandle& app, std::string_view file_path) {
    log::info(log::targets::kCommandsImage, "Loading image from: {}", file_path);
    auto loaded = load_local_image_bytes(app, file_path);
    RETURN_IF_ERROR(loaded);
    return "data:" + loaded->mime_type + ";base64," + base64_encode(loaded->bytes);
}

// A handler that stores into the application's media takes both an AppHandle and a Context, since
// the writer is made from the two. A new storing command needs both parameters.
void register_image_commands(ipc::CommandRegistry& registry) {
    registry.add("copy_image_source_to_clipboard",
                 [](std::string source) { return copy_image_source_to_clipboard(source); });
    // max_dimension is handed on still optional, so what a missing value means is settled in
    // create_node_thumbnail_source, not here.
    registry.add("create_node_thumbnail_source", [](const AppHandle& app, std::string source,
                                                    std::optional<std::uint32_t> max_dimension, Context context) {
        return create_node_thumbnail_source(source, max_dimension, persist_into(app, std::move(context)));
    });
    registry.add("crop_image_source", [](const AppHandle& app, CropImageSourcePayload payload, Context context) {
        return crop_image_source(payload, persist_into(app, std::move(context)));
    });
    registry.add("embed_storyboard_image_metadata",
                 [](const AppHandle& app, std::string source, StoryboardImageMetadata metadata, Context context) {
                     return embed_storyboard_image_metadata(source, metadata, persist_into(app, std::move(context)));
                 });
    registry.add("load_image", [](const AppHandle& app, std::string file_path) { return load_image(app, file_path); });
    registry.add("merge_storyboard_images",
                 [](const AppHandle& app, MergeStoryboardImagesPayload payload, Context context) {
                     return merge_storyboard_images_from_sources(payload, persist_into(app, std::move(context)));
                 });
    registry.add("optimize_reference_images_for_api",
                 [](const AppHandle& app, std::vector<std::string> sources,
                    std::optional<OptimizeReferenceImagesForApiOptions> options, Context context) {
                     return optimize_reference_images_for_api(sources, options, persist_into(app, std::move(context)));
                 });
    registry.add("persist_image_binary", [](const AppHandle& app, std::vector<std::uint8_t> bytes,
                                            std::optional<std::string> extension, Context context) {
        return persist_image_binary(bytes, extension, persist_into(app, std::move(context)));
    });
    registry.add("persist_image_source", [](const AppHandle& app, std::string source, Context context) {
        return persist_image_source_into(app, source, std::move(context));
    });
    registry.add(
        "prepare_node_image_binary",
        [](const AppHandle& app, std::vector<std::uint8_t> bytes, std::optional<std::string> extension,
           std::optional<std::uint32_t> max_preview, std::optional<std::uint32_t> max_thumbnail, Context context) {
            return prepare_node_image_binary(bytes, extension, max_preview, max_thumbnail,
                                             persist_into(app, std::move(context)));
        });
    registry.add("prepare_node_image_source",
                 [](const AppHandle& app, std::string source, std::optional<std::uint32_t> max_preview,
                    std::optional<std::uint32_t> max_thumbnail, Context context,
                    std::optional<GenerationResultContext> result_context) {
                     // One writer is made before the branch and serves either path. A
                     // result_context selects prepare_generation_result, which also receives that
                     // context; without one the source is prepared as an ordinary node image with
                     // the same two limits.
                     auto persist = persist_into(app, std::move(context));
                     if (result_context) {
                         return prepare_generation_result(source, max_preview, max_thumbnail, *result_context, persist);
                     }
                     return prepare_node_image_source(source, max_preview, max_thumbnail, persist);
                 });
    registry.add("read_local_image_binary",
                 [](const AppHandle& app, std::string file_path) { return load_local_image_bytes(app, file_path); });
    registry.add("read_storyboard_image_metadata",
                 [](std::string source) { return read_storyboard_image_metadata(source); });
    registry.add("save_image_source_to_app_debug_dir",
                 [](const AppHandle& app, std::string source, std::optional<std::string> category,
                    std::optional<std::string> suggested) {
                     // The directory is passed as a callable, so ensure_debug_dir runs only if the
                     // operation asks for it. It captures app by reference and must not be kept
                     // beyond this call.
                     return save_image_source_to_app_debug_dir([&app] { return storage::ensure_debug_dir(app); },
                                                               source, category, suggested);
                 });
    registry.add("save_image_source_to_directory",
                 [](std::string source, std::string target_dir, std::optional<std::string> suggested) {
                     return save_image_source_to_directory(source, target_dir, suggested);
                 });
    registry.add("save_image_source_to_downloads", [](std::string source, std::optional<std::string> suggested) {
        return save_image_source_to_downloads(source, suggested);
    });
    registry.add("save_image_source_to_path", [](std::string source, std::string target_path) {
        return save_image_source_to_path(source, target_path);
    });
    registry.add("split_image", [](std::string image_base64, std::uint32_t rows, std::uint32_t cols,
                                   std::optional<std::uint32_t> line_thickness) {
        // Has no writer, unlike split_image_source, and no ratios. With 2 rows, 3 columns and no
        // thickness the request is {2, 3, 0, {}, {}}.
        return split_base64_image(image_base64, SplitRequest{rows, cols, line_thickness.value_or(0), {}, {}});
    });
    registry.add("split_image_source", [](const AppHandle& app, std::string source, std::uint32_t rows,
                                          std::uint32_t cols, std::optional<std::uint32_t> line_thickness,
                                          std::optional<std::vector<double>> col_ratios,
                                          std::optional<std::vector<double>> row_ratios, Context context) {
        // The request is filled by position: rows before cols, but column ratios before row
        // ratios. Each pair shares a type, so swapped values would still compile.
        return split_image_source(
            source, SplitRequest{rows, cols, line_thickness.value_or(0), std::move(col_ratios), std::move(row_ratios)},
            persist_into(app, std::move(context)));
    });
}

}  // namespace quorvane::image
