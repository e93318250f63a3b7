#include "ai/providers/newapi/reference_images.hpp"

#include <span>

#include "ai/providers/kit/references.hpp"
#include "image/codecs.hpp"
#include "image/resize.hpp"

namespace quorvane::ai::newapi {

namespace {

constexpr std::string_view kDecodeFailure = "Failed to decode reference image for NewAPI generateContent: ";
constexpr std::string_view kEncodeFailure = "Failed to re-encode reference image as PNG for NewAPI generateContent: ";
constexpr std::string_view kResizedEncodeFailure =
    "Failed to re-encode resized reference image as PNG for NewAPI generateContent: ";

Result<image::BudgetedImage> decode_reference_image(std::span<const std::uint8_t> bytes) {
    // The gateway path takes no HEIF or AVIF input, though our decoder could read it.
    if (image::guess_image_format(bytes) == image::ImageFormat::Heif)
        return std::unexpected(
            AiError::invalid_request(std::string(kDecodeFailure) + "the HEIF/AVIF image format is not supported"));
    image::DecodeOptions options;
    options.max_decoded_bytes = image::kMaxDecodedBytes;
    auto decoded = image::decode_image_budgeted(bytes, options);
    if (!decoded) return std::unexpected(AiError::invalid_request(std::string(kDecodeFailure) + decoded.error()));
    return std::move(*decoded);
}

// Read, decoded and converted to 8-bit RGBA, holding its share of the
// decoding budget; the file bytes and the decoded pixels are let go as soon
// as the next form exists.
Result<image::BudgetedImage> load_reference_image_rgba(std::string_view source) {
    auto bytes = kit::read_reference_image_bytes(source);
    RETURN_IF_ERROR(bytes);
    auto decoded = decode_reference_image(*bytes);
    RETURN_IF_ERROR(decoded);
    *bytes = {};
    if (!decoded->image.is_rgba8()) decoded->image = image::to_rgba8(decoded->image);
    return std::move(*decoded);
}

}  // namespace

Result<std::vector<std::uint8_t>> load_reference_image_as_png(std::string_view source) {
    auto loaded = load_reference_image_rgba(source);
    RETURN_IF_ERROR(loaded);
    auto png = image::encode_png(loaded->image);
    if (!png) return std::unexpected(AiError::provider(std::string(kEncodeFailure) + png.error()).unsent());
    return std::move(*png);
}

Result<std::vector<std::uint8_t>> load_reference_image_shrunk_png(std::string_view source, std::uint32_t max_side) {
    auto loaded = load_reference_image_rgba(source);
    RETURN_IF_ERROR(loaded);
    image::Image* rgba = &loaded->image;
    if (rgba->width > max_side || rgba->height > max_side) {
        const image::Size target = image::fit_within(rgba->width, rgba->height, max_side);
        auto resized = image::lanczos3_resize_rgba(*rgba, target.width, target.height);
        if (!resized) return std::unexpected(AiError::invalid_request(std::string(kDecodeFailure) + resized.error()));
        *rgba = std::move(*resized);
    }
    auto png = image::encode_png(*rgba);
    if (!png) return std::unexpected(AiError::provider(std::string(kResizedEncodeFailure) + png.error()).unsent());
    return std::move(*png);
}

}  // namespace quorvane::ai::newapi
