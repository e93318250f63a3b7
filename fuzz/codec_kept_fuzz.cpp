// Differential: the parse that keeps only named values must give, copying
// and in place, exactly what the whole parse holds at those values (the
// same error text when the text is faulty), repeated keys and plain values
// where the pointers go deeper included.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.hpp"
#include "codec/in_place.hpp"
#include "codec/kept.hpp"

namespace {

namespace codec = quorvane::codec;
using Node = codec::KeptValues::Node;

void check(bool ok) {
    if (!ok) std::abort();
}

// What the kept parse must give, read off the whole tree.
std::optional<codec::Json> expected_kept(const codec::Json& v, const Node& node, bool under_any) {
    if (node.whole) return v;
    if (!v.is_object() && !v.is_array()) {
        if (under_any) return std::nullopt;
        return v;
    }
    if (v.is_object()) {
        codec::Json out = codec::Json::object();
        for (const auto& [key, member] : v.items()) {
            const Node* next = node.step(key);
            if (next == nullptr) continue;
            const bool by_any = next == node.any;
            auto kept = expected_kept(member, *next, by_any);
            if (!kept || (by_any && !next->whole && kept->empty())) continue;
            out[key] = std::move(*kept);
        }
        return out;
    }
    codec::Json out = codec::Json::array();
    for (std::size_t index = 0; index < v.size(); ++index) {
        const auto named = node.steps.find(std::to_string(index));
        const bool by_any = named == node.steps.end();
        const Node* next = by_any ? node.any : &named->second;
        if (next == nullptr) continue;
        auto kept = expected_kept(v[index], *next, by_any);
        if (!kept || (by_any && !next->whole && kept->empty())) continue;
        if (!by_any)
            while (out.size() < index) out.push_back(nullptr);
        out.push_back(std::move(*kept));
    }
    return out;
}

void same_as_whole(const std::string& doc, const codec::KeptValues& kept) {
    const auto whole = codec::parse_json(doc);
    const auto got = codec::parse_json_kept(doc, kept);
    std::string text = doc;
    const auto in_place = codec::parse_json_kept_in_place(std::move(text), kept);
    check(bool(got) == bool(whole) && bool(in_place) == bool(whole));
    if (!whole) {
        check(got.error().text() == whole.error().text());
        check(in_place.error().text() == whole.error().text());
        check(text == doc);
        return;
    }
    const auto expected = expected_kept(*whole, kept.root(), false);
    check(expected.has_value() && *got == *expected && *in_place == *expected);
}

const std::vector<codec::KeptValues>& pointer_lists() {
    static const std::vector<codec::KeptValues> lists = [] {
        std::vector<codec::KeptValues> out;
        out.emplace_back(codec::KeptValues{"/a/b"});
        out.emplace_back(codec::KeptValues{"/a", "/a/b", "/c"});
        out.emplace_back(codec::KeptValues{"/choices/0/message/content", "/id", "/choices/0/finish_reason"});
        out.emplace_back(codec::KeptValues{"/*/b", "/a/1"});
        out.emplace_back(codec::KeptValues{"/a/*/b", "/a/*/c/0"});
        out.emplace_back(codec::KeptValues{"/*"});
        return out;
    }();
    return lists;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The text alone, and beside keys it repeats or is repeated by, nulls
    // where the pointers go deeper among them.
    const std::string docs[] = {
        text,
        R"({"a":{"b":"x","c":[1]},"a":)" + text + "}",
        R"({"a":)" + text + R"(,"a":{"b":null})" + "}",
        R"({"choices":null,"id":"c","choices":)" + text + "}",
        R"({"a":[{"b":1},null,{"c":[2]}],"a":)" + text + R"(,"z":null})",
        "[" + text + R"(,{"b":{"a":1},"b":null},null])",
    };
    for (const std::string& doc : docs)
        for (const codec::KeptValues& kept : pointer_lists()) same_as_whole(doc, kept);
    return 0;
}
