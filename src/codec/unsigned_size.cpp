#include "codec/unsigned_size.hpp"

#include "codec/codec.hpp"

namespace quorvane::codec {

Result<UnsignedSize> Custom<UnsignedSize>::read(const Json& v) {
    constexpr std::string_view kName = "usize";
    if (v.is_number_unsigned()) return UnsignedSize{v.get<std::uint64_t>()};
    // A value built in code holds a non-negative count as a signed number.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        return UnsignedSize{static_cast<std::uint64_t>(v.get<std::int64_t>())};
    }
    if (v.is_number_integer()) {
        return std::unexpected(
            CodecError{"invalid value: " + describe_found(v) + ", expected " + std::string(kName), {}});
    }
    return std::unexpected(CodecError{"invalid type: " + describe_found(v) + ", expected " + std::string(kName), {}});
}

}  // namespace quorvane::codec
