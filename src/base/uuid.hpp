#pragma once
#include <string>

namespace quorvane::base {

// A random version-4 UUID from the system random source, lower-case and
// hyphenated (36 characters). Throws std::runtime_error only when the random
// source fails, which leaves nothing sensible to hand out.
std::string new_uuid_v4();

}  // namespace quorvane::base
