#pragma once
// Storing images for canvas nodes: the original as given, and where the image
// is large, a PNG preview and a PNG thumbnail.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "image/codecs.hpp"
#include "image/image.hpp"
#include "image/media_sink.hpp"
#include "image/records.hpp"
#include "image/source_reader.hpp"

namespace quorvane::image {

inline constexpr std::string_view kAlreadyWithinThumbnailText = "Image is already within thumbnail size";

// 256 when absent, else clamped to 64..4096.
std::uint32_t resolve_preview_dimension(std::optional<std::uint32_t> requested);
// 128, 256 and 512 are kept; anything else (absent included) is 96.
std::uint32_t resolve_thumbnail_dimension(std::optional<std::uint32_t> requested);
// "16:9" from 1920 × 1080; sides of 0 count as 1.
std::string aspect_ratio_label(std::uint32_t width, std::uint32_t height);

// Where the bytes came from. A generation result is decoded (and so
// verified) before anything is stored; the others only when a smaller image
// is made.
enum class NodeImageOrigin { Binary, Source, GenerationResult };

// The preparation core. A file input is stored by copying it in pieces and
// decoded from its descriptor, never held whole.
[[nodiscard]] base::Result<PreparedNodeImage> prepare_node_image(const EncodedImage& input, std::string_view extension,
                                                                 std::uint32_t max_preview, std::uint32_t max_thumbnail,
                                                                 NodeImageOrigin origin, const PersistMedia& persist);

// The commands' work, with the sizes not yet resolved.
[[nodiscard]] base::Result<PreparedNodeImage> prepare_node_image_source(std::string_view source,
                                                                        std::optional<std::uint32_t> max_preview,
                                                                        std::optional<std::uint32_t> max_thumbnail,
                                                                        const PersistMedia& persist);
[[nodiscard]] base::Result<PreparedNodeImage> prepare_node_image_binary(std::span<const std::uint8_t> bytes,
                                                                        const std::optional<std::string>& extension,
                                                                        std::optional<std::uint32_t> max_preview,
                                                                        std::optional<std::uint32_t> max_thumbnail,
                                                                        const PersistMedia& persist);

// A PNG of the image fitted into max(M, 1) on its longer side, stored with
// the role "thumbnail".
[[nodiscard]] base::Result<std::string> persist_thumbnail_png(const Image& image, std::uint32_t max_dimension,
                                                              const PersistMedia& persist);
// Fails with kAlreadyWithinThumbnailText, reading only the header, when the
// image already fits.
[[nodiscard]] base::Result<std::string> create_thumbnail_from_bytes(const EncodedImage& input,
                                                                    std::uint32_t max_dimension,
                                                                    const PersistMedia& persist);
// The `create_node_thumbnail_source` command's work: a thumbnail path, or the
// trimmed source itself when the image is small enough.
[[nodiscard]] base::Result<std::string> create_node_thumbnail_source(std::string_view source,
                                                                     std::optional<std::uint32_t> max_dimension,
                                                                     const PersistMedia& persist);

// Exists, is a file and holds at least one byte.
[[nodiscard]] base::Status check_persisted_generated_image(const std::filesystem::path& path);

// Stores an opened source as an original: a file is copied in pieces from
// its start, never held whole.
[[nodiscard]] base::Result<std::string> persist_opened_source(const OpenedImageSource& opened,
                                                              const PersistMedia& persist);

// The `persist_image_source` and `persist_image_binary` work.
[[nodiscard]] base::Result<std::string> persist_source_image_file(std::string_view source, const PersistMedia& persist);
[[nodiscard]] base::Result<std::string> persist_image_binary(std::span<const std::uint8_t> bytes,
                                                             const std::optional<std::string>& extension,
                                                             const PersistMedia& persist);

}  // namespace quorvane::image
