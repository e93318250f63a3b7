#include "base/digest.hpp"

#include <gtest/gtest.h>

namespace quorvane::base::digest_test {
namespace {

TEST(Md5Hex, KnownDigestsInLowerCase) {
    const struct {
        std::string_view bytes;
        std::string_view hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {std::string_view("\0\xFF", 2), "d07d34efac6328007ad67c7e0a985e00"},
    };
    for (const auto& row : cases) EXPECT_EQ(md5_hex(row.bytes), row.hex);
}

}  // namespace
}  // namespace quorvane::base::digest_test
