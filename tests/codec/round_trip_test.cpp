// Whatever is read is written back to the same value, and records keep their
// fields through text and generic values alike.
#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "codec/records.hpp"

namespace quorvane::codec::testing {
namespace {

TEST(RoundTrip, GenericValuesReadWrittenAndReadAgain) {
    const std::string_view documents[] = {
        R"({"nodes":[{"id":"n1","position":{"x":-12.5,"y":3e-7},"data":{"label":"场景 1\n\"quoted\"","tags":[]}}],"n":18446744073709551615,"m":-1})",
        R"([[[[[]]]],{},"",0,-0.0,1e300,1.5e-7,true,false,null])",
        R"("\u0000\u001f\ud83d\ude00/")",
    };
    for (const auto text : documents) {
        const auto first = parse_json(text);
        ASSERT_TRUE(first) << first.error().text();
        const std::string compact = write_json(*first);
        const std::string indented = write_json_indented(*first);
        EXPECT_EQ(*parse_json(compact), *first) << compact;
        EXPECT_EQ(*parse_json(indented), *first) << indented;
        EXPECT_EQ(write_json(*parse_json(compact)), compact);  // the writer's form is stable
        EXPECT_EQ(to_text(*first), compact);
    }
}

// Values are read whole before their container holds them; every piece must
// still end up in its own place, as nlohmann's reader puts it.
TEST(RoundTrip, NestedValuesEndInTheirOwnSlots) {
    const std::string_view documents[] = {
        R"([[1,[2,[3,"a string longer than sixteen bytes"]],{}],[],{"k":[[],[{}]]},"s",-1,2.5])",
        R"({"a":{"b":{"c":[{"d":"x"},{"d":"y","e":[true,null]}]}},"f":[{"g":{}}],"h":"é中😀"})",
        R"({"r":[1,2],"r":{"x":[3]},"q":{"y":1},"q":"done","r":[{"z":"\n"}]})",
        R"([{"id":"n1","tags":["night","street","rain"]},{"id":"n2","tags":[]},{"id":"n3","tags":["a"]}])",
    };
    for (const auto text : documents) {
        const auto ours = parse_json(text);
        ASSERT_TRUE(ours) << ours.error().text();
        EXPECT_EQ(*ours, Json::parse(text)) << text;
    }
    // A fault deep inside a value is still the first fault.
    const auto bad = parse_json(R"({"a":[1,{"b":[2,}]})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "expected value at line 1 column 17");
}

TEST(RoundTrip, RecordsThroughTextAndValues) {
    Patch p;
    p.id = "root";
    p.label = std::optional<std::string>{};
    p.meta = {std::string("t"), {"a", "b"}, 640};
    p.counts = {{"k", -5}};
    p.extra = *parse_json(R"({"deep":[1,2.5,{"x":null}]})");
    Patch child;
    child.id = "c";
    child.note = "n";
    p.children.push_back(child);

    const auto from_compact = from_text<Patch>(to_text(p));
    const auto from_indented = from_text<Patch>(to_text_indented(p));
    const auto from_val = from_value<Patch>(to_value(p));
    ASSERT_TRUE(from_compact && from_indented && from_val);
    for (const Patch* q : {&*from_compact, &*from_indented, &*from_val}) {
        EXPECT_EQ(to_text(*q), to_text(p));
        ASSERT_TRUE(q->label);
        EXPECT_FALSE(*q->label);
        EXPECT_EQ(q->children.at(0).note, "n");
    }
}

TEST(RoundTrip, EveryIntegerWidthAtItsLimits) {
    Widths w{255, 65535, 4294967295u, 18446744073709551615ull, -2147483647 - 1, -9223372036854775807ll - 1, 0.1, 0.1f};
    const auto back = from_text<Widths>(to_text(w));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(to_text(*back), to_text(w));
    EXPECT_EQ(back->f32, 0.1f);
    const auto via_value = from_value<Widths>(to_value(w));
    ASSERT_TRUE(via_value) << via_value.error().text();
    EXPECT_EQ(to_text(*via_value), to_text(w));
}

}  // namespace
}  // namespace quorvane::codec::testing
