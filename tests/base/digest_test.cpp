/*
 * Checks hex digests and operating system error text against fixed expected strings. The SHA-256
 * test uses one known digest as the reference for three routes: a single update, the one-shot
 * function and an input split over two updates. The error test passes both a raw number and
 * std::error_code values to the same function.
 */
#include "base/digest.hpp"

#include <cerrno>
#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "base/os_error.hpp"
#include "base/sha256_digest.hpp"

namespace quorvane::base::digest_test {
namespace {

// The third row gives its length explicitly, because a plain literal would end at its leading zero
// byte and be hashed as empty.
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

// Fed in pieces or at once, the running digest gives the one-shot digest.
TEST(Sha256Digest, PiecesGiveTheWholeDigest) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    Sha256Digest whole;
    whole.update(text);
    const std::string expected = whole.finish_hex();
    EXPECT_EQ(expected, "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
    EXPECT_EQ(expected, sha256_hex(text));

    std::optional<Sha256Digest> pieces = Sha256Digest::try_start();
    ASSERT_TRUE(pieces);
    pieces->update(std::string_view(text).substr(0, 10));
    // The second piece is the remaining 33 of 43 bytes, passed as raw bytes so that both argument
    // forms feed one running state.
    pieces->update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()) + 10, text.size() - 10));
    EXPECT_EQ(pieces->finish_hex(), expected);
    // With no update at all, the result is the digest of empty input.
    EXPECT_EQ(Sha256Digest().finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(OsErrorText, TheSystemMessageAndItsNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(std::error_code(EACCES, std::generic_category())), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(std::make_error_code(std::errc::not_a_directory)), "Not a directory (os error 20)");
    // Another category's code has no errno to show.
    EXPECT_EQ(os_error_text(std::make_error_code(std::future_errc::no_state)),
              std::make_error_code(std::future_errc::no_state).message());
}

}  // namespace
}  // namespace quorvane::base::digest_test
