#pragma once
// The names in a folder, sorted: what the tests compare a package folder by.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::runtime_packages {

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

}  // namespace quorvane::runtime_packages
