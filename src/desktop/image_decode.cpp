/*
 * Turns PNG or JPEG bytes into an RGBA image resource whose pixel memory stays counted in the
 * decode budget. decode_image goes from cheap checks to costly work: byte size, signature, the
 * dimensions in the header, a budget reservation, and only then the decode and the copy into the
 * resource. decode_image_file reads a bounded number of bytes from an open descriptor and passes
 * them on, so both entry points apply the same checks.
 */
#include "desktop/image_decode.hpp"

#include <stb_image.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/result.hpp"
#include "file/regular_file_read.hpp"
#include "image/decode_budget.hpp"

namespace quorvane::desktop {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::array<std::uint8_t, 3> kJpegSignature = {0xff, 0xd8, 0xff};

template <std::size_t N>
bool starts_with(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& signature) {
    // The size test comes first, because std::equal would otherwise read past the end of a shorter
    // input.
    return bytes.size() >= N && std::equal(signature.begin(), signature.end(), bytes.begin());
}

}  // namespace

base::Result<ImageResource> decode_image(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxImageBytes) return std::unexpected(std::string("image is larger than 64 MiB"));
    // Only the two formats icons come in; the decoder knows more than we want
    // to expose to page input.
    if (!starts_with(bytes, kPngSignature) && !starts_with(bytes, kJpegSignature)) {
        return std::unexpected(std::string("unsupported image format: only PNG and JPEG are decoded"));
    }
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    // The 64 MiB limit above keeps the size far below the largest int, so this cast loses nothing.
    const int length = static_cast<int>(bytes.size());
    int width = 0;
    int height = 0;
    int channels = 0;
    if (!stbi_info_from_memory(data, length, &width, &height, &channels)) {
        return std::unexpected(fmt::format("failed to read image: {}", stbi_failure_reason()));
    }
    // The signs are tested before the casts to unsigned. With both sides at most 16384, the RGBA
    // size is at most 16384 * 16384 * 4 bytes, or 1 GiB.
    if (width <= 0 || height <= 0 || static_cast<std::uint32_t>(width) > kMaxImageSide ||
        static_cast<std::uint32_t>(height) > kMaxImageSide) {
        return std::unexpected(fmt::format("image of {}x{} pixels exceeds 16384 pixels a side", width, height));
    }
    // Counted with every other decode in the core while it runs: the file's
    // bytes, the decoder's RGBA result and the copy kept. The copy's part
    // stays with the image as long as it is kept.
    ASSIGN_OR_RETURN(image::DecodeTicket ticket,
                     image::reserve_decode(bytes.size() + image::held_for(static_cast<std::uint32_t>(width),
                                                                          static_cast<std::uint32_t>(height), 4)));
    // The last argument makes the decoder produce four channels whatever the file holds, which the
    // `* 4` below relies on.
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(data, length, &width, &height, &channels, 4),
                                                     stbi_image_free);
    if (!pixels) return std::unexpected(fmt::format("failed to decode image: {}", stbi_failure_reason()));
    ImageResource image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.rgba.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height * 4);
    // The decoder's buffer is freed before the ticket is cut down to the copy's bytes, so it does
    // not outlive its reservation.
    pixels.reset();
    image.share = std::move(ticket).keep(image.rgba.size());
    return image;
}

base::Result<ImageResource> decode_image_file(const file::RegularFile& file, const std::filesystem::path& name) {
    if (file.size > kMaxImageBytes) return std::unexpected(std::string("image is larger than 64 MiB"));
    auto bytes = file::read_descriptor(file.fd.get(), kMaxImageBytes);
    // The file may have grown since its size was noted, so the read enforces the limit too and
    // gives the same message.
    if (!bytes && bytes.error().step == file::FileStep::TooLarge)
        return std::unexpected(std::string("image is larger than 64 MiB"));
    if (!bytes) return std::unexpected(fmt::format("failed to read image {}", name.string()));
    return decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

}  // namespace quorvane::desktop
