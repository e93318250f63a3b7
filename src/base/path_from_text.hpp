#pragma once
// Texts from outside (the page, a manifest) that name files.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane::base {

// The path a text names, or none when it names no file: a NUL byte ends the
// name at every system call, so a text holding one would reach the file
// named before it. Callers answer none as they answer a missing file.
std::optional<std::filesystem::path> path_from_text(std::string_view text);

// The components of a relative path text, "/" and "\\" both separating
// (a text from another system may use either); empty and "." components are
// dropped, ".." is kept for the caller to judge.
std::vector<std::string_view> relative_path_components(std::string_view text);

}  // namespace quorvane::base
