/*
 * Strips Unicode white space from both ends of UTF-8 text without copying it. The two length
 * functions give the byte size of one blank at their end, or 0 if there is none, and the trimming
 * function cuts that many bytes until both give 0. The result views the caller's bytes, so it must
 * not outlive them.
 */
#include "net/unicode_trim.hpp"

#include <array>
#include <cstdint>

namespace quorvane::net {
namespace {

// The non-ASCII White_Space code points, in their UTF-8 forms.
constexpr std::array<std::string_view, 19> kWideSpaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

std::size_t leading_white_space_length(std::string_view text) {
    if (text.empty()) return 0;
    if (is_ascii_space(text.front())) return 1;
    auto lead = static_cast<unsigned char>(text.front());
    // The table's sequences start with just these four lead bytes, so other text skips the scan.
    // An entry with a new lead byte needs adding here too.
    if (lead != 0xC2 && lead != 0xE1 && lead != 0xE2 && lead != 0xE3) return 0;
    for (std::string_view wide : kWideSpaces)
        if (text.starts_with(wide)) return wide.size();
    return 0;
}

std::size_t trailing_white_space_length(std::string_view text) {
    if (text.empty()) return 0;
    if (is_ascii_space(text.back())) return 1;
    if (static_cast<unsigned char>(text.back()) < 0x80) return 0;  // every wide blank ends in a continuation byte
    for (std::string_view wide : kWideSpaces)
        if (text.ends_with(wide)) return wide.size();
    return 0;
}

std::string_view trim_unicode_white_space(std::string_view text) {
    while (std::size_t n = leading_white_space_length(text)) text.remove_prefix(n);
    while (std::size_t n = trailing_white_space_length(text)) text.remove_suffix(n);
    return text;
}

}  // namespace quorvane::net
