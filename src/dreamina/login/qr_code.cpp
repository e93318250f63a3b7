/*
 * Encodes text with libqrencode, then scales the modules up to a square one-channel image by
 * integer division and hands that to the PNG encoder.
 */
#include "dreamina/login/qr_code.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/os_error.hpp"
#include "file/file_ops.hpp"
#include "image/codecs.hpp"
#include "image/image.hpp"

namespace quorvane::dreamina {

base::Result<std::vector<std::uint8_t>> render_qr_png(std::string_view text, std::uint32_t size) {
    const std::string data(text);
    // Version 0 lets the library pick the smallest symbol that holds the data.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) return base::fail("failed to render the login QR code: " + base::os_error_text(errno));
    const auto modules = static_cast<std::uint64_t>(code->width);
    image::Image picture;
    picture.width = size;
    picture.height = size;
    picture.channels = 1;
    picture.data.resize(std::size_t{size} * size);
    for (std::uint32_t y = 0; y < size; ++y) {
        // Multiplying in 64 bits before dividing spreads the modules over the full size: with 25
        // modules and size 720, y = 28 gives 700 / 720 = 0 and y = 29 gives 725 / 720 = 1.
        const std::uint64_t row = y * modules / size;
        for (std::uint32_t x = 0; x < size; ++x) {
            const std::uint64_t column = x * modules / size;
            // The low bit of each module is "dark".
            const bool dark = (code->data[row * modules + column] & 1) != 0;
            picture.data[std::size_t{y} * size + x] = dark ? 0 : 255;
        }
    }
    return image::encode_png(picture);
}

}  // namespace quorvane::dreamina
