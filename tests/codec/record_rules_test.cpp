// The record, list and enum rules, read from both sources: a generic value
// (no position) and a JSON text (with a position).
#include <string>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "codec/records.hpp"

namespace quorvane::codec::testing {
namespace {

// What reading gives: "ok", or the failure's full text.
template <class T>
std::string from_value_outcome(std::string_view json) {
    // The input goes through the generic reader first. Its syntax faults get a prefix of their
    // own, so a row that expects one cannot be confused with a fault of from_value.
    const auto v = parse_json(json);
    if (!v) return "fixture is no JSON: " + v.error().text();
    const auto r = from_value<T>(*v);
    return r ? "ok" : r.error().text();
}

template <class T>
std::string from_text_outcome(std::string_view json) {
    // No Json is built first here, so the outcome is the first fault met while reading T. For
    // TaskIdPayload the text ["a" "b"] therefore gives trailing characters, where the generic
    // reader misses a comma.
    const auto r = from_text<T>(json);
    return r ? "ok" : r.error().text();
}

// One input with both outcomes side by side, since the two sources may differ in more than the
// position.
struct Case {
    std::string_view input;
    std::string_view from_value;
    std::string_view from_text;
};

// T cannot be deduced from the rows and has to be named in the call. The checks are EXPECTs, so
// one wrong row does not hide the ones after it.
template <class T>
void check_cases(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(from_value_outcome<T>(c.input), c.from_value) << "from value: " << c.input;
        EXPECT_EQ(from_text_outcome<T>(c.input), c.from_text) << "from text: " << c.input;
    }
}

TEST(RecordForms, WholeValueOfTheWrongKind) {
    check_cases<TaskError>({
        {"null", "invalid type: null, expected struct TaskError",
         "invalid type: null, expected struct TaskError at line 1 column 4"},
        {"5", "invalid type: integer `5`, expected struct TaskError",
         "invalid type: integer `5`, expected struct TaskError at line 1 column 1"},
        {R"("x\"y")", R"(invalid type: string "x\"y", expected struct TaskError)",
         R"(invalid type: string "x\"y", expected struct TaskError at line 1 column 6)"},
        {"true", "invalid type: boolean `true`, expected struct TaskError",
         "invalid type: boolean `true`, expected struct TaskError at line 1 column 4"},
        {"2.50", "invalid type: floating point `2.5`, expected struct TaskError",
         "invalid type: floating point `2.5`, expected struct TaskError at line 1 column 4"},
    });
    // Tested from text alone, because a blank or malformed text gives no generic value to read
    // from.
    EXPECT_EQ(from_text_outcome<TaskError>(" "), "EOF while parsing a value at line 1 column 1");
    EXPECT_EQ(from_text_outcome<TaskError>("x"), "expected value at line 1 column 1");
}

TEST(RecordForms, ObjectFormMissingDuplicateAndUnknownKeys) {
    // A missing field is noticed at the closing brace, hence column 15 for the 15-byte object, and
    // one missing field is named even when {} lacks two. Keys match by exact case. A skipped
    // member must still be valid JSON, as the trailing comma in "extra" shows. A duplicate is
    // reported at the end of the second key, column 18, before its value is read.
    check_cases<TaskError>({
        {"{}", "missing field `code`", "missing field `code` at line 1 column 2"},
        {R"({"message":"m"})", "missing field `code`", "missing field `code` at line 1 column 15"},
        {R"({"Code":"c","message":"m"})", "missing field `code`", "missing field `code` at line 1 column 26"},
        {R"({"code":"c","message":"m","extra":{"deep":[1,{"x":null}]}})", "ok", "ok"},
        {R"({"code":"c","message":"m","extra":[1,]})", "fixture is no JSON: trailing comma at line 1 column 38",
         "trailing comma at line 1 column 38"},
        // A generic value holds each key once: the last one counts, without fault.
        {R"({"code":"a","code":"b","message":"m"})", "ok", "duplicate field `code` at line 1 column 18"},
    });
    // Open records skip unknown keys; closed ones name every key they list.
    check_cases<TaskIdPayload>({
        {R"({"task_id":"t"})", "ok", "ok"},
        {R"({"Task_id":"t"})", "unknown field `Task_id`, expected `task_id`",
         "unknown field `Task_id`, expected `task_id` at line 1 column 10"},
        {"{}", "missing field `task_id`", "missing field `task_id` at line 1 column 2"},
    });
}

