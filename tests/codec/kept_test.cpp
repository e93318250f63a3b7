// The parse that keeps only named values, copying and in place: what it
// keeps, what it leaves out, that a fault anywhere in the text (kept or
// skipped) fails it with parse_json's own text, and that in place a large
// kept string is the text's own buffer.
#include "codec/kept.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/memory_budget.hpp"
#include "codec/codec.hpp"
#include "codec/counted_tree.hpp"
#include "codec/in_place.hpp"
#include "codec/tree_bound.hpp"

namespace quorvane::codec {
namespace {

Json json(std::string_view text) {
    return parse_json(text).value();
}

// Both kept parses, copying and in place, give `expected` of `doc`.
void expect_kept(const KeptValues& kept, const std::string& doc, std::string_view expected) {
    const auto got = parse_json_kept(doc, kept);
    ASSERT_TRUE(got) << doc << ": " << got.error().text();
    EXPECT_EQ(*got, json(expected)) << doc;
    std::string text = doc;
    const auto in_place = parse_json_kept_in_place(std::move(text), kept);
    ASSERT_TRUE(in_place) << doc << ": " << in_place.error().text();
    EXPECT_EQ(*in_place, json(expected)) << doc;
}

struct KeptCase {
    std::vector<std::string_view> pointers;
    std::string doc;
    std::string kept;
};

TEST(ParseJsonKept, KeepsTheNamedValuesAndTheWayToThem) {
    const KeptCase cases[] = {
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
        // A plain value where the pointers go deeper stays as the whole parse has it; a missing one is not there.
        {{"/status/code", "/missing"}, R"({"status":"done"})", R"({"status":"done"})"},
        // The last of a repeated key is kept, as parse_json keeps it.
        {{"/a"}, R"({"a":1,"a":2})", R"({"a":2})"},
        {{"/a"}, R"([1,2])", R"([])"},
    };
    for (const KeptCase& c : cases) expect_kept(KeptValues(c.pointers), c.doc, c.kept);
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

// The kept values are those of the whole parse: the last of a repeated key
// wins whatever it holds, and a null or plain value where the pointers go
// deeper is there as the whole parse has it (a `"choices": null` says the
// answer has choices, though none).
TEST(ParseJsonKept, EqualsTheWholeParseOnRepeatedKeysAndNulls) {
    const KeptCase cases[] = {
        {{"/a/b"}, R"({"a":{"b":"x"},"a":1})", R"({"a":1})"},
        {{"/a/b"}, R"({"a":1,"a":{"b":"x","c":2}})", R"({"a":{"b":"x"}})"},
        {{"/a/b"}, R"({"a":{"b":"x"},"a":{"c":1}})", R"({"a":{}})"},
        {{"/a/b"}, R"({"a":{"b":"x"},"a":null})", R"({"a":null})"},
        {{"/a/0/b"}, R"({"a":[{"b":1}],"a":"text"})", R"({"a":"text"})"},
        {{"/choices/0/message/content", "/id"},
         R"({"choices":null,"id":"chatcmpl-1"})",
         R"({"choices":null,"id":"chatcmpl-1"})"},
        {{"/choices/0/message/content"}, R"({"choices":[null,1],"x":0})", R"({"choices":[null]})"},
        // Where "*" reached it, a plain value holds nothing named, even when it
        // comes last: the earlier value of its key goes too.
        {{"/*/b"}, R"({"x":{"b":1},"x":2,"y":{"b":3}})", R"({"y":{"b":3}})"},
        {{"/a/*/b"}, R"({"a":[1,null,{"b":2},"s"]})", R"({"a":[{"b":2}]})"},
        {{"/a/*/b"}, R"({"a":[{"b":1}],"a":[]})", R"({"a":[]})"},
        {{"/0/x"}, R"([1,2])", R"([1])"},
    };
    for (const KeptCase& c : cases) expect_kept(KeptValues(c.pointers), c.doc, c.kept);
}

// In place, a large kept string whose key a later plain value repeats is
// let go with the text, not left in the tree.
TEST(ParseJsonKept, InPlaceARepeatedKeyLetsTheLargeStringGo) {
    const std::string large(std::size_t{1} << 16, 'Q');
    const KeptValues kept{"/a/b"};
    const std::string doc = R"({"a":{"b":")" + large + R"("},"a":7})";
    std::string text = doc;
    const auto value = parse_json_kept_in_place(std::move(text), kept);
    ASSERT_TRUE(value) << value.error().text();
    EXPECT_EQ(*value, json(R"({"a":7})"));
}

// A bounded value longer than its bound keeps a short text of a string and
// only the named members of an object; a short one stays whole.
TEST(ParseJsonKept, ABoundedValueIsKeptAsFarAsItsReaderUsesIt) {
    static constexpr std::string_view kNamed[] = {"/error/message", "/usage/prompt_tokens"};
    static constexpr std::string_view kBounded[] = {"/error", "/message", "/detail"};
    const KeptValues kept({std::span<const std::string_view>(kNamed)}, kBounded, 8);
    const std::pair<std::string, std::string> cases[] = {
        {R"({"message":"0123456789abc","detail":"short"})", R"({"message":"01234567","detail":"short"})"},
        // Cut before a character, never inside one.
        {"{\"message\":\"abcdefg\xc3\xa9z\"}", R"({"message":"abcdefg"})"},
        {R"({"error":{"message":"m","pad":[1,2,3,4,5,6]}})", R"({"error":{"message":"m"}})"},
        {R"({"error":{"pad":[1,2,3,4,5,6]}})", R"({"error":{}})"},
        {R"({"error":{"c":1}})", R"({"error":{"c":1}})"},
        {R"({"error":[1,2,3,4,5,6,7,8]})", R"({"error":[]})"},
        {R"({"error":123456789012})", R"({"error":123456789012})"},
        // Only the member its reader takes of a long usage.
        {R"({"usage":{"prompt_tokens":3,"pad":[1,2,3,4,5,6,7,8,9]}})", R"({"usage":{"prompt_tokens":3}})"},
    };
    for (const auto& [doc, expected] : cases) expect_kept(kept, doc, expected);
}

// The tree a parse builds takes its share before it is built: a kept parse
// only its kept values' share, held by the caller while it holds the tree.
TEST(CountedParse, TheTreeTakesItsShareBeforeItIsBuilt) {
    std::string pad = "[0";
    for (int i = 0; i < 100000; ++i) pad += ",1";
    pad += "]";
    const std::string doc = R"({"pad":)" + pad + R"(,"usage":{"prompt_tokens":5}})";
    const std::uint64_t before = base::memory_budget_held();
    {
        base::MemoryShare share;
        const auto whole = parse_json_counted(doc, &share);
        ASSERT_TRUE(whole);
        EXPECT_GE(share.bytes(), scan_text_shape(doc).tree_bytes());
        EXPECT_EQ(base::memory_budget_held(), before + share.bytes());
    }
    EXPECT_EQ(base::memory_budget_held(), before);
    base::MemoryShare share;
    const auto kept = parse_json_kept(doc, KeptValues{"/usage/prompt_tokens"}, &share);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, json(R"({"usage":{"prompt_tokens":5}})"));
    EXPECT_GT(share.bytes(), 0u);
    EXPECT_LT(share.bytes(), scan_text_shape(pad).tree_bytes() / 10);
    // Without a holder the share is given back when the parse returns.
    ASSERT_TRUE(parse_json_kept(doc, KeptValues{"/pad"}));
    EXPECT_EQ(base::memory_budget_held(), before + share.bytes());
}

// A tree that could never fit, or finds no room now, is refused in the
// budget's words before it is built, by every parse of outside text.
TEST(CountedParse, ATreeWithoutRoomIsRefusedInTheBudgetsWords) {
    const std::uint64_t budget = base::memory_budget_bytes();
    std::string huge = "[0";
    huge.reserve(budget / kTreeBytesPerToken * 2 + 8);
    for (std::uint64_t i = 0; i <= budget / kTreeBytesPerToken; ++i) huge += ",0";
    huge += "]";
    const std::string wrapped = R"({"a":)" + huge + "}";
    const KeptValues kept{"/a"};
    const auto refused = [&](const Result<Json>& parsed, std::string_view words) {
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(is_tree_refusal(parsed.error())) << parsed.error().text();
        EXPECT_NE(parsed.error().message.find(words), std::string::npos) << parsed.error().message;
    };
    const std::string_view never = "more than the memory budget";
    refused(parse_json_counted(huge), never);
    refused(parse_json_kept(wrapped, kept), never);
    refused(parse_json_in_place(std::string(huge)), never);
    refused(parse_json_kept_in_place(std::string(wrapped), kept), never);
    refused(parse_json_kept_when_large(wrapped, kept), never);
    // Nothing skipped is counted.
    EXPECT_TRUE(parse_json_kept(wrapped, KeptValues{"/b"}));

    const std::string small = R"({"a":[1,2,3,4,5,6,7,8]})";
    {
        auto hold = base::try_reserve_memory(budget - base::memory_budget_held() - 64);
        ASSERT_TRUE(hold);
        refused(parse_json_counted(small), "found no room");
        refused(parse_json_kept(small, kept), "found no room");
    }
    EXPECT_TRUE(parse_json_counted(small));
    EXPECT_TRUE(parse_json_kept(small, kept));
}

}  // namespace
}  // namespace quorvane::codec
