/*
 * Checks how Midjourney JSON answers of varying shape are read into tasks, submit results, URL
 * lists and error texts, and how those are written back. The small readers come first: scalar
 * text, integers found by trying JSON pointers in turn, and URL lists. The task tests then show
 * such rules at work on whole answers, including fallbacks, button positions and emoji. The writer
 * tests compare exact text, so key names, key order and explicit nulls are part of what is fixed.
 */
#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "midjourney/json_readers.hpp"
#include "midjourney/responses.hpp"
#include "midjourney/task.hpp"

namespace quorvane::midjourney {
namespace {

using codec::Json;

Json parse(std::string_view text) {
    return codec::parse_json(text).value();
}

// Reads a task that is expected to parse. On failure it records the input and returns an empty
// task, so the caller's checks still run. The fallback "asked" stands in for the id when the
// answer has none.
MidjourneyTask task_of(std::string_view text, const std::string& fallback = "asked") {
    auto task = parse_midjourney_task(parse(text), fallback);
    EXPECT_TRUE(task) << text;
    return task.value_or(MidjourneyTask{});
}

// Booleans and numbers become text, and strings are trimmed, including the ideographic space.
// Blank strings, null, arrays and objects give nothing. A fraction is kept: 1024.0 does not turn
// into 1024.
TEST(MidjourneyScalarText, KindsOfValue) {
    const struct {
        const char* json;
        std::optional<std::string> text;
    } cases[] = {
        {"true", "true"},     {"false", "false"}, {"50", "50"},           {"-7", "-7"},
        {"1024.0", "1024.0"}, {"1e16", "1e16"},   {R"("  a b ")", "a b"}, {R"("   ")", {}},
        {"null", {}},         {"[1]", {}},        {R"({"a":1})", {}},     {"\"\xE3\x80\x80x\"", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_scalar_text(parse(c.json)), c.text) << c.json;
}

// The pointers are tried in order, and a value that is not a whole number in range is passed over,
// not treated as an error. So 1024.0 and "1024px" both lead on to b. Strings may have a sign and
// outer spaces. The limits are exact: 9223372036854775807 fits, and one more is passed over both
// as a string and as a number.
TEST(MidjourneyIntegerReader, MovesOnPastWhatIsNotAnInteger) {
    const struct {
        const char* json;
        std::optional<std::int64_t> value;
    } cases[] = {
        {R"({"a":" 1024 ","b":5})", 1024},
        {R"({"a":"+12"})", 12},
        {R"({"a":"-12"})", -12},
        {R"({"a":1024.0,"b":7})", 7},
        {R"({"a":"1024px","b":"3"})", 3},
        {R"({"a":"+","b":"-"})", {}},
        {R"({"a":"9223372036854775807"})", 9223372036854775807},
        {R"({"a":"-9223372036854775808"})", std::numeric_limits<std::int64_t>::min()},
        {R"({"a":"9223372036854775808","b":9223372036854775808})", {}},
        {R"({"a":-9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
        {R"({"a":"","b":true})", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(first_integer_at_pointers(parse(c.json), {"/a", "/b"}), c.value) << c.json;
}

// Blank entries are dropped, and when a list yields no URL the next pointer is tried, as with
// ["",""] and then b. Entries may be strings or objects, with the URL under keys such as url or
// src or inside a nested object. An empty list followed by a bare string gives nothing.
TEST(MidjourneyUrlLists, ShapesOfAList) {
    const struct {
        const char* json;
        std::vector<std::string> urls;
    } cases[] = {
        {R"({"a":["u1"," u2 ",""]})", {"u1", "u2"}},
        {R"({"a":[{"url":"u1"},{"src":"u2"},{"x":{"href":"u3"}},null,[]]})", {"u1", "u2", "u3"}},
        {R"({"a":["",""],"b":["u9"]})", {"u9"}},
        {R"({"a":[],"b":"u1"})", {}},
        // Nested objects are searched in key order.
        {R"({"a":[{"z":{"url":"late"},"m":{"url":"early"}}]})", {"early"}},
        // The first URL key that yields text wins, over nested objects.
        {R"({"a":[{"url":"","raw_url":"r","n":{"url":"nested"}}]})", {"r"}},
    };
    for (const auto& c : cases) EXPECT_EQ(collect_url_list_at_pointers(parse(c.json), {"/a", "/b"}), c.urls) << c.json;
}

// Spreads one task over data, properties, result, error and the top level to show that each place
// is searched. Unlike the list reader above, imageUrls also accepts a single string.
TEST(MidjourneyTaskReader, FieldsFromEachShape) {
    MidjourneyTask task = task_of(R"({"data":{"status":"SUCCESS","progress":50,"imageUrls":"u1",
        "properties":{"finalPrompt":"fp","image_width":"1024"}},"imageHeight":768.0,"result":{"image_height":"512"},
        "prompt_en":" en ","error":{"fail_reason":"nsfw"},"submit_time":"1700000000000"})");
    // The answer has no id anywhere, so the fallback passed by task_of is used.
    EXPECT_EQ(task.id, "asked");
    EXPECT_EQ(task.status, "SUCCESS");
    EXPECT_EQ(task.progress, "50");
    EXPECT_EQ(task.image_urls, std::vector<std::string>{"u1"});
    EXPECT_EQ(task.final_prompt, "fp");
    EXPECT_EQ(task.image_width, 1024);
    EXPECT_EQ(task.image_height, 512);  // the number 768.0 is skipped
    EXPECT_EQ(task.prompt_en, "en");
    EXPECT_EQ(task.fail_reason, "nsfw");
    EXPECT_EQ(task.submit_time, 1700000000000);
    // properties is kept as it came: image_width is still the string "1024" here, although the
    // task's own field holds the number.
    EXPECT_EQ(task.properties, parse(R"({"finalPrompt":"fp","image_width":"1024"})"));
    // An absent state stays unset, which differs from the explicit null checked below.
    EXPECT_FALSE(task.state);

    // A numeric id becomes text, a missing status becomes "UNKNOWN", and a missing progress
    // becomes an empty string.
    MidjourneyTask bare = task_of(R"({"id":7,"state":null})");
    EXPECT_EQ(bare.id, "7");
    EXPECT_EQ(bare.status, "UNKNOWN");
    EXPECT_EQ(bare.progress, "");
    EXPECT_EQ(bare.state, Json(nullptr));  // a present null is kept
}

// A blank id counts as missing, in the answer and in the fallback alike. The error prints the
// answer with its keys sorted, so id comes before status although it was sent second.
TEST(MidjourneyTaskReader, MissingIdFailsWithTheWholeAnswer) {
    for (const char* fallback : {"", "  "}) {
        auto task = parse_midjourney_task(parse(R"({"status":"x","id":"  "})"), fallback);
        ASSERT_FALSE(task);
        EXPECT_EQ(task.error(), R"(Midjourney task response missing id: {"id":"  ","status":"x"})");
    }
}

// Each tuple is custom id, label, group index and order. In nested lists the group is the row and
// the order is the place within it; in a flat list the group is 0. A button without an id is left
// out but keeps its place, so in the second case c has order 2. A missing or empty label falls
// back to the custom id. An empty top-level list also hides data.buttons.
TEST(MidjourneyTaskReader, ButtonShapes) {
    const struct {
        const char* json;
        std::vector<std::tuple<std::string, std::string, std::uint64_t, std::uint64_t>> buttons;
    } cases[] = {
        {R"({"buttons":[[{"customId":"a"},{"customId":"b"}],[{"customId":"c"}]]})",
         {{"a", "a", 0, 0}, {"b", "b", 0, 1}, {"c", "c", 1, 0}}},
        {R"({"buttons":[{"customId":"a","label":"A"},{"label":"none"},{"custom_id":"c"}]})",
         {{"a", "A", 0, 0}, {"c", "c", 0, 2}}},
        // Rows with a loose button between them.
        {R"({"buttons":[{"id":"x"},[{"customId":"a"}]]})", {{"x", "x", 0, 0}, {"a", "a", 1, 0}}},
        // The first key present decides, even when it gives nothing.
        {R"({"buttons":[{"customId":null,"custom_id":"c"},{"customId":"k","label":"","text":"t"}]})",
         {{"k", "k", 0, 1}}},
        {R"({"buttons":[],"data":{"buttons":[{"customId":"d"}]}})", {}},
        {R"({"data":{"buttonMessage":{"buttons":{"customId":"one","name":"N"}}}})", {{"one", "N", 0, 0}}},
    };
    for (const auto& c : cases) {
        std::vector<std::tuple<std::string, std::string, std::uint64_t, std::uint64_t>> got;
        for (const MidjourneyButton& b : task_of(c.json).buttons)
            got.emplace_back(b.custom_id, b.label, b.group_index, b.order);
        EXPECT_EQ(got, c.buttons) << c.json;
    }
}

// A string is trimmed and used as it is; in an object a null id is passed over and a numeric one
// becomes text. Nested objects are searched in key order, so a wins over b although b is written
// first and is less deep. A bare number gives nothing.
TEST(MidjourneyTaskReader, EmojiForms) {
    const struct {
        const char* json;
        std::optional<std::string> text;
    } cases[] = {
        {R"(" 🔄 ")", "🔄"},
        {R"({"name":"upscale","id":null})", "upscale"},
        {R"({"id":123456})", "123456"},
        {R"({"b":{"label":"inner"},"a":{"x":{"text":"deeper"}}})", "deeper"},
        {"5", {}},
        {R"("  ")", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_midjourney_emoji_text(parse(c.json)), c.text) << c.json;
}

// Absent values are written as null, and an absent URL list as []. Leaving a key out would change
// the shape that a reader of this JSON sees.
TEST(MidjourneyTaskWriter, EveryKeyAlwaysWritten) {
    MidjourneyTask task = task_of(R"({"id":"t1","buttons":[{"customId":"c"}]})");
    EXPECT_EQ(
        codec::to_text(std::vector<MidjourneyTask>{task}),
        R"([{"id":"t1","action":null,"status":"UNKNOWN","progress":"","imageUrl":null,"imageUrls":[],)"
        R"("imageWidth":null,"imageHeight":null,"prompt":null,"promptEn":null,"finalPrompt":null,)"
        R"("buttons":[{"customId":"c","label":"c","type":null,"style":null,"emoji":null,"groupIndex":0,"order":0}],)"
        R"("properties":null,"state":null,"failReason":null,"submitTime":null,"startTime":null,"finishTime":null}])");
}

// The task id may be a plain string in result or sit inside an object.
TEST(MidjourneySubmitReader, AnswerShapes) {
    MidjourneySubmitResult digits =
        parse_midjourney_submit_response(parse(R"({"code":1,"result":"1712345","description":"Submit success"})"));
    EXPECT_EQ(codec::to_text(digits),
              R"({"code":1,"taskId":"1712345","description":"Submit success","state":null,"properties":null})");
    // Both places hold an id here, and data.taskId wins over result.id; the number 7 becomes text.
    // The code is read from a padded string.
    MidjourneySubmitResult nested =
        parse_midjourney_submit_response(parse(R"({"code":" 22 ","result":{"id":"r"},"data":{"taskId":7}})"));
    EXPECT_EQ(nested.code, 22);
    EXPECT_EQ(nested.task_id, "7");
    // An error message does not fill the description; extract_midjourney_error_message, tested
    // below, is what finds it.
    MidjourneySubmitResult error_only = parse_midjourney_submit_response(parse(R"({"error":{"message":"bad"}})"));
    EXPECT_FALSE(error_only.description);
    EXPECT_EQ(codec::to_text(MidjourneyImagineResult{"t", "p", "fp", std::nullopt}),
              R"({"taskId":"t","prompt":"p","finalPrompt":"fp","state":null})");
}

// A top-level message wins over one inside data. A blank description does not end the search, so
// data.msg is still found. A code alone gives no text, which leaves the wording to the caller.
TEST(MidjourneyErrorMessage, FirstPointerWithText) {
    EXPECT_EQ(extract_midjourney_error_message(parse(R"({"message":"top","data":{"message":"inner"}})")), "top");
    EXPECT_EQ(extract_midjourney_error_message(parse(R"({"error":{"message":"quota"}})")), "quota");
    EXPECT_EQ(extract_midjourney_error_message(parse(R"({"description":" ","data":{"msg":"m"}})")), "m");
    EXPECT_FALSE(extract_midjourney_error_message(parse(R"({"code":500})")));
}

// An empty result list does not end the search, so the top-level url is used. A single string in
// result is not taken as an uploaded URL, although the submit reader accepts one there as a task
// id.
TEST(MidjourneyUploadAnswer, UrlsFromEachShape) {
    const struct {
        const char* json;
        std::vector<std::string> urls;
    } cases[] = {
        {R"({"result":["a","b"]})", {"a", "b"}},       {R"({"data":{"url":"u"}})", {"u"}},
        {R"({"result":[],"url":"u"})", {"u"}},         {R"({"result":"single"})", {}},
        {R"({"data":{"urls":[{"url":"x"}]}})", {"x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_uploaded_image_urls(parse(c.json)), c.urls) << c.json;
}

}  // namespace
}  // namespace quorvane::midjourney