// Both fields are faulty and reading stops at the first one met, so the two sources blame
// different fields of the same input.
TEST(RecordForms, ValueVisitsKeysInByteOrderTextInDocumentOrder) {
    // "message" comes first in the text, "code" first in byte order.
    check_cases<TaskError>({
        {R"({"message":2,"code":1})", "invalid type: integer `1`, expected a string",
         "invalid type: integer `2`, expected a string at line 1 column 12"},
    });
}

// A record made for these tests. Its keys b and d leave room for an unknown key before them, such
// as a, and one between them, such as c.
struct ClosedPair {
    std::uint32_t b = 0;
    std::string d;
};
// Has three keys because the list of expected names changes its wording at that number: one name
// stands alone, two are joined by "or", three or more follow "one of".
struct ThreeKeys {
    std::string x, y, z;
};

}  // namespace
}  // namespace quorvane::codec::testing

namespace quorvane::codec {
// The specialization has to stand in the namespace of the primary template, so the test namespace
// is closed above and opened again below. It must also come before the first use of the type in
// from_value or from_text.
template <>
struct Declaration<testing::ClosedPair> {
    using T = testing::ClosedPair;
    // Both keys are required, and closed() turns an unknown key into a fault. The order given here
    // is the order in which the fault text names the keys.
    static constexpr auto value = record<T>("ClosedPair", req("b", &T::b), req("d", &T::d)).closed();
};
template <>
struct Declaration<testing::ThreeKeys> {
    using T = testing::ThreeKeys;
    static constexpr auto value = record<T>("ThreeKeys", dflt("x", &T::x), dflt("y", &T::y), dflt("z", &T::z)).closed();
};
}  // namespace quorvane::codec

