// JSON pointer lookups and the first string among several pointers.
#include "codec/json_pointer.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.hpp"

namespace quorvane::codec::testing {
namespace {

// Checks pointer lookups against small JSON documents: a lookup that finds nothing must answer
// null or nullopt, whatever the reason. Each test parses a literal through this helper into a
// local tree, then runs the lookups on it. json_at, json_string_at and json_member answer with
// pointers, so the tree stays in a named local while they are read; first_string_at tries several
// pointers in order and gives an optional string.
Json json(std::string_view text) {
    return parse_json(text).value();
}

TEST(JsonPointer, FindsOrGivesNull) {
    // The keys hold the two characters a pointer must escape, "/" as ~1 and "~" as ~0:
    // "/a/b~1c/1/d~0e" goes through "a", "b/c", element 1 and "d~e" to "x". "/a/" names the member
    // with the empty key, not "a" itself.
    const Json value = json(R"({"a":{"b/c":[10,{"d~e":"x"}],"":"empty key"},"list":[1,2,3],"s":"t"})");
    const struct {
        std::string_view pointer;
        std::optional<std::string> found;  // the value's JSON text, or nullopt for nullptr
    } cases[] = {
        {"/a/b~1c/0", "10"},        {"/a/b~1c/1/d~0e", "\"x\""}, {"/a/", "\"empty key\""},
        {"/list/2", "3"},           {"/list/3", std::nullopt},  // past the end
        {"/list/01", std::nullopt},                             // leading zero
        {"/list/-", std::nullopt},  {"/list/+1", std::nullopt},  {"/list/1x", std::nullopt},
        {"/s/0", std::nullopt},                           // a string has no members
        {"/missing", std::nullopt}, {"a", std::nullopt},  // not a pointer
        {"/a/b~2c", std::nullopt},
    };
    for (const auto& row : cases) {
        const Json* found = json_at(value, row.pointer);
        if (!row.found) {
            EXPECT_EQ(found, nullptr) << row.pointer;
            continue;
        }
        // Stops the test here on null, since the next check dereferences the result.
        ASSERT_NE(found, nullptr) << row.pointer;
        EXPECT_EQ(found->dump(), *row.found) << row.pointer;
    }
    // Compares addresses: the empty pointer gives the root itself, not an equal copy.
    EXPECT_EQ(json_at(value, ""), &value);
}

TEST(JsonPointer, StringsAndMembers) {
    const Json value = json(R"({"s":"text","n":5,"o":{"k":true}})");
    ASSERT_NE(json_string_at(value, "/s"), nullptr);
    EXPECT_EQ(*json_string_at(value, "/s"), "text");
    // A number is not turned into text; only a string value counts.
    EXPECT_EQ(json_string_at(value, "/n"), nullptr);
    EXPECT_EQ(json_string_at(value, "/o"), nullptr);
    ASSERT_NE(json_member(value, "o"), nullptr);
    EXPECT_TRUE(json_member(*json_member(value, "o"), "k")->get<bool>());
    EXPECT_EQ(json_member(value, "missing"), nullptr);
    // A member name is no index: "0" finds nothing in an array, though "/list/2" reaches an
    // element through json_at.
    EXPECT_EQ(json_member(json("[1]"), "0"), nullptr);
}

TEST(FirstStringAt, EachPickSkipsWhatItShould) {
    // U+3000 is White_Space too.
    const Json value = json(R"({"empty":"","blank":" \u3000 ","n":5,"padded":"  hit  ","late":"late"})");
    const struct {
        std::vector<std::string_view> pointers;
        // Any takes the first string even when empty, so "/n", "/empty", "/padded" gives "" and
        // not nullopt. NonBlank passes over blank strings but keeps the padding of its hit;
        // NonBlankTrimmed strips it.
        StringPick pick;
        std::optional<std::string> expected;
    } cases[] = {
        {{"/missing", "/n", "/padded", "/late"}, StringPick::NonBlankTrimmed, "hit"},
        {{"/empty", "/blank", "/n", "/padded"}, StringPick::NonBlankTrimmed, "hit"},
        {{"/empty", "/blank", "/padded"}, StringPick::NonBlank, "  hit  "},
        {{"/n", "/empty", "/padded"}, StringPick::Any, ""},
        {{"/blank", "/padded"}, StringPick::Any, " \u3000 "},
        {{"/empty", "/blank", "/n"}, StringPick::NonBlankTrimmed, std::nullopt},
        {{"/empty", "/blank"}, StringPick::NonBlank, std::nullopt},
        {{"/n", "/missing"}, StringPick::Any, std::nullopt},
        {{}, StringPick::Any, std::nullopt},
    };
    for (const auto& row : cases) EXPECT_EQ(first_string_at(value, row.pointers, row.pick), row.expected);
}

TEST(FirstStringAt, TrimsAndSkipsBlanksByDefault) {
    const Json value = json(R"({"a":" ","b":5,"c":{"d":"  hit  "},"e":"late"})");
    // With no pick given, the blank, the number and the missing value are passed over, and "/c/d"
    // wins over "/e" by its place in the list.
    EXPECT_EQ(first_string_at(value, {"/a", "/b", "/missing", "/c/d", "/e"}), "hit");
    EXPECT_EQ(first_string_at(value, {"/a", "/b"}), std::nullopt);
}

}  // namespace
}  // namespace quorvane::codec::testing
