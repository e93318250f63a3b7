#pragma once
// Internal to the image library's .cpp files that talk to libvips.
#include <string>

#include <vips/vips.h>

#include "image/image.hpp"

namespace quorvane::image {

// Takes (and clears) the library's error buffer.
inline std::string take_vips_error(const char* fallback = "unknown image library error") {
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? std::string(fallback) : text;
}

inline VipsBandFormat vips_format_of(SampleType type) {
    switch (type) {
        case SampleType::U8: return VIPS_FORMAT_UCHAR;
        case SampleType::U16: return VIPS_FORMAT_USHORT;
        case SampleType::F32: return VIPS_FORMAT_FLOAT;
    }
    return VIPS_FORMAT_UCHAR;
}

}  // namespace quorvane::image
