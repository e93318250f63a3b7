#pragma once
// Content digests as lower-case hexadecimal text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::base {

// The bytes as lower-case hexadecimal, two digits each.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The MD5 of `bytes`: a cache and file-name key, not a security check.
std::string md5_hex(std::string_view bytes);

// The SHA-256 of `bytes`, for content that is checked against a declaration.
std::string sha256_hex(std::string_view bytes);

}  // namespace quorvane::base
