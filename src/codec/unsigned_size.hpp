#pragma once
// An unsigned count read like a u64 whose failure texts name the platform's
// size type ("usize") rather than "u64", as the page has always been told.
#include <cstdint>

#include "codec/json.hpp"
#include "codec/kinds.hpp"

namespace quorvane::codec {

struct UnsignedSize {
    std::uint64_t value = 0;
    friend bool operator==(const UnsignedSize&, const UnsignedSize&) = default;
};

template <>
struct Custom<UnsignedSize> {
    static Result<UnsignedSize> read(const Json& v);
    static Json write(const UnsignedSize& v) { return Json(v.value); }
};

}  // namespace quorvane::codec
