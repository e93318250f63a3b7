#pragma once
// The status line's number and standard reason phrase, as error texts name it.
#include <cstdint>
#include <string>

namespace quorvane::net {

// "404 Not Found"; "<unknown status code>" after the number when the status
// has no standard phrase.
std::string status_with_reason(std::uint16_t status);

}  // namespace quorvane::net
