// Library and subcategory commands as the page calls them.
#include <gtest/gtest.h>

#include "asset_fixture.hpp"

namespace quorvane::assets {
namespace {

using codec::Json;
using testing::AssetTest;

// Libraries are made through the command, so they carry real ids; rows that need chosen ids or
// times are put in by SQL in the tests.
class LibraryCommandTest : public AssetTest {
protected:
    std::string create_library(std::string_view name) {
        return ok("create_asset_library", {{"payload", {{"name", name}}}})["id"].get<std::string>();
    }
};

TEST_F(LibraryCommandTest, CreateTrimsUnicodeBlanksAndAnswersAnEmptyLibrary) {
    const Json created = ok("create_asset_library", {{"payload", {{"name", "\u3000\u00a0 Props  A \u3000"}}}});
    // Both U+3000 and U+00A0 are trimmed at the ends, but the two blanks inside the name stay.
    EXPECT_EQ(created["name"], "Props  A");
    EXPECT_EQ(created["id"].get<std::string>().size(), 36u);
    // A new library takes one moment for both times, so the page can tell that it was never
    // changed.
    EXPECT_EQ(created["createdAt"], created["updatedAt"]);
    EXPECT_EQ(created["subcategories"], Json::array());
    EXPECT_EQ(created["items"], Json::array());
    // Same name twice gives two libraries; blanks only give the empty name.
    EXPECT_NE(create_library("Props  A"), created["id"].get<std::string>());
    // The payload may be an array by position, here with the name as its one value.
    EXPECT_EQ(ok("create_asset_library", {{"payload", Json::array({" "})}})["name"], "");
    // The three are the first library, its namesake and the one with the empty name.
    EXPECT_EQ(text("SELECT COUNT(*) FROM asset_libraries"), "3");
}

TEST_F(LibraryCommandTest, PayloadsAreReadStrictly) {
    // A misspelt key, a null name and an array with one value too many are all refused while the
    // arguments are read, and the message names the argument at fault.
    for (const Json& payload : {Json{{"nam", "x"}}, Json{{"name", nullptr}}, Json::array({"a", "b"})}) {
        EXPECT_TRUE(error("create_asset_library", {{"payload", payload}}).starts_with("invalid args `payload`"))
            << payload;
    }
    // An id given as a number is refused, not turned into text.
    EXPECT_TRUE(error("delete_asset_library", {{"libraryId", 5}}).starts_with("invalid args `libraryId`"));
}

TEST_F(LibraryCommandTest, RenameAnswersStoredItemsInOrder) {
    const std::string id = create_library("Lib");
    // The fixed time 5 makes the result readable: the creation time must still be 5 and the update
    // time must be later.
    exec("UPDATE asset_libraries SET created_at = 5, updated_at = 5 WHERE id = '" + id + "'");
    // The rows go in by SQL so that they can hold texts of a chosen form: tags that are not JSON,
    // metadata of "{ }" with a blank inside, and a mix of upper and lower case. The last row
    // belongs to another library and must not turn up in the answer.
    exec(
        "INSERT INTO asset_items (id, library_id, category, name, tags_json, metadata_json, source_path, created_at, "
        "updated_at) VALUES "
        "('i1', '" +
        id +
        "', 'b', 'beta', '[\"t\"]', '{}', 'sb://storage/images/x.png', 1, 1), "
        "('i2', '" +
        id +
        "', 'B', 'zed', 'bad', '{ }', '/abs/y.png', 1, 1), "
        "('i3', '" +
        id +
        "', 'b', 'Alpha', '[]', '{\"k\":1}', 'https://h/z.png', 1, 1), "
        "('other', 'elsewhere', 'a', 'a', '[]', '{}', '', 1, 1)");
    // The second subcategory has category "A" and must come before "b", although it is inserted
    // later.
    exec("INSERT INTO asset_subcategories VALUES ('s1', '" + id + "', 'b', 'x', 1, 1), ('s2', '" + id +
         "', 'A', 'y', 1, 1)");
    const Json renamed = ok("update_asset_library", {{"payload", {{"id", id}, {"name", " Lib "}}}});
    EXPECT_EQ(renamed["name"], "Lib");
    EXPECT_EQ(renamed["createdAt"], 5);
    EXPECT_GT(renamed["updatedAt"].get<std::int64_t>(), 5);
    std::vector<std::string> order;
    for (const Json& item : renamed["items"]) order.push_back(item["id"]);
    // Category is compared first and with regard to case, so "B" comes before "b" and i2 leads
    // despite its name "zed". Within "b", "Alpha" comes before "beta", which gives i3 and then i1.
    EXPECT_EQ(order, (std::vector<std::string>{"i2", "i3", "i1"}));
    // A rename answers the source as stored; the listing command turns such a reference into a
    // local path.
    EXPECT_EQ(renamed["items"][2]["sourcePath"], "sb://storage/images/x.png");
    EXPECT_EQ(renamed["items"][2]["tags"], Json::array({"t"}));
    // The exact text "{}" counts as no metadata and is answered as null, while "{ }" is read as
    // JSON and gives an empty object below.
    EXPECT_EQ(renamed["items"][2]["metadata"], nullptr);
    // Tags that cannot be parsed give an empty list and do not fail the whole answer.
    EXPECT_EQ(renamed["items"][0]["tags"], Json::array());
    EXPECT_EQ(renamed["items"][0]["metadata"], Json::object());
    EXPECT_EQ(renamed["items"][1]["metadata"], (Json{{"k", 1}}));
    EXPECT_EQ(renamed["subcategories"][0]["id"], "s2");

    // Ids are not trimmed: with a blank in front the id matches no library, and the name in the
    // database stays as it was.
    EXPECT_EQ(error("update_asset_library", {{"payload", {{"id", " " + id}, {"name", "x"}}}}),
              "Updated asset library could not be loaded");
    EXPECT_EQ(text("SELECT name FROM asset_libraries WHERE id = '" + id + "'"), "Lib");
}

TEST_F(LibraryCommandTest, DeleteRemovesContentsAndUnbindsProjects) {
    const std::string id = create_library("Doomed");
    const std::string kept = create_library("Kept");
    // This project has a node bound to an item of the doomed library. The other two have no nodes
    // and matter only for their library binding.
    put_project("p1", R"([{"id":"n","data":{"assetId":"i1"}}])");
    put_project("p2", "[]");
    put_project("p3", "[]");
    // Two projects point to the doomed library and one to the kept one, so clearing too many
    // bindings would show as well as clearing too few.
    exec("UPDATE projects SET asset_library_id = '" + id + "' WHERE id IN ('p1', 'p2')");
    exec("UPDATE projects SET asset_library_id = '" + kept + "' WHERE id = 'p3'");
    exec("INSERT INTO asset_items (id, library_id, category, name, created_at, updated_at) VALUES ('i1', '" + id +
         "', 'c', 'n', 1, 1), ('k1', '" + kept + "', 'c', 'n', 1, 1)");
    exec("INSERT INTO asset_image_refs VALUES ('i1', '/a.png'), ('k1', '/b.png')");
    exec("INSERT INTO asset_subcategories VALUES ('s1', '" + id + "', 'c', 'x', 1, 1)");
    const std::string nodes_before = text("SELECT nodes_json FROM projects WHERE id = 'p1'");

    EXPECT_EQ(ok("delete_asset_library", {{"libraryId", id}}), nullptr);
    // Projects outlive their library and only lose the binding to it.
    EXPECT_EQ(texts("SELECT id || ':' || COALESCE(asset_library_id, '<null>') FROM projects ORDER BY id"),
              (std::vector<std::string>{"p1:<null>", "p2:<null>", "p3:" + kept}));
    EXPECT_EQ(texts("SELECT id FROM asset_items"), std::vector<std::string>{"k1"});
    // File references carry no library id of their own, so they have to be found through the items
    // of the library.
    EXPECT_EQ(texts("SELECT asset_id FROM asset_image_refs"), std::vector<std::string>{"k1"});
    EXPECT_EQ(text("SELECT COUNT(*) FROM asset_subcategories"), "0");
    EXPECT_EQ(texts("SELECT id FROM asset_libraries"), std::vector<std::string>{kept});
    // Deleting a library does not detach nodes the way deleting a single item does: the node
    // documents and the project's reference row still name i1.
    EXPECT_EQ(text("SELECT nodes_json FROM projects WHERE id = 'p1'"), nodes_before);
    EXPECT_EQ(text("SELECT asset_id FROM project_asset_refs WHERE project_id = 'p1'"), "i1");

    // An unknown id is answered like a successful delete.
    EXPECT_EQ(ok("delete_asset_library", {{"libraryId", "unknown"}}), nullptr);
}

TEST_F(LibraryCommandTest, DeleteIsAllOrNothing) {
    const std::string id = create_library("Lib");
    exec("INSERT INTO asset_items (id, library_id, category, name, created_at, updated_at) VALUES ('i1', '" + id +
         "', 'c', 'n', 1, 1)");
    exec("INSERT INTO asset_image_refs VALUES ('i1', '/a.png')");
    put_project("p1", "[]");
    // There is only one project here, so the statement needs no WHERE.
    exec("UPDATE projects SET asset_library_id = '" + id + "'");
    // The fourth statement fails: the three deletions before it are undone.
    exec("CREATE TRIGGER refuse BEFORE UPDATE OF asset_library_id ON projects BEGIN SELECT RAISE(ABORT, 'no'); END");
    // RAISE(ABORT) undoes only the statement it interrupts. The rows counted below can therefore
    // be back only because the whole delete runs in one transaction. The trigger's own text, "no",
    // ends the message.
    EXPECT_EQ(error("delete_asset_library", {{"libraryId", id}}), "Failed to clear project asset library bindings: no");
    EXPECT_EQ(text("SELECT COUNT(*) FROM asset_items"), "1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM asset_image_refs"), "1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM asset_libraries"), "1");
}

