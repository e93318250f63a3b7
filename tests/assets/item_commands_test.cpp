// Item create, update and delete as the page calls them: file import, the
// row and its references, the project sync and the detach.
#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "asset_fixture.hpp"
#include "assets/project_sync.hpp"
#include "image/codecs.hpp"
#include "image/image.hpp"
#include "project/refs.hpp"
#include "storage/media.hpp"
#include "storage/path_text.hpp"

namespace quorvane::assets {
namespace {

using codec::Json;
using testing::AssetTest;

// The encoded file is returned as a string so that it can be written with write_file and compared
// with what read_file gives back.
std::string png_text(std::uint32_t w, std::uint32_t h, std::uint8_t shade = 7) {
    auto bytes = image::encode_png(image::Image::rgba8(w, h, shade, 2, 3, 255));
    EXPECT_TRUE(bytes);
    return std::string(bytes->begin(), bytes->end());
}

class ItemCommandTest : public AssetTest {
protected:
    void SetUp() override {
        AssetTest::SetUp();
        // Every test starts with one library made by the real command; items go into it unless a
        // test overrides libraryId.
        library = ok("create_asset_library", {{"payload", {{"name", "Lib"}}}})["id"];
    }
    // The file lies beside the storage root and not in it, so creating an item from it has to
    // bring a copy in.
    std::filesystem::path outside_file(std::string_view name, const std::string& content) {
        const auto path = env.root() / "outside" / std::string(name);
        test::write_file(path, content);
        return path;
    }
    // A complete, valid image payload. Entries in extra replace the defaults of the same key, and
    // keys the defaults lack, such as id or metadata, are added, so each test spells out only what
    // it is about.
    Json payload(const std::filesystem::path& source, Json extra = Json::object()) {
        Json p = {
            {"libraryId", library}, {"category", "prop"},    {"mediaType", "image"},          {"name", "Hat"},
            {"description", ""},    {"tags", Json::array()}, {"sourcePath", source.string()}, {"aspectRatio", "1:1"}};
        for (auto& [key, value] : extra.items()) p[key] = value;
        return p;
    }
    // The expression is pasted into the SELECT as it stands, so it may join several columns. A
    // deleted item reads "<no row>".
    std::string row(std::string_view id, std::string_view expression) {
        return text("SELECT " + std::string(expression) + " FROM asset_items WHERE id = '" + std::string(id) + "'");
    }
    std::string library;
};

TEST_F(ItemCommandTest, CreateNormalisesThePayloadAndImportsTheFile) {
    // Nearly every field below is sent in an awkward form, blank, padded, negative or
    // contradictory, so one create shows how each of them is brought into its stored form.
    const auto source = outside_file("hat.png", png_text(4, 4));
    const Json created =
        ok("create_asset_item", {{"payload", payload(source, {{"id", "ignored"},
                                                              {"category", " VOICE\u3000"},
                                                              {"mediaType", "model"},
                                                              {"name", " Hat "},
                                                              {"description", " d "},
                                                              {"tags", Json::array({"b", " a", "b", ""})},
                                                              {"subcategoryId", " "},
                                                              {"previewPath", " \u00a0"},
                                                              {"mimeType", " "},
                                                              {"durationMs", -5},
                                                              {"aspectRatio", "  "},
                                                              {"metadata", {{"b", 1}, {"a", Json::array({2})}}}})}});
    const std::string id = created["id"];
    // The id sent by the page plays no part in a create; the item gets a fresh one of 36
    // characters.
    EXPECT_NE(id, "ignored");
    EXPECT_EQ(id.size(), 36u);
    // The ideographic space U+3000 is trimmed like an ordinary blank, while the letter case of the
    // category is kept.
    EXPECT_EQ(created["category"], "VOICE");
    // The voice category decides the kind here: the payload asked for a model, and the item is
    // still audio. The match ignores case, as "VOICE" shows.
    EXPECT_EQ(created["mediaType"], "audio");
    EXPECT_EQ(created["name"], "Hat");
    EXPECT_EQ(created["description"], "d");
    EXPECT_EQ(created["metadata"], (Json{{"a", {2}}, {"b", 1}}));
    const std::string local = created["sourcePath"];
    EXPECT_TRUE(local.starts_with(storage_root().string() + "/shared/")) << local;
    // The answer names the copy under the storage root, and its bytes equal the source's.
    EXPECT_EQ(test::read_file(local), test::read_file(source));

    EXPECT_EQ(row(id, "source_path"), "sb://storage/" + local.substr(storage_root().string().size() + 1));
    EXPECT_EQ(row(id, "image_path"), row(id, "source_path"));
    // A blank preview is NULL in the newer column and empty text in the older one, so the joined
    // text ends right after the bar.
    EXPECT_EQ(row(id, "COALESCE(preview_path, '<null>') || '|' || preview_image_path"), "<null>|");
    // Blank subcategory and MIME type and the negative duration of -5 all end up as NULL, not as
    // empty text or zero.
    EXPECT_EQ(row(id,
                  "COALESCE(subcategory_id, '<null>') || COALESCE(mime_type, '<null>') || "
                  "COALESCE(duration_ms, '<null>')"),
              "<null><null><null>");
    // A blank aspect ratio falls back to "1:1".
    EXPECT_EQ(row(id, "aspect_ratio"), "1:1");
    // Tags are the exception to the trimming: blanks, the duplicate "b" and the empty tag are
    // stored just as they were sent.
    EXPECT_EQ(row(id, "tags_json"), R"(["b"," a","b",""])");
    // Metadata is stored with its keys in sorted order, although "b" was sent first.
    EXPECT_EQ(row(id, "metadata_json"), R"({"a":[2],"b":1})");
    EXPECT_EQ(texts("SELECT path FROM asset_image_refs WHERE asset_id = '" + id + "'"),
              std::vector<std::string>{*storage::trimmed_lower_path_key(local)});

    // Two image items from the same file share the stored file.
    const Json first = ok("create_asset_item", {{"payload", payload(source)}});
    const Json again = ok("create_asset_item", {{"payload", payload(source)}});
    EXPECT_NE(again["id"], first["id"]);
    // Equal sources give separate items with one file between them, so a file may belong to more
    // than one item.
    EXPECT_EQ(again["sourcePath"], first["sourcePath"]);
    EXPECT_NE(first["sourcePath"], created["sourcePath"]);  // audio and images have folders of their own
}

TEST_F(ItemCommandTest, PayloadRulesTable) {
    // Each case changes one or two fields of the default payload and names the one column to look
    // at. The kind is trimmed and lower-cased, so " Model " gives "model", and an unknown kind
    // such as "video" becomes "image". Missing and null metadata both give "{}", while a bare
    // string is kept as JSON text with its quotes. A duration of 0 is a real value and stays,
    // unlike the negative one in the test above.
    const struct {
        Json extra;
        std::string column;
        std::string stored;
    } cases[] = {
        {{{"category", "prop"}, {"mediaType", " Model "}}, "media_type", "model"},
        {{{"mediaType", "video"}}, "media_type", "image"},
        {{{"mediaType", "AUDIO"}}, "media_type", "audio"},
        {{{"metadata", nullptr}}, "metadata_json", "{}"},
        {Json::object(), "metadata_json", "{}"},
        {{{"metadata", "text"}}, "metadata_json", "\"text\""},
        {{{"durationMs", 0}}, "duration_ms", "0"},
        {{{"aspectRatio", " 16:9 "}}, "aspect_ratio", "16:9"},
        {{{"mimeType", " image/png "}}, "mime_type", "image/png"},
        {{{"subcategoryId", " s1 "}}, "subcategory_id", "s1"},
    };
    for (const auto& c : cases) {
        // A web URL is kept as it is, so no file is needed.
        const Json created = ok("create_asset_item", {{"payload", payload("https://h/a.glb", c.extra)}});
        EXPECT_EQ(row(created["id"].get<std::string>(), c.column), c.stored) << c.extra;
    }
    EXPECT_EQ(error("create_asset_item", {{"payload", payload(" ")}}), "Asset source path is required");
    // The payload may also come as an array of values by position, but then it must be complete:
    // this one has 13 values where 14 are expected, and the error names the expected number.
    Json short_array = Json::array(
        {nullptr, library, "c", "image", nullptr, "n", "", Json::array(), "/a.png", nullptr, nullptr, nullptr, "1:1"});
    EXPECT_NE(
        error("create_asset_item", {{"payload", short_array}}).find("struct AssetItemMutationPayload with 14 elements"),
        std::string::npos);
    // The default payload has no id, which a create accepts and an update refuses.
    EXPECT_EQ(error("update_asset_item", {{"payload", payload("/a.png")}}), "Asset item id is required for updates");
}

TEST_F(ItemCommandTest, AModelIsFoundAgainByItsStoredSource) {
    // The upper-case extension is deliberate: the stored file is expected to end in ".glb".
    const auto source = outside_file("robot.GLB", "glTF binary");
    const Json first = ok("create_asset_item", {{"payload", payload(source, {{"mediaType", "model"}})}});
    EXPECT_TRUE(first["sourcePath"].get<std::string>().ends_with(".glb"));
    const Json second =
        ok("create_asset_item", {{"payload", payload(source, {{"mediaType", "model"}, {"name", "B"}})}});
    // For models a second create from the same source answers the first item unchanged. Even the
    // new name "B" is dropped and no row is added, whereas images from one file become separate
    // items.
    EXPECT_EQ(second, first);
    EXPECT_EQ(text("SELECT COUNT(*) FROM asset_items"), "1");
    // A model file that cannot be read is an error of the create itself, so the page learns of it
    // at once.
    const auto missing = env.root() / "outside" / "gone.glb";
    EXPECT_TRUE(error("create_asset_item", {{"payload", payload(missing, {{"mediaType", "model"}})}})
                    .starts_with("Failed to read model source: "));
}

TEST_F(ItemCommandTest, AFileLeftUnderAnEarlierRootIsFoundAgain) {
    const std::string bytes = png_text(3, 3);
    // The file is put into the present root first, without any item that refers to it.
    auto stored = storage::persist_media_bytes(
        app, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "png",
        storage::MediaPersistContext{std::nullopt, std::nullopt, "image", std::nullopt}, "original");
    ASSERT_TRUE(stored) << stored.error();
    const std::string name = std::filesystem::path(*stored).filename();
    // The path names another root but ends in the stored file's name. The create has to settle on
    // the file under the present root and answer its path.
    const Json created = ok("create_asset_item", {{"payload", payload("/old-root/shared/images/originals/" + name)}});
    EXPECT_EQ(created["sourcePath"], *stored);
}

TEST_F(ItemCommandTest, UpdateIsCarriedIntoBoundNodesAndHistory) {
    const Json created = ok("create_asset_item", {{"payload", payload("https://h/a.png")}});
    const std::string id = created["id"];
    // The same node text goes into the current nodes and into an undo snapshot, so one update must
    // reach both places. Its width of 10 is there to see whether a value from the old picture
    // survives.
    const std::string bound = R"({"id":"n","data":{"assetId":")" + id + R"(","imageWidth":10}})";
    put_project("p", "[" + bound + "]", R"({"past":[{"nodes":[)" + bound + R"(]}],"future":[]})");
    const std::string revision = text("SELECT graph_revision FROM projects");
    const std::string other = ok("create_asset_library", {{"payload", {{"name", "Other"}}}})["id"];
    // Both libraries get the old time 1, so a library the update failed to touch would show up as
    // a second distinct value at the end.
    exec("UPDATE asset_libraries SET updated_at = 1");

    // The update renames the item and moves it to the other library at once, which makes both the
    // old and the new library count as changed.
    const Json updated =
        ok("update_asset_item",
           {{"payload", payload("https://h/a.png", {{"id", id}, {"name", "Cap"}, {"libraryId", other}})}});
    EXPECT_EQ(updated["name"], "Cap");
    // An update keeps the time of creation.
    EXPECT_EQ(updated["createdAt"], created["createdAt"]);
    const Json nodes = codec::parse_json(text("SELECT nodes_json FROM projects")).value();
    EXPECT_EQ(nodes[0]["data"]["displayName"], "Cap");
    // The width of 10 that the node carried is cleared to null by the update and does not stay
    // behind.
    EXPECT_EQ(nodes[0]["data"]["imageWidth"], nullptr);
    const Json history = codec::parse_json(text("SELECT history_json FROM projects")).value();
    // Undo snapshots follow the item as well, so stepping back in the project does not bring the
    // old library id back.
    EXPECT_EQ(history["past"][0]["nodes"][0]["data"]["assetLibraryId"], other);
    // The revision rises by exactly one, although both the nodes and the history were rewritten.
    EXPECT_EQ(text("SELECT graph_revision FROM projects"), std::to_string(std::stoll(revision) + 1));
    // Both libraries are touched at the same moment.
    EXPECT_EQ(texts("SELECT DISTINCT updated_at FROM asset_libraries"),
              std::vector<std::string>{std::to_string(updated["updatedAt"].get<std::int64_t>())});
}

TEST_F(ItemCommandTest, DeleteDetachesBoundNodesAndKeepsFiles) {
    const auto source = outside_file("hat.png", png_text(4, 4));
    const Json created = ok("create_asset_item", {{"payload", payload(source)}});
    const std::string id = created["id"];
    // One binding sits in the current nodes and one in a redo snapshot, which covers the future
    // half of the history; the update test covers the past half.
    put_project("p", R"([{"id":"n","data":{"assetId":")" + id + R"(","imageUrl":"/kept.png","displayName":"Hat"}}])",
                R"({"past":[],"future":[{"nodes":[{"data":{"assetId":")" + id + R"("}}]}]})");
    EXPECT_EQ(ok("delete_asset_item", {{"assetItemId", id}}), nullptr);
    const Json nodes = codec::parse_json(text("SELECT nodes_json FROM projects")).value();
    // The whole object is compared, so a field too many or too few also fails. The four asset
    // fields are present as null, and the picture and its label stay, so the node still shows
    // something after its item is gone.
    EXPECT_EQ(nodes[0]["data"], (Json{{"assetId", nullptr},
                                      {"assetLibraryId", nullptr},
                                      {"assetName", nullptr},
                                      {"assetCategory", nullptr},
                                      {"imageUrl", "/kept.png"},
                                      {"displayName", "Hat"}}));
    const Json history = codec::parse_json(text("SELECT history_json FROM projects")).value();
    EXPECT_EQ(history["future"][0]["nodes"][0]["data"]["assetId"], nullptr);
    // Both kinds of reference rows go, those from projects to the item and those from the item to
    // its files.
    EXPECT_EQ(text("SELECT COUNT(*) FROM project_asset_refs"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM asset_image_refs"), "0");
    // Items can share a stored file, as the create test shows, so deleting one item leaves the
    // file on disk.
    EXPECT_TRUE(std::filesystem::exists(created["sourcePath"].get<std::string>()));
    // Deleting twice is an error for items; delete_asset_library, in contrast, accepts an id it
    // does not know.
    EXPECT_EQ(error("delete_asset_item", {{"assetItemId", id}}),
              "Failed to load asset item for delete: Query returned no rows");
}

// The projects an edit rewrites are found through the reference rows, which
// the first start's stored-media pass derives again: here that pass runs
// until the test lets it end.
class EditDuringStoredMediaPass : public ItemCommandTest {
protected:
    void SetUp() override {
        // The step has to be in place before the base SetUp opens the database, because that open
        // starts the pass. It then blocks on the shared future until end_pass is called.
        project::set_stored_media_normalization_step([this](const shell::AppHandle&, sqlite::Database&) {
            pass_ends.wait();
            return base::Status();
        });
        ItemCommandTest::SetUp();  // the first open starts the pass
        // Without a pass still running the tests below would pass without showing anything, so
        // this is checked first.
        ASSERT_TRUE(project::stored_media_pass_running(storage_root() / "projects.db"));
        // Creating items and storing projects is not held up by the running pass; the tests below
        // hold only update and delete to waiting.
        hat = make_bound_item("hat.png", "p-hat");
        cap = make_bound_item("cap.png", "p-cap");
    }
    void TearDown() override {
        // The pass must be released before it is waited for, or the wait would use up its 30
        // seconds. The step reads pass_ends through this object, so it also has to finish before
        // the fixture is destroyed.
        end_pass();
        EXPECT_TRUE(project::wait_for_every_stored_media_pass(std::chrono::seconds(30)));
        // The wait time and the step are set by free functions and outlive the fixture, so they
        // are put back here for the tests that run later in the same process.
        set_asset_project_lookup_wait(std::chrono::seconds(60));
        project::set_stored_media_normalization_step({});
    }
    void end_pass() {
        // Setting a promise twice throws. The flag lets a test end the pass itself and TearDown
        // call this again.
        if (!pass_ended) end_the_pass.set_value();
        pass_ended = true;
    }
    // An item and a project whose one node is bound to it.
    std::string make_bound_item(std::string_view file, const std::string& project) {
        const Json created = ok("create_asset_item", {{"payload", payload(outside_file(file, png_text(4, 4)))}});
        const std::string id = created["id"];
        put_project(project, R"([{"id":"n","data":{"assetId":")" + id + R"(","displayName":"Hat"}}])");
        return id;
    }
    // Looks at the first node only, which is enough for the one-node projects made above.
    Json node_data(const std::string& project) {
        const Json nodes =
            codec::parse_json(text("SELECT nodes_json FROM projects WHERE id = '" + project + "'")).value();
        return nodes[0]["data"];
    }
    // The arguments of an update that changes the name from "Hat" to "Cap". The source becomes a
    // web URL, so the update needs no file.
    Json rename(const std::string& id) {
        return {{"payload", payload("https://h/a.png", {{"id", id}, {"name", "Cap"}})}};
    }

    // The promise must be declared before the future that is taken from it, as members are
    // initialised in the order of declaration.
    std::promise<void> end_the_pass;
    std::shared_future<void> pass_ends = end_the_pass.get_future().share();
    bool pass_ended = false;
    std::string hat, cap;
};

TEST_F(EditDuringStoredMediaPass, AnEditWaitsForThePassBeforeItWritesAnything) {
    // Each command runs on a thread of its own, since it blocks until the pass ends. The checks up
    // to end_pass are EXPECTs on purpose: leaving the test early would make the futures'
    // destructors wait for calls that are still waiting themselves.
    auto deleted = std::async(std::launch::async, [&] { return call("delete_asset_item", {{"assetItemId", hat}}); });
    auto renamed = std::async(std::launch::async, [&] { return call("update_asset_item", rename(cap)); });
    // Both wait; neither has written its item meanwhile.
    EXPECT_EQ(deleted.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // The second check needs no time of its own; the 300 milliseconds above have passed for both
    // calls.
    EXPECT_EQ(renamed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(row(hat, "name"), "Hat");
    EXPECT_EQ(row(cap, "name"), "Hat");
    // From here the pass can finish and both edits go through, each finding its project and
    // rewriting the node bound to its item.
    end_pass();
    const shell::Answer delete_answer = deleted.get();
    EXPECT_TRUE(delete_answer.ok) << delete_answer.json;
    const shell::Answer rename_answer = renamed.get();
    EXPECT_TRUE(rename_answer.ok) << rename_answer.json;
    EXPECT_EQ(row(hat, "name"), "<no row>");
    EXPECT_EQ(node_data("p-hat")["assetId"], nullptr);
    EXPECT_EQ(row(cap, "name"), "Cap");
    EXPECT_EQ(node_data("p-cap")["displayName"], "Cap");
}

TEST_F(EditDuringStoredMediaPass, AnEditWhoseWaitRunsOutIsRefusedAndWritesNothing) {
    // The pass is not ended in this test, so an edit can only give up, here after 50 milliseconds.
    // TearDown releases the pass afterwards.
    set_asset_project_lookup_wait(std::chrono::milliseconds(50));
    // The number of file references is taken before the edits, to show at the end that a refused
    // edit removed none and added none.
    const std::string references = text("SELECT COUNT(*) FROM asset_image_refs");
    const std::string still_running =
        "The stored media of " + storage::path_text(storage_root()) +
        " are still being brought up to date after this version's first start; please try again in a moment.";
    EXPECT_EQ(error("delete_asset_item", {{"assetItemId", hat}}), still_running);
    EXPECT_EQ(error("update_asset_item", rename(cap)), still_running);
    // The items and their projects' bindings are as they were.
    EXPECT_EQ(row(hat, "name"), "Hat");
    // Item and node are checked together, because a refusal after half the work would leave one of
    // them changed.
    EXPECT_EQ(node_data("p-hat")["assetId"], hat);
    EXPECT_EQ(row(cap, "name"), "Hat");
    EXPECT_EQ(node_data("p-cap")["displayName"], "Hat");
    EXPECT_EQ(text("SELECT COUNT(*) FROM asset_image_refs"), references);
}

}  // namespace
}  // namespace quorvane::assets
