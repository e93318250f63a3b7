#pragma once
// The response headers that carry a service's request id, by preference.
#include <array>
#include <span>
#include <string_view>

namespace quorvane::net {

inline constexpr std::array<std::string_view, 6> kRequestIdHeaders{
    "x-request-id", "x-oneapi-request-id", "request-id", "x-requestid", "x-newapi-request-id", "x-new-api-request-id"};

// The text streams look at the first three only.
inline constexpr std::span<const std::string_view> kStreamRequestIdHeaders = std::span(kRequestIdHeaders).first<3>();

}  // namespace quorvane::net
