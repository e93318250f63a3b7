#include "image/base64.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/result.hpp"

namespace quorvane::image {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: half the lookups of one per sextet.
constexpr std::array<std::uint16_t, 4096> make_pairs() {
    std::array<std::uint16_t, 4096> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto first = static_cast<unsigned char>(kAlphabet[i >> 6]);
        const auto second = static_cast<unsigned char>(kAlphabet[i & 63]);
        // Stored in memory order, so a plain copy writes them first, second.
        table[i] = std::endian::native == std::endian::little ? static_cast<std::uint16_t>(first | (second << 8))
                                                              : static_cast<std::uint16_t>((first << 8) | second);
    }
    return table;
}
constexpr auto kPairs = make_pairs();

// Each sextet placed where it lands in a 24-bit group, by its position in the
// group; an invalid character sets bit 31, so one OR over four lookups tells
// whether any of them was invalid.
constexpr std::uint32_t kInvalid = 0x80000000u;
constexpr std::array<std::uint32_t, 256> make_reverse(int shift) {
    std::array<std::uint32_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint32_t>(i) << shift;
    return table;
}
constexpr auto kReverse0 = make_reverse(18);
constexpr auto kReverse1 = make_reverse(12);
constexpr auto kReverse2 = make_reverse(6);
constexpr auto kReverse3 = make_reverse(0);

bool is_alphabet(char c) {
    return (kReverse3[static_cast<unsigned char>(c)] & kInvalid) == 0;
}
std::uint32_t sextet(char c) {
    return kReverse3[static_cast<unsigned char>(c)];
}

std::string invalid_byte(std::string_view text, std::size_t offset) {
    return fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[offset])),
                       offset);
}

void write_pair(char* out, std::uint32_t twelve_bits) {
    std::memcpy(out, &kPairs[twelve_bits], 2);
}

}  // namespace

void base64_append(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t start = out.size();
    const std::size_t end = start + (bytes.size() + 2) / 3 * 4;
    // Grown once and written in place: no per-character appends. The size
    // handed to the writer may be the capacity, so it answers `end` itself.
    out.resize_and_overwrite(end, [&bytes, start, end](char* buffer, std::size_t) {
        const std::uint8_t* in = bytes.data();
        const std::size_t whole = bytes.size() / 3 * 3;
        char* write = buffer + start;
        for (std::size_t i = 0; i < whole; i += 3, write += 4) {
            const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
            write_pair(write, v >> 12);
            write_pair(write + 2, v & 0xFFF);
        }
        const std::size_t rest = bytes.size() - whole;
        if (rest != 0) {
            std::uint32_t v = std::uint32_t{in[whole]} << 16;
            if (rest == 2) v |= std::uint32_t{in[whole + 1]} << 8;
            write_pair(write, v >> 12);
            write[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
            write[3] = '=';
        }
        return end;
    });
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    base64_append(out, bytes);
    return out;
}

base::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Find the padding first so that a '=' anywhere else is an invalid byte.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    const std::size_t data_len = text.size() - padding;
    const auto first_invalid = [&]() -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < data_len; ++i)
            if (!is_alphabet(text[i])) return i;
        return std::nullopt;
    };
    if (text.size() % 4 != 0) {
        if (auto at = first_invalid()) return std::unexpected(invalid_byte(text, *at));
        return std::unexpected(padding == 0 ? std::string("Invalid input length.") : std::string("Invalid padding"));
    }

    const std::size_t full_end = padding == 0 ? text.size() : text.size() - 4;
    std::vector<std::uint8_t> out(full_end / 4 * 3 + (padding == 0 ? 0 : 3 - padding));
    // Whole groups decode without a check per character; the first invalid
    // one is looked for only when the groups' OR says there is one.
    std::uint32_t seen = 0;
    std::uint8_t* write = out.data();
    const char* in = text.data();
    for (std::size_t i = 0; i < full_end; i += 4, write += 3) {
        const std::uint32_t v =
            kReverse0[static_cast<unsigned char>(in[i])] | kReverse1[static_cast<unsigned char>(in[i + 1])] |
            kReverse2[static_cast<unsigned char>(in[i + 2])] | kReverse3[static_cast<unsigned char>(in[i + 3])];
        seen |= v;
        write[0] = static_cast<std::uint8_t>(v >> 16);
        write[1] = static_cast<std::uint8_t>(v >> 8);
        write[2] = static_cast<std::uint8_t>(v);
    }
    if ((seen & kInvalid) != 0 || (padding != 0 && (!is_alphabet(text[full_end]) || !is_alphabet(text[full_end + 1]) ||
                                                    (padding == 1 && !is_alphabet(text[full_end + 2]))))) {
        return std::unexpected(invalid_byte(text, *first_invalid()));
    }
    if (padding == 0) return out;

    const std::size_t i = full_end;
    const std::uint32_t a = sextet(text[i]);
    const std::uint32_t b = sextet(text[i + 1]);
    if (padding == 2) {
        if ((b & 0x0F) != 0)
            return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                               static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])), i + 1));
        *write = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        return out;
    }
    const std::uint32_t c = sextet(text[i + 2]);
    if ((c & 0x03) != 0)
        return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                           static_cast<unsigned>(static_cast<unsigned char>(text[i + 2])), i + 2));
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
    write[0] = static_cast<std::uint8_t>(v >> 16);
    write[1] = static_cast<std::uint8_t>(v >> 8);
    return out;
}

}  // namespace quorvane::image
