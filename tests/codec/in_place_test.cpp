// The forms that take their text over: the same values and error texts as
// parse_json and the writer, with the largest string left in the text's own buffer.
#include "codec/in_place.hpp"

#include <string>

#include <gtest/gtest.h>

#include "codec/codec.hpp"

namespace quorvane::codec {
namespace {

std::string big(std::size_t n, char c = 'Q') {
    return std::string(n, c);
}

// Valid and broken documents; each must read as parse_json reads it.
std::vector<std::string> documents() {
    const std::string b64 = big(4096);
    return {
        "null",
        "  true ",
        "-12.5e3",
        "18446744073709551616",
        R"("")",
        R"("plain")",
        "\"" + b64 + "\"",
        R"({"data":[{"b64_json":")" + b64 + R"("}]})",
        R"({"data":[{"b64_json":")" + b64 + R"(\n"}]})",             // escaped: read by copy
        R"({"a":")" + b64 + R"(","a":"short"})",                     // the kept string is replaced
        R"({"a":{"b":[")" + b64 + R"("]},"a":1})",                   // replaced with the value around it
        R"({"a":"short","a":")" + b64 + R"("})",                     // the later one is kept
        R"({"x":")" + big(100) + R"(","y":")" + big(100) + R"("})",  // none fills half
        R"(["\u00e9\ud83d\ude00", "é", {"k\"ey":[1,2,{"z":null}]}])",
        R"({"b":1,"a":2,"b":3})",
        // faults, at every kind of place
        "",
        "[1,]",
        R"({"a":")" + b64,
        R"({"a":")" + b64 + R"("} x)",
        R"({"a":")" + b64 + R"(",})",
        "\"" + b64 + "\x01\"",
        "\"\xff\"",
        R"({"a":tru})",
        R"("\uD800")",
        std::string(130, '[') + std::string(130, ']'),
        std::string(126, '[') + std::string(126, ']'),
    };
}

TEST(ParseJsonInPlace, ReadsEveryDocumentAsParseJson) {
    for (const std::string& doc : documents()) {
        const auto expected = parse_json(doc);
        std::string text = doc;
        const auto got = parse_json_in_place(std::move(text));
        ASSERT_EQ(bool(got), bool(expected)) << doc.substr(0, 80);
        if (expected) {
            EXPECT_EQ(*got, *expected) << doc.substr(0, 80);
            EXPECT_TRUE(text.empty());
        } else {
            EXPECT_EQ(got.error().text(), expected.error().text()) << doc.substr(0, 80);
            EXPECT_EQ(text, doc) << "a failed read leaves the text for the caller's error text";
        }
    }
}

// The regression itself: the image's Base64 is not copied, it is the answer's own buffer.
TEST(ParseJsonInPlace, TheLargeStringTakesOverTheTextBuffer) {
    const std::string b64 = big(1 << 20, 'A');
    struct Case {
        std::string doc;
        std::string pointer;
    };
    const Case cases[] = {
        {R"({"data":[{"b64_json":")" + b64 + R"("}]})", "/data/0/b64_json"},
        {"\"" + b64 + "\"", ""},
        {R"({"a":"x","a":")" + b64 + R"(","z":[1,2,3]})", "/a"},
        {R"( [ {"created": 1}, {"inline": {"data": ")" + b64 + R"("}} ] )", "/1/inline/data"},
    };
    for (const Case& c : cases) {
        std::string text = c.doc;
        const char* buffer = text.data();
        auto value = parse_json_in_place(std::move(text));
        ASSERT_TRUE(value) << c.pointer;
        const std::string& kept = value->at(Json::json_pointer(c.pointer)).get_ref<const std::string&>();
        EXPECT_EQ(kept, b64) << c.pointer;
        EXPECT_EQ(kept.data(), buffer) << c.pointer;
        EXPECT_EQ(*value, parse_json(c.doc).value()) << c.pointer;
    }
}

TEST(QuotedInPlace, WritesAsTheWriterDoes) {
    const std::string cases[] = {"",
                                 "plain text",
                                 "data:image/png;base64," + big(100, 'Z'),
                                 "with \"quote\" and \\",
                                 "tab\there\n",
                                 "\x01\x1f",
                                 "é and 😀",
                                 "bad \xff byte",
                                 "trailing \x7f"};
    for (const std::string& s : cases) EXPECT_EQ(quoted_in_place(s), to_text(s)) << s;
}

TEST(QuotedInPlace, APlainTextKeepsItsBuffer) {
    std::string text = "data:image/png;base64," + big(1 << 16, 'B');
    text.reserve(text.size() + 2);
    const char* buffer = text.data();
    const std::string quoted = quoted_in_place(std::move(text));
    EXPECT_EQ(quoted.data(), buffer);
    EXPECT_EQ(quoted.front(), '"');
    EXPECT_EQ(quoted.back(), '"');
    EXPECT_EQ(quoted.size(), (1u << 16) + 24);
}

}  // namespace
}  // namespace quorvane::codec
