// Items changed side by side in one project, and imports cut short by the
// end of the process.
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "asset_fixture.hpp"
#include "assets/item_delete.hpp"
#include "assets/item_upsert.hpp"
#include "assets/listing.hpp"
#include "assets/preview_repair.hpp"
#include "assets/records_codec.hpp"
#include "codec/codec.hpp"
#include "image/codecs.hpp"
#include "image/image.hpp"
#include "storage/media.hpp"

namespace quorvane::assets::reliability_test {
namespace {

using codec::Json;
using testing::AssetTest;

// Items are changed and imported on several threads at once, then imported in a child process that
// ends partway, and the tests check that database rows, project nodes and stored files still
// agree. In the threaded tests each thread reports into a slot of its own, and results are read
// only after the joins. In the interrupted ones the parent inspects what the child left behind,
// then lists the libraries to show that the app still works on it.
std::string png_text(std::uint32_t w, std::uint32_t h) {
    auto bytes = image::encode_png(image::Image::rgba8(w, h, 1, 2, 3, 255));
    EXPECT_TRUE(bytes);
    return {bytes->begin(), bytes->end()};
}

// The payload names an existing id, as updates need. Tests that import a file as a new item reset
// the id and replace the source path.
AssetItemMutationPayload web_item(std::string id, std::string name) {
    AssetItemMutationPayload payload;
    payload.id = std::move(id);
    payload.library_id = "lib";
    payload.category = "prop";
    payload.media_type = "image";
    payload.name = std::move(name);
    // Built from payload.id because `id` has already been moved from.
    payload.source_path = "https://h/" + *payload.id + ".png";
    payload.aspect_ratio = "1:1";
    return payload;
}

class ReliabilityTest : public AssetTest {
protected:
    void SetUp() override {
        AssetTest::SetUp();
        // This is the library that web_item names in each payload.
        exec("INSERT INTO asset_libraries VALUES ('lib', 'Lib', 1, 1)");
    }
};

TEST_F(ReliabilityTest, UpdatesDeleteAndRepairSideBySideLoseNothing) {
    constexpr int kItems = 8;
    constexpr int kRounds = 8;
    Json nodes = Json::array();
    // Runs to kItems inclusive: item-0 to item-7 are for the updating threads and item-8 is for
    // the delete. Node k holds item k, which the checks by index rely on.
    for (int k = 0; k <= kItems; ++k) {
        const std::string id = "item-" + std::to_string(k);
        ASSERT_TRUE(upsert_asset_item(app, web_item(id, id)));
        nodes.push_back({{"id", "n" + std::to_string(k)}, {"data", {{"assetId", id}}}});
    }
    // The repair gets a real image on disk to work from, while the other items only name web
    // addresses.
    const auto source = env.root() / "repair.png";
    test::write_file(source, png_text(900, 600));
    AssetItemMutationPayload repaired = web_item("repaired", "repaired");
    repaired.source_path = source.string();
    ASSERT_TRUE(upsert_asset_item(app, repaired));
    nodes.push_back({{"id", "nr"}, {"data", {{"assetId", "repaired"}}}});
    // The nodes go in with nothing but an asset id in their data, so any displayName or
    // previewImageUrl found later was put there by the calls under test.
    put_project("shared", codec::write_json(nodes));

    // Slots 0 to 7 belong to the updates, 8 to the delete and 9 to the repair. No two threads
    // write the same string, so no lock is needed.
    std::vector<std::string> failures(kItems + 2);
    std::vector<std::thread> threads;
    for (int k = 0; k < kItems; ++k) {
        threads.emplace_back([&, k] {
            const std::string id = "item-" + std::to_string(k);
            for (int round = 0; round < kRounds; ++round) {
                // All the threads' calls touch nodes of the one project, whose nodes share a
                // single JSON text. A call that wrote back a stale copy would undo another's
                // change.
                if (auto updated = update_asset_item(app, web_item(id, id + "-v" + std::to_string(round))); !updated) {
                    failures[k] = updated.error();
                    return;
                }
            }
        });
    }
    threads.emplace_back([&] {
        if (auto deleted = delete_asset_item(app, "item-8"); !deleted) failures[kItems] = deleted.error();
    });
    threads.emplace_back([&] {
        if (auto fixed = repair_asset_item_preview(app, "repaired", 256); !fixed) failures[kItems + 1] = fixed.error();
    });
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");

    const Json stored = codec::parse_json(text("SELECT nodes_json FROM projects")).value();
    for (int k = 0; k < kItems; ++k) {
        // Each item has one thread that runs its rounds in order, so the last name must end in
        // -v7; an older one means an update was lost.
        EXPECT_EQ(stored[k]["data"]["displayName"], "item-" + std::to_string(k) + "-v" + std::to_string(kRounds - 1));
    }
    // Deleting the item clears the node's assetId but leaves the node in place, so the repaired
    // item's node is still at index 9.
    EXPECT_EQ(stored[kItems]["data"]["assetId"], nullptr);
    const std::string preview = text("SELECT preview_path FROM asset_items WHERE id = 'repaired'");
    EXPECT_TRUE(preview.starts_with("sb://storage/")) << preview;
    EXPECT_EQ(stored[kItems + 1]["data"]["previewImageUrl"], preview);
    // Ten items were made and one deleted, which leaves nine rows, each with one reference from
    // the project.
    EXPECT_EQ(text("SELECT COUNT(*) FROM project_asset_refs WHERE project_id = 'shared'"), std::to_string(kItems + 1));
    EXPECT_EQ(text("SELECT COUNT(*) FROM asset_items"), std::to_string(kItems + 1));
}

// Between calls the app holds no connection of its own: every import opens
// and closes its connections beside the others.
TEST_F(ReliabilityTest, ImportsSideBySideAllLandWithTheirFiles) {
    constexpr int kThreads = 6;
    constexpr int kEach = 4;
    db.reset();
    std::vector<std::vector<std::string>> sources(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            const auto file = env.root() / "outside" / fmt::format("photo-{}-{}.png", t, i);
            // Width and height differ for each pair of t and i, so all 24 files have different
            // bytes and a mix-up between imports would show in the comparison.
            test::write_file(file, png_text(2 + t, 2 + i));
            sources[t].push_back(file.string());
        }
    }
    std::vector<std::string> failures(kThreads);
    std::vector<std::vector<std::string>> stored(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (const std::string& file : sources[t]) {
                AssetItemMutationPayload payload = web_item("unused", file);
                // With no id given, each import creates a new item instead of replacing one called
                // "unused".
                payload.id.reset();
                payload.source_path = file;
                auto created = create_asset_item(app, payload);
                if (!created) {
                    failures[t] = created.error();
                    return;
                }
                // Paths are kept in the order of the sources, so stored[t][i] belongs to
                // sources[t][i].
                stored[t].push_back(created->source_path);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");

    auto reopened = project::open_project_database(app);
    ASSERT_TRUE(reopened) << reopened.error();
    db.emplace(std::move(*reopened));
    EXPECT_EQ(text("SELECT COUNT(*) FROM asset_items"), std::to_string(kThreads * kEach));
    for (int t = 0; t < kThreads; ++t) {
        // A thread that failed stops early with a shorter list; the assertion keeps the loop below
        // from reading past its end.
        ASSERT_EQ(stored[t].size(), sources[t].size());
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(test::read_file(stored[t][i]), test::read_file(sources[t][i]));
    }
}

class InterruptedImportTest : public ReliabilityTest {
protected:
    void SetUp() override {
        ReliabilityTest::SetUp();
        // In the fast style the child is forked from this very state and works on the same
        // database and folders that the parent checks afterwards. The threadsafe style would start
        // the program again and run the set-up anew.
        GTEST_FLAG_SET(death_test_style, "fast");
        source = env.root() / "outside" / "hat.png";
        test::write_file(source, png_text(6, 6));
        payload = web_item("unused", "Hat");
        payload.id.reset();
        payload.source_path = source.string();
    }
    // Every final-named file under the storage root holds the source's bytes.
    void expect_no_wrong_final_file() {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(storage_root())) {
            if (!entry.is_regular_file() || entry.path().extension() != ".png") continue;
            // Names with a leading dot are not final ones, so whatever an unfinished copy left
            // under them is not compared.
            if (entry.path().filename().string().starts_with(".")) continue;
            EXPECT_EQ(test::read_file(entry.path()), test::read_file(source)) << entry.path();
        }
    }
    std::filesystem::path source;
    AssetItemMutationPayload payload;
};

TEST_F(InterruptedImportTest, EndedInsideTheCopy) {
    EXPECT_EXIT(
        {
            AssetUpsertOptions options;
            options.media_write.before_rename = [](const auto&, const auto&) { ::_exit(3); };
            (void)create_asset_item(app, payload, options);
        },
        ::testing::ExitedWithCode(3), "");
    // No row may point at a file that never got its final name.
    EXPECT_EQ(text("SELECT COUNT(*) FROM asset_items"), "0");
    expect_no_wrong_final_file();
    auto listed = list_asset_libraries(app);
    ASSERT_TRUE(listed) << listed.error();
    // The same payload must go through after the cut, so leftovers of the first try may not stand
    // in its way.
    auto created = create_asset_item(app, payload);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(test::read_file(created->source_path), test::read_file(source));
}

TEST_F(InterruptedImportTest, EndedRightAfterTheCommit) {
    EXPECT_EXIT(
        {
            (void)create_asset_item(app, payload,
                                    {.after_commit = [](std::string_view) { ::_exit(4); }, .media_write = {}});
        },
        ::testing::ExitedWithCode(4), "");
    // The row was committed before the child ended, so its file must already be complete under its
    // final name.
    ASSERT_EQ(text("SELECT COUNT(*) FROM asset_items"), "1");
    expect_no_wrong_final_file();
    auto listed = list_asset_libraries(app);
    ASSERT_TRUE(listed) << listed.error();
    const auto libraries = codec::from_text<std::vector<AssetLibraryRecord>>(listed->text);
    ASSERT_TRUE(libraries) << libraries.error().text();
    // Asserted, since front() on an empty list below would be undefined.
    ASSERT_EQ(libraries->front().items.size(), 1u);
    EXPECT_EQ(test::read_file(libraries->front().items.front().source_path), test::read_file(source));
    // The item has exactly one image reference once the listing has run, although the child never
    // got past its after_commit hook.
    EXPECT_EQ(text("SELECT COUNT(*) FROM asset_image_refs"), "1");
}

}  // namespace
}  // namespace quorvane::assets::reliability_test
