#pragma once
// Trimming by the Unicode White_Space property (U+3000 and the other
// non-ASCII blanks included), which is what the policy and the AI texts use.
#include <string>
#include <string_view>

namespace quorvane::net {

// Length in bytes of the White_Space character at the start of `text`, or 0.
std::size_t leading_white_space_length(std::string_view text);
// Length in bytes of the White_Space character at the end of `text`, or 0.
std::size_t trailing_white_space_length(std::string_view text);

std::string_view trim_unicode_white_space(std::string_view text);
inline std::string trimmed_copy(std::string_view text) {
    return std::string(trim_unicode_white_space(text));
}
inline bool is_blank(std::string_view text) {
    return trim_unicode_white_space(text).empty();
}

}  // namespace quorvane::net