namespace quorvane::codec::testing {
namespace {

// From a value the keys come sorted. In the first row b is visited before c, so its wrong type is
// reported; in the second row a comes before b, so the unknown key wins. From text, d is read
// without fault and the unknown key follows at column 12, before b is reached.
TEST(RecordForms, ClosedRecordReportsTheFaultAtTheLowestKeyFromAValue) {
    check_cases<ClosedPair>({
        {R"({"d":"x","c":1,"b":1.5})", "invalid type: floating point `1.5`, expected u32",
         "unknown field `c`, expected `b` or `d` at line 1 column 12"},
        {R"({"d":"x","a":1,"b":1.5})", "unknown field `a`, expected `b` or `d`",
         "unknown field `a`, expected `b` or `d` at line 1 column 12"},
    });
    EXPECT_EQ(from_text_outcome<ThreeKeys>(R"({"w":1})"),
              "unknown field `w`, expected one of `x`, `y`, `z` at line 1 column 4");
}

TEST(RecordForms, ArrayFormLengths) {
    // A record can also be read from an array whose elements fill the fields in order. The wording
    // is "1 element" in the singular here and "elements" for larger records.
    check_cases<ImageResponse>({
        {"[]", "invalid length 0, expected struct ImageResponse with 1 element",
         "invalid length 0, expected struct ImageResponse with 1 element at line 1 column 2"},
        {R"([["u"]])", "ok", "ok"},
    });
    // With its one field filled, the text reader looks at what follows. A closing bracket ends the
    // record, a comma and then a bracket is a trailing comma, and anything else is trailing
    // characters, reported where it starts. The surplus element is never read, so no length is
    // given, while a generic value knows its length and reports it.
    check_cases<TaskIdPayload>({
        {R"(["a","b"])", "invalid length 2, expected fewer elements in array",
         "trailing characters at line 1 column 6"},
        {R"(["a",])", "fixture is no JSON: trailing comma at line 1 column 6", "trailing comma at line 1 column 6"},
        {R"(["a" "b"])", "fixture is no JSON: expected `,` or `]` at line 1 column 6",
         "trailing characters at line 1 column 6"},
        {R"(["a")", "fixture is no JSON: EOF while parsing a list at line 1 column 4",
         "EOF while parsing a list at line 1 column 4"},
    });
    // Three elements are enough and two are not, so the fourth position may be left out but the
    // third may not, although null is accepted there.
    check_cases<TaskError>({
        {R"(["a","b"])", "invalid length 2, expected struct TaskError with 4 elements",
         "invalid length 2, expected struct TaskError with 4 elements at line 1 column 9"},
        {R"(["a","b",null])", "ok", "ok"},
        {R"(["a","b",null,null,"c"])", "invalid length 5, expected fewer elements in array",
         "trailing characters at line 1 column 20"},
        // An element fault comes before the length fault.
        {R"(["a",1,null,null,"c"])", "invalid type: integer `1`, expected a string",
         "invalid type: integer `1`, expected a string at line 1 column 6"},
    });
    // The reported length is the position of the first element that is missing and cannot be left
    // out, not the number of elements present. Here one element is given, the second and third
    // positions have defaults, and the fourth is needed, which makes it 3.
    check_cases<Gapped>({
        {R"(["a"])", "invalid length 3, expected struct Gapped with 4 elements",
         "invalid length 3, expected struct Gapped with 4 elements at line 1 column 5"},
        {R"(["a",["b"],"c","d"])", "ok", "ok"},
    });
    // An optional field that is not defaulted still needs its element.
    check_cases<Meta>({
        {"[]", "invalid length 0, expected struct Meta with 3 elements",
         "invalid length 0, expected struct Meta with 3 elements at line 1 column 2"},
        {"[null]", "ok", "ok"},
    });
}

// Ten elements are given, yet the text says 13: the next three positions have defaults and are
// passed over, and the one after them needs an element.
TEST(RecordForms, DefaultedPositionsAreSkippedInTheLengthText) {
    std::string ten = "[";
    // The separator is made a std::string because two string literals cannot be joined with +.
    for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + "\"v\"";
    ten += "]";
    EXPECT_EQ(from_value_outcome<Wide>(ten), "invalid length 13, expected struct Wide with 32 elements");
    // Column 41 is the closing bracket: two brackets, ten quoted letters of three bytes each and
    // nine commas.
    EXPECT_EQ(from_text_outcome<Wide>(ten),
              "invalid length 13, expected struct Wide with 32 elements at line 1 column 41");
}

TEST(RecordDefaults, AbsentFieldsTakeTheirDefaults) {
    const auto meta = from_text<Meta>("{}");
    ASSERT_TRUE(meta);
    EXPECT_FALSE(meta->title);
    EXPECT_TRUE(meta->tags.empty());
    EXPECT_EQ(meta->width, 1920u);  // from the declared maker

    // Json::object() is an empty object. A default-made Json would be null, which is not an object
    // without keys.
    const auto policy = from_value<Policy>(Json::object());
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->network_mode, NetworkMode::System);
    EXPECT_EQ(policy->ai_request_mode, AiRequestMode::Direct);

    // A nested defaulted record takes its own fields' defaults.
    const auto patch = from_text<Patch>(R"({"id":"p"})");
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->meta.width, 1920u);
    // The member holds a generic value, and its absence shows as JSON null.
    EXPECT_TRUE(patch->extra.is_null());
}

// A default stands in for a missing key, not for a null. So "tags" may be absent but not null,
// while an optional field such as "title" accepts null as empty.
TEST(RecordDefaults, NullIsAValueOnlyWhereTheFieldIsOptional) {
    check_cases<Meta>({
        {R"({"tags":null})", "invalid type: null, expected a sequence",
         "invalid type: null, expected a sequence at line 1 column 12"},
        {R"({"title":null,"width":7})", "ok", "ok"},
    });
    // A required text may be empty, for only its presence and type are checked here.
    check_cases<TaskError>({
        {R"({"code":null,"message":"m"})", "invalid type: null, expected a string",
         "invalid type: null, expected a string at line 1 column 12"},
        {R"({"code":"","message":"","requestId":null})", "ok", "ok"},
    });
}

// An empty string is a value and must not be folded into the empty optional; the two would
// otherwise be indistinguishable after reading.
TEST(RecordDefaults, OptionalTextNullAndEmptyDiffer) {
    const auto none = from_text<TaskError>(R"({"code":"c","message":"m","requestId":null})");
    const auto empty = from_text<TaskError>(R"({"code":"c","message":"m","requestId":""})");
    ASSERT_TRUE(none && empty);
    EXPECT_FALSE(none->request_id);
    EXPECT_EQ(empty->request_id, std::optional<std::string>(""));
}

