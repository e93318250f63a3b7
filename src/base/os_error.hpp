#pragma once
// The one text for a failed system call: the system's message and its number,
// "No such file or directory (os error 2)".
#include <string>
#include <system_error>

namespace quorvane::base {

std::string os_error_text(int error_number);
// The same for an error code of the system or generic category; a code of any
// other category gives its own message alone.
std::string os_error_text(const std::error_code& error);

}  // namespace quorvane::base
