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
namespace {

// stb_image reads the width, height and maximum of a binary PNM header into
// an int with no check, so a long number overflows it. The numbers are read
// here first, skipping white space and '#' comments as stb does; a header
// with one past nine digits is refused before it reaches stb.
bool pnm_numbers_fit(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) return true;
    std::size_t at = 2;
    const auto space = [](std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    for (int field = 0; field < 3; ++field) {
        while (at < bytes.size()) {
            if (space(bytes[at])) {
                ++at;
            } else if (bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n' && bytes[at] != '\r') ++at;
            } else {
                break;
            }
        }
        std::uint64_t value = 0;
        for (; at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9'; ++at) {
            value = value * 10 + (bytes[at] - '0');
            if (value > 999'999'999) return false;
        }
    }
    return true;
}

// stb's reason for its last failure; it may have none.
std::string failure_reason() {
    const char* reason = stbi_failure_reason();
    return reason != nullptr ? std::string(reason) : std::string("the image could not be decoded");
}

}  // namespace

bool stb_info(std::span<const std::uint8_t> bytes, int& w, int& h, int& channels, bool& is16) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    if (!pnm_numbers_fit(bytes)) return false;
    const int len = static_cast<int>(bytes.size());
    if (stbi_info_from_memory(bytes.data(), len, &w, &h, &channels) == 0) return false;
    is16 = stbi_is_16_bit_from_memory(bytes.data(), len) != 0;
    return true;
}

base::Result<Image> stb_decode(std::span<const std::uint8_t> bytes) {
    int w = 0, h = 0, channels = 0;
    bool is16 = false;
    if (!pnm_numbers_fit(bytes)) return std::unexpected(std::string("invalid pnm header"));
    if (!stb_info(bytes, w, h, channels, is16)) return std::unexpected(failure_reason());
    const int len = static_cast<int>(bytes.size());
    void* pixels = is16 ? static_cast<void*>(stbi_load_16_from_memory(bytes.data(), len, &w, &h, &channels, 0))
                        : static_cast<void*>(stbi_load_from_memory(bytes.data(), len, &w, &h, &channels, 0));
    if (pixels == nullptr) return std::unexpected(failure_reason());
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
