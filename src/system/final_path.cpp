/*
 * Resolves a path's links, falling back to the path as given when that fails.
 */
#include "system/final_path.hpp"

#include "file/file_system.hpp"

namespace quorvane::system {

std::string final_path_or_given(const std::filesystem::path& path) {
    const auto resolved = file::real_path(path);
    return resolved ? resolved->string() : path.string();
}

}  // namespace quorvane::system
