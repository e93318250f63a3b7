#pragma once
#include <filesystem>
#include <string>

namespace quorvane::system {

// The file's final path with every link resolved, or the path as given when
// it cannot be resolved.
std::string final_path_or_given(const std::filesystem::path& path);

}  // namespace quorvane::system
