// Syntax faults of the text reader, with their exact texts and positions.
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.hpp"

namespace quorvane::codec {
namespace {

// Feeds JSON texts to parse_json, and in one test to from_text, and checks what comes back: the
// exact fault text with its line and column, or the value with its held type and its text from
// write_json. A table of faulty texts drives one parameterized test; the other tests build their
// inputs in loops or small tables and cover nesting depth, numbers, strings and objects. Random
// inputs come from generators with fixed seeds, so a failing text turns up again on the next run.
// The tests share no mutable state and can run in any order.
struct SyntaxCase {
    // A literal converts to a string_view up to its first zero byte, so a text with a raw zero
    // byte inside would be cut short here.
    std::string_view text;
    std::string_view error;  // full text with its position
};

// Empty on purpose: TEST_P needs a fixture class that carries the parameter type, and GetParam
// comes from the base.
class SyntaxFaults : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxFaults, ParseJsonGivesTheSystemText) {
    const auto& c = GetParam();
    const auto result = parse_json(c.text);
    // Must stay an ASSERT: error() may be called only on a failed result, so an accepted text has
    // to end the test here.
    ASSERT_FALSE(result) << "accepted: " << c.text;
    EXPECT_EQ(result.error().text(), c.error) << "input: " << c.text;
}

const SyntaxCase kSyntaxCases[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"  \n ", "EOF while parsing a value at line 2 column 1"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"[,1]", "expected value at line 1 column 2"},
    {"]", "expected value at line 1 column 1"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"{\"a\":}", "expected value at line 1 column 6"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
    {"tru", "EOF while parsing a value at line 1 column 3"},
    {"trux", "expected ident at line 1 column 4"},
    {"nulL", "expected ident at line 1 column 4"},
    {"fals", "EOF while parsing a value at line 1 column 4"},
    {"[true]x", "trailing characters at line 1 column 7"},
    {"{}\n\n  {}", "trailing characters at line 3 column 3"},
    {"1 2", "trailing characters at line 1 column 3"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"\"a\\", "EOF while parsing a string at line 1 column 3"},
    {"\"\\x\"", "invalid escape at line 1 column 3"},
    {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
    {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
    {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"[\"\t\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
    {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
    {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
    {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
    {"\"\xe0\x80\x80\"", "invalid unicode code point at line 1 column 3"},  // overlong
    {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},  // encoded surrogate
    {"\"\xc3", "EOF while parsing a string at line 1 column 2"},
    {"01", "invalid number at line 1 column 2"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"-a", "invalid number at line 1 column 2"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.x", "invalid number at line 1 column 3"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+", "EOF while parsing a value at line 1 column 3"},
    {"1ex", "invalid number at line 1 column 3"},
    {"+1", "expected value at line 1 column 1"},
    {".5", "expected value at line 1 column 1"},
    {"1e400", "number out of range at line 1 column 5"},
    {"[-1.5e309]", "number out of range at line 1 column 9"},
    {R"({"a":01})", "invalid number at line 1 column 7"},
    {R"({"a":-})", "invalid number at line 1 column 7"},
    {R"({"a":-)", "EOF while parsing a value at line 1 column 6"},
    {R"({"a":1.})", "invalid number at line 1 column 8"},
    {R"({"a":1e400})", "number out of range at line 1 column 10"},
    {R"({"a":2,"b":-1.5e309,"c":1})", "number out of range at line 1 column 19"},
    {R"({"a" : 1 "b":2})", "expected `,` or `}` at line 1 column 10"},
    {R"({"a":1,"a"  2})", "expected `:` at line 1 column 13"},
    {"{\"a\":\"\\\"\"\n,\"b\":[1,\n  x]}", "expected value at line 3 column 3"},
    {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // a byte-order mark is no whitespace
    {"\f1", "expected value at line 1 column 1"},
};

// Each table row becomes a test of its own, numbered by its place in the table. A row inserted in
// the middle shifts the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Reader, SyntaxFaults, ::testing::ValuesIn(kSyntaxCases));

// Wraps inner in the given number of brackets: nested(2, "1") is "[[1]]". The count must not be
// negative, since it becomes an unsigned length.
std::string nested(int levels, std::string_view inner = "") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// The budget is 127 open levels. The reported column 128 is the 128th opening bracket itself, so
// the fault comes on entering that level and not at its end.
TEST(NestingBudget, HundredTwentySevenLevelsReadAndOneMoreFails) {
    EXPECT_TRUE(parse_json(nested(127)));
    const auto deep = parse_json(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");
    // The same depth built from objects, to show that braces draw on the limit as brackets do.
    // Each level adds the five bytes {"a": and the innermost value is 1.
    const std::string objects = [] {
        std::string s;
        for (int i = 0; i < 128; ++i) s += "{\"a\":";
        return s + "1" + std::string(128, '}');
    }();
    EXPECT_EQ(parse_json(objects).error().message, "recursion limit exceeded");
}

// Depth is what is open at one time, not the brackets seen so far. Here at most 101 are open, the
// outer one and 100 inside, although the text opens 30,001. If closing did not return a unit, the
// second element would already need 201.
TEST(NestingBudget, ClosedBracketsGiveTheirUnitBack) {
    std::string wide = "[";
    for (int i = 0; i < 300; ++i) wide += nested(100) + ",";
    // The last element is a plain 1 because the loop leaves a comma behind, and a closing bracket
    // right after it would be a trailing comma fault.
    wide += "1]";
    EXPECT_TRUE(parse_json(wide));
}

TEST(NestingBudget, ExhaustedBudgetDoesNotOverflowTheStack) {
    // Far past the limit: the reader stops at the 128th bracket.
    const std::string text(1'000'000, '[');
    EXPECT_EQ(parse_json(text).error().message, "recursion limit exceeded");
}

// One number text, the kind it must be held as, and the text expected from writing it back.
struct NumberCase {
    std::string_view text;
    Json::value_t type;
    std::string_view written;  // the value written back
};

// A number without point or exponent is held as unsigned up to 18446744073709551615, or as signed
// if negative and not below -9223372036854775808; one step beyond either end it becomes a float. A
// point or an exponent makes it a float even when it is whole, so 1e3 comes back as 1000.0. The
// integer -0 becomes unsigned 0 and loses its sign, while -0.0 and the underflowing -1e-400 keep
// it.
TEST(GenericNumbers, HeldAsU64I64OrF64) {
    const NumberCase cases[] = {
        {"0", Json::value_t::number_unsigned, "0"},
        {"-0", Json::value_t::number_unsigned, "0"},
        {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
        {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e19"},
        {"10000000000000000000", Json::value_t::number_unsigned, "10000000000000000000"},
        {"99999999999999999999", Json::value_t::number_float, "1e20"},
        {"99999999999999999999.5", Json::value_t::number_float, "1e20"},
        {"1234567890123456789.0", Json::value_t::number_float, "1.2345678901234568e18"},
        {"-1", Json::value_t::number_integer, "-1"},
        {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
        {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e18"},
        {"1.0", Json::value_t::number_float, "1.0"},
        {"1e3", Json::value_t::number_float, "1000.0"},
        {"1E+3", Json::value_t::number_float, "1000.0"},
        {"-0.0", Json::value_t::number_float, "-0.0"},
        {"1e-400", Json::value_t::number_float, "0.0"},
        {"-1e-400", Json::value_t::number_float, "-0.0"},
        {"0.000001", Json::value_t::number_float, "1e-6"},
        {"123456789012345678901234567890", Json::value_t::number_float, "1.2345678901234568e29"},
        {"1.7976931348623157e308", Json::value_t::number_float, "1.7976931348623157e308"},
    };
    for (const auto& c : cases) {
        const auto v = parse_json(c.text);
        // The streamed error() runs only when the assertion fails, so it is never called on a good
        // value.
        ASSERT_TRUE(v) << c.text << ": " << v.error().text();
        // The written text alone could not tell a signed integer from an unsigned one, so the held
        // type is compared as well.
        EXPECT_EQ(v->type(), c.type) << c.text;
        EXPECT_EQ(write_json(*v), c.written) << c.text;
    }
}

// Integers of every length, read in blocks of digits, keep their exact value.
TEST(GenericNumbers, IntegersOfEveryLengthKeepTheirValue) {
    std::mt19937_64 random(5);
    for (int i = 0; i < 50'000; ++i) {
        // The shift of 0 to 63 bits spreads the values over all lengths. Unshifted 64-bit draws
        // would nearly all have 19 or 20 digits and leave the short ones untested.
        const std::uint64_t u = random() >> (random() % 64);
        // Inside the list the digits are followed by a bracket, so the reader has to find their
        // end before the end of the text.
        const auto v = parse_json("[" + std::to_string(u) + "]");
        ASSERT_TRUE(v) << u;
        EXPECT_EQ((*v)[0].get<std::uint64_t>(), u);
        // Halving u keeps it at or below 9223372036854775807, so the cast to signed and the
        // negation below cannot overflow.
        const auto n = static_cast<std::int64_t>(u >> 1);
        // When u is 0 or 1 this writes -0, which is held as unsigned; reading it as a signed
        // integer still gives 0.
        const auto w = parse_json("{\"n\":-" + std::to_string(n) + "}");
        ASSERT_TRUE(w) << n;
        EXPECT_EQ((*w)["n"].get<std::int64_t>(), -n);
    }
}

// Short decimals skip the general conversion; each must give the same double,
// bit for bit, including the mantissas and powers at the edge of that path.
TEST(GenericNumbers, DecimalsReadAsTheGeneralConversionDoes) {
    // Hand-picked edges. 9007199254740992 is 2^53, up to which a double holds every integer, and
    // the value ending in 993 has no double of its own. 1e22 is the largest power of ten that a
    // double holds exactly, so 1e23 and 1e-23 lie just past it. 5e-324 reads as the smallest
    // positive double.
    std::vector<std::string> texts = {"0.0",
                                      "-0.0",
                                      "0e5",
                                      "-0e-5",
                                      "0.5",
                                      "7.5",
                                      "0.1",
                                      "0.3",
                                      "1.7976931348623157e308",
                                      "2.2250738585072014e-308",
                                      "9007199254740992.0",
                                      "9007199254740993.0",
                                      "9007199254740992e22",
                                      "9007199254740992e23",
                                      "1e22",
                                      "1e23",
                                      "1e-22",
                                      "1e-23",
                                      "9007199254740993e-22",
                                      "123456789012345678.5",
                                      "0.000000000000000000000000001",
                                      "4.35",
                                      "1234.5678901234567",
                                      "-1234.5678901234567",
                                      "1e-4",
                                      "12345678901234567890e-10",
                                      "5e-324"};
    std::mt19937_64 random(11);
    for (int i = 0; i < 50'000; ++i) {
        // The modulus runs from 2 to 2^60, so the digit strings range from one digit to nineteen.
        std::string digits = std::to_string(random() % (std::uint64_t{1} << (1 + random() % 60)));
        // Runs from 0 to the number of digits, both included: 0 puts every digit after the point,
        // the full length leaves no fraction.
        const std::size_t point = random() % (digits.size() + 1);
        std::string text = random() % 2 ? "-" : "";
        // With the digits 123, a point of 0 gives 0.123, 1 gives 1.23 and 3 gives 123. The added 0
        // is needed because JSON does not let a number begin with a point.
        text += point == 0 ? "0" : digits.substr(0, point);
        if (point < digits.size()) text += "." + digits.substr(point);
        // About a third of the texts get an exponent from -30 to 30. The cast comes before the
        // subtraction because the unsigned result would wrap around below zero.
        if (random() % 3 == 0) text += "e" + std::to_string(static_cast<int>(random() % 61) - 30);
        // Without a point or an exponent the text would be read as an integer and fail the type
        // check below.
        if (point == digits.size() && text.find('e') == std::string::npos) text += ".0";
        if (text.size() > 1 && text[text[0] == '-'] == '0' &&
            std::isdigit(static_cast<unsigned char>(text[text[0] == '-' ? 2 : 1])))
            continue;  // a leading zero before more digits is no JSON number
        texts.push_back(std::move(text));
    }
    for (const auto& text : texts) {
        double expected = 0;
        // The reference value. A text outside the range of double would give an error code and no
        // value, so such texts do not belong in this list.
        const auto r = std::from_chars(text.data(), text.data() + text.size(), expected);
        ASSERT_EQ(r.ec, std::errc{}) << text;
        const auto v = parse_json(text);
        ASSERT_TRUE(v) << text << ": " << v.error().text();
        // Checked before the value is read, because get<double> would also convert an integer.
        ASSERT_EQ(v->type(), Json::value_t::number_float) << text;
        // The bits are compared because == takes 0.0 and -0.0 as equal and would hide a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v->get<double>()), std::bit_cast<std::uint64_t>(expected)) << text;
    }
}

TEST(GenericStrings, EscapesAndSurrogatePairsAreDecoded) {
    // In the raw literal the escapes reach the reader undecoded. The pair d83d, de00 combines to
    // 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600. The last element holds the same kinds of
    // characters as plain UTF-8 bytes, which must pass through unchanged.
    const auto v = parse_json(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d", "\ud83d\ude00", "\u0000", "é中😀"])");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
    EXPECT_EQ((*v)[1], "é中");
    EXPECT_EQ((*v)[2], "😀");
    // Compared as a string of length one, since a literal would end at its zero byte and look
    // empty.
    EXPECT_EQ((*v)[3].get<std::string>(), std::string(1, '\0'));
    EXPECT_EQ((*v)[4], "é中😀");
}

TEST(GenericObjects, RepeatedKeyKeepsTheLastValueAndKeysSortByBytes) {
    const auto v = parse_json(R"({"b":1,"a":{"x":1},"a":[2],"\u00e9":0,"Z":0})");
    ASSERT_TRUE(v) << v.error().text();
    // Z is 0x5a, a is 0x61 and é starts with 0xc3, which gives this order. The second "a" replaces
    // the earlier object whole; the two are not merged.
    EXPECT_EQ(write_json(*v), R"({"Z":0,"a":[2],"b":1,"é":0})");
}

// The repeat comes right after its first use, after a greater key, and amid keys that arrive out
// of order. In each case one entry remains, at its sorted place.
TEST(GenericObjects, RepeatedKeysInOrderOrNotKeepTheLastValue) {
    const struct {
        std::string_view text;
        std::string_view written;
    } cases[] = {
        {R"({"a":1,"b":2,"b":3})", R"({"a":1,"b":3})"},  // the greatest key again
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {R"({"c":1,"b":2,"a":3,"d":4,"b":5})", R"({"a":3,"b":5,"c":1,"d":4})"},
        {R"({"b":{"x":[1]},"b":{}})", R"({"b":{}})"},
    };
    for (const auto& c : cases) {
        const auto v = parse_json(c.text);
        ASSERT_TRUE(v) << v.error().text();
        EXPECT_EQ(write_json(*v), c.written) << c.text;
    }
}

// A piece of string text and what reading it gives: the decoded bytes, or
// the fault with the column counted from the piece's first byte.
struct StringPiece {
    std::string text;
    // Left empty for a faulty piece, where it is not looked at.
    std::string decoded;
    // Empty means the piece can be read; the test chooses its branch by this.
    std::string_view fault = {};
    // Counts from 1, so a fault at the third byte of the piece is column 3.
    std::size_t column = 0;
};

TEST(GenericStrings, PiecesAnywhereInShortAndLongTexts) {
    const std::string_view control = "control character (\\u0000-\\u001F) found while parsing a string";
    const StringPiece pieces[] = {
        {"\\\"", "\""},
        {"\\n", "\n"},
        {"\\u00e9", "\xc3\xa9"},
        {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
        {"\xe4\xb8\xad", "\xe4\xb8\xad"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\x7f", "\x7f"},
        {"\xff", "", "invalid unicode code point", 1},
        {"\xe4\xb8x", "", "invalid unicode code point", 3},
        {"\xed\xa0\x80", "", "invalid unicode code point", 2},
        {"\x01", "", control, 1},
        {"\\x", "", "invalid escape", 2},
    };
    // Plain runs on both sides, of every length around the 8- and 16-byte
    // steps of the scan, so the piece falls on and across every boundary.
    for (const auto& piece : pieces) {
        // Shifts the piece one byte at a time, from right after the opening quote to past the
        // second 16-byte step.
        for (std::size_t before = 0; before <= 34; ++before) {
            for (std::size_t after : {0, 1, 7, 8, 15, 16, 17, 31}) {
                const std::string inner = std::string(before, 'a') + piece.text + std::string(after, 'b');
                const std::string text = "\"" + inner + "\"";
                const auto as_value = parse_json(text);
                // The typed reader must agree with the generic one on both the decoded bytes and
                // the fault text.
                const auto as_string = from_text<std::string>(text);
                // Here the same string stands as an object key, which must decode and fail as a
                // value does.
                const auto as_key = parse_json("{" + text + ":0}");
                // With more text after it, a short string is read in one block.
                const std::string more(20, ' ');
                const auto in_list = parse_json("[" + text + "," + more + "1]");
                const auto key_in_list = parse_json("{" + text + ":0," + more + "\"~\":1}");
                if (piece.fault.empty()) {
                    const std::string decoded = std::string(before, 'a') + piece.decoded + std::string(after, 'b');
                    ASSERT_TRUE(in_list) << in_list.error().text();
                    EXPECT_EQ((*in_list)[0].get<std::string>(), decoded);
                    ASSERT_TRUE(key_in_list) << key_in_list.error().text();
                    EXPECT_TRUE(key_in_list->contains(decoded));
                    ASSERT_TRUE(as_value) << as_value.error().text();
                    EXPECT_EQ(as_value->get<std::string>(), decoded);
                    ASSERT_TRUE(as_string);
                    EXPECT_EQ(*as_string, decoded);
                    ASSERT_TRUE(as_key);
                    EXPECT_TRUE(as_key->contains(decoded));
                    // A readable piece has no fault to compare, so the checks below are for faulty
                    // pieces.
                    continue;
                }
                // The 1 is the opening quote. With three a's before it, the escape \x has its
                // fault at its second byte: 1 + 3 + 2 = column 6.
                const std::string fault =
                    std::string(piece.fault) + " at line 1 column " + std::to_string(1 + before + piece.column);
                ASSERT_FALSE(as_value) << text;
                EXPECT_EQ(as_value.error().text(), fault);
                ASSERT_FALSE(as_string);
                EXPECT_EQ(as_string.error().text(), fault);
                ASSERT_FALSE(as_key);
                // One column further than above, because a bracket or brace stands before the
                // quote.
                const std::string shifted =
                    std::string(piece.fault) + " at line 1 column " + std::to_string(2 + before + piece.column);
                EXPECT_EQ(as_key.error().text(), shifted);
                ASSERT_FALSE(in_list);
                EXPECT_EQ(in_list.error().text(), shifted);
                ASSERT_FALSE(key_in_list);
                EXPECT_EQ(key_in_list.error().text(), shifted);
            }
        }
        // Cut off inside the string: the end of the text is the fault.
        const std::string cut = "\"" + std::string(20, 'a') + piece.text;
        // A faulty piece is left out because it brings a fault of its own, and this check is about
        // the end of the text.
        if (piece.fault.empty() && piece.text.back() != '"') {
            const auto v = parse_json(cut);
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().text(), "EOF while parsing a string at line 1 column " + std::to_string(cut.size()));
        }
    }
}

TEST(GenericObjects, WhitespaceIsOnlySpaceTabLineFeedAndReturn) {
    // Puts whitespace around every kind of token. Its counterpart is in the table at the top,
    // where a form feed and a byte-order mark before a value are faults.
    const auto v = parse_json(" \t\r\n{ \"a\" :\r\n[ 1 , 2 ] } \n");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(write_json(*v), R"({"a":[1,2]})");
}

}  // namespace
}  // namespace quorvane::codec