TEST_F(LibraryCommandTest, SubcategoryCreateKeepsCategoryAndTouchesItsLibrary) {
    const std::string library = create_library("Lib");
    const Json created = ok("create_asset_subcategory",
                            {{"payload", {{"libraryId", library}, {"category", " Props "}, {"name", " \u3000Hats "}}}});
    // Only the name is trimmed; the category keeps its blanks exactly as sent.
    EXPECT_EQ(created["category"], " Props ");
    EXPECT_EQ(created["name"], "Hats");
    EXPECT_EQ(created["libraryId"], library);
    EXPECT_EQ(created["createdAt"], created["updatedAt"]);
    // The library takes over the very moment of the new subcategory, not a later reading of the
    // clock.
    EXPECT_EQ(text("SELECT updated_at FROM asset_libraries"), std::to_string(created["updatedAt"].get<std::int64_t>()));
    // Positional form accepted; a library that is not there is refused and
    // nothing is stored under it.
    const Json positional = ok("create_asset_subcategory", {{"payload", Json::array({library, "", " "})}});
    EXPECT_EQ(positional["name"], "");
    EXPECT_EQ(positional["libraryId"], library);
    EXPECT_EQ(error("create_asset_subcategory", {{"payload", Json::array({"nowhere", "", " "})}}),
              "Asset library not found: nowhere");
    EXPECT_EQ(text("SELECT COUNT(*) FROM asset_subcategories WHERE library_id = 'nowhere'"), "0");
}

