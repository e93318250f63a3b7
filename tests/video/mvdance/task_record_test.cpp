/*
 * Checks how task records and their nested errors are written as JSON and read back, both as text
 * and as a generic JSON value. Many tests start from a golden file, change one member through a
 * parsed copy, decode the result and compare the record, the rewritten text or the exact error
 * wording. The full golden is also turned into a 32-element array to check the positional form,
 * where position takes the place of the key. The last tests cover the error type by itself,
 * including the inputs on which the text reader and the value reader give different answers. The
 * tests share no state: each one loads its goldens afresh.
 */
#include "video/mvdance/tasks/task_record.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "codec/value.hpp"
#include "golden.hpp"

namespace quorvane::video::mvdance {
namespace {

using codec::Json;
using testing::golden;

// Gives a placeholder for a successful result, so that a failure message can be built without
// asking for an error that isn't there.
std::string error_text(const codec::Result<TaskRecord>& result) {
    return result ? std::string("(read)") : result.error().text();
}

// The full golden record with one member replaced (or removed when
// `replacement` is empty), written as text with sorted keys.
std::string full_with(const std::string& key, const std::string& replacement) {
    Json value = *codec::parse_json(golden("task_record_full.json"));
    // Empty text is not valid JSON, so it is free to mean removal. Any other replacement must
    // parse, since the result is used unchecked; a string needs its own quotes, as in "5" with the
    // quotes included. Going through a parsed object also means this helper can't produce a
    // repeated key.
    if (replacement.empty()) {
        value.erase(key);
    } else {
        value[key] = *codec::parse_json(replacement);
    }
    return codec::write_json(value);
}

TEST(TaskRecordGolden, ReadAndWrittenAgainIsByteIdentical) {
    for (const char* name : {"task_record_full.json", "task_record_minimal.json"}) {
        // The comparison covers the whole text, so these two files must be stored exactly as the
        // writer emits them, down to the last byte.
        const std::string text = golden(name);
        const auto record = decode_task_record_text(text);
        ASSERT_TRUE(record) << name << ": " << record.error().text();
        EXPECT_EQ(encode_task_record_text(*record), text) << name;

        // The value road gives the same record back.
        const auto again = decode_task_record_value(encode_task_record_value(*record));
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(*again, *record) << name;
    }
}

TEST(TaskRecordGolden, LooseTextIsWrittenInTheCanonicalForm) {
    // Whitespace around and inside, unsorted snapshot members, an integer
    // progress, escaped UTF-8, and repeated unknown members all settle.
    const auto record = decode_task_record_text(golden("task_record_loose.json"));
    ASSERT_TRUE(record) << record.error().text();
    // The loose file has to describe the same record as the full one, since both must end as the
    // same bytes.
    EXPECT_EQ(encode_task_record_text(*record), golden("task_record_full.json"));
}

TEST(TaskRecordGolden, FullRecordHoldsEveryField) {
    const auto record = decode_task_record_text(golden("task_record_full.json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->project_name, "Drama \"One\" 短剧");
    EXPECT_EQ(record->progress, 100.0);
    EXPECT_EQ(record->width, 1920u);
    EXPECT_TRUE(record->history_registered);
    EXPECT_EQ(record->revision, 7);
    ASSERT_TRUE(record->last_error);
    EXPECT_EQ(*record->last_error, (TaskError{"upstream_failed", "Line\nbreak\ttab \\ slash", 502, "req-e"}));
    EXPECT_EQ(record->request_snapshot["seed"], Json(-3));
}

// Of the 32 fields 18 are optional, which leaves 14 that are written even when empty, zero or
// false. Text keeps the table order: `baseUrl` comes seventh here, although sorting would put it
// second.
TEST(TaskRecordWrite, MinimalRecordHasFourteenKeysInTableOrder) {
    TaskRecord record;
    record.request_snapshot = Json::object();
    EXPECT_EQ(encode_task_record_text(record),
              R"({"attemptId":"","projectId":"","sourceNodeId":"","resultNodeId":"","providerId":"","baseUrl":"",)"
              R"("credentialFingerprint":"","requestSnapshot":{},"localState":"","createdAt":0,"updatedAt":0,)"
              R"("requestTrust":"","historyRegistered":false,"revision":0})");
    EXPECT_EQ(encode_task_record_value(record).size(), 14u);
}

TEST(TaskRecordWrite, FloatsKeepTheirKindAndNonFiniteBecomesNull) {
    auto record = *decode_task_record_text(golden("task_record_minimal.json"));
    // The integer becomes the double 50.0 and must be written with its fraction, so that a reader
    // of generic JSON still sees a floating point number.
    record.progress = 50;
    record.duration = 0.1;
    auto text = encode_task_record_text(record);
    EXPECT_NE(text.find(R"("progress":50.0,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("duration":0.1,)"), std::string::npos) << text;

    // A present but non-finite number is written as null with its key kept, unlike an empty
    // optional, whose key is left out. The difference is gone after one read, as the end of this
    // test shows.
    record.progress = std::numeric_limits<double>::quiet_NaN();
    record.duration = std::numeric_limits<double>::infinity();
    text = encode_task_record_text(record);
    EXPECT_NE(text.find(R"("progress":null,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("duration":null,)"), std::string::npos) << text;
    const Json value = encode_task_record_value(record);
    EXPECT_TRUE(value.at("progress").is_null());
    EXPECT_TRUE(value.at("duration").is_null());
    // Null reads back as absent.
    const auto back = decode_task_record_text(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->progress, std::nullopt);
    EXPECT_EQ(back->duration, std::nullopt);
}

TEST(TaskRecordWrite, SnapshotObjectsComeOutWithSortedKeys) {
    auto record = *decode_task_record_text(golden("task_record_minimal.json"));
    // Sorting goes by byte value, so "B" comes before "a", and it reaches objects inside arrays.
    // Arrays keep their own order, and 2.0 keeps its fraction.
    record.request_snapshot = *codec::parse_json(R"({"z":{"b":1,"a":2.0,"B":[{"y":0,"x":1}]},"a":null})");
    const auto text = encode_task_record_text(record);
    EXPECT_NE(text.find(R"("requestSnapshot":{"a":null,"z":{"B":[{"x":1,"y":0}],"a":2.0,"b":1}},)"), std::string::npos)
        << text;
}

TEST(TaskRecordRead, OptionalNullReadsAsAbsentAndIsLeftOut) {
    constexpr const char* kOptional[] = {
        "projectName",
        "taskId",
        "submissionRequestId",
        "queryRequestId",
        "downloadRequestId",
        "upstreamStatus",
        "progress",
        "upstreamCreatedAt",
        "upstreamCompletedAt",
        "lastError",
        "videoUrl",
        "previewImageUrl",
        "videoFileName",
        "duration",
        "width",
        "height",
        "playbackUrl",
        "closedAt",
    };
    // Ties the list to the 32 keys less the 14 that are written in every record; a new optional
    // field has to be added here too.
    static_assert(std::size(kOptional) == 18);
    for (const char* key : kOptional) {
        // The first replacement sets the member to null and the second removes it; both must read
        // as absent.
        for (const std::string replacement : {"null", ""}) {
            const auto record = decode_task_record_text(full_with(key, replacement));
            ASSERT_TRUE(record) << key << ": " << record.error().text();
            const auto text = encode_task_record_text(*record);
            // The search covers the whole text, nested objects included, so the golden must not
            // use one of these names as a key or string elsewhere. The quotes keep a longer key
            // that merely contains the name from matching.
            EXPECT_EQ(text.find("\"" + std::string(key) + "\""), std::string::npos) << key;
        }
    }
}

TEST(TaskRecordRead, HistoryRegisteredAndRequestSnapshotPresence) {
    // The two fields have opposite rules: `historyRegistered` may be missing and then reads as
    // false, but null is refused; `requestSnapshot` may be null but must be there. The refused
    // halves are in the table of the next test.
    auto record = decode_task_record_text(full_with("historyRegistered", ""));
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->history_registered);
    EXPECT_NE(encode_task_record_text(*record).find(R"("historyRegistered":false,)"), std::string::npos);

    record = decode_task_record_text(full_with("requestSnapshot", "null"));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->request_snapshot.is_null());
    EXPECT_NE(encode_task_record_text(*record).find(R"("requestSnapshot":null,)"), std::string::npos);
}

struct RefusedCase {
    std::string text;
    std::string error;
};

TEST(TaskRecordRead, RefusalsNameTheirCause) {
    const std::string minimal = golden("task_record_minimal.json");
    // Dropping the opening brace of the minimal record lets the new members come first, so its own
    // member of the same name becomes the repeat. With "createdAt":5 in front, the read fails at
    // the later `createdAt`.
    const auto with = [&](const std::string& members) {
        // Members put in front of the minimal record's own.
        return "{" + members + "," + minimal.substr(1);
    };
    // Each numeric limit is passed by one: 9223372036854775808 is the largest i64 plus one,
    // 4294967296 is 2^32 and 65536 is 2^16. Keys match by case, so "AttemptId" counts as unknown
    // and the first required field is reported missing. A null `taskId` still counts as seen,
    // which makes the second one a duplicate. The value of an unknown key is skipped, but it must
    // be well-formed JSON, as the broken "ignored" array shows.
    const RefusedCase cases[] = {
        {full_with("historyRegistered", "null"), "invalid type: null, expected a boolean"},
        {full_with("requestSnapshot", ""), "missing field `requestSnapshot`"},
        {R"({"AttemptId":"a"})" + std::string(), "missing field `attemptId`"},
        {with(R"("taskId":null,"taskId":"t")"), "duplicate field `taskId`"},
        {with(R"("createdAt":5)"), "duplicate field `createdAt`"},
        {full_with("createdAt", "5.0"), "invalid type: floating point `5.0`, expected i64"},
        {full_with("createdAt", R"("5")"), R"(invalid type: string "5", expected i64)"},
        {full_with("createdAt", "9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
        {full_with("width", "-1"), "invalid value: integer `-1`, expected u32"},
        {full_with("width", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {full_with("lastError", R"({"code":"c","message":"m","status":65536})"),
         "invalid value: integer `65536`, expected u16"},
        {full_with("lastError", R"({"code":"c"})"), "missing field `message`"},
        {full_with("lastError", R"("boom")"), R"(invalid type: string "boom", expected struct TaskError)"},
        {full_with("localState", "null"), "invalid type: null, expected a string"},
        {"", "EOF while parsing a value"},
        {"  \n ", "EOF while parsing a value"},
        {"7", "invalid type: integer `7`, expected struct TaskRecord"},
        {minimal + " x", "trailing characters"},
        {R"({"ignored":[1,}, "attemptId":"a"})", "expected value"},
    };
    for (const auto& c : cases) {
        const auto result = decode_task_record_text(c.text);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error().message, c.error) << c.text;
        // Errors from text carry a position, even when the input is empty.
        EXPECT_TRUE(result.error().position) << c.text;
    }
}

TEST(TaskRecordRead, AcceptedEdgeValues) {
    struct Case {
        const char* key;
        const char* value;
    };
    // These are the accepted neighbours of the refused values: the smallest i64, the largest u32
    // and the largest u16. An integer is taken for the floating point `progress`, while
    // `createdAt` refuses 5.0. The snapshot may be any JSON, not just an object, and the state is
    // not checked against a list of names.
    const Case cases[] = {
        {"createdAt", "-5"},
        {"createdAt", "-9223372036854775808"},
        {"width", "4294967295"},
        {"lastError", R"({"code":"c","message":"m","status":65535})"},
        {"progress", "50"},
        {"requestSnapshot", "[1,\"x\"]"},
        {"localState", R"("anything at all")"},
    };
    for (const auto& c : cases) {
        const auto result = decode_task_record_text(full_with(c.key, c.value));
        EXPECT_TRUE(result) << c.key << "=" << c.value << ": " << error_text(result);
    }
    // Keys are compared after their escapes are resolved.
    std::string escaped = golden("task_record_minimal.json");
    // The key is 9 letters plus 2 quotes, hence 11. The replacement puts a literal backslash
    // escape for "a" into the JSON, which the reader has to resolve before it compares keys.
    escaped.replace(escaped.find("\"attemptId\""), 11, "\"\\u0061ttemptId\"");
    const auto unescaped = decode_task_record_text(escaped);
    ASSERT_TRUE(unescaped) << escaped << ": " << error_text(unescaped);
    EXPECT_EQ(unescaped->attempt_id, "a");
    // Whitespace before and after the record.
    EXPECT_TRUE(decode_task_record_text(" \t\r\n" + golden("task_record_minimal.json") + "\n\t "));
}

TEST(TaskRecordRead, ErrorPositionPointsIntoTheText) {
    const auto result = decode_task_record_text("{\n  \"attemptId\": 5\n}");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "invalid type: integer `5`, expected a string");
    ASSERT_TRUE(result.error().position);
    // One line break comes before the 5, so counting lines from 1 gives 2.
    EXPECT_EQ(result.error().position->line, 2u);
}

// The full golden record in its positional form.
Json full_array() {
    const Json object = *codec::parse_json(golden("task_record_full.json"));
    // The index in this list is the position in the array form, so the order must follow the table
    // of keys: `requestSnapshot` is 8, `historyRegistered` 29 and `closedAt` 31, the same numbers
    // that match_task_record_key gives.
    constexpr const char* kKeys[] = {
        "attemptId",
        "projectId",
        "projectName",
        "sourceNodeId",
        "resultNodeId",
        "providerId",
        "baseUrl",
        "credentialFingerprint",
        "requestSnapshot",
        "taskId",
        "submissionRequestId",
        "queryRequestId",
        "downloadRequestId",
        "localState",
        "upstreamStatus",
        "progress",
        "createdAt",
        "updatedAt",
        "upstreamCreatedAt",
        "upstreamCompletedAt",
        "lastError",
        "videoUrl",
        "previewImageUrl",
        "videoFileName",
        "duration",
        "width",
        "height",
        "playbackUrl",
        "requestTrust",
        "historyRegistered",
        "revision",
        "closedAt",
    };
    Json array = Json::array();
    // The lookup needs each key to be present, so the full golden can't leave out an optional
    // member.
    for (const char* key : kKeys) array.push_back(object.at(key));
    return array;
}

TEST(TaskRecordArrayForm, ThirtyTwoElementsReadLikeTheObject) {
    const auto expected = *decode_task_record_text(golden("task_record_full.json"));
    const Json array = full_array();
    ASSERT_EQ(array.size(), 32u);

    const auto from_value = decode_task_record_value(array);
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(*from_value, expected);
    const auto from_text = decode_task_record_text(codec::write_json(array));
    ASSERT_TRUE(from_text) << from_text.error().text();
    EXPECT_EQ(*from_text, expected);

    // Optional positions accept null; the writers never use this form.
    Json with_nulls = array;
    // Position 2 is `projectName` and position 20 is `lastError`.
    with_nulls[2] = nullptr;
    with_nulls[20] = nullptr;
    const auto nulls = decode_task_record_value(with_nulls);
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->project_name, std::nullopt);
    EXPECT_EQ(nulls->last_error, std::nullopt);
    EXPECT_EQ(encode_task_record_text(*nulls).front(), '{');
}

TEST(TaskRecordArrayForm, WrongLengthsAreRefused) {
    const Json array = full_array();
    const auto first = [&](std::size_t n) { return Json(Json::array_t(array.begin(), array.begin() + n)); };
    Json longer = array;
    longer.push_back(1);

    struct Case {
        Json value;
        std::string from_value;
        std::string from_text;
    };
    // The number in the message is the position at which the read stopped, not always the array's
    // size: 10 elements give 13 and 29 give 30. Being optional as a key doesn't make a position
    // defaulted: `taskId` at 9 and `closedAt` at 31 may be missing from an object, yet arrays of 9
    // and 31 elements are refused there. With 33 elements the value reader names the size, while
    // the text reader reports trailing characters.
    const Case cases[] = {
        // Positions 10 to 12 are defaulted, so the first field that stops the
        // read is 13 ("localState"), not 10.
        {first(10), "invalid length 13, expected struct TaskRecord with 32 elements",
         "invalid length 13, expected struct TaskRecord with 32 elements"},
        {first(9), "invalid length 9, expected struct TaskRecord with 32 elements",
         "invalid length 9, expected struct TaskRecord with 32 elements"},
        {first(31), "invalid length 31, expected struct TaskRecord with 32 elements",
         "invalid length 31, expected struct TaskRecord with 32 elements"},
        // Position 29 ("historyRegistered") is defaulted; 30 is required.
        {first(29), "invalid length 30, expected struct TaskRecord with 32 elements",
         "invalid length 30, expected struct TaskRecord with 32 elements"},
        {first(0), "invalid length 0, expected struct TaskRecord with 32 elements",
         "invalid length 0, expected struct TaskRecord with 32 elements"},
        {longer, "invalid length 33, expected fewer elements in array", "trailing characters"},
    };
    for (const auto& c : cases) {
        const auto by_value = decode_task_record_value(c.value);
        ASSERT_FALSE(by_value) << c.value.size();
        // A value has no place in a text, so its whole error text is the bare message; for text,
        // message and position are checked apart.
        EXPECT_EQ(by_value.error().text(), c.from_value);
        const auto by_text = decode_task_record_text(codec::write_json(c.value));
        ASSERT_FALSE(by_text) << c.value.size();
        EXPECT_EQ(by_text.error().message, c.from_text);
        EXPECT_TRUE(by_text.error().position);
    }
}

TEST(TaskRecordKeys, MatchIsExact) {
    EXPECT_EQ(match_task_record_key("attemptId"), 0u);
    EXPECT_EQ(match_task_record_key("requestSnapshot"), 8u);
    EXPECT_EQ(match_task_record_key("historyRegistered"), 29u);
    EXPECT_EQ(match_task_record_key("closedAt"), 31u);
    // Case, a trailing space and extra letters each prevent a match; nothing is trimmed or folded.
    for (const char* other : {"AttemptId", "attemptid", "attemptId ", "", "closedAtX", "retryAt"}) {
        EXPECT_EQ(match_task_record_key(other), std::nullopt) << other;
    }
}

TEST(TaskError, JsonForms) {
    const TaskError bare{"c", "m", std::nullopt, std::nullopt};
    EXPECT_EQ(encode_task_error_text(bare), R"({"code":"c","message":"m"})");
    const TaskError full{"c", "m", 404, "r"};
    EXPECT_EQ(encode_task_error_text(full), R"({"code":"c","message":"m","status":404,"requestId":"r"})");
    EXPECT_EQ(encode_task_error_value(full),
              *codec::parse_json(R"({"code":"c","message":"m","requestId":"r","status":404})"));
    // Absent members are left out of the value, not set to null.
    EXPECT_EQ(encode_task_error_value(bare).size(), 2u);

    // Read back, members in any order, unknown ones skipped.
    const auto read =
        decode_task_error_text(R"({"retryAt":5,"x":{"y":[]},"requestId":"r","status":404,"message":"m","code":"c"})");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, full);
}

TEST(TaskError, ReadingRulesOfBothSources) {
    struct Case {
        std::string text;
        std::string from_value;  // "" = reads
        std::string from_text;   // message, "" = reads
    };
    // The readers part in three places. Parsing into a value settles repeated keys before the
    // decoder runs, so only text reports them. With both members wrong, the value reader meets
    // "code" first and text meets "message" first, so each blames a different number. An array
    // with one element too many gets a different message on each road. Both readers refuse a
    // two-element array but accept three: position 2, the status, must be there, if only as null,
    // and the request id at 3 may be missing.
    const Case cases[] = {
        {R"({"code":"c","message":"m","status":null})", "", ""},
        {R"({"code":"c","message":"m","status":404.0})", "invalid type: floating point `404.0`, expected u16",
         "invalid type: floating point `404.0`, expected u16"},
        {R"({"code":"c","message":"m","status":-1})", "invalid value: integer `-1`, expected u16",
         "invalid value: integer `-1`, expected u16"},
        {R"({"code":null,"message":"m"})", "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {R"({"message":"m"})", "missing field `code`", "missing field `code`"},
        {R"({})", "missing field `code`", "missing field `code`"},
        // A generic value visits keys in byte order; text in written order.
        {R"({"message":2,"code":1})", "invalid type: integer `1`, expected a string",
         "invalid type: integer `2`, expected a string"},
        // Repeats exist only in text.
        {R"({"code":"a","code":"b","message":"m"})", "", "duplicate field `code`"},
        {R"({"code":"c","message":"m","status":null,"status":500})", "", "duplicate field `status`"},
        {R"(["c","m"])", "invalid length 2, expected struct TaskError with 4 elements",
         "invalid length 2, expected struct TaskError with 4 elements"},
        {R"(["c","m",null])", "", ""},
        {R"(["c","m",null,null,"x"])", "invalid length 5, expected fewer elements in array", "trailing characters"},
        {"null", "invalid type: null, expected struct TaskError", "invalid type: null, expected struct TaskError"},
        {R"("x")", R"(invalid type: string "x", expected struct TaskError)",
         R"(invalid type: string "x", expected struct TaskError)"},
    };
    for (const auto& c : cases) {
        const auto by_value = decode_task_error_value(*codec::parse_json(c.text));
        // Success is turned into an empty string, so one comparison covers both accepted and
        // refused input.
        EXPECT_EQ(by_value ? "" : by_value.error().text(), c.from_value) << c.text;
        const auto by_text = decode_task_error_text(c.text);
        EXPECT_EQ(by_text ? "" : by_text.error().message, c.from_text) << c.text;
        if (!by_text) {
            EXPECT_TRUE(by_text.error().position) << c.text;
        }
    }
    // The table only shows that this array reads; here its content is checked too.
    const auto short_array = decode_task_error_value(*codec::parse_json(R"(["c","m",null])"));
    ASSERT_TRUE(short_array);
    EXPECT_EQ(*short_array, (TaskError{"c", "m", std::nullopt, std::nullopt}));
}

TEST(TaskError, KeepsWhatTheMvdanceErrorCarries) {
    MvdanceError error = mvdance_error_new("upstream_failed", "Try again.");
    error.status = 503;
    // The retry time and the submission flag are set to show that they are dropped: the task error
    // holds just code, message, status and request id.
    error.retry_at = 99;
    error.submission_started = true;
    error.request_id = "req-1";
    EXPECT_EQ(mvdance_error_to_task_error(error), (TaskError{"upstream_failed", "Try again.", 503, "req-1"}));
}

}  // namespace
}  // namespace quorvane::video::mvdance
