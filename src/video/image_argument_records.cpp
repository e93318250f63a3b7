/*
 * Reads a JSON number as an unsigned size, telling a negative integer (invalid value) from a
 * fraction, string or other kind (invalid type).
 */
#include "video/image_argument_records.hpp"

#include "codec/codec.hpp"

namespace quorvane::codec {

Result<video::UnsignedSize> Custom<video::UnsignedSize>::read(const Json& v) {
    constexpr std::string_view kName = "usize";
    if (v.is_number_unsigned()) return video::UnsignedSize{v.get<std::uint64_t>()};
    // Must follow the unsigned test, since this one also holds for unsigned numbers; only
    // negatives such as -5 get here.
    if (v.is_number_integer()) {
        return std::unexpected(
            CodecError{"invalid value: " + describe_found(v) + ", expected " + std::string(kName), {}});
    }
    return std::unexpected(CodecError{"invalid type: " + describe_found(v) + ", expected " + std::string(kName), {}});
}

}  // namespace quorvane::codec
