// stb_image compiled with only the formats that vips does not take here.
#include <cstring>
#include <expected>
#include <span>
#include <string>

#include "base/result.hpp"
#include "image/image.hpp"

#define STBI_ONLY_BMP
#define STBI_ONLY_PSD
#define STBI_ONLY_PNM
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace quorvane::image {

bool stb_info(std::span<const std::uint8_t> bytes, int& w, int& h, int& channels, bool& is16) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    const int len = static_cast<int>(bytes.size());
    if (stbi_info_from_memory(bytes.data(), len, &w, &h, &channels) == 0) return false;
    is16 = stbi_is_16_bit_from_memory(bytes.data(), len) != 0;
    return true;
}

base::Result<Image> stb_decode(std::span<const std::uint8_t> bytes) {
    int w = 0, h = 0, channels = 0;
    bool is16 = false;
    if (!stb_info(bytes, w, h, channels, is16)) return std::unexpected(std::string(stbi_failure_reason()));
    const int len = static_cast<int>(bytes.size());
    void* pixels = is16 ? static_cast<void*>(stbi_load_16_from_memory(bytes.data(), len, &w, &h, &channels, 0))
                        : static_cast<void*>(stbi_load_from_memory(bytes.data(), len, &w, &h, &channels, 0));
    if (pixels == nullptr) return std::unexpected(std::string(stbi_failure_reason()));
    Image out;
    out.width = static_cast<std::uint32_t>(w);
    out.height = static_cast<std::uint32_t>(h);
    out.channels = static_cast<std::uint8_t>(channels);
    out.sample = is16 ? SampleType::U16 : SampleType::U8;
    out.data.resize(out.row_size() * out.height);
    std::memcpy(out.data.data(), pixels, out.data.size());
    stbi_image_free(pixels);
    return out;
}

}  // namespace quorvane::image
