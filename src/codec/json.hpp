#pragma once
// The generic JSON value. nlohmann's default object is a std::map, so members
// stay in byte order of their keys and each key is held once.
#include <nlohmann/json.hpp>

namespace quorvane::codec {
using Json = nlohmann::json;
}
