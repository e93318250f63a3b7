#pragma once
// A QR code drawn here, so a login address never goes to an outside service.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvane::dreamina {

// A `size` × `size` greyscale PNG of the text's QR code (level M), without
// margin: pixel (x, y) shows module (x·n/size, y·n/size).
[[nodiscard]] base::Result<std::vector<std::uint8_t>> render_qr_png(std::string_view text, std::uint32_t size = 720);

}  // namespace quorvane::dreamina
