#pragma once
// The two fal queue answers the provider reads: strict records, unknown
// members skipped, repeated ones and wrong types refused.
#include <optional>
#include <string>

#include "codec/record.hpp"

namespace quorvane::ai::fal {

struct FalSubmitResponse {
    std::string request_id;
    std::optional<std::string> status_url;
    std::optional<std::string> response_url;
};

struct FalStatusResponse {
    std::string status;
};

}  // namespace quorvane::ai::fal

namespace quorvane::codec {

template <>
struct Declaration<ai::fal::FalSubmitResponse> {
    using T = ai::fal::FalSubmitResponse;
    static constexpr auto value = record<T>("FalSubmitResponse", req("request_id", &T::request_id),
                                            opt("status_url", &T::status_url), opt("response_url", &T::response_url));
};

template <>
struct Declaration<ai::fal::FalStatusResponse> {
    using T = ai::fal::FalStatusResponse;
    static constexpr auto value = record<T>("FalStatusResponse", req("status", &T::status));
};

}  // namespace quorvane::codec
