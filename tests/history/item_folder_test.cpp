// Opening an item's folder: the lookup, the parent by POSIX rules and the
// refusal to hand a file to the opener.
#include "history/item_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history_fixture.hpp"

namespace quorvane::history::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// No parent and an empty parent are different answers: "/" has none, while "a.png" has "".
// Repeated and trailing slashes are dropped, so "/x//y//" gives "/x", and ".." counts as an
// ordinary last name and is not resolved.
TEST(ParentFolder, PosixRules) {
    const struct {
        std::string path;
        std::optional<std::string> parent;
    } cases[] = {
        {"", std::nullopt},     {"/", std::nullopt}, {"///", std::nullopt},    {"a.png", ""},   {"/a.png", "/"},
        {"/x/y/a.png", "/x/y"}, {"/x//y//", "/x"},   {"x/a b/c.png", "x/a b"}, {"/x/..", "/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(parent_folder_of(c.path), c.parent) << c.path;
}

class ItemFolderTest : public HistoryTest {
protected:
    // The count command creates the history table, which add_item then fills by plain SQL.
    void SetUp() override { ASSERT_EQ(ok("get_generation_history_count"), 0); }
    // The values are spliced into the SQL text, so they must not contain an apostrophe.
    void add_item(std::string_view id, std::string_view source_path) {
        exec("INSERT INTO generation_history_items (id, source_path, snapshot_json) VALUES ('" + std::string(id) +
             "', '" + std::string(source_path) + "', '{\"source\":\"generationOutputRecord\"}')");
    }
    shell::Answer open(std::string_view id) { return call("open_generation_history_item_in_folder", {{"itemId", id}}); }
};

TEST_F(ItemFolderTest, HandsTheFolderOfTheResolvedPathToTheOpener) {
    add_item("ref", "sb://storage/images/a.png");
    add_item("missing", "/nowhere/at all/b.png");
    add_item("bare", "b.png");
    for (const char* id : {"ref", "missing", "bare"}) {
        const shell::Answer answer = open(id);
        EXPECT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(answer.json, "null");
    }
    // The storage reference resolves below the app's data root. A folder that does not exist is
    // still handed on, and a bare file name yields an empty path.
    EXPECT_THAT(shell.recording_opener().opened(),
                ElementsAre("path:" + (root() / "images").string(), "path:/nowhere/at all", "path:"));
}

// Here the parent of "file/a.png" is an existing regular file, which is refused; a folder that is
// merely absent is not.
TEST_F(ItemFolderTest, RefusalsAndFailures) {
    test::write_file(env.root() / "file", "x");
    add_item("under-file", (env.root() / "file/a.png").string());
    add_item("root", "/");
    add_item("legacy", "");
    // Without its marker the row counts as not found, although it was inserted like the others.
    // "ROOT" below shows that ids are matched by exact case.
    exec("UPDATE generation_history_items SET snapshot_json = '{}' WHERE id = 'legacy'");
    EXPECT_EQ(error("open_generation_history_item_in_folder", {{"itemId", "under-file"}}),
              "Generation history item folder is not a directory: " + (env.root() / "file").string());
    EXPECT_EQ(error("open_generation_history_item_in_folder", {{"itemId", "root"}}),
              "Generation history item has no parent folder");
    for (const char* id : {"unknown", "", "legacy", "ROOT"}) {
        EXPECT_EQ(error("open_generation_history_item_in_folder", {{"itemId", id}}),
                  "Generation history item not found");
    }
    // The refusals came before the opener was called; a failure of the opener itself is the
    // separate case that follows.
    EXPECT_THAT(shell.recording_opener().opened(), IsEmpty());

    add_item("ok", "/tmp/x.png");
    shell.recording_opener().fail_with("no handler");
    EXPECT_EQ(error("open_generation_history_item_in_folder", {{"itemId", "ok"}}),
              "Failed to open folder /tmp: no handler");
}

}  // namespace
}  // namespace quorvane::history::testing
