// Differential: the parse that takes its text over must read every text as
// parse_json does (value, or error text and position), also when the text
// sits beside or is replaced by a string large enough to keep the buffer.
// Quoting in place must write what the writer writes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/codec.hpp"
#include "codec/in_place.hpp"

namespace {

// Aborts, for the fuzzer to keep the input, when a check fails.
void check(bool ok) {
    if (!ok) std::abort();
}

void same_as_parse_json(const std::string& doc) {
    namespace codec = quorvane::codec;
    const auto expected = codec::parse_json(doc);
    std::string text = doc;
    const auto got = codec::parse_json_in_place(std::move(text));
    check(bool(got) == bool(expected));
    if (expected) {
        check(*got == *expected);
        check(text.empty());
    } else {
        check(got.error().text() == expected.error().text());
        check(text == doc);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // A plain string longer than everything else: the one that keeps the buffer.
    const std::string large = "\"" + std::string(size + 16, 'Q') + "\"";

    same_as_parse_json(text);
    same_as_parse_json("[" + text + "," + large + "]");
    same_as_parse_json("{\"k\":" + large + ",\"k\":" + text + "}");
    same_as_parse_json("{\"k\":" + text + ",\"k\":" + large + "}");
    same_as_parse_json("{\"k\":[" + large + "],\"k\":" + text + "}");

    check(quorvane::codec::quoted_in_place(text) == quorvane::codec::to_text(text));
    return 0;
}
