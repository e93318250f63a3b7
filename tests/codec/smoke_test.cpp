/*
 * Takes small records once through the main routes: text to record, array to record, and record
 * back to text and to a generic value. It also fixes the defaults that fill missing keys.
 */
#include "codec/codec.hpp"
#include "codec/records.hpp"

#include <gtest/gtest.h>

namespace quorvane::codec::testing {
namespace {

TEST(CodecSmoke, RecordFromTextAndValueAndBack) {
    auto t = from_text<TaskError>(R"({"code":"x","message":"m","status":404})");
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->code, "x");
    EXPECT_EQ(*t->status, 404);
    EXPECT_EQ(to_text(*t), R"({"code":"x","message":"m","status":404,"requestId":null})");
    // Elements go by position: "a" to code, "b" to message, null to status. There is no fourth
    // element, so requestId takes its default.
    auto v = from_value<TaskError>(*parse_json(R"(["a","b",null])"));
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_FALSE(v->status);
    auto p = from_text<Patch>(R"({"id":"n","label":null,"meta":{},"children":[{"id":"c"}]})");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(to_text(*p), R"({"id":"n","label":null,"meta":{"title":null,"tags":[],"width":1920},"counts":{},"extra":null,"children":[{"id":"c","meta":{"title":null,"tags":[],"width":1920},"counts":{},"extra":null,"children":[]}]})");
    EXPECT_EQ(to_value(*p), *parse_json(to_text(*p)));
    EXPECT_EQ(to_text(Empty{}), "{}");
    EXPECT_EQ(to_text_indented(*from_text<Policy>("{}")), "{\n  \"networkMode\": \"system\",\n  \"aiRequestMode\": \"direct\",\n  \"customProxyUrl\": null\n}");
}

}  // namespace
}  // namespace quorvane::codec::testing
