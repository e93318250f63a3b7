#include "ai/providers/newapi/reference_images.hpp"

#include "image/base64.hpp"
#include "image/codecs.hpp"
#include "image/source_reader.hpp"
#include "net/unicode_trim.hpp"

namespace quorvane::ai::newapi {

namespace {

constexpr std::string_view kDecodeFailure = "Failed to decode reference image for NewAPI generateContent: ";
constexpr std::string_view kEncodeFailure = "Failed to re-encode reference image as PNG for NewAPI generateContent: ";

}  // namespace

std::expected<std::string, AiError> resolve_reference_image_url(std::string_view source) {
    std::string_view trimmed = net::trim_unicode_white_space(source);
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://") || trimmed.starts_with("data:"))
        return std::string(trimmed);
    std::string mime = kit::image_mime_type_for_extension(image_extension_for_newapi_source(trimmed));
    auto bytes = read_reference_image_bytes(trimmed);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return "data:" + mime + ";base64," + image::base64_encode(*bytes);
}

std::expected<std::vector<std::uint8_t>, AiError> read_reference_image_bytes(std::string_view source) {
    std::string_view trimmed = net::trim_unicode_white_space(source);
    if (trimmed.empty()) return std::unexpected(AiError::invalid_request("image source is empty"));
    auto loaded = image::read_image_source_bytes(trimmed);
    if (!loaded) return std::unexpected(AiError::invalid_request(std::move(loaded.error())));
    return std::move(loaded->bytes);
}

std::expected<std::vector<std::uint8_t>, AiError> load_reference_image_as_png(std::string_view source) {
    auto bytes = read_reference_image_bytes(source);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The gateway path takes no HEIF or AVIF input, though our decoder could read it.
    if (image::guess_image_format(*bytes) == image::ImageFormat::Heif)
        return std::unexpected(
            AiError::invalid_request(std::string(kDecodeFailure) + "the HEIF/AVIF image format is not supported"));
    image::DecodeOptions options;
    options.max_decoded_bytes = image::kMaxDecodedBytes;
    auto decoded = image::decode_image(*bytes, options);
    if (!decoded) return std::unexpected(AiError::invalid_request(std::string(kDecodeFailure) + decoded.error()));
    auto png = image::encode_png(image::to_rgba8(*decoded));
    if (!png) return std::unexpected(AiError::provider(std::string(kEncodeFailure) + png.error()));
    return std::move(*png);
}

}  // namespace quorvane::ai::newapi
