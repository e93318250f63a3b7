/*
 * Turns an errno value into readable text, so ENOENT gives "No such file or directory (os error
 * 2)".
 */
#include "process/os_error.hpp"

#include <cstring>

namespace quorvane::process {

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace quorvane::process
