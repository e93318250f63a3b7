/*
 * Covers the parts of the Seedance client that need no network: reading Ark's answers and the
 * caller's payloads from JSON, building the request body, and judging statuses and error texts.
 * The reader tables go through read_error, which turns a read into an error string, so success and
 * failure fit the same column. The create and query calls rest on these rules: the body builder
 * decides what Ark receives, and the retry table decides whether a paid create may be repeated.
 */
#include "video/seedance/seedance_records.hpp"

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "video/seedance/seedance.hpp"

namespace quorvane::video::seedance {
namespace {

using codec::Json;

// Returns an empty string when the value reads as T. It expects well-formed JSON, as it passes on
// the reader's errors and not those of parsing.
template <class T>
std::string read_error(std::string_view text) {
    auto read = codec::from_value<T>(Json::parse(text));
    return read ? std::string() : read.error().text();
}

struct ReaderCase {
    const char* json;
    const char* error;  // empty: reads; else a part of the reader's text
};

TEST(ArkRecords, GetTaskResponseReaderTable) {
    // Integers are kept strictly apart from floats: 5.0 is the wrong type although its value fits.
    // 2147483648 is 2^31, one past a signed 32-bit integer, and 9223372036854775808 is 2^63, one
    // past a signed 64-bit one. A JSON array is read by position and must fill the 11 places, with
    // null for what is absent; an object may leave fields out.
    const ReaderCase cases[] = {
        {R"({})", ""},
        {R"({"id":"t","status":"","content":{"video_url":"v"},"other":{"x":1}})", ""},
        {R"({"duration":5})", ""},
        {R"({"duration":-1})", ""},
        {R"({"duration":5.0})", "invalid type"},
        {R"({"duration":"5"})", "invalid type"},
        {R"({"duration":2147483648})", "invalid value"},
        {R"({"created_at":9223372036854775807})", ""},
        {R"({"created_at":9223372036854775808})", "invalid value"},
        {R"({"updated_at":1e3})", "invalid type"},
        {R"({"generate_audio":1})", "invalid type"},
        {R"({"status":7})", "invalid type"},
        {R"({"content":"x"})", "struct ArkGetTaskContent"},
        {R"({"content":["a"]})", "struct ArkGetTaskContent with 2 elements"},
        {R"({"content":null,"error":null})", ""},
        {R"(["i","s",null,null,null,null,null,null,null,null,{"code":"X"}])", ""},
        {R"(["i","s",null])", "struct ArkGetTaskResponse with 11 elements"},
        {R"("text")", "struct ArkGetTaskResponse"},
    };
    for (const ReaderCase& c : cases) {
        const std::string error = read_error<ArkGetTaskResponse>(c.json);
        // An empty expectation needs an exact comparison, because find succeeds on any text when
        // it looks for an empty string.
        if (std::string_view(c.error).empty())
            EXPECT_EQ(error, "") << c.json;
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << c.json << " -> " << error;
    }
}

TEST(ArkRecords, KeepsErrorValuesAndSkipsOtherNames) {
    // Names match by case, so ID is an unknown name and id stays empty. error is held as raw JSON,
    // so a plain string reads as well as an object.
    auto task = codec::from_value<ArkGetTaskResponse>(
        Json::parse(R"({"ID":"x","error":"plain","content":{"video_url":"v"},"status":"late"})"));
    ASSERT_TRUE(task) << task.error().text();
    EXPECT_FALSE(task->id);
    EXPECT_EQ(task->error, Json("plain"));
    ASSERT_TRUE(task->content);
    EXPECT_FALSE(task->content->last_frame_url);
    EXPECT_NE(read_error<ArkCreateTaskResponse>(R"(["a","b"])"), "");
    EXPECT_NE(read_error<ArkCreateTaskResponse>(R"([])").find("struct ArkCreateTaskResponse with 1 element"),
              std::string::npos);
    // null reads like a missing field instead of failing as a wrong type.
    EXPECT_EQ(codec::from_value<ArkCreateTaskResponse>(Json::parse(R"({"id":null})"))->id, std::nullopt);
}

TEST(SeedancePayloads, ReaderTable) {
    // content must be present and be a list, but an empty list reads; create_seedance_video_task
    // is what refuses it later.
    const ReaderCase cases[] = {
        {R"({"api_key":"k","model":"m","content":[]})", ""},
        {R"({"api_key":"k","model":"m"})", "missing field `content`"},
        {R"({"api_key":"k","model":"m","content":null})", "a sequence"},
        {R"({"api_key":"k","model":"m","content":[{"type":"image_url","image_url":{"url":"u"}}]})", ""},
        {R"({"api_key":"k","model":"m","content":[{"type":"image_url","image_url":"u"}]})",
         "struct SeedanceContentUrlPayload"},
        {R"({"api_key":"k","model":"m","content":[{"text":"x"}]})", "missing field `type`"},
        {R"({"api_key":"k","model":"m","content":[],"duration":5.5})", "invalid type"},
        {R"({"api_key":"k","model":"m","content":[],"duration":2147483648})", "invalid value"},
        {R"({"api_key":"k","model":"m","content":[],"generate_audio":"true"})", "a boolean"},
        {R"(["k","m",[]])", "struct CreateSeedanceVideoTaskPayload with 9 elements"},
    };
    for (const ReaderCase& c : cases) {
        const std::string error = read_error<CreateSeedanceVideoTaskPayload>(c.json);
        if (std::string_view(c.error).empty())
            EXPECT_EQ(error, "") << c.json;
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << c.json << " -> " << error;
    }
    // By position the fourth element is video_url and the fifth audio_url; both have the same
    // shape, so swapped fields would still read without an error.
    auto item =
        codec::from_value<SeedanceContentItemPayload>(Json::parse(R"(["t",null,null,{"url":"v"},{"url":"a"},null])"));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->video_url->url, "v");
    EXPECT_EQ(item->audio_url->url, "a");
    EXPECT_NE(read_error<GetSeedanceVideoTaskPayload>(R"({"api_key":"k"})").find("missing field `task_id`"),
              std::string::npos);
}

TEST(SeedanceBody, IsCompactSortedAndLeavesOutWhatIsAbsent) {
    auto payload = codec::from_value<CreateSeedanceVideoTaskPayload>(
                       Json::parse(R"({"api_key":"k","model":" m-1 ","content":[{"type":"text","text":"hi"}]})"))
                       .value();
    // The key stays out of the body, as it is sent in the Authorization header. The model is
    // trimmed, and names come out in alphabetical order.
    EXPECT_EQ(build_seedance_request_body(payload).value(),
              R"({"content":[{"text":"hi","type":"text"}],"model":"m-1"})");

    // Absent and blank are dropped, zero and false are not: the resolution of three spaces
    // disappears, while duration 0 and watermark false are real values and stay.
    payload =
        codec::from_value<CreateSeedanceVideoTaskPayload>(
            Json::parse(R"({"api_key":"k","model":"m-1","content":[{"type":"text","text":"hi"},)"
                        R"({"type":"image_url","image_url":{"url":"u"},"role":"first_frame"}],)"
                        R"("ratio":" 16:9 ","resolution":"   ","duration":0,"watermark":false,"generate_audio":true})"))
            .value();
    EXPECT_EQ(
        build_seedance_request_body(payload).value(),
        R"({"content":[{"text":"hi","type":"text"},{"image_url":{"url":"u"},"role":"first_frame","type":"image_url"}],)"
        R"("duration":0,"generate_audio":true,"model":"m-1","ratio":"16:9","watermark":false})");
}

TEST(SeedanceRetry, StatusTable) {
    // 408 and 429 are retried whatever the text. A 400 is retried when its text says the JSON
    // arrived broken or cut short, and capitals as in END do not matter; a 400 about a bad ratio
    // would just fail again.
    const struct {
        std::uint16_t status;
        const char* text;
        bool retry;
    } cases[] = {
        // A retry only where the answer says no task was made.
        {409, "", false},
        {425, "", false},
        {429, "", true},
        {500, "", false},
        {502, "<html>", false},
        {503, "", false},
        {401, "", false},
        {403, "", false},
        {404, "", false},
        {408, "", true},
        {501, "", false},
        {504, "", false},
        {400, R"({"error":{"message":"Unexpected END of JSON input"}})", true},
        {400, "  EOF while parsing a value ", true},
        {400, R"({"error":{"code":"json_invalid"}})", true},
        {400, R"({"error":{"message":"bad ratio"}})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_retryable_seedance_status(c.status, c.text), c.retry) << c.status << c.text;
}

TEST(SeedanceErrorMessage, PointerTable) {
    // The text is sought inside error first, message before code, then at the top level. Values
    // that are blank or not strings are passed over: the code 3 gives way to detail, and the list
    // in details to msg.
    const struct {
        const char* json;
        std::optional<std::string> message;
    } cases[] = {
        {R"({"error":{"code":"InvalidParameter","message":" "}})", "InvalidParameter"},
        {R"({"error":{"message":" bad "},"message":"outer"})", "bad"},
        {R"({"error":"plain","message":"outer"})", "outer"},
        {R"({"error":{"code":3},"detail":"d"})", "d"},
        {R"({"details":["x"],"msg":"m"})", "m"},
        {R"({"error":[1],"message":{"a":1}})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_seedance_error_message(Json::parse(c.json)), c.message) << c.json;
}

}  // namespace
}  // namespace quorvane::video::seedance
