#pragma once
// Display segments of an answer that arrived whole, replayed to the page one
// by one so that it appears gradually.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::textgen {

inline constexpr std::size_t kMaxSegmentCharacters = 36;

// A segment closes after a line feed, "!", ".", "?", "。", "！" or "？", or at
// 36 characters; each is trimmed and kept only when something remains.
std::vector<std::string> split_text_segments(std::string_view text);

}  // namespace quorvane::textgen
