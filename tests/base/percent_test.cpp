/*
 * Pins percent encoding and decoding with tables of input and exact output. Encoding takes the set
 * of bytes to keep as an argument, so one mixed input run through several sets shows what each
 * lets through. Decoding is lenient: an escape that isn't well formed stays as text.
 */
#include "base/percent.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorvane::base::percent_test {
namespace {

// Every printable ASCII character, DEL, a control byte and a UTF-8 pair.
constexpr std::string_view kMixed =
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\x7F\x01\xC3\xA9";

// A byte outside the kept set becomes % and two upper-case hex digits, so é, two bytes in UTF-8,
// becomes %C3%A9. The unreserved and path sets differ here only in the slash.
TEST(PercentEncode, KeepsOnlyTheGivenBytes) {
    const struct {
        std::string_view name;
        ByteSet kept;
        std::string_view expected;
    } cases[] = {
        {"unreserved (service ids, model names)", kUnreservedBytes,
         "%20%21%22%23%24%25%26%27%28%29%2A%2B%2C-.%2F0123456789%3A%3B%3C%3D%3E%3F%40ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%"
         "5D%5E_%60abcdefghijklmnopqrstuvwxyz%7B%7C%7D~%7F%01%C3%A9"},
        {"paths (trash records, relative file paths)", kPathBytes,
         "%20%21%22%23%24%25%26%27%28%29%2A%2B%2C-./0123456789%3A%3B%3C%3D%3E%3F%40ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%"
         "5D%5E_%60abcdefghijklmnopqrstuvwxyz%7B%7C%7D~%7F%01%C3%A9"},
        {"a web URL's path segment", ByteSet::range(0x20, 0x7E).without(" \"#<>?^`{}/\\%"),
         "%20!%22%23$%25&'()*+,-.%2F0123456789:;%3C=%3E%3F@ABCDEFGHIJKLMNOPQRSTUVWXYZ[%5C]%5E_%60abcdefghijklmnopqrstu"
         "vwxyz%7B|%7D~%7F%01%C3%A9"},
        {"nothing kept", ByteSet(), "%41%00%FF"},
    };
    for (const auto& row : cases) {
        // The empty set gets a short input of its own, whose NUL and 0xFF show that bytes at both
        // ends of the range are escaped.
        const std::string_view input = row.kept.contains('A') ? kMixed : std::string_view("A\0\xFF", 3);
        EXPECT_EQ(percent_encode(input, row.kept), row.expected) << row.name;
    }
    std::string out = "x=";
    append_percent_encoded(out, "a b", kUnreservedBytes);
    EXPECT_EQ(out, "x=a%20b");
}

// Dots are normally kept, so a segment that is exactly "." or ".." has them escaped; otherwise it
// would still mean a directory step. Inside longer text they can stay, because the slashes around
// them are escaped.
TEST(PercentEncode, PathSegmentCannotClimb) {
    const struct {
        std::string_view text, expected;
    } cases[] = {
        {"task/../1 2?x#y", "task%2F..%2F1%202%3Fx%23y"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"...", "..."},
        {"a-b_c.d~9", "a-b_c.d~9"},
        {"", ""},
    };
    for (const auto& row : cases) EXPECT_EQ(percent_encode_path_segment(row.text), row.expected) << row.text;
}

// After a % that starts no escape, reading resumes at the very next byte: "%%41" gives "%A". A
// plus is turned into a blank only where it stood in the input, so %2B yields "+" in both modes.
TEST(PercentDecode, EscapesOnlyWhereWellFormed) {
    const struct {
        std::string_view text;
        PlusSign plus;
        std::string expected;
    } cases[] = {
        {"a%20b", PlusSign::Kept, "a b"},
        {"%41%4a%4A", PlusSign::Kept, "AJJ"},
        {"%zz%2%", PlusSign::Kept, "%zz%2%"},
        {"%%41", PlusSign::Kept, "%A"},
        {"%FF%00x", PlusSign::Kept, std::string("\xFF\0x", 3)},  // bytes as they are, UTF-8 or not
        {"a+b%2B", PlusSign::Kept, "a+b+"},
        {"a+b%2B", PlusSign::Space, "a b+"},
        {"", PlusSign::Space, ""},
    };
    for (const auto& row : cases) EXPECT_EQ(percent_decode(row.text, row.plus), row.expected) << row.text;
}

}  // namespace
}  // namespace quorvane::base::percent_test
