/*
 * Pins how the graph patch records are decoded from JSON: which shapes are accepted and the exact
 * text of each refusal. Input goes through codec::parse_json and then codec::from_value, so it
 * must be well-formed JSON and the refusals tested here concern its shape. Records can be written
 * as objects or as arrays in field order, and both forms must give equal values.
 */
#include "project/graph_patch_records.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "codec/codec.hpp"

namespace quorvane::project {
namespace {

using Nodes = std::vector<ProjectGraphNodePatch>;
using Edges = std::vector<ProjectGraphEdgePatch>;

// Returns the marker "<read>" when decoding succeeds, so a case that should have been refused
// fails as a plain text mismatch and error() is not asked of a good result.
template <class T>
std::string read_error(std::string_view json) {
    auto read = codec::from_value<T>(codec::parse_json(json).value());
    return read ? std::string("<read>") : read.error().text();
}

TEST(GraphPatchRecords, NodePatchForms) {
    const ProjectGraphNodePatch plain{"n1", std::nullopt, "{}"};
    // Four spellings of one record: keys in order, keys swapped with an explicit null type, an
    // unknown key that is skipped, and the array form, where the null holds the place of nodeType.
    for (std::string_view json :
         {R"({"nodeId":"n1","nodeJson":"{}"})", R"({"nodeJson":"{}","nodeId":"n1","nodeType":null})",
          R"({"nodeId":"n1","nodeJson":"{}","other":[1,{}]})", R"(["n1",null,"{}"])"}) {
        auto read = codec::from_value<ProjectGraphNodePatch>(codec::parse_json(json).value());
        ASSERT_TRUE(read) << json << ": " << read.error().text();
        EXPECT_EQ(*read, plain) << json;
    }
    struct Case {
        std::string_view json;
        std::string_view error;
    };
    for (const Case& c : {
             // Fields are checked in record order, not text order: with nodeJson 7 written before
             // nodeId 5, the error names 5. In arrays the reported length is the position of the
             // first required element not found. ["n1"] therefore gives 2, as the absent type at
             // position 1 passes as null.
             Case{"{}", "missing field `nodeId`"},
             Case{R"({"nodeJson":"{}"})", "missing field `nodeId`"},
             Case{R"({"nodeId":"n1"})", "missing field `nodeJson`"},
             Case{R"({"nodeJson":7,"nodeId":5})", "invalid type: integer `5`, expected a string"},
             Case{R"(["n1"])", "invalid length 2, expected struct ProjectGraphNodePatch with 3 elements"},
             Case{R"(["n1","t"])", "invalid length 2, expected struct ProjectGraphNodePatch with 3 elements"},
             Case{"[]", "invalid length 0, expected struct ProjectGraphNodePatch with 3 elements"},
             Case{R"(["n1","t","{}","x"])", "invalid length 4, expected fewer elements in array"},
         }) {
        EXPECT_EQ(read_error<ProjectGraphNodePatch>(c.json), c.error) << c.json;
    }
}

TEST(GraphPatchRecords, EdgeAndHistoryRecords) {
    // Positions 1 and 2 are optional and pass as null, so the required JSON at position 3 is the
    // one reported, although the array holds one element.
    EXPECT_EQ(read_error<ProjectGraphEdgePatch>(R"(["e1"])"),
              "invalid length 3, expected struct ProjectGraphEdgePatch with 4 elements");
    auto edge = codec::from_value<ProjectGraphEdgePatch>(codec::parse_json(R"(["e1",null,null,"{}"])").value());
    ASSERT_TRUE(edge);
    EXPECT_EQ(*edge, (ProjectGraphEdgePatch{"e1", std::nullopt, std::nullopt, "{}"}));

    EXPECT_EQ(read_error<ProjectGraphHistoryPatch>(R"("h")"),
              "invalid type: string \"h\", expected struct ProjectGraphHistoryPatch");
    EXPECT_EQ(read_error<ProjectGraphHistoryPatch>("[]"),
              "invalid length 0, expected struct ProjectGraphHistoryPatch with 1 element");
    EXPECT_EQ(codec::from_value<ProjectGraphHistoryPatch>(codec::parse_json(R"(["{}"])").value()).value().history_json,
              "{}");
}

TEST(GraphPatchRecords, MetaPatchClearsOnlyTheCoverFields) {
    // Both empty forms read here because no field of this record is required, unlike the node
    // patch, which refuses them.
    for (std::string_view empty : {"{}", "[]"}) {
        auto meta = codec::from_value<ProjectGraphMetaPatch>(codec::parse_json(empty).value());
        ASSERT_TRUE(meta) << meta.error().text();
        EXPECT_EQ(*meta, ProjectGraphMetaPatch{});
    }
    auto meta = codec::from_value<ProjectGraphMetaPatch>(
        codec::parse_json(R"({"coverPreviewPath":null,"assetLibraryId":null,"name":"","coverSourceNodeId":"n"})")
            .value());
    ASSERT_TRUE(meta);
    // The outer optional tells whether the key was given, the inner one whether it held a value.
    // std::in_place is needed: passing std::nullopt alone would build an empty outer optional,
    // meaning "not given".
    EXPECT_EQ(meta->cover_preview_path, std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
    EXPECT_EQ(meta->cover_source_node_id, std::optional<std::optional<std::string>>("n"));
    // For this field null and an absent key give the same result, so a patch cannot ask to clear
    // it.
    EXPECT_EQ(meta->asset_library_id, std::nullopt);
    EXPECT_EQ(meta->name, std::optional<std::string>(""));
    EXPECT_EQ(read_error<ProjectGraphMetaPatch>(R"({"scriptWelcomeSkipped":"yes"})"),
              "invalid type: string \"yes\", expected a boolean");
    // The leading spaces are skipped and do not count; fifteen nulls are one element too many.
    EXPECT_EQ(read_error<ProjectGraphMetaPatch>(
                  "[" + std::string(14 * 5, ' ') +
                  "null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]"),
              "invalid length 15, expected fewer elements in array");
}

TEST(GraphPatchRecords, NodeListsFailWhole) {
    struct Case {
        std::string_view json;
        std::string_view error;
    };
    for (const Case& c : {
             // The last case mixes object and array elements. Two good entries do not rescue the
             // list: the third lacks nodeJson and its error becomes the result of the whole read.
             Case{"null", "invalid type: null, expected a sequence"},
             Case{"{}", "invalid type: map, expected a sequence"},
             Case{R"([{"nodeId":"a","nodeJson":"{}"},["b",null,"{}"],{"nodeId":"c"}])", "missing field `nodeJson`"},
         }) {
        EXPECT_EQ(read_error<Nodes>(c.json), c.error) << c.json;
    }
    EXPECT_EQ(codec::from_value<Edges>(codec::parse_json("[]").value()).value(), Edges{});
}

}  // namespace
}  // namespace quorvane::project
