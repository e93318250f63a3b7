#include "image/base64.hpp"

#include <gtest/gtest.h>

namespace quorvane::image {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Base64, RoundTripsEveryPaddingLength) {
    for (std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        const auto encoded = base64_encode(bytes_of(text));
        const auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(*decoded, bytes_of(text));
    }
    EXPECT_EQ(base64_encode(bytes_of("foobar")), "Zm9vYmFy");
    EXPECT_EQ(base64_encode(bytes_of("fo")), "Zm8=");
}

TEST(Base64, RefusesWhatLenientDecodersAccept) {
    const std::string_view refused[] = {
        "Zm8",       // padding missing
        "Zm9=",      // trailing bits set (canonical is Zm8=)
        "Zg==Zg==",  // padding in the middle
        "Zm 8=",     // white space
        "Zm8=\n",    // line break
        "Zm-_",      // URL-safe alphabet
        "Zm8==",     // too much padding
        "=",
        "Zh==",  // trailing bits set (canonical is Zg==)
    };
    for (auto text : refused) EXPECT_FALSE(base64_decode(text)) << text;
}

}  // namespace
}  // namespace quorvane::image
