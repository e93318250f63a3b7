/*
 * Encodes bytes as percent escapes and decodes them again, one byte at a time, so multi-byte
 * characters become several escapes.
 */
#include "base/percent.hpp"

#include "base/text.hpp"

namespace quorvane::base {

void append_percent_encoded(std::string& out, std::string_view text, const ByteSet& kept) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.reserve(out.size() + text.size());
    for (char ch : text) {
        // The unsigned value keeps bytes from 0x80 up usable as indexes into the set and the hex
        // table.
        const auto c = static_cast<unsigned char>(ch);
        if (kept.contains(c)) {
            out.push_back(ch);
            continue;
        }
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
}

std::string percent_encode_path_segment(std::string_view text) {
    const bool dots_only = text == "." || text == "..";
    // So ".." becomes "%2E%2E", while "a.b" keeps its dot.
    return percent_encode(text, dots_only ? kUnreservedBytes.without(".") : kUnreservedBytes);
}

std::string percent_decode(std::string_view text, PlusSign plus) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+' && plus == PlusSign::Space) {
            out.push_back(' ');
            continue;
        }
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_digit_value(text[i + 1]);
            const int low = hex_digit_value(text[i + 2]);
            // Otherwise only the '%' is copied and the next character is read afresh: "%%41" gives
            // "%A", and "%4" at the end stays.
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace quorvane::base
