#pragma once
// The response headers that carry a service's request id, by preference.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace quorvane::net {

inline constexpr std::array<std::string_view, 6> kRequestIdHeaders{
    "x-request-id", "x-oneapi-request-id", "request-id", "x-requestid", "x-newapi-request-id", "x-new-api-request-id"};

// The text streams look at the first three only.
inline constexpr std::span<const std::string_view> kStreamRequestIdHeaders = std::span(kRequestIdHeaders).first<3>();

// The id of the first of kRequestIdHeaders present with a non-blank value,
// trimmed; values with a byte outside visible ASCII and tab are passed over.
std::optional<std::string> extract_request_id_from_headers(std::span<const HttpHeader> headers);
// The first request-id line of a header dump (curl's "-D"), in line order,
// whatever block it is in.
std::optional<std::string> extract_request_id_from_header_text(std::string_view text);

}  // namespace quorvane::net
