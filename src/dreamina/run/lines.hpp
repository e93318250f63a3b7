#pragma once
// The tool's output and files as lines.
#include <string_view>
#include <vector>

namespace quorvane::dreamina {

// Split at line feeds; a carriage return before a line feed is dropped, and a
// final line feed starts no further, empty line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace quorvane::dreamina