// The label is an optional inside an optional. The outer one tells whether the key was there, the
// inner one whether it held text or null: absent is an empty outer, null is a full outer with an
// empty inner, and "x" fills both.
TEST(RecordDefaults, ClearableTextHasThreeStates) {
    const auto absent = from_text<Patch>(R"({"id":"p"})");
    const auto cleared = from_text<Patch>(R"({"id":"p","label":null})");
    const auto set = from_value<Patch>(Json{{"id", "p"}, {"label", "x"}});
    // Json::array is spelled out so that the braces make a list of one element. The label's
    // position is past its end, which counts as absent and not as cleared.
    const auto positional = from_value<Patch>(Json::array({"p"}));
    ASSERT_TRUE(absent && cleared && set && positional);
    EXPECT_FALSE(absent->label);
    // This has to hold before the next line looks inside, because the inner optional exists only
    // when the outer one is filled.
    ASSERT_TRUE(cleared->label);
    EXPECT_FALSE(*cleared->label);
    EXPECT_EQ(**set->label, "x");
    EXPECT_FALSE(positional->label);
    EXPECT_EQ(from_text_outcome<Patch>(R"({"id":"p","label":5})"),
              "invalid type: integer `5`, expected a string at line 1 column 19");
}

// Two faults are kept apart: "invalid type" for something that is no integer, even 1.0 or 1e3, and
// "invalid value" for an integer outside the range of the field. 18446744073709551616 counts as
// the first kind, since an integer that large is held as a float. Both ends of the ranges are
// read, and the rows one step past them fail. For a list the position is its opening bracket,
// column 8, as its contents are not read.
TEST(FieldKinds, IntegersByWidth) {
    check_cases<Widths>({
        {R"({"u32":1.0})", "invalid type: floating point `1.0`, expected u32",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
        {R"({"u32":1e3})", "invalid type: floating point `1000.0`, expected u32",
         "invalid type: floating point `1000.0`, expected u32 at line 1 column 10"},
        {R"({"u32":-1})", "invalid value: integer `-1`, expected u32",
         "invalid value: integer `-1`, expected u32 at line 1 column 9"},
        {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        {R"({"u32":4294967295,"u16":65535,"u8":255,"u64":18446744073709551615})", "ok", "ok"},
        {R"({"u8":300})", "invalid value: integer `300`, expected u8",
         "invalid value: integer `300`, expected u8 at line 1 column 9"},
        {R"({"u16":65536})", "invalid value: integer `65536`, expected u16",
         "invalid value: integer `65536`, expected u16 at line 1 column 12"},
        {R"({"u64":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
        {R"({"i32":-2147483648,"i64":-9223372036854775808})", "ok", "ok"},
        {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32",
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
        {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
        {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
        {R"({"i64":1.5})", "invalid type: floating point `1.5`, expected i64",
         "invalid type: floating point `1.5`, expected i64 at line 1 column 10"},
        {R"({"i64":"5"})", R"(invalid type: string "5", expected i64)",
         R"(invalid type: string "5", expected i64 at line 1 column 10)"},
        {R"({"u32":[1]})", "invalid type: sequence, expected u32",
         "invalid type: sequence, expected u32 at line 1 column 8"},
        {R"({"f64":"1.5"})", R"(invalid type: string "1.5", expected f64)",
         R"(invalid type: string "1.5", expected f64 at line 1 column 12)"},
        {R"({"f32":true})", "invalid type: boolean `true`, expected f32",
         "invalid type: boolean `true`, expected f32 at line 1 column 11"},
    });
}

// Float fields take integers too, so 5 and -3 need no decimal point.
TEST(FieldKinds, FloatsTakeAnyNumber) {
    const auto w = from_text<Widths>(R"({"f64":5,"f32":0.1})");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->f64, 5.0);
    EXPECT_EQ(w->f32, 0.1f);
    // Halfway between two floats as a double, yet above it in its digits: one
    // rounding gives the upper float, rounding through double the lower.
    const auto halfway = from_text<float>("1.00000005960464477550");
    ASSERT_TRUE(halfway);
    // This is 1 + 2^-23, the first float above 1. Through double the text would become exactly 1 +
    // 2^-24, a tie that rounds to the even neighbour, 1.0.
    EXPECT_EQ(*halfway, 1.00000011920928955078125f);
    const auto v = from_value<Widths>(Json{{"f64", -3}});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->f64, -3.0);
}

// The words and digits inside quotes stay strings: "true" is no boolean and "5" is no number, and
// neither is converted the other way. Null is a fault for plain text and is accepted once the type
// is optional.
TEST(FieldKinds, NoConversionBetweenStringsNumbersAndBooleans) {
    EXPECT_EQ(from_value_outcome<std::string>("5"), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(from_value_outcome<std::string>("null"), "invalid type: null, expected a string");
    EXPECT_EQ(from_value_outcome<bool>(R"("true")"), R"(invalid type: string "true", expected a boolean)");
    EXPECT_EQ(from_value_outcome<std::uint32_t>(R"("5")"), R"(invalid type: string "5", expected u32)");
    EXPECT_EQ(from_text_outcome<std::string>("{}"), "invalid type: map, expected a string at line 1 column 1");
    EXPECT_EQ(from_value_outcome<std::optional<std::string>>("null"), "ok");
}

TEST(FieldKinds, ListsAndMaps) {
    using Texts = std::vector<std::string>;
    check_cases<Texts>({
        {"{}", "invalid type: map, expected a sequence", "invalid type: map, expected a sequence at line 1 column 1"},
        {"[5]", "invalid type: integer `5`, expected a string",
         "invalid type: integer `5`, expected a string at line 1 column 2"},
        {"[]", "ok", "ok"},
        {"null", "invalid type: null, expected a sequence",
         "invalid type: null, expected a sequence at line 1 column 4"},
    });
    using Counts = std::map<std::string, std::int64_t>;
    // The fault lies in a map's value, so the position is the end of that value, column 14.
    check_cases<Counts>({
        {"[]", "invalid type: sequence, expected a map", "invalid type: sequence, expected a map at line 1 column 1"},
        {R"({"a":1,"b":"x"})", R"(invalid type: string "x", expected i64)",
         R"(invalid type: string "x", expected i64 at line 1 column 14)"},
    });
    // A map keeps the last value of a repeated key, whereas a record read from text reports a
    // duplicate field.
    const auto counts = from_text<Counts>(R"({"b":1,"a":-2,"b":3})");
    ASSERT_TRUE(counts);
    // The parentheses are needed because the macro would otherwise split its arguments at the
    // commas inside the braces.
    EXPECT_EQ(*counts, (Counts{{"a", -2}, {"b", 3}}));
}

TEST(FieldKinds, ListOfRecordsFailsWholeOnOneElement) {
    EXPECT_EQ(from_value_outcome<std::vector<TaskError>>(
                  R"([{"code":"a","message":"m"},{"code":"b","message":"m"},{"code":"c"}])"),
              "missing field `message`");
    EXPECT_EQ(from_text_outcome<std::vector<TaskError>>("[{\"code\":\"a\",\"message\":\"m\"},\n {\"code\":\"c\"}]"),
              "missing field `message` at line 2 column 13");
}

TEST(Enums, FromValueStringOrSingleKeyMap) {
    // A variant is a string, or an object with the variant as its one key and null as its value.
    // The two sources word structural faults differently: from text, an empty object fails at its
    // closing brace, where a key had to start, and a second key fails at the comma, column 15,
    // where the object had to end. An unknown name is reported at the closing quote of the name,
    // before the null is looked at.
    check_cases<NetworkMode>({
        {R"("direct")", "ok", "ok"},
        {R"({"direct":null})", "ok", "ok"},
        {R"( { "custom" : null } )", "ok", "ok"},
        {R"({"direct":1})", "invalid type: integer `1`, expected unit",
         "invalid type: integer `1`, expected unit at line 1 column 11"},
        {R"("Direct")", "unknown variant `Direct`, expected one of `system`, `direct`, `custom`",
         "unknown variant `Direct`, expected one of `system`, `direct`, `custom` at line 1 column 8"},
        {R"({"Direct":null})", "unknown variant `Direct`, expected one of `system`, `direct`, `custom`",
         "unknown variant `Direct`, expected one of `system`, `direct`, `custom` at line 1 column 9"},
        {"{}", "invalid value: map, expected map with a single key", "expected `\"` at line 1 column 2"},
        {R"({"direct":null,"system":null})", "invalid value: map, expected map with a single key",
         "expected value at line 1 column 15"},
        {"5", "invalid type: integer `5`, expected string or map", "expected value at line 1 column 1"},
        {"[]", "invalid type: sequence, expected string or map", "expected value at line 1 column 1"},
        {"null", "invalid type: null, expected string or map", "expected value at line 1 column 1"},
    });
    // Two variants are joined by "or", three follow "one of", the same wording as for field names.
    EXPECT_EQ(from_value_outcome<AiRequestMode>(R"("x")"), "unknown variant `x`, expected `inherit` or `direct`");
    EXPECT_EQ(*from_value<NetworkMode>(Json("direct")), NetworkMode::Direct);
    EXPECT_EQ(*from_text<NetworkMode>(R"({"custom":null})"), NetworkMode::Custom);
}

TEST(Enums, InsideRecordsAndWritten) {
    const auto p = from_text<Policy>(R"({"networkMode":"custom","customProxyUrl":"socks5h://127.0.0.1:1080"})");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->network_mode, NetworkMode::Custom);
    // The mode missing from the input is written out with its default. The keys are not in byte
    // order here, unlike those of a generic object written by write_json.
    EXPECT_EQ(to_text(*p),
              R"({"networkMode":"custom","aiRequestMode":"direct","customProxyUrl":"socks5h://127.0.0.1:1080"})");
}

TEST(NestingBudget, CountsInsideSkippedMembers) {
    // The record's own brace is one level; 126 more inside an unknown member still read.
    const auto member = [](int levels) {
        return R"({"code":"c","message":"m","skipped":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    EXPECT_EQ(from_text_outcome<TaskError>(member(126)), "ok");
    // The record's brace is level 1, so the 127th bracket is level 128 and fails on opening. 36
    // bytes stand before the first bracket, and 36 + 127 = 163.
    EXPECT_EQ(from_text_outcome<TaskError>(member(127)), "recursion limit exceeded at line 1 column 163");
}

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    // Compares all three parts, which EXPECT_EQ below relies on.
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

}  // namespace
}  // namespace quorvane::codec::testing

// A colour written as "#rrggbb": a type that fits no declared kind.
template <>
struct quorvane::codec::Custom<quorvane::codec::testing::Rgb> {
    static Result<testing::Rgb> read(const Json& v) {
        // The type test has to come first, since get_ref throws when the value is no string. The
        // length is one for the leading sign and six for the digits, which the three cuts below
        // need.
        if (!v.is_string() || v.get_ref<const std::string&>().size() != 7) {
            // The position is left empty because a generic value has none; from_text still reports
            // one for this fault.
            return std::unexpected(CodecError{"invalid type: " + describe_found(v) + ", expected a colour", {}});
        }
        const auto& s = v.get_ref<const std::string&>();
        // Reads two hex digits starting at the given index. In "#ff0080" the indices 1, 3 and 5
        // give ff, 00 and 80, that is 255, 0 and 128.
        const auto byte = [&](int at) { return static_cast<std::uint8_t>(std::stoi(s.substr(at, 2), nullptr, 16)); };
        return testing::Rgb{byte(1), byte(3), byte(5)};
    }
    static Json write(const testing::Rgb& c) {
        // Seven characters and the closing zero byte fill the buffer exactly.
        char buf[8];
        // The width of two with zero padding keeps the length at seven: a part of 0 is written as
        // 00, without which the text could not be read back.
        std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
        // The result is a Json string with its own copy of the text, so the local buffer may go
        // away.
        return buf;
    }
};

namespace quorvane::codec::testing {
namespace {

// Reads the colour as a list element and on its own, so the custom type has to work inside the
// built-in kinds too.
TEST(CustomKind, ReadsAndWritesThroughTheEscapeHatch) {
    const auto c = from_text<std::vector<Rgb>>(R"(["#ff0080"])");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->at(0), (Rgb{255, 0, 128}));
    EXPECT_EQ(to_text(*c), R"(["#ff0080"])");
    // The position is the end of the list, column 3, and not its opening bracket as for an integer
    // field: the whole value is read into a Json before the custom reader sees it.
    EXPECT_EQ(from_text_outcome<Rgb>("[1]"), "invalid type: sequence, expected a colour at line 1 column 3");
    EXPECT_EQ(from_value_outcome<Rgb>("5"), "invalid type: integer `5`, expected a colour");
}

}  // namespace
}  // namespace quorvane::codec::testing
