/*
 * Cuts a finished answer into short trimmed pieces by walking it one UTF-8 character at a time.
 * Malformed bytes count as single characters, so the walk always moves forward and ends.
 */
#include "textgen/text_segments.hpp"

#include <array>

#include "base/text.hpp"

namespace quorvane::textgen {
namespace {

constexpr std::array<std::string_view, 7> kClosingCharacters = {"\n", "!", ".", "?", "\u3002", "\uFF01", "\uFF1F"};

// Bytes of the character at the start of `text` by its lead byte; a stray
// byte counts as one character.
std::size_t character_length(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text.front());
    std::size_t length = 1;
    if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    else if (lead >= 0xE0)
        length = lead <= 0xEF ? 3 : 1;
    else if (lead >= 0xC2)
        length = 2;
    // A character cut off by the end of the text falls back to one byte, which also keeps the loop
    // below in bounds.
    if (length > text.size()) return 1;
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
    }
    return length;
}

void close_segment(std::string_view segment, std::vector<std::string>& out) {
    const std::string_view trimmed = base::trim_unicode_white_space(segment);
    if (!trimmed.empty()) out.emplace_back(trimmed);
}

}  // namespace

std::vector<std::string> split_text_segments(std::string_view text) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::string_view character = text.substr(at, character_length(text.substr(at)));
        at += character.size();
        ++characters;
        // The count includes white space and restarts after each cut: 40 letters without a closing
        // character give segments of 36 and 4, and "3.14" gives "3." and "14".
        bool closes = characters == kMaxSegmentCharacters;
        for (std::string_view closing : kClosingCharacters) closes = closes || character == closing;
        if (!closes) continue;
        close_segment(text.substr(start, at - start), segments);
        start = at;
        characters = 0;
    }
    // Takes the tail after the last cut; it is empty when the text ended on one, and close_segment
    // then drops it.
    close_segment(text.substr(start), segments);
    return segments;
}

}  // namespace quorvane::textgen
