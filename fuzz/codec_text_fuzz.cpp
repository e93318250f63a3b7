// Feeds arbitrary bytes to the codec's text reader. It must never crash,
// never accept nesting beyond its budget, and whatever it accepts must be
// written back and read again to the same value. Records read from the text
// and from the parsed value must agree, and any bytes written as a string
// must read back as one. Values it reads agree with nlohmann's parse.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "codec/record.hpp"

namespace {

struct Item {
    std::string name;
    std::optional<std::uint32_t> count;
    std::vector<double> values;
    std::map<std::string, std::int64_t> scores;
    quorvane::codec::Json extra;
    std::vector<Item> children;
};

}  // namespace

namespace quorvane::codec {
template <>
struct Declaration<Item> {
    static constexpr auto value =
        record<Item>("Item", req("name", &Item::name), opt("count", &Item::count), dflt("values", &Item::values),
                     dflt("scores", &Item::scores), dflt("extra", &Item::extra), dflt("children", &Item::children));
};
}  // namespace quorvane::codec

namespace {

using quorvane::codec::Json;

#define FUZZ_CHECK(cond)                                                           \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

int depth_of(const Json& v) {
    int deepest = 0;
    if (v.is_array() || v.is_object()) {
        for (const auto& child : v) deepest = std::max(deepest, depth_of(child));
        return deepest + 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace codec = quorvane::codec;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Any bytes held as a text are written as a string that reads back.
    const auto as_string = codec::parse_json(codec::to_text(std::string(text)));
    FUZZ_CHECK(as_string && as_string->is_string());

    const auto record = codec::from_text<Item>(text);
    if (!record) FUZZ_CHECK(record.error().position && !record.error().message.empty());

    const auto value = codec::parse_json(text);
    if (!value) {
        const auto& error = value.error();
        FUZZ_CHECK(error.position && !error.message.empty());
        FUZZ_CHECK(error.position->line >= 1);
        FUZZ_CHECK(!record);  // text that is no JSON is no record either
        return 0;
    }
    FUZZ_CHECK(depth_of(*value) <= 127);

    // Where nlohmann's own parse accepts the text too, both read the same
    // values: every number rounds alike, every string decodes alike, and a
    // repeated key keeps its last value.
    const Json theirs = Json::parse(text, nullptr, false);
    if (!theirs.is_discarded()) FUZZ_CHECK(theirs == *value);

    const std::string compact = codec::write_json(*value);
    const auto again = codec::parse_json(compact);
    FUZZ_CHECK(again && *again == *value);
    FUZZ_CHECK(codec::write_json(*again) == compact);
    const auto indented = codec::parse_json(codec::write_json_indented(*value));
    FUZZ_CHECK(indented && *indented == *value);

    // A record the text gives, the parsed value gives the same way.
    const auto from_value = codec::from_value<Item>(*value);
    if (record) {
        FUZZ_CHECK(from_value);
        FUZZ_CHECK(codec::to_text(*record) == codec::to_text(*from_value));
    }
    if (from_value) {
        const auto back = codec::from_text<Item>(codec::to_text(*from_value));
        FUZZ_CHECK(back && codec::to_text(*back) == codec::to_text(*from_value));
        FUZZ_CHECK(codec::to_value(*from_value) == *codec::parse_json(codec::to_text(*from_value)));
    }
    return 0;
}
