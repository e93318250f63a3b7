#pragma once
#include <string>
#include <string_view>

namespace quorvane::video::mvdance {

// 64 lower-case hex digits: SHA-256 of the site root (trimmed of white space,
// then of every trailing "/"), one NUL byte, and the trimmed key. Stored in
// place of the key, so saved tasks and the discovery cache never hold it.
std::string credential_fingerprint(std::string_view base_url, std::string_view api_key);

}  // namespace quorvane::video::mvdance
