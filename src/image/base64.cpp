/*
 * Converts bytes to padded base64 text and back with the standard + and / alphabet. Encoding packs
 * three bytes into a 24-bit word and cuts it into four 6-bit indexes; decoding looks each
 * character up in a reverse table built at compile time from the same alphabet. The decoder is
 * strict: a character outside the alphabet, a wrong length or nonzero leftover bits give an error
 * string instead of bytes.
 */
#include "image/base64.hpp"

#include <array>

#include <fmt/format.h>

#include "base/result.hpp"

namespace quorvane::image {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_reverse() {
    std::array<std::int8_t, 256> table{};
    // Zero is the value of 'A', so bytes outside the alphabet need a negative mark.
    for (auto& v : table) v = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // Sized once and written through a pointer: packages carry hundreds of
    // megabytes of images, and a bounds check per character shows.
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    char* to = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        to[0] = kAlphabet[(v >> 18) & 63];
        to[1] = kAlphabet[(v >> 12) & 63];
        to[2] = kAlphabet[(v >> 6) & 63];
        to[3] = kAlphabet[v & 63];
        to += 4;
    }
    // One or two bytes can remain; they are padded with zero bits on the right. A lone 0xFF gives
    // indexes 63 and 48, hence "/w==".
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    to[0] = kAlphabet[(v >> 18) & 63];
    to[1] = kAlphabet[(v >> 12) & 63];
    to[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    to[3] = '=';
    return out;
}

base::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Find the padding first so that a '=' anywhere else is an invalid byte.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    const std::size_t data_len = text.size() - padding;
    // Checking every character before the length means a bad byte is reported first, and the
    // lookups below can never meet -1, which would set all the high bits once widened to unsigned.
    for (std::size_t i = 0; i < data_len; ++i) {
        if (kReverse[static_cast<unsigned char>(text[i])] < 0) {
            return std::unexpected(fmt::format("Invalid byte {}, offset {}.",
                                               static_cast<unsigned>(static_cast<unsigned char>(text[i])), i));
        }
    }
    if (text.size() % 4 != 0) {
        return std::unexpected(padding == 0 ? std::string("Invalid input length.") : std::string("Invalid padding"));
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::size_t i = 0;
    // The padded last group is left for the code after the loop. Padding with a length divisible
    // by four implies at least four characters, so the subtraction cannot wrap.
    const std::size_t full_end = padding == 0 ? text.size() : text.size() - 4;
    for (; i < full_end; i += 4) {
        const std::uint32_t v = (std::uint32_t(kReverse[static_cast<unsigned char>(text[i])]) << 18) |
                                (std::uint32_t(kReverse[static_cast<unsigned char>(text[i + 1])]) << 12) |
                                (std::uint32_t(kReverse[static_cast<unsigned char>(text[i + 2])]) << 6) |
                                std::uint32_t(kReverse[static_cast<unsigned char>(text[i + 3])]);
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    if (padding == 0) return out;
    const auto a = std::uint32_t(kReverse[static_cast<unsigned char>(text[i])]);
    const auto b = std::uint32_t(kReverse[static_cast<unsigned char>(text[i + 1])]);
    if (padding == 2) {
        // One byte takes six bits of the first symbol and two of the second, whose low four must
        // be zero. So "/w==" yields 0xFF, while "/x==" (49, low bits 1) is refused at offset 1.
        if ((b & 0x0F) != 0)
            return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                               static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])), i + 1));
        out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
        return out;
    }
    const auto c = std::uint32_t(kReverse[static_cast<unsigned char>(text[i + 2])]);
    // Two bytes use 16 of the 18 bits in three symbols, so the last two must be zero.
    if ((c & 0x03) != 0)
        return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                           static_cast<unsigned>(static_cast<unsigned char>(text[i + 2])), i + 2));
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    return out;
}

}  // namespace quorvane::image
