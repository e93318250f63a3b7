/*
 * Pins the text helpers: ASCII case and character classes, replacement, UTF-8 decoding and
 * encoding, white space trimming and saturating addition. Most tests walk a table of inputs and
 * print the failing one. What happens to malformed UTF-8 depends on the helper: lossy_utf8 and
 * decode_utf8 put U+FFFD in its place, while trimming, collapsing and unicode_lower leave the
 * bytes as they are. Inputs therefore often sit one step outside a valid range, where a wrong
 * bound would show.
 */
#include "base/text.hpp"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::base::text_test {
namespace {

// Only A to Z change; Ä keeps its two bytes even though the letters around it are lowered.
TEST(AsciiText, LowersOnlyAsciiLettersAndComparesWithoutCase) {
    EXPECT_EQ(ascii_lower("Content-Type: ÄB 9Z"), "content-type: Äb 9z");
    EXPECT_EQ(ascii_lower("\xC3\x84"), "\xC3\x84");  // UTF-8 bytes are never touched
    EXPECT_EQ(ascii_lower(""), "");

    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // "[" and "{" differ by 0x20, just as an upper-case letter differs from its lower-case form,
    // so a comparison that merely masks that bit would wrongly call them equal.
    for (const Case& c : std::vector<Case>{{"charset", "CharSet", true},
                                           {"", "", true},
                                           {"abc", "abcd", false},
                                           {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä differ: ASCII only
                                           {"a-b", "A_B", false},
                                           {"[", "{", false}}) {
        EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

// -1 means no hex digit. The characters /, :, @, ` and the letters g and G lie directly beside the
// three valid ranges and catch a bound that is off by one.
TEST(AsciiText, HexDigitValues) {
    const std::vector<std::pair<char, int>> cases{{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                                                  {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1},
                                                  {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}};
    for (auto [c, value] : cases) EXPECT_EQ(hex_digit_value(c), value) << int(c);
}

// The rule behind every secret redaction: a key inside its own replacement,
// or keys side by side, must not leave a piece of the key behind.
TEST(AsciiText, ReplaceAllReplacesEveryOccurrenceOnce) {
    struct Case {
        std::string_view text, from, to, expected;
    };
    // The scan goes on after each match and never rereads what it inserted: "aaaaa" is taken as
    // aa, aa, a and gives "bba", and "key" replaced by "key key" ends after one round. An empty
    // search text matches nowhere, so the input comes back unchanged.
    const Case cases[] = {
        {"abc", "", "x", "abc"},
        {"", "k", "x", ""},
        {"no key here", "sk-1", "[redacted]", "no key here"},
        {"sk-1sk-1 and sk-1", "sk-1", "[redacted]", "[redacted][redacted] and [redacted]"},
        {"aaaaa", "aa", "b", "bba"},
        {"key", "key", "key key", "key key"},
        {"x=key;", "key", "", "x=;"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base::replace_all(c.text, c.from, c.to), c.expected) << c.text << " / " << c.from;
}

// The returned length is the number of bytes of the first sequence only, so U+3000 followed by x
// gives 3. Zero stands for both malformed and empty input, which means a caller advancing by the
// result must handle zero itself or never move on.
TEST(Utf8, DecodesWellFormedSequencesAndRejectsMalformedOnes) {
    struct Case {
        std::string_view bytes;
        std::size_t length;  // 0: malformed
        char32_t code_point;
    };
    const std::vector<Case> cases{
        {"A", 1, U'A'},
        {"\xC2\xA0", 2, 0xA0},
        {"\xE3\x80\x80x", 3, 0x3000},
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\xC0\xAF", 0, 0},          // overlong '/'
        {"\xC1\xBF", 0, 0},          // overlong
        {"\xE0\x80\xAF", 0, 0},      // overlong three-byte form
        {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong four-byte form
        {"\xED\xA0\x80", 0, 0},      // encoded surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},  // no such lead byte
        {"\x80", 0, 0},              // stray continuation byte
        {"\xE2\x80", 0, 0},          // cut off
        {"\xE2\x28\xA1", 0, 0},      // continuation missing
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        char32_t cp = 0;
        EXPECT_EQ(decode_utf8_at(c.bytes, cp), c.length) << testing::PrintToString(c.bytes);
        // The code point is compared only on success; nothing is promised here about its value
        // after a failure.
        if (c.length != 0) {
            EXPECT_EQ(static_cast<std::uint32_t>(cp), static_cast<std::uint32_t>(c.code_point));
        }
    }
}

// bad_at is the offset of the first byte that can't continue the sequence. For a sequence cut
// short it equals the size given: E2 80 is fine as far as it goes, so the break is at 2. With E2
// 28 the second byte is already wrong, giving 1, and FF can't lead at all, giving 0.
TEST(Utf8, LengthReportsTheFirstBreakingByte) {
    // Starts at a value none of the calls should give, so a bad_at left unwritten would show.
    std::size_t bad_at = 99;
    EXPECT_EQ(utf8_sequence_length(reinterpret_cast<const unsigned char*>("\xE2\x80"), 2, bad_at), 0u);
    EXPECT_EQ(bad_at, 2u);
    EXPECT_EQ(utf8_sequence_length(reinterpret_cast<const unsigned char*>("\xE2\x28\xA1"), 3, bad_at), 0u);
    EXPECT_EQ(bad_at, 1u);
    EXPECT_EQ(utf8_sequence_length(reinterpret_cast<const unsigned char*>("\xFF"), 1, bad_at), 0u);
    EXPECT_EQ(bad_at, 0u);
}

// The longest run of bytes that could still begin a valid character gets one replacement, and
// decoding starts afresh at the byte that broke it. F0 9F 98 followed by a whole emoji thus gives
// one U+FFFD and the emoji. In F0 80 80 the second byte already rules out any character, so F0
// stands alone and each stray 80 gets its own replacement, three in all.
TEST(Utf8, LossyConversionReplacesEachIllFormedPartAndKeepsGoodText) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // C0 starts nothing: a replacement per byte
        {"x\xE2\x80", "x\xEF\xBF\xBD"},            // a sequence cut short: one replacement
        {"\xE2\x82"
         "A",
         "\xEF\xBF\xBD"
         "A"},
        {"\xF0\x9F\x98"
         "\xF0\x9F\x98\x80",
         "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"\xF0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: no start fits
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out) << testing::PrintToString(in);

    // decode_utf8 follows the same replacement rule but yields code points.
    EXPECT_EQ(decode_utf8("a\xC3\xA9\xFF\xF0\x9F\x98\x80"), (std::vector<char32_t>{U'a', 0xE9, 0xFFFD, 0x1F600}));
    EXPECT_EQ(decode_utf8("\xE2\x82"
                          "A"),
              (std::vector<char32_t>{0xFFFD, U'A'}));
    std::string round;
    // One code point for each encoded length from one to four bytes; 0x7FF and 0x10FFFF are the
    // highest for two and four. U+FFFD is also a valid character in its own right and must survive
    // the round trip.
    for (char32_t c : {char32_t{0x41}, char32_t{0x7FF}, char32_t{0xFFFD}, char32_t{0x10FFFF}}) append_utf8(round, c);
    EXPECT_EQ(round, "A\xDF\xBF\xEF\xBF\xBD\xF4\x8F\xBF\xBF");
    EXPECT_EQ(decode_utf8(round), (std::vector<char32_t>{0x41, 0x7FF, 0xFFFD, 0x10FFFF}));
}

TEST(WhiteSpace, EveryWhiteSpaceCodePointIsTrimmedFromBothEnds) {
    const std::vector<char32_t> white{0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : white) {
        std::string blank;
        append_utf8(blank, c);
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
        // The blank inside "x y" must stay: only the ends are trimmed, however many blanks stand
        // there.
        EXPECT_EQ(trim_unicode_white_space(blank + "x y" + blank + blank), "x y")
            << std::hex << static_cast<std::uint32_t>(c);
        // Both lengths are in bytes, not characters: 1 for a tab, 2 for U+00A0, 3 for U+3000.
        EXPECT_EQ(leading_white_space_length(blank + "x"), blank.size());
        EXPECT_EQ(trailing_white_space_length("x" + blank), blank.size());
        EXPECT_TRUE(is_blank(blank));
    }
}

TEST(WhiteSpace, NeighboursOfTheWhiteSpaceSetAndMalformedBytesStay) {
    // Characters next to the White_Space ones, and ones often taken for blanks.
    for (char32_t c : {char32_t{0x08}, char32_t{0x0E}, char32_t{0x1F}, char32_t{0x84}, char32_t{0x86}, char32_t{0x9F},
                       char32_t{0x180E}, char32_t{0x200B}, char32_t{0x200C}, char32_t{0x2060}, char32_t{0x2027},
                       char32_t{0x202A}, char32_t{0xFEFF}, char32_t{0x3001}}) {
        std::string text;
        append_utf8(text, c);
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
        EXPECT_EQ(trim_unicode_white_space(text), text) << std::hex << static_cast<std::uint32_t>(c);
    }
    // A malformed sequence stops the trim; the blanks beyond it stay.
    EXPECT_EQ(trim_unicode_white_space(" \xFF \xE3\x80\x80"), "\xFF");
    // Read backwards, the last bytes could pass for U+3000 if the extra one were skipped; the trim
    // has to stop at it.
    EXPECT_EQ(trim_unicode_white_space("x\xE3\x80\x80\x80 "), "x\xE3\x80\x80\x80");  // an extra continuation byte
    EXPECT_EQ(trim_unicode_white_space("\x80\xE2\x80"), "\x80\xE2\x80");             // a cut-off blank
    EXPECT_EQ(trim_unicode_white_space("\xC0\xA0 "), "\xC0\xA0");                    // an overlong space
    EXPECT_EQ(trimmed_copy(" \t\r\n"), "");
    EXPECT_EQ(trim_unicode_white_space(""), "");
}

// Blank text gives no value at all rather than an empty string, so a caller can tell a missing
// setting from a real one with a single check.
TEST(WhiteSpace, TrimmedOrNoneGivesNothingForBlankText) {
    struct Case {
        std::string_view text;
        std::optional<std::string> want;
    };
    for (const Case& c : std::vector<Case>{{"", std::nullopt},
                                           {" \t\r\n", std::nullopt},
                                           {"\xE3\x80\x80\xC2\xA0", std::nullopt},  // U+3000, U+00A0
                                           {"  a b  ", "a b"},
                                           {"\xE3\x80\x80id\xE2\x80\xAF", "id"},
                                           {"\xFF ", "\xFF"}}) {  // a malformed byte is kept
        EXPECT_EQ(trimmed_or_none(c.text), c.want) << c.text;
    }
}

// A run of mixed white space becomes one ASCII blank, whatever it was made of, and runs at either
// end vanish.
TEST(WhiteSpace, CollapseJoinsWordsWithSingleBlanks) {
    struct Case {
        std::string_view text, want;
    };
    for (const Case& c : std::vector<Case>{{"", ""},
                                           {" \t\n ", ""},
                                           {"a", "a"},
                                           {"  a \r\n\t b  ", "a b"},
                                           {"a\xE3\x80\x80\xC2\xA0"
                                            "b",
                                            "a b"},
                                           {"x\xFF  y", "x\xFF y"},  // malformed bytes stay inside a word
                                           {"a--b", "a--b"}}) {
        EXPECT_EQ(collapse_white_space(c.text), c.want) << c.text;
    }
}

TEST(AsciiText, LetterAndDigitClassesAreAsciiOnly) {
    for (char c : std::string_view("azAZ")) EXPECT_TRUE(is_ascii_letter(c)) << c;
    // The four signs lie just outside A to Z and a to z; the last two chars are the separate bytes
    // of ä.
    for (char c : std::string_view("@[`{09\xC3\xA4")) EXPECT_FALSE(is_ascii_letter(c)) << c;
    for (char c : std::string_view("0123456789")) EXPECT_TRUE(is_ascii_digit(c)) << c;
    for (int c : std::initializer_list<int>{'/', ':', 'a', -1, 0xB2}) EXPECT_FALSE(is_ascii_digit(c)) << c;
}

TEST(AsciiText, UpperCaseTrimmedLowerCaseAndAlphanumericClass) {
    EXPECT_EQ(ascii_upper("2k-\xC3\xA4"
                          "z"),
              "2K-\xC3\xA4"
              "Z");
    // Trimming goes by Unicode white space, lowering by ASCII alone, so Ä in the next check keeps
    // its case.
    EXPECT_EQ(ascii_lower_trimmed("\xE3\x80\x80 Auto\t"), "auto");  // U+3000 is trimmed too
    EXPECT_EQ(ascii_lower_trimmed(" \xC3\x84"
                                  "B "),
              "\xC3\x84"
              "b");
    for (char c : std::string_view("azAZ09")) EXPECT_TRUE(is_ascii_alphanumeric(c)) << c;
    for (char c : std::string_view("/:@[`{-_\xC3")) EXPECT_FALSE(is_ascii_alphanumeric(c)) << c;
}

// Unlike ascii_lower this maps letters beyond ASCII. Malformed bytes are copied, not replaced, so
// the text around them is lowered and nothing else changes.
TEST(Utf8, UnicodeLowerMapsEveryCodePointAndKeepsBadBytes) {
    EXPECT_EQ(unicode_lower("PNG"), "png");
    EXPECT_EQ(unicode_lower("\xC3\x84\xCE\xA3X"), "\xC3\xA4\xCF\x83x");  // ÄΣX -> äσx
    EXPECT_EQ(unicode_lower("A\xFF\xC0\x80"
                            "B"),
              "a\xFF\xC0\x80"
              "b");
}

// Turns a count of characters into a byte length that never cuts a character: two é take 4 bytes.
// A count beyond the end gives the whole size.
TEST(Utf8, PrefixBytesCountCharacters) {
    struct Case {
        std::string_view text;
        std::size_t count;
        std::size_t bytes;
    };
    for (const Case& c : std::vector<Case>{{"abc", 2, 2},
                                           {"abc", 9, 3},
                                           {"\xC3\xA9\xC3\xA9x", 2, 4},
                                           {"\xFF\xC3\xA9", 2, 3},  // a bad byte is one character
                                           {"", 3, 0}}) {
        EXPECT_EQ(utf8_prefix_bytes(c.text, c.count), c.bytes) << c.text << " " << c.count;
    }
}

// The sum is held at the type's limit: the upper one for unsigned and signed types, and also the
// lower one for signed types when a negative is added. u32_max - 1 plus 1 reaches the limit
// exactly, without overflow.
TEST(Saturating, AddStopsAtTheLimitsInsteadOfWrapping) {
    constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(saturating_add<std::uint32_t>(1, 2), 3u);
    EXPECT_EQ(saturating_add<std::uint32_t>(u32_max - 1, 1), u32_max);
    EXPECT_EQ(saturating_add<std::uint32_t>(u32_max, 1), u32_max);
    EXPECT_EQ(saturating_add<std::uint32_t>(1, u32_max), u32_max);
    EXPECT_EQ(saturating_add<std::uint64_t>(u64_max - 5, 10), u64_max);
    EXPECT_EQ(saturating_add<std::uint64_t>(0, 0), 0u);
    EXPECT_EQ(saturating_add<std::int64_t>(i64_max - 1, 5), i64_max);
    EXPECT_EQ(saturating_add<std::int64_t>(-3, 5), 2);
    EXPECT_EQ(saturating_add<std::int64_t>(i64_min + 1, -5), i64_min);
    EXPECT_EQ(saturating_add<std::int64_t>(5, -7), -2);
}

}  // namespace
}  // namespace quorvane::base::text_test
