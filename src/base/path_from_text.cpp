/*
 * Checks and splits file names that arrive as text, without touching the file system.
 */
#include "base/path_from_text.hpp"

#include <string>

namespace quorvane::base {

std::optional<std::filesystem::path> path_from_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return std::filesystem::path(std::string(text));
}

std::vector<std::string_view> relative_path_components(std::string_view text) {
    std::vector<std::string_view> components;
    // A trailing separator leaves start equal to the size, giving one last empty component that is
    // dropped; otherwise end is the size and start passes it, ending the loop.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view component = text.substr(start, end - start);
        start = end + 1;
        if (!component.empty() && component != ".") components.push_back(component);
    }
    return components;
}

}  // namespace quorvane::base
