#pragma once
// How image operations store what they make: the caller binds the storage
// root and the page's media context, the operation gives bytes, an extension
// and the role to fall back on ("original", "preview", "thumbnail", "cache").
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::image {

using PersistMedia = std::function<base::Result<std::string>(
    std::span<const std::uint8_t> bytes, std::string_view extension, std::string_view fallback_role)>;

}  // namespace quorvane::image
