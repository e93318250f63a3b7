// The style-template library and its image references.
#include "project/style_templates.hpp"

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "graph_fixture.hpp"
#include "project/commands.hpp"
#include "project/refs.hpp"
#include "storage/path_text.hpp"
#include "support/command_host.hpp"

namespace quorvane::project {
namespace {

// Commands go through a command host as JSON text in and out. They are sent from the window
// "main", which SetUp therefore has to open.
class StyleTemplatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_project_commands(host.registry);
        test_util::open_windows(host.shell, {"main"});
    }
    shell::Answer call(std::string command, std::string_view args) {
        return host.client().call(std::move(command), args, "main");
    }
    // The library's image paths share the projects' table, filed under a reserved id in place of a
    // project's.
    std::vector<std::string> refs() {
        return test_util::query_project_texts(host.app(),
                                              "SELECT path FROM project_image_refs WHERE project_id = "
                                              "'__settings_style_template_refs__' ORDER BY path");
    }
    // Declared before host, so the environment is in place when the host is built and outlives it.
    test::IsolatedEnvironment env;
    ipc::CommandHost host;
};

TEST_F(StyleTemplatesTest, SavedDocumentsAreCompactAndKeySorted) {
    EXPECT_EQ(call("get_style_template_state", "{}").json,
              R"({"categoriesJson":"[]","templatesJson":"[]","updatedAt":0})");
    // The duplicate key keeps its last value, 2, and the blank templates text is stored as an
    // empty array.
    const auto saved = call("save_style_template_state",
                            R"({"payload":{"categoriesJson":" [ {\"name\" : \"A\",\n \"id\": 1, \"id\": 2} ] ",)"
                            R"("templatesJson":"  "}})");
    ASSERT_TRUE(saved.ok) << saved.json;
    auto state = codec::from_text<StyleTemplateState>(saved.json);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->categories_json, R"([{"id":2,"name":"A"}])");
    EXPECT_EQ(state->templates_json, "[]");
    EXPECT_GT(state->updated_at, 0);
    EXPECT_EQ(call("get_style_template_state", "{}").json, saved.json);

    // These payloads use the positional form, categories first and templates second. An object and
    // a number get the array error, cut-off JSON a parse error.
    const struct {
        std::string_view payload;
        std::string_view error_start;
    } refused[] = {
        {R"(["[]","{}"])", R"("Style template templates json must be an array")"},
        {R"(["[]","5"])", R"("Style template templates json must be an array")"},
        {R"(["[1,","[]"])", R"("Failed to parse style template categories json: )"},
    };
    for (const auto& c : refused) {
        const auto answer = call("save_style_template_state", R"({"payload":)" + std::string(c.payload) + "}");
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(answer.json.starts_with(c.error_start)) << answer.json;
    }
    // A refused call stores nothing, not even the one of its two documents that was valid.
    EXPECT_EQ(call("get_style_template_state", "{}").json, saved.json);
}

TEST_F(StyleTemplatesTest, ImageReferencesAreReplacedAsAWholeSet) {
    std::filesystem::create_directories(env.app_data() / "images");
    test::write_file(env.app_data() / "images" / "found.png", "png");
    const std::string found = (env.app_data() / "images" / "found.png").string();
    // Four paths leave two rows. The first two share the key c:/t/a.png once case, backslashes and
    // the closing slash are evened out, the blank one is dropped, and /gone/found.png comes out as
    // the file of that name in the images folder.
    ASSERT_TRUE(
        call("sync_style_template_image_refs", R"({"paths":["C:\\T\\A.PNG","c:/t/a.png/","   ","/gone/found.png"]})")
            .ok);
    EXPECT_EQ(refs(), (std::vector<std::string>{*storage::trimmed_lower_path_key(found), "c:/t/a.png"}));
    ASSERT_TRUE(call("sync_style_template_image_refs", R"({"paths":[]})").ok);
    EXPECT_TRUE(refs().empty());
}

}  // namespace
}  // namespace quorvane::project
