/*
 * Gathers the images a project refers to into a folder of its own and checks what that leaves
 * behind. Most tests send organize_project_media through the fixture's ok or error, then look at
 * the reply, the stored nodes, the reference rows or the files on disk. The last one calls the
 * function directly, because it needs a hook that changes the row while the copying is under way.
 */
#include "relocation/media_organization.hpp"

#include <gtest/gtest.h>

#include "relocation_fixture.hpp"
#include "storage/media.hpp"
#include "storage/path_text.hpp"

namespace quorvane::relocation::testing {
namespace {

namespace fs = std::filesystem;
using codec::Json;

class MediaOrganizationTest : public RelocationTest {
protected:
    std::string shared_image() const { return storage::path_text(root()) + "/images/a.png"; }

    // Refers to one image in three spellings: plain, with a trailing slash and with backslashes.
    // An empty file and a path outside the root stand beside them and must keep their old
    // references.
    void make_project() {
        test::write_file(root() / "images/a.png", "png bytes");
        test::write_file(root() / "images/empty.png", "");
        auto db = open_db();
        const std::string a = shared_image();
        std::string backslashed;  // each '\' escaped for the JSON text
        // One '/' becomes two backslash characters here, which a JSON parser reads back as one.
        for (char c : a) backslashed += c == '/' ? std::string("\\\\") : std::string(1, c);
        insert_project(db, "p1",
                       R"([{"id":"n1","data":{"imageUrl":")" + a + R"(","previewPath":")" + a +
                           R"(/"}},{"id":"n2","data":{"sourcePath":")" + backslashed +
                           R"(","videoUrl":"/outside/v.mp4","maskImageUrl":")" + storage::path_text(root()) +
                           R"(/images/empty.png"}}])");
    }
};

TEST_F(MediaOrganizationTest, SharedImagesAreCopiedOnceIntoTheProjectFolder) {
    make_project();
    // The blanks around the id are trimmed, as the reply shows, and copiedCount counts files:
    // three references to a.png make 1.
    const Json result = ok("organize_project_media", {{"projectId", " p1 "}, {"windowLabel", nullptr}});
    EXPECT_EQ(result, Json::parse(R"({"projectId":"p1","rewritten":true,"copiedCount":1})"));

    auto db = open_db();
    const std::string nodes = scalar(db, "SELECT nodes_json FROM projects WHERE id = 'p1'");
    EXPECT_EQ(nodes.find(shared_image()), std::string::npos) << nodes;
    EXPECT_NE(nodes.find("/outside/v.mp4"), std::string::npos);
    EXPECT_NE(nodes.find("images/empty.png"), std::string::npos);  // empty files stay where they are
    // The pattern leaves out references to files that stayed where they were, so one row means the
    // three spellings came down to one key.
    const auto refs =
        rows(db, "SELECT path FROM project_image_refs WHERE project_id = 'p1' AND path LIKE '%/projects/%'");
    ASSERT_EQ(refs.size(), 1u);
    std::vector<fs::path> copies;
    for (const auto& entry : fs::recursive_directory_iterator(root() / "projects"))
        if (entry.is_regular_file()) copies.push_back(entry.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(refs[0][0], base::ascii_lower(copies[0].string()));  // references keep keys of the local copy
    EXPECT_EQ(test::read_file(copies[0]), "png bytes");
    EXPECT_EQ(test::read_file(shared_image()), "png bytes");  // a copy, never a move
}

TEST_F(MediaOrganizationTest, NothingToGatherWritesNothing) {
    auto db = open_db();
    insert_project(db, "p1", R"([{"id":"n1","data":{"imageUrl":"/outside/a.png"}}])");
    const Json result = ok("organize_project_media", {{"projectId", "p1"}, {"windowLabel", nullptr}});
    EXPECT_EQ(result, Json::parse(R"({"projectId":"p1","rewritten":false,"copiedCount":0})"));
}

TEST_F(MediaOrganizationTest, BlankAndUnknownIdsFail) {
    EXPECT_EQ(error("organize_project_media", {{"projectId", "  "}}), "Project id is required");
    EXPECT_TRUE(error("organize_project_media", {{"projectId", "nope"}})
                    .starts_with("Failed to load project for media organization: "));
}

// Saved from elsewhere while the copies were being written: the save stands.
TEST_F(MediaOrganizationTest, ASaveDuringTheCopiesIsNotOverwritten) {
    make_project();
    // Static, so that the lambda below can use it without a capture.
    static sqlite::Database* other = nullptr;
    auto second = project::open_project_database(app);
    ASSERT_TRUE(second);
    other = &*second;
    // Each call writes the same JSON through the second connection, so the number of files copied
    // makes no difference.
    storage::MediaWriteOptions save_meanwhile{[](const fs::path&, const fs::path&) {
        (void)other->execute("UPDATE projects SET nodes_json = '[{\"id\":\"saved\"}]' WHERE id = 'p1'");
    }};
    auto organized = organize_project_media(app, "p1", std::nullopt, save_meanwhile);
    ASSERT_FALSE(organized);
    const std::string& message = organized.error();
    EXPECT_TRUE(message.starts_with("Failed to save media organization: ")) << message;
    EXPECT_EQ(scalar(*second, "SELECT nodes_json FROM projects WHERE id = 'p1'"), R"([{"id":"saved"}])");
    other = nullptr;
}

}  // namespace
}  // namespace quorvane::relocation::testing
