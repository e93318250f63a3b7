// The writer's forms: floats, escaping, record layout, indentation.
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "codec/records.hpp"

namespace quorvane::codec::testing {
namespace {

// The table pins both switches of form: 1e-5 is still written plainly while 9.99999e-6 has an
// exponent, and 9999999999999998.0 is plain while 1e16 is not. Values that JSON cannot express,
// NaN and the infinities, become null.
TEST(WriterFloats, ShortestRoundTripInTheSystemForm) {
    const struct {
        double value;
        std::string_view text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.25, "0.25"},
        {1920.0, "1920.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e-5, "0.00001"},
        {9.99999e-6, "9.99999e-6"},
        {1.5e-7, "1.5e-7"},
        {1e16, "1e16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.2345e20, "1.2345e20"},
        {-1e100, "-1e100"},
        {123456789.123, "123456789.123"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_float(c.value), c.text) << c.value;
        EXPECT_EQ(write_json(Json(c.value)), c.text);
    }
    // The float must be written with its own shortest digits. Widened to double first, 0.1f would
    // come out as 0.10000000149011612.
    EXPECT_EQ(to_text(0.1f), "0.1");
    EXPECT_EQ(to_text(16777216.0f), "16777216.0");
}

// The plain form as std::to_chars gives it, with ".0" added to whole numbers:
// the writer's short-decimal path must agree with it on every value.
std::string general_fixed_form(double x) {
    // The buffer is ample for what the caller passes, magnitudes from 1e-5 to below 1e16: a sign,
    // a point, some leading zeros and at most 17 significant digits.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    std::string out(buf, r.ptr);
    // Shortest fixed output for 1920.0 is "1920", which would read back as an integer; the suffix
    // keeps it a float.
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

// Compares format_float with the general form over three groups: chosen edge values, a grid of
// short decimals with their neighbours, and random numbers.
TEST(WriterFloats, ShortDecimalsMatchTheGeneralShortestForm) {
    // 0.1 + 0.2 needs 17 digits, 0.30000000000000004, so it is no short decimal. The large whole
    // numbers lie around 2^51, 2^52 and 2^53; the literal 9007199254740993.0 is 2^53 + 1, which a
    // double cannot hold, and becomes 9007199254740992.
    std::vector<double> values = {0.1 + 0.2,
                                  1.0 / 3.0,
                                  0.5,
                                  7.5,
                                  1920.0,
                                  -0.001,
                                  0.000015,
                                  0.00001,
                                  123456.789,
                                  2251799813685247.0,
                                  2251799813685248.0,
                                  4503599627370497.0,
                                  9007199254740993.0,
                                  225179981368524.7,
                                  22517998136852.48,
                                  9999999999999998.0,
                                  0.1234567};
    // Short decimals with every count of digits after the point, and their
    // nearest neighbours, which are no short decimal.
    for (std::int64_t n : {1LL, 7LL, 10LL, 25LL, 999LL, 1001LL, 123456LL, 9999999LL, 2251799813685247LL}) {
        // Ten scales, 1 to 1e9, move the point through the digits: 25 gives 25, 2.5, 0.25 and so
        // on. These powers of ten and the integers above are exact as doubles, so the division
        // rounds just once.
        for (double scale = 1; scale <= 1e9; scale *= 10) {
            for (const double x : {n / scale, -n / scale}) {
                values.push_back(x);
                values.push_back(std::nextafter(x, 0.0));
                values.push_back(std::nextafter(x, 1e300));
            }
        }
    }
    // The fixed seed gives the same engine output on each run, so a failure can be repeated with
    // the same build.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> coordinate(-5000.0, 5000.0);
    for (int i = 0; i < 20'000; ++i) {
        values.push_back(coordinate(random));
        values.push_back(static_cast<double>(random() % 1'000'000) / std::pow(10.0, static_cast<double>(random() % 9)));
        // Multiplying by 0.01 instead of dividing by 100 can land beside the short decimal: 35 *
        // 0.01 is 0.35000000000000003, not 0.35.
        values.push_back(static_cast<double>(random() % 100'000) * 0.01);
        // Random bits reach magnitudes that the ranges above do not. NaN, infinities and values
        // from 1e16 up are dropped, since they have no plain form to compare with; tiny ones are
        // dropped in the loop below.
        const double bits = std::bit_cast<double>(random());
        if (std::isfinite(bits) && std::fabs(bits) < 1e16) values.push_back(bits);
    }
    for (const double x : values) {
        // The comparison is strict, so 0.00001 itself is still checked. Zero is skipped here too
        // and is covered by the table test.
        if (std::fabs(x) < 1e-5) continue;  // the exponent form, not this path
        EXPECT_EQ(format_float(x), general_fixed_form(x)) << std::hexfloat << x;
    }
}

TEST(WriterFloats, FloatFieldHoldingNanIsWrittenAsNull) {
    Widths w;
    w.f64 = std::nan("");
    w.f32 = std::numeric_limits<float>::infinity();
    EXPECT_EQ(to_text(w), R"({"u8":0,"u16":0,"u32":0,"u64":0,"i32":0,"i64":0,"f64":null,"f32":null})");
}

TEST(WriterStrings, OnlyQuoteBackslashAndControlsAreEscaped) {
    // The zero byte is added as a char because a C string literal would end at it. The slash, the
    // byte 0x7f and the non-ASCII characters must come out unchanged.
    const std::string raw = std::string("a\"b\\c/d\b\f\n\r\t") + '\0' + "\x01\x1f\x7f é中😀";
    EXPECT_EQ(write_json(Json(raw)), "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f é中😀\"");
    // Long plain runs go through the fast path; the escape after them must still be seen.
    const std::string long_text = std::string(37, 'x') + "\n" + std::string(20, 'y') + "\"";
    // The quote is the last byte, index 58 of 59, so the scan must find it after it has resumed
    // behind the newline at index 37.
    EXPECT_EQ(write_json(Json(long_text)), "\"" + std::string(37, 'x') + "\\n" + std::string(20, 'y') + "\\\"\"");
}

// A well-formed start that is cut short gives one replacement for the whole piece, as with e4 b8.
// Where the second byte is not allowed after the first, each byte gives its own: a0 cannot follow
// ed, so ed a0 80 gives three, and 90 cannot follow f4, so that case gives four.
TEST(WriterStrings, BytesThatAreNoUtf8BecomeReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const struct {
        std::string raw;
        std::string written;
    } cases[] = {
        {"a\xff"
         "b",
         "\"a" + r + "b\""},
        {"\xe4\xb8", "\"" + r + "\""},  // cut short by the end of the text
        {"\xe4\xb8"
         "x",
         "\"" + r + "x\""},                                 // cut short by a plain byte
        {"\xed\xa0\x80", "\"" + r + r + r + "\""},          // an encoded surrogate
        {"\xc0\xaf", "\"" + r + r + "\""},                  // an overlong form
        {"\xf4\x90\x80\x80", "\"" + r + r + r + r + "\""},  // beyond U+10FFFF
        {"ok \xe4\xb8\xad\xf0\x9f\x98\x80", "\"ok \xe4\xb8\xad\xf0\x9f\x98\x80\""},
        // A bad byte and an escape after a well-formed run that is copied whole.
        {"long enough run \xe4\xb8\xad\xff\n", "\"long enough run \xe4\xb8\xad" + r + "\\n\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_text(c.raw), c.written);
        // Whatever the writer gives, the reader takes.
        EXPECT_TRUE(parse_json(c.written));
    }
}

// What each special piece becomes in the written text.
struct Piece {
    // The written form leaves out the quotes around the whole text, so it can be placed between
    // plain runs.
    std::string raw;
    std::string written;
};

TEST(WriterStrings, SpecialBytesAnywhereInShortAndLongTexts) {
    const std::string r = "\xEF\xBF\xBD";
    const Piece pieces[] = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\x01", "\\u0001"},
        {"\n", "\\n"},
        {"\x7f", "\x7f"},
        {"\xe4\xb8\xad", "\xe4\xb8\xad"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xff", r},
        {"\xe4\xb8", r},  // cut short by what follows, or by the end
    };
    // Plain runs on both sides, of every length around the 8- and 16-byte
    // steps of the scan, so the piece falls on and across every boundary.
    for (const auto& piece : pieces) {
        // Up to 34 bytes before the piece covers two full 16-byte steps and two bytes more, so the
        // piece can start at each offset within a step.
        for (std::size_t before = 0; before <= 34; ++before) {
            // Zero puts the piece at the very end of the text, where a cut-off sequence has no
            // following byte to reveal it.
            for (std::size_t after : {0, 1, 7, 8, 15, 16, 17, 31}) {
                const std::string raw = std::string(before, 'a') + piece.raw + std::string(after, 'b');
                const std::string written =
                    "\"" + std::string(before, 'a') + piece.written + std::string(after, 'b') + "\"";
                // ASSERT ends the test at the first mismatch; nine pieces, 35 leading lengths and
                // eight trailing lengths make 2520 texts that could otherwise fail one by one.
                ASSERT_EQ(write_json(Json(raw)), written) << before << " " << after << " " << piece.written;
                const auto back = parse_json(written);
                ASSERT_TRUE(back);
                // A replaced byte is lost: what reads back is U+FFFD, not the raw input, so
                // equality is expected just for pieces that were kept or escaped.
                if (piece.written != r) {
                    EXPECT_EQ(back->get<std::string>(), raw);
                }
            }
        }
    }
}

TEST(WriterStrings, DescribedStringsUseTheSameEscaping) {
    EXPECT_EQ(describe_found(Json("a\"\\\n")), R"(string "a\"\\\n")");
    // In a description NaN is named as such, although the writer turns the same value into null.
    EXPECT_EQ(describe_found(Json(std::nan(""))), "floating point `NaN`");
    EXPECT_EQ(describe_found(Json(-1)), "integer `-1`");
    EXPECT_EQ(describe_found(Json(5)), "integer `5`");
    EXPECT_EQ(describe_found(Json(8.0)), "floating point `8.0`");
    EXPECT_EQ(describe_found(Json::array()), "sequence");
    EXPECT_EQ(describe_found(Json::object()), "map");
    EXPECT_EQ(describe_found(Json(false)), "boolean `false`");
    EXPECT_EQ(describe_found(Json()), "null");
}

TEST(WriterRecords, KeysInDeclarationOrderAndAbsentOptionalsAsNull) {
    TaskError e{"code", "line\n\"quoted\" é", std::nullopt, std::nullopt};
    EXPECT_EQ(to_text(e), R"({"code":"code","message":"line\n\"quoted\" é","status":null,"requestId":null})");
    // Objects in a generic value are sorted by key, so this compares content; the order of
    // declaration shows in the text above.
    EXPECT_EQ(to_value(e), *parse_json(to_text(e)));
}

TEST(WriterRecords, OmitIfNoneAndClearable) {
    Patch p;
    p.id = "n";
    p.meta.width = 3;
    // The keys are given as b, a on purpose: the map sorts them, and the text must show a first.
    // The generic value below does the same with z and a.
    p.counts = {{"b", -1}, {"a", 2}};
    p.extra = Json{{"z", 1.5}, {"a", nullptr}};
    EXPECT_EQ(
        to_text(p),
        R"({"id":"n","meta":{"title":null,"tags":[],"width":3},"counts":{"a":2,"b":-1},"extra":{"a":null,"z":1.5},"children":[]})");
    p.label = std::optional<std::string>{};
    p.note = "x";
    // The first 31 characters end just after the quote that opens the note, which proves that both
    // keys now appear, and in declaration order, without repeating the rest of the record.
    EXPECT_EQ(to_text(p).substr(0, 31), R"({"id":"n","label":null,"note":")");
    p.label = std::optional<std::string>{"y"};
    EXPECT_EQ(to_value(p)["label"], "y");
    EXPECT_EQ(to_value(p), *parse_json(to_text(p)));
}

TEST(WriterIndented, TwoBlanksPerLevelAndEmptyBracketsAlone) {
    const auto v = parse_json(R"({"a":[],"b":{},"c":[1,{"d":null,"e":"x"}],"f":1.0})");
    ASSERT_TRUE(v);
    // The indent follows the depth: "c" is one level down with two blanks, the object in its array
    // has four, and "d" inside that has six.
    EXPECT_EQ(write_json_indented(*v),
              "{\n"
              "  \"a\": [],\n"
              "  \"b\": {},\n"
              "  \"c\": [\n"
              "    1,\n"
              "    {\n"
              "      \"d\": null,\n"
              "      \"e\": \"x\"\n"
              "    }\n"
              "  ],\n"
              "  \"f\": 1.0\n"
              "}");
    EXPECT_EQ(write_json_indented(Json::object()), "{}");
    EXPECT_EQ(write_json_indented(Json(5)), "5");
    EXPECT_EQ(to_text_indented(Empty{}), "{}");
    EXPECT_EQ(to_text_indented(std::vector<std::string>{"a"}), "[\n  \"a\"\n]");
}

TEST(WriterGenericValues, IntegersKeepTheirSignednessAndObjectsTheirByteOrder) {
    Json v = Json::object();
    v["b"] = std::uint64_t{18446744073709551615ULL};
    // The minimum is written as a subtraction because 9223372036854775808 does not fit a signed
    // 64-bit integer before the minus is applied.
    v["a"] = std::int64_t{-9223372036854775807LL - 1};
    v["\xc3\xa9"] = 0;
    v["B"] = true;
    // Keys sort by byte, not by alphabet: B is 0x42, a is 0x61, b is 0x62, and é starts with 0xc3
    // and comes last.
    EXPECT_EQ(write_json(v), R"({"B":true,"a":-9223372036854775808,"b":18446744073709551615,"é":0})");
}

}  // namespace
}  // namespace quorvane::codec::testing
