#pragma once
#include <string_view>
#include <vector>

namespace quorvane::system {

// The lines of a program's output or a list file: split at each line feed,
// a carriage return just before it dropped; a last line without a line feed
// counts.
inline std::vector<std::string_view> output_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

}  // namespace quorvane::system
