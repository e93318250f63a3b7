// The parse that keeps only named values, copying and in place: what it
// keeps, what it leaves out, that a fault anywhere in the text (kept or
// skipped) fails it with parse_json's own text, and that in place a large
// kept string is the text's own buffer.
#include "codec/kept.hpp"

#include <string>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "codec/in_place.hpp"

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
        std::string text = c.doc;
        const auto in_place = parse_json_kept_in_place(std::move(text), kept);
        ASSERT_TRUE(in_place) << c.doc << ": " << in_place.error().text();
        EXPECT_EQ(*in_place, json(c.kept)) << c.doc;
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
        std::string text = doc;
        const auto in_place = parse_json_kept_in_place(std::move(text), kept);
        ASSERT_FALSE(in_place) << doc;
        EXPECT_EQ(in_place.error().text(), expected.error().text()) << doc;
        EXPECT_EQ(text, doc) << "a failed read leaves the text for the caller's error text";
    }
}

// A generation's answer: its image among many small values is taken over,
// not copied; a large string that is not kept is let go with the text.
TEST(ParseJsonKept, InPlaceTheKeptImageIsTheTextsOwnBuffer) {
    const std::string b64(std::size_t{1} << 20, 'A');
    const KeptValues kept{"/data/0/b64_json", "/error", "/output/*/result"};
    struct Case {
        std::string doc;
        std::string pointer;  // empty: nothing kept holds the large string
    };
    const Case cases[] = {
        {R"({"pad":[1,2,3],"data":[{"b64_json":")" + b64 + R"(","x":[4]}]})", "/data/0/b64_json"},
        {R"({"output":[{"junk":1},{"type":"image_generation_call","result":")" + b64 + R"("}],"pad":[7,7]})",
         "/output/0/result"},
        // The last of a repeated key wins, and the image goes with the one before.
        {R"({"data":[{"b64_json":")" + b64 + R"(","b64_json":"small"}]})", ""},
        {R"({"skipped":")" + b64 + R"(","error":"no"})", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.doc;
        const char* buffer = text.data();
        auto value = parse_json_kept_in_place(std::move(text), kept);
        ASSERT_TRUE(value) << c.pointer;
        EXPECT_EQ(*value, parse_json_kept(c.doc, kept).value()) << c.pointer;
        if (c.pointer.empty()) continue;
        const std::string& image = value->at(Json::json_pointer(c.pointer)).get_ref<const std::string&>();
        EXPECT_EQ(image, b64) << c.pointer;
        EXPECT_EQ(image.data(), buffer) << c.pointer;
    }
}

}  // namespace
}  // namespace quorvane::codec
