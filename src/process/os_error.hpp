#pragma once
#include <string>

namespace quorvane::process {

// "Text (os error N)".
std::string os_error_text(int code);

}  // namespace quorvane::process
