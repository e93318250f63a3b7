/*
 * Reads an unsigned byte count from JSON and words its failures around the name "usize".
 */
#include "video/mvdance/media/image_argument_records.hpp"

#include "codec/codec.hpp"

namespace quorvane::codec {

Result<video::mvdance::UnsignedSize> Custom<video::mvdance::UnsignedSize>::read(const Json& v) {
    constexpr std::string_view kName = "usize";
    if (v.is_number_unsigned()) return video::mvdance::UnsignedSize{v.get<std::uint64_t>()};
    // Reached only by signed integers, so -1 is an invalid value, while 1.5 or a string is an
    // invalid type.
    if (v.is_number_integer()) {
        return std::unexpected(
            CodecError{"invalid value: " + describe_found(v) + ", expected " + std::string(kName), {}});
    }
    return std::unexpected(CodecError{"invalid type: " + describe_found(v) + ", expected " + std::string(kName), {}});
}

}  // namespace quorvane::codec
