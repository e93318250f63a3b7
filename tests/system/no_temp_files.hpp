#pragma once
// Whether a replacement left one of its temporary files behind.
#include <filesystem>
#include <system_error>

namespace quorvane::system {

inline bool holds_no_temp_files(const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().find(".tmp-") != std::string::npos) return false;
    }
    return true;
}

}  // namespace quorvane::system
