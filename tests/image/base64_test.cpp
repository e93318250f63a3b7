/*
 * Checks a strict base64 codec in three ways: short texts encoded and decoded back, malformed
 * texts with the exact error each must give, and buffers of up to 300 bytes compared group by
 * group. A round trip alone would pass with any alphabet that both directions share, so the fixed
 * strings for "foobar" and "fo" tie the encoder to the standard one.
 */
#include "image/base64.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace quorvane::image {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Base64, RoundTripsEveryPaddingLength) {
    // Lengths 0 to 6 meet each remainder modulo three at least twice, so endings with no, one and
    // two padding signs all occur.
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

// The first fault is the one reported, whichever part of the text holds it.
TEST(Base64, NamesTheFirstFault) {
    // The last-symbol cases fail on unused bits. In "Zm9=" three symbols carry 18 bits for 16 bits
    // of data, and '9' (value 61, binary 111101) leaves 01 in the two spare ones; '8' (60) leaves
    // 00.
    const struct {
        std::string_view text;
        std::string_view error;
    } cases[] = {
        {"Zm8", "Invalid input length."},
        {"Zm8==", "Invalid padding"},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zg==Zg==", "Invalid byte 61, offset 2."},
        {"AB=C", "Invalid byte 61, offset 2."},
        {"Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFy Zm8=", "Invalid byte 32, offset 32."},
        {"Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFy-m8=", "Invalid byte 45, offset 40."},
        {"Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZ*8", "Invalid byte 42, offset 41."},
        {"Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9", "Invalid input length."},
        {"Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vZ*==", "Invalid byte 42, offset 45."},
        {"Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vZh==", "Invalid last symbol 104, offset 45."},
        {"\xff", "Invalid byte 255, offset 0."},
        {std::string_view("Zm\0v", 4), "Invalid byte 0, offset 2."},
    };
    // Bad symbols are reported ahead of a bad length: "\xff" is one character long yet names its
    // byte, while "Zm8", whose symbols are all valid, gets the length error.
    for (const auto& c : cases) {
        const auto decoded = base64_decode(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
}

// Long inputs go through the wide paths: every length, every byte value.
TEST(Base64, LongInputsMatchTheBlockAtATimeResult) {
    std::vector<std::uint8_t> bytes(300);
    // The factor 151 is odd, so the first 256 values, taken modulo 256, are all different and
    // cover every byte.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 151 + 7);
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        const std::span<const std::uint8_t> part(bytes.data(), length);
        const std::string encoded = base64_encode(part);
        ASSERT_EQ(encoded.size(), (length + 2) / 3 * 4);
        // Only whole groups are compared, as three bytes encode without padding and independently
        // of their neighbours. A tail of one or two bytes is left to the round trip below.
        for (std::size_t i = 0; i + 3 <= length; i += 3) {
            const std::string group = base64_encode(part.subspan(i, 3));
            ASSERT_EQ(encoded.substr(i / 3 * 4, 4), group) << length << " at " << i;
        }
        std::string appended = "data:";
        base64_append(appended, part);
        ASSERT_EQ(appended, "data:" + encoded) << length;
        const auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded) << length;
        ASSERT_TRUE(std::ranges::equal(*decoded, part)) << length;
    }
}

}  // namespace
}  // namespace quorvane::image
