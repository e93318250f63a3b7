/*
 * Pins how a name part is bounded: text within the limit passes unchanged, while longer text
 * becomes a head, a '~' and the SHA-256 hex of the whole text.
 */
#include "base/file_name.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/digest.hpp"

namespace quorvane::base::file_name_test {
namespace {

TEST(BoundedNamePart, TextThatFitsIsKeptAsItIs) {
    for (const std::string& text : {std::string(), std::string("t-1"), std::string(200, 'a')}) {
        EXPECT_EQ(bounded_name_part(text, 200), text);
    }
}

// The digest takes 64 characters and the '~' one, so a limit of 200 leaves 200 - 65 = 135 bytes of
// head.
TEST(BoundedNamePart, LongerTextKeepsItsHeadAndEndsInItsDigest) {
    const std::string text = std::string(300, 'a');
    const std::string bounded = bounded_name_part(text, 200);
    EXPECT_EQ(bounded.size(), 200u);
    EXPECT_EQ(bounded, std::string(135, 'a') + "~" + sha256_hex(text));
    // One byte past the limit is already cut.
    EXPECT_EQ(bounded_name_part(std::string(201, 'a'), 200).size(), 200u);
}

// Both heads are cut to the same bytes, so only the digest, taken over the full text, tells the
// names apart.
TEST(BoundedNamePart, TextsSharingTheirHeadGetOtherNames) {
    const std::string head(300, 'x');
    EXPECT_NE(bounded_name_part(head + "1", 100), bounded_name_part(head + "2", 100));
}

TEST(BoundedNamePart, TheHeadEndsAtACharacterBoundary) {
    // "é" is two bytes: a cut inside it would leave half a character.
    std::string text = "a";
    while (text.size() < 400) text += "\xC3\xA9";
    const std::string bounded = bounded_name_part(text, 100);
    EXPECT_LE(bounded.size(), 100u);
    const std::string head = bounded.substr(0, bounded.find('~'));
    EXPECT_EQ(head, text.substr(0, head.size()));
    EXPECT_EQ(head.size() % 2, 1u) << "'a' and whole two-byte characters";
}

// The 65 bytes of '~' and digest outrank the limit of 10, so a caller can get a result longer than
// it asked for.
TEST(BoundedNamePart, ALimitBelowTheDigestStillGivesTheWholeDigest) {
    const std::string text(100, 'z');
    EXPECT_EQ(bounded_name_part(text, 10), "~" + sha256_hex(text));
}

}  // namespace
}  // namespace quorvane::base::file_name_test