TEST_F(LibraryCommandTest, SubcategoryRenameAndDelete) {
    const std::string library = create_library("Lib");
    const std::string sub = ok("create_asset_subcategory",
                               {{"payload", {{"libraryId", library}, {"category", "c"}, {"name", "old"}}}})["id"];
    // Old times on both tables show what a rename touches: the update times of the subcategory and
    // its library, but not the creation time.
    exec("UPDATE asset_subcategories SET created_at = 7, updated_at = 7");
    exec("UPDATE asset_libraries SET updated_at = 7");
    const Json renamed = ok("update_asset_subcategory", {{"payload", {{"id", sub}, {"name", " new "}}}});
    EXPECT_EQ(renamed["name"], "new");
    EXPECT_EQ(renamed["createdAt"], 7);
    // A rename carries no category, so the stored one has to survive it.
    EXPECT_EQ(renamed["category"], "c");
    EXPECT_EQ(text("SELECT updated_at FROM asset_libraries"), std::to_string(renamed["updatedAt"].get<std::int64_t>()));
    EXPECT_EQ(error("update_asset_subcategory", {{"payload", {{"id", "nope"}, {"name", "x"}}}}),
              "Failed to load asset subcategory for update: Query returned no rows");

    // Two items lie in the subcategory and one in another. Their update times differ, 11, 12 and
    // 13, so that a change to any of them can be seen.
    exec(
        "INSERT INTO asset_items (id, library_id, category, name, subcategory_id, created_at, updated_at) VALUES "
        "('a', '" +
        library + "', 'c', 'n', '" + sub + "', 1, 11), ('b', '" + library + "', 'c', 'n', '" + sub +
        "', 1, 12), ('c', '" + library + "', 'c', 'n', 'other', 1, 13)");
    EXPECT_EQ(ok("delete_asset_subcategory", {{"subcategoryId", sub}}), nullptr);
    // The items stay in the library without a subcategory, and losing it does not count as a
    // change to the item: 11 and 12 are kept. Item c is not touched at all.
    EXPECT_EQ(texts("SELECT id || ':' || COALESCE(subcategory_id, '<null>') || ':' || updated_at FROM asset_items "
                    "ORDER BY id"),
              (std::vector<std::string>{"a:<null>:11", "b:<null>:12", "c:other:13"}));
    EXPECT_EQ(text("SELECT COUNT(*) FROM asset_subcategories"), "0");
    EXPECT_EQ(error("delete_asset_subcategory", {{"subcategoryId", sub}}),
              "Failed to load asset subcategory for delete: Query returned no rows");
}

}  // namespace
}  // namespace quorvane::assets
