// The writer's forms: floats, escaping, record layout, indentation.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "codec/records.hpp"

namespace quorvane::codec::testing {
namespace {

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
    EXPECT_EQ(to_text(0.1f), "0.1");
    EXPECT_EQ(to_text(16777216.0f), "16777216.0");
}

TEST(WriterFloats, FloatFieldHoldingNanIsWrittenAsNull) {
    Widths w;
    w.f64 = std::nan("");
    w.f32 = std::numeric_limits<float>::infinity();
    EXPECT_EQ(to_text(w), R"({"u8":0,"u16":0,"u32":0,"u64":0,"i32":0,"i64":0,"f64":null,"f32":null})");
}

TEST(WriterStrings, OnlyQuoteBackslashAndControlsAreEscaped) {
    const std::string raw = std::string("a\"b\\c/d\b\f\n\r\t") + '\0' + "\x01\x1f\x7f é中😀";
    EXPECT_EQ(write_json(Json(raw)), "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f é中😀\"");
    // Long plain runs go through the fast path; the escape after them must still be seen.
    const std::string long_text = std::string(37, 'x') + "\n" + std::string(20, 'y') + "\"";
    EXPECT_EQ(write_json(Json(long_text)), "\"" + std::string(37, 'x') + "\\n" + std::string(20, 'y') + "\\\"\"");
}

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

TEST(WriterStrings, DescribedStringsUseTheSameEscaping) {
    EXPECT_EQ(describe_found(Json("a\"\\\n")), R"(string "a\"\\\n")");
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
    EXPECT_EQ(to_value(e), *parse_json(to_text(e)));
}

TEST(WriterRecords, OmitIfNoneAndClearable) {
    Patch p;
    p.id = "n";
    p.meta.width = 3;
    p.counts = {{"b", -1}, {"a", 2}};
    p.extra = Json{{"z", 1.5}, {"a", nullptr}};
    EXPECT_EQ(
        to_text(p),
        R"({"id":"n","meta":{"title":null,"tags":[],"width":3},"counts":{"a":2,"b":-1},"extra":{"a":null,"z":1.5},"children":[]})");
    p.label = std::optional<std::string>{};
    p.note = "x";
    EXPECT_EQ(to_text(p).substr(0, 31), R"({"id":"n","label":null,"note":")");
    p.label = std::optional<std::string>{"y"};
    EXPECT_EQ(to_value(p)["label"], "y");
    EXPECT_EQ(to_value(p), *parse_json(to_text(p)));
}

TEST(WriterIndented, TwoBlanksPerLevelAndEmptyBracketsAlone) {
    const auto v = parse_json(R"({"a":[],"b":{},"c":[1,{"d":null,"e":"x"}],"f":1.0})");
    ASSERT_TRUE(v);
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
    v["a"] = std::int64_t{-9223372036854775807LL - 1};
    v["\xc3\xa9"] = 0;
    v["B"] = true;
    EXPECT_EQ(write_json(v), R"({"B":true,"a":-9223372036854775808,"b":18446744073709551615,"é":0})");
}

}  // namespace
}  // namespace quorvane::codec::testing
