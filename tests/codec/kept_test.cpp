// The parse that keeps only named values: what it keeps, what it leaves out,
// and that a fault anywhere in the text (kept or skipped) fails it with
// parse_json's own text.
#include "codec/kept.hpp"

#include <string>

#include <gtest/gtest.h>

#include "codec/codec.hpp"

namespace quorvane::codec {
namespace {

Json json(std::string_view text) {
    return parse_json(text).value();
}

TEST(ParseJsonKept, KeepsTheNamedValuesAndTheWayToThem) {
    struct Case {
        std::vector<std::string_view> pointers;
        std::string doc;
        std::string kept;
    };
    const Case cases[] = {
        // A chat answer's text beside many small values.
        {{"/choices/0/message/content", "/error"},
         R"({"pad":[1,2,3,{"a":[4]}],"choices":[{"message":{"content":"hi","extra":[1,2]},"x":1},{"message":{}}]})",
         R"({"choices":[{"message":{"content":"hi"}}]})"},
        // A named value is kept whole, whatever it holds.
        {{"/usage"}, R"({"usage":{"a":1,"b":[1,{"c":null}]},"z":2})", R"({"usage":{"a":1,"b":[1,{"c":null}]}})"},
        // A numbered element keeps its index.
        {{"/a/2"}, R"({"a":[1,2,{"x":1},4]})", R"({"a":[null,null,{"x":1}]})"},
        // "*" keeps every element's named members; elements with none drop out.
        {{"/output/*/type", "/output/*/content"},
         R"({"output":[{"type":"message","junk":1,"content":[{"text":"t"}]},{"junk":2},3,"s",{"type":"x"}]})",
         R"({"output":[{"type":"message","content":[{"text":"t"}]},{"type":"x"}]})"},
        // A plain value where the pointers go deeper, or a missing one, keeps nothing.
        {{"/status/code", "/missing"}, R"({"status":"done"})", R"({})"},
        // The last of a repeated key is kept, as parse_json keeps it.
        {{"/a"}, R"({"a":1,"a":2})", R"({"a":2})"},
        {{"/a"}, R"([1,2])", R"([])"},
    };
    for (const Case& c : cases) {
        const KeptValues kept(c.pointers);
        const auto got = parse_json_kept(c.doc, kept);
        ASSERT_TRUE(got) << c.doc << ": " << got.error().text();
        EXPECT_EQ(*got, json(c.kept)) << c.doc;
    }
}

TEST(ParseJsonKept, AFaultInASkippedValueFailsAsParseJsonFails) {
    const KeptValues kept{"/choices/0/message/content"};
    const std::string docs[] = {
        R"({"pad":[1,2,})",
        R"({"pad":"\uD800","choices":[]})",
        "{\"pad\":\"\xff\"}",
        R"({"choices":[{"message":{"content":"x"}}]} trailing)",
        R"({"pad":tru})",
        R"({"choices":[{"message":{"content":"x}}]})",
        "{\"pad\":" + std::string(130, '[') + std::string(130, ']') + "}",
        "",
    };
    for (const std::string& doc : docs) {
        const auto expected = parse_json(doc);
        ASSERT_FALSE(expected) << doc;
        const auto got = parse_json_kept(doc, kept);
        ASSERT_FALSE(got) << doc;
        EXPECT_EQ(got.error().text(), expected.error().text()) << doc;
    }
}

}  // namespace
}  // namespace quorvane::codec
