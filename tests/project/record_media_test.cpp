// Media paths of project records: the one walk with its transforms, and the
// byte-for-byte rule for documents that do not change.
#include "project/record_media.hpp"

#include <gtest/gtest.h>

#include "project/graph_history.hpp"

namespace quorvane::project {
namespace {

const StorageUris kRoot(std::filesystem::path("/store"));

TEST(RecordMediaRewrite, WalksPoolsNodeDataAndHistoryStepsOnly) {
    const std::string nodes = R"({"imagePool":["sb://storage/p/pool.png",3],"nodes":[
        {"data":{"imageUrl":"sb://storage/a.png","list":["sb://storage/in-array.png"],
                 "nested":{"posePath":"sb://storage/pose.json"}},"imageUrl":"sb://storage/outside.png"}],
        "other":[{"data":{"imageUrl":"sb://storage/no-list.png"}}]})";
    // The kind is matched by exact case, so the entries of a "NodePatch" step stay untouched, and
    // a null node in an entry is passed over without an error.
    const std::string history = R"({"past":[
        {"kind":"nodePatch","nodes":[{"data":{"videoUrl":"sb://storage/v.mp4"}}],
         "entries":[{"node":null},{"node":{"data":{"audioUrl":"sb://storage/s.mp3"}}}]},
        {"kind":"NodePatch","entries":[{"node":{"data":{"audioUrl":"sb://storage/ignored.mp3"}}}]}]})";
    auto rewritten = rewrite_record_media_to_local_paths(kRoot, nodes, history);
    ASSERT_TRUE(rewritten) << rewritten.error();
    // The outer result reports failure, while the inner optional is empty when neither text needs
    // a change.
    ASSERT_TRUE(rewritten->has_value());
    EXPECT_EQ((*rewritten)->first,
              R"({"imagePool":["/store/p/pool.png",3],"nodes":[{"data":{"imageUrl":"/store/a.png",)"
              R"("list":["sb://storage/in-array.png"],"nested":{"posePath":"/store/pose.json"}},)"
              R"("imageUrl":"sb://storage/outside.png"}],"other":[{"data":{"imageUrl":"sb://storage/no-list.png"}}]})");
    EXPECT_EQ((*rewritten)->second,
              R"({"past":[{"entries":[{"node":null},{"node":{"data":{"audioUrl":"/store/s.mp3"}}}],"kind":"nodePatch",)"
              R"("nodes":[{"data":{"videoUrl":"/store/v.mp4"}}]},{"entries":[{"node":{"data":{"audioUrl":)"
              R"("sb://storage/ignored.mp3"}}}],"kind":"NodePatch"}]})");
}

TEST(RecordMediaRewrite, UnchangedTextsStayByteForByteAndOneChangeWritesBoth) {
    const std::string nodes = R"([ { "id" : "n", "data" : { "text" : "x" } } ])";
    const std::string history = R"({ "past" : [ ], "future" : [ ] })";
    EXPECT_EQ(rewrite_record_media_to_storage_uris(kRoot, nodes, history).value(), std::nullopt);

    // Only the history holds a path, yet both texts come back re-serialised: nodes loses its
    // spaces and its data key moves ahead of id.
    const std::string changed_history = R"({"imagePool":["/store/h.png"]})";
    auto both = rewrite_record_media_to_storage_uris(kRoot, nodes, changed_history);
    ASSERT_TRUE(both && both->has_value());
    EXPECT_EQ((*both)->first, R"([{"data":{"text":"x"},"id":"n"}])");
    EXPECT_EQ((*both)->second, R"({"imagePool":["sb://storage/h.png"]})");

    // This variant edits the string in place, so an unchanged history must keep its original
    // spacing.
    std::string kept = history;
    ASSERT_TRUE(rewrite_history_media_to_local_paths(kRoot, kept));
    EXPECT_EQ(kept, history);
}

TEST(RecordMediaRewrite, RecordOperationsAndFailures) {
    ProjectRecord record;
    record.nodes_json = "";
    record.history_json = std::string(kEmptyHistoryJson);
    record.cover_preview_path = "sb://storage/cover.png";
    auto failed = localize_project_record_media(kRoot, record);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to parse project nodes json for media rewrite: ")) << failed.error();
    EXPECT_EQ(record.cover_preview_path, "sb://storage/cover.png");

    // The changed nodes text causes the history to be written again as well, which sorts future
    // ahead of past.
    record.nodes_json = R"([{"data":{"imageUrl":"/store/x.png"}}])";
    record.cover_preview_path = "/store/cover.png";
    ASSERT_TRUE(externalize_project_record_media(kRoot, record));
    EXPECT_EQ(record.nodes_json, R"([{"data":{"imageUrl":"sb://storage/x.png"}}])");
    EXPECT_EQ(record.history_json, R"({"future":[],"past":[]})");
    EXPECT_EQ(record.cover_preview_path, "sb://storage/cover.png");

    // The old root matches although case and slash direction differ: D:\Old\a.png under d:/old
    // becomes /new/a.png.
    auto moved =
        rewrite_record_media_for_storage_move(R"([{"data":{"imageUrl":"D:\\Old\\a.png"}}])", "{}", "d:/old", "/new");
    ASSERT_TRUE(moved && moved->has_value());
    EXPECT_EQ((*moved)->first, R"([{"data":{"imageUrl":"/new/a.png"}}])");
}

}  // namespace
}  // namespace quorvane::project
