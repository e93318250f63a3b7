/*
 * Checks the readers that turn JSON values into capability, snapshot, reference and image argument
 * records, including the exact wording of their failures. Most tests take a valid base text,
 * change or drop one member, and compare the reader's outcome as a string, where empty means
 * success. Records can come as objects or as arrays in field order, and both forms are exercised.
 * Capability and argument records ignore unknown keys, while snapshots and references refuse them.
 */
#include <functional>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "video/mvdance/catalog/capability_records.hpp"
#include "video/mvdance/media/image_argument_records.hpp"
#include "video/mvdance/tasks/snapshot_records.hpp"

namespace quorvane::video::mvdance {
namespace {

using codec::Json;

// Text that does not parse is reported, and a null value is returned so that the calling test can
// go on.
Json parse(std::string_view text) {
    auto value = codec::parse_json(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

// A reader's outcome as one text: "" when it reads, else the failure text.
template <class T>
std::string outcome(const codec::Result<T>& result) {
    // The value that was read is dropped here, so tests that care about it check it separately.
    return result ? "" : result.error().text();
}

// A complete capability with all eleven members. The formats object leaves out audios on purpose,
// to show that an absent list is allowed.
constexpr std::string_view kCapability =
    R"({"schema_version":1,"version":"2026-10","status":"available","seconds":[5,10],)"
    R"("aspect_ratios":["16:9","9:16"],"resolutions":["720p","1080p"],)"
    R"("defaults":{"seconds":5,"aspect_ratio":"16:9","resolution":"720p","generate_audio":false,"face":false},)"
    R"("limits":{"images":4,"videos":1,"audios":1,"total":5,"file_bytes":52428800},)"
    R"("formats":{"images":["png","jpeg"],"videos":["mp4"]},)"
    R"("input_requirement":"image","supports":{"face":true,"generate_audio":false}})";

// Without a replacement the key is removed; with one, the text is parsed and stored, which also
// adds a key that was not there.
Json capability_with(const std::string& key, std::optional<std::string> replacement) {
    Json value = parse(kCapability);
    if (replacement) {
        value[key] = parse(*replacement);
    } else {
        value.erase(key);
    }
    return value;
}

TEST(CapabilityReader, ReadsEveryMemberFromObjectAndArrayForms) {
    const auto capability = decode_capability_value(parse(kCapability));
    ASSERT_TRUE(capability) << capability.error().text();
    EXPECT_EQ(capability->seconds, (std::vector<std::uint32_t>{5, 10}));
    EXPECT_EQ(capability->limits.file_bytes, 52428800u);
    EXPECT_EQ(capability->formats.videos, (std::vector<std::string>{"mp4"}));
    // An absent list reads as no value, which is not the same as an empty list.
    EXPECT_EQ(capability->formats.audios, std::nullopt);
    EXPECT_EQ(capability->supports, (Supports{true, false}));

    // The positional form, nested records positional as well.
    const Json array =
        parse(R"([1,"2026-10","available",[5,10],["16:9","9:16"],["720p","1080p"],[5,"16:9","720p",false,false],)"
              R"([4,1,1,5,52428800],[["png","jpeg"],["mp4"]],"image",[true,false]])");
    const auto positional = decode_capability_value(array);
    ASSERT_TRUE(positional) << positional.error().text();
    // Both forms must give equal records. The array's formats element has only two lists, so the
    // missing third must also read as no value.
    EXPECT_EQ(*positional, *capability);
}

TEST(CapabilityReader, EdgeCases) {
    struct Case {
        Json value;
        std::string expected;
    };
    // Unknown keys are skipped, so the misspelled input_requirements does not stand in for the
    // real key and the reader reports that one as missing. With both version and status gone, only
    // version is named, the earlier of the two in field order. Arrays must have the full number of
    // elements, except for formats, where a shorter array is fine and only a fourth element is
    // refused.
    const Case cases[] = {
        {capability_with("extra", "{\"x\":1}"), ""},
        {capability_with("seconds", "[]"), ""},
        {[] {
             auto v = capability_with("input_requirement", std::nullopt);
             v["input_requirements"] = "image";
             return v;
         }(),
         "missing field `input_requirement`"},
        {[] {
             // Two members are removed to see which one the message names.
             auto v = capability_with("version", std::nullopt);
             v.erase("status");
             return v;
         }(),
         "missing field `version`"},
        {Json(5), "invalid type: integer `5`, expected struct Capability"},
        {Json(), "invalid type: null, expected struct Capability"},
        {capability_with("seconds", "[5,-1]"), "invalid value: integer `-1`, expected u32"},
        {capability_with("resolutions", "\"720p\""), R"(invalid type: string "720p", expected a sequence)"},
        {capability_with("supports", "[true]"), "invalid length 1, expected struct Supports with 2 elements"},
        {capability_with("defaults", "[5,\"16:9\",\"720p\",false]"),
         "invalid length 4, expected struct Defaults with 5 elements"},
        {capability_with("limits", "[1,2,3,4]"), "invalid length 4, expected struct Limits with 5 elements"},
        {capability_with("formats", "[null,[\"mp4\"],null,[]]"), "invalid length 4, expected fewer elements in array"},
        {Json::array(), "invalid length 0, expected struct Capability with 11 elements"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(decode_capability_value(c.value)), c.expected) << c.value.dump();
    }
}

TEST(CapabilityMemberReaders, EdgeCases) {
    // The readers return different result types, so each is wrapped in a function that gives only
    // the outcome text. That lets one table hold them all.
    struct Case {
        std::function<std::string(const Json&)> read;
        const char* input;
        std::string expected;
    };
    const auto limits = [](const Json& v) { return outcome(decode_limits_value(v)); };
    const auto defaults = [](const Json& v) { return outcome(decode_defaults_value(v)); };
    const auto formats = [](const Json& v) { return outcome(decode_formats_value(v)); };
    const auto supports = [](const Json& v) { return outcome(decode_supports_value(v)); };
    const auto texts = [](const Json& v) { return outcome(decode_text_list_value(v)); };
    const auto u32s = [](const Json& v) { return outcome(decode_u32_list_value(v)); };
    // Integer limits are tested at their edges: 4294967295 is the largest u32 and passes, and
    // 4294967296 is refused. A negative number is an invalid value, but a fraction is an invalid
    // type. A bad value is reported before a missing field: {"face":1} also lacks generate_audio,
    // yet the message is about the integer.
    const Case cases[] = {
        {limits, R"({"images":1,"videos":1,"audios":1,"total":3})", "missing field `file_bytes`"},
        {limits, R"({"images":1,"videos":1,"audios":1,"total":1.5,"file_bytes":1})",
         "invalid type: floating point `1.5`, expected u64"},
        {limits, R"({"images":-1,"videos":1,"audios":1,"total":1,"file_bytes":1})",
         "invalid value: integer `-1`, expected u64"},
        {limits, R"({"images":18446744073709551615,"videos":0,"audios":0,"total":0,"file_bytes":0})", ""},
        {defaults, R"({"seconds":5,"aspect_ratio":"1:1","resolution":"720p","generate_audio":true,"face":"false"})",
         R"(invalid type: string "false", expected a boolean)"},
        {formats, "{}", ""},
        {formats, "[]", ""},
        {formats, R"([null,["mp4"]])", ""},
        {formats, R"({"images":["png",3]})", "invalid type: integer `3`, expected a string"},
        {supports, R"({"face":true,"generate_audio":false,"x":1})", ""},
        {supports, R"({"face":true})", "missing field `generate_audio`"},
        {supports, "{}", "missing field `face`"},
        {supports, R"({"face":null,"generate_audio":true})", "invalid type: null, expected a boolean"},
        {supports, R"({"face":true,"generate_audio":"true"})", R"(invalid type: string "true", expected a boolean)"},
        {supports, R"({"face":1})", "invalid type: integer `1`, expected a boolean"},
        {supports, "[true,false]", ""},
        {supports, "[true]", "invalid length 1, expected struct Supports with 2 elements"},
        {texts, R"({"a":1})", "invalid type: map, expected a sequence"},
        {texts, "[5]", "invalid type: integer `5`, expected a string"},
        {texts, "[]", ""},
        {u32s, "[4294967295]", ""},
        {u32s, "[4294967296]", "invalid value: integer `4294967296`, expected u32"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(parse(c.input)), c.expected) << c.input;

    // The table above compares failure texts only, so the records read from short and full arrays
    // are checked here.
    const auto read_formats = decode_formats_value(parse(R"([null,["mp4"]])"));
    ASSERT_TRUE(read_formats);
    EXPECT_EQ(*read_formats, (Formats{std::nullopt, std::vector<std::string>{"mp4"}, std::nullopt}));
    const auto supports_array = decode_supports_value(parse("[true,false]"));
    ASSERT_TRUE(supports_array);
    EXPECT_EQ(*supports_array, (Supports{true, false}));
}

// projectName is null and discoveryId is absent, so the test can show that both read as no value.
constexpr std::string_view kSnapshot =
    R"({"projectId":"p1","projectName":null,"inputFingerprint":"fp","editPrompt":"e","requestPrompt":"r",)"
    R"("modelId":"m1","aspectRatio":"16:9","durationSeconds":8,"transport":"url","references":[],)"
    R"("preparedAt":-1,"totalFileBytes":0,"estimatedRequestBytes":512})";

// Holds just the five members a reference must have; the other nine are optional.
constexpr std::string_view kReference =
    R"({"slotId":"image_1","kind":"image","transport":"url","sourceUrl":"https://x.test/a.png","label":"A"})";

// Does for the snapshot and reference texts what capability_with does for the capability, with the
// base passed in.
Json with_member(std::string_view base, const std::string& key, std::optional<std::string> replacement) {
    Json value = parse(base);
    if (replacement) {
        value[key] = parse(*replacement);
    } else {
        value.erase(key);
    }
    return value;
}

TEST(SnapshotReader, ReadsAndRefusesByTheRules) {
    const auto snapshot = decode_snapshot_value(parse(kSnapshot));
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    EXPECT_EQ(snapshot->discovery_id, std::nullopt);
    EXPECT_EQ(snapshot->project_name, std::nullopt);
    EXPECT_TRUE(snapshot->references.empty());
    // Negative times are accepted because this field is signed, unlike the byte counts.
    EXPECT_EQ(snapshot->prepared_at, -1);

    // The message lists the accepted keys in field order, so adding or reordering a snapshot field
    // changes this text.
    const std::string snapshot_keys =
        "one of `discoveryId`, `projectId`, `projectName`, `inputFingerprint`, `editPrompt`, `requestPrompt`, "
        "`modelId`, `aspectRatio`, `durationSeconds`, `transport`, `references`, `preparedAt`, `totalFileBytes`, "
        "`estimatedRequestBytes`";
    struct Case {
        Json value;
        std::string expected;
    };
    // An unknown key fails the whole record here, unlike in a capability. A fault inside a list
    // comes through with its own message: the first reference is valid, and the second, which has
    // only path, is refused for that key and not for its missing members. A duration of 8.0 is
    // refused even though it is a whole number, because it is written as floating point.
    const Case cases[] = {
        {with_member(kSnapshot, "protocolProfile", "\"v1\""),
         "unknown field `protocolProfile`, expected " + snapshot_keys},
        {with_member(kSnapshot, "references", std::nullopt), "missing field `references`"},
        {with_member(kSnapshot, "durationSeconds", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {with_member(kSnapshot, "durationSeconds", "8.0"), "invalid type: floating point `8.0`, expected u32"},
        {with_member(kSnapshot, "references", "[" + std::string(kReference) + ",{\"path\":\"/x\"}]"),
         "unknown field `path`, expected one of `slotId`, `kind`, `transport`, `sourceUrl`, `label`, "
         "`previewImageUrl`, `sourceNodeId`, `sourceEdgeId`, `mimeType`, `fileName`, `byteLength`, `sha256`, "
         "`checkedAt`, `check`"},
        {with_member(kSnapshot, "references", "{}"), "invalid type: map, expected a sequence"},
        {Json::array({"d", "p"}), "invalid length 2, expected struct Snapshot with 14 elements"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(decode_snapshot_value(c.value)), c.expected) << c.value.dump();
    }
}

TEST(ReferenceReader, OptionalFieldsAndWidths) {
    struct Case {
        std::optional<std::string> key;
        std::string value;
        std::string expected;
    };
    // Null is fine for an optional member such as byteLength but not for label, which is required.
    // The value -1 separates the widths: byteLength is unsigned and refuses it, checkedAt is
    // signed and takes it.
    const Case cases[] = {
        {"byteLength", "null", ""},
        {"byteLength", "-1", "invalid value: integer `-1`, expected u64"},
        {"checkedAt", "-1", ""},
        {"check", "\"ok\"", ""},
        {"check", "{}", "invalid type: map, expected a string"},
        {"label", "null", "invalid type: null, expected a string"},
    };
    // The key is dereferenced without a check, so each row has to set one.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(decode_reference_value(with_member(kReference, *c.key, c.value))), c.expected)
            << *c.key << "=" << c.value;
    }
    const auto read = decode_reference_value(with_member(kReference, "byteLength", "null"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->byte_length, std::nullopt);

    // Positional: 14 elements, optional ones may hold null.
    Json array = Json::array({"s", "image", "url", "u", "l"});
    // Five required values and nine nulls make the fourteen elements of the array form.
    for (int i = 0; i < 9; ++i) array.push_back(nullptr);
    EXPECT_EQ(outcome(decode_reference_value(array)), "");
    // One element fewer is refused even though the removed one was an optional null: positions
    // cannot be left out, only filled with null.
    array.erase(array.size() - 1);
    EXPECT_EQ(outcome(decode_reference_value(array)), "invalid length 13, expected struct Reference with 14 elements");
    EXPECT_EQ(outcome(decode_reference_list_value(parse("[1]"))),
              "invalid type: integer `1`, expected struct Reference");
}

TEST(ImageArgumentRecords, OptimizeReferenceImagesOptions) {
    using Options = OptimizeReferenceImagesForApiOptions;
    struct Case {
        const char* input;
        std::string expected;
        Options read;
    };
    // Zero is kept as a real value and not treated as unset. The key max_dimension is ignored as
    // unknown, so that row reads as empty options. An object may leave out either member, but an
    // array needs both, which is why [1024,null] reads and [1024] does not. Refused rows leave the
    // last column empty because it is not compared.
    const Case cases[] = {
        {"{}", "", {}},
        {R"({"maxDimension":1536,"maxBytes":null})", "", {1536, std::nullopt}},
        {R"({"max_dimension":512})", "", {}},
        {R"({"maxDimension":0,"maxBytes":18446744073709551615})", "", {0, UnsignedSize{18446744073709551615u}}},
        {"[1024,null]", "", {1024, std::nullopt}},
        {R"({"maxDimension":4294967296})", "invalid value: integer `4294967296`, expected u32", {}},
        {R"({"maxDimension":1024.0})", "invalid type: floating point `1024.0`, expected u32", {}},
        {R"({"maxBytes":-1})", "invalid value: integer `-1`, expected usize", {}},
        {R"({"maxBytes":2.5})", "invalid type: floating point `2.5`, expected usize", {}},
        {R"({"maxBytes":"1"})", R"(invalid type: string "1", expected usize)", {}},
        {"[1024]", "invalid length 1, expected struct OptimizeReferenceImagesForApiOptions with 2 elements", {}},
        {"7", "invalid type: integer `7`, expected struct OptimizeReferenceImagesForApiOptions", {}},
    };
    for (const auto& c : cases) {
        const auto result = codec::from_value<Options>(parse(c.input));
        EXPECT_EQ(outcome(result), c.expected) << c.input;
        if (result) {
            EXPECT_EQ(*result, c.read) << c.input;
        }
    }
    // From text the size type is named the same way, with a position.
    const auto text = codec::from_text<Options>(R"({"maxBytes":-1})");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "invalid value: integer `-1`, expected usize");
    // The position is held beside the message, so the wording above stays the same as when reading
    // from a value.
    EXPECT_TRUE(text.error().position);
}

TEST(ImageArgumentRecords, GenerationResultContext) {
    struct Case {
        const char* input;
        std::string expected;
        std::optional<std::uint64_t> timeout;
    };
    // An absent timeout and a timeout of 0 must stay distinct. The array form needs its one
    // element even when that is null, so [null] reads and [] is refused.
    const Case cases[] = {
        {"{}", "", std::nullopt},
        {R"({"timeoutMs":0})", "", 0},
        {"[null]", "", std::nullopt},
        {"[30000]", "", 30000},
        {R"({"timeoutMs":2.5})", "invalid type: floating point `2.5`, expected u64", std::nullopt},
        {"[]", "invalid length 0, expected struct GenerationResultContext with 1 element", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = codec::from_value<GenerationResultContext>(parse(c.input));
        EXPECT_EQ(outcome(result), c.expected) << c.input;
        // The timeout column has meaning only for rows that read, and dereferencing a failed
        // result must be avoided.
        if (result) {
            EXPECT_EQ(result->timeout_ms, c.timeout) << c.input;
        }
    }
}

}  // namespace
}  // namespace quorvane::video::mvdance
