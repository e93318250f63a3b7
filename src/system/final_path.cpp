#include "system/final_path.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <memory>

namespace quorvane::system {

std::string final_path_or_given(const std::filesystem::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : path.string();
}

}  // namespace quorvane::system
