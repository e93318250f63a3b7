/*
 * Turns error numbers into readable text; the error-code overload hands system and generic codes
 * to the integer overload, which looks up the message and appends the number.
 */
#include "base/os_error.hpp"

namespace quorvane::base {

std::string os_error_text(int error_number) {
    return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return os_error_text(error.value());
    }
    return error.message();
}

}  // namespace quorvane::base
