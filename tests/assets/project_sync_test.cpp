// Finding the projects that use an item, and carrying the item's values into
// their bound nodes, history, graph tables and references.
#include "assets/project_sync.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "asset_fixture.hpp"
#include "assets/project_lookup.hpp"
#include "storage/path_text.hpp"

namespace quorvane::assets {
namespace {

using codec::Json;
using testing::AssetTest;

// Checks that a changed item reaches the nodes bound to it and that nothing else in a project is
// rewritten. The sync tests store projects with put_project, run sync_asset_into_projects with an
// item from image_item or audio_item, and compare the stored JSON texts, index rows and
// graph_revision. A node is bound when its data.assetId equals the item's id exactly, and a run
// that changes a project raises its revision by one. The lookup that picks the projects is also
// tested directly, and the last test runs syncs from several threads at once.
AssetItemRecord image_item() {
    AssetItemRecord item;
    item.id = "img-1";
    item.library_id = "lib";
    item.category = "prop";
    item.media_type = "image";
    item.name = "Hat";
    item.source_path = "/s/hat.png";
    // The blanks must be trimmed on the way: the expected nodes hold /s/hat-p.png.
    item.preview_path = " /s/hat-p.png ";
    item.aspect_ratio = "4:3";
    return item;
}

// Holds values that need converting: 3000 ms becomes a duration of 3 seconds, the blank preview
// becomes null and the MIME type is trimmed. The aspect ratio is set to show that it is not
// carried into audio nodes.
AssetItemRecord audio_item() {
    AssetItemRecord item;
    item.id = "aud-1";
    item.library_id = "lib";
    item.category = "sfx";
    item.media_type = "audio";
    item.name = "Boom";
    item.source_path = "/s/boom.mp3";
    item.preview_path = " ";
    item.mime_type = " audio/mpeg ";
    item.duration_ms = 3000;
    item.aspect_ratio = "1:1";
    return item;
}

// Rewritten JSON has its keys sorted, which would put future before past, so finding this exact
// text after a sync shows the history was not written again.
constexpr std::string_view kEmptyHistory = R"({"past":[],"future":[]})";

TEST(SetDataMembers, WriteOnlyWhatDiffers) {
    // The calls below build on each other's results, so their order matters. Each returns true
    // only if it changed the object.
    Json data = {{"s", "a"}, {"n", nullptr}, {"d", 1}, {"duration", 3}};
    EXPECT_FALSE(set_data_string(data, "s", "a"));
    EXPECT_TRUE(set_data_string(data, "n", "a"));
    // The number 1 and the text "1" differ in type, so this counts as a change.
    EXPECT_TRUE(set_data_string(data, "d", "1"));
    EXPECT_TRUE(set_data_null(data, "n"));
    // A missing member is not the same as null: the first call adds it, and the second finds
    // nothing to do.
    EXPECT_TRUE(set_data_null(data, "absent"));
    EXPECT_FALSE(set_data_null(data, "absent"));
    EXPECT_FALSE(set_data_duration(data, 3.0));  // integer 3 is the same value
    EXPECT_TRUE(data["duration"].is_number_integer());
    // There is no tolerance; a difference of 0.0000001 is a change. Writing 3.0 back then stores a
    // floating-point number, which prints as 3.0 where the untouched integer would print as 3.
    EXPECT_TRUE(set_data_duration(data, 3.0000001));
    EXPECT_TRUE(set_data_duration(data, 3.0));
    EXPECT_EQ(codec::write_json(data["duration"]), "3.0");
    // JSON has no NaN, so null is stored in its place.
    EXPECT_TRUE(set_data_duration(data, std::nan("")));
    EXPECT_TRUE(data["duration"].is_null());
}

class ProjectSyncTest : public AssetTest {
protected:
    // The id is pasted between single quotes in the SQL, here and in the two helpers below, so
    // test ids must not contain a quote.
    std::int64_t revision(std::string_view project) {
        return std::stoll(text("SELECT graph_revision FROM projects WHERE id = '" + std::string(project) + "'"));
    }
    std::string nodes(std::string_view project) {
        return text("SELECT nodes_json FROM projects WHERE id = '" + std::string(project) + "'");
    }
    std::string history(std::string_view project) {
        return text("SELECT history_json FROM projects WHERE id = '" + std::string(project) + "'");
    }
};

TEST_F(ProjectSyncTest, NodeAndHistoryShapes) {
    // IMG-1 and " img-1" stay unbound because ids are compared without folding or trimming. In
    // history, snapshots with nodes and entries of kind nodePatch are followed; other kinds, null
    // nodes and a past or future that is not an array are left alone. The audio duration shows
    // both outcomes: the node's integer 3 already equals 3000 ms and stays 3, while the history
    // node lacks the member and gets 3.0. In the last case only imageHeight is missing, and adding
    // it as null is enough to rewrite the history.
    const struct {
        const char* label;
        AssetItemRecord item;
        std::string nodes_in, nodes_out, history_in, history_out;
    } cases[] = {
        {"image item, bound and unbound nodes", image_item(),
         R"([{"id":"n1","data":{"assetId":"img-1","imageUrl":"old","imageWidth":640}},{"id":"n2","data":{"assetId":"IMG-1"}},{"id":"n3","data":{"assetId":" img-1"}},{"id":"n4"}])",
         R"([{"data":{"aspectRatio":"4:3","assetCategory":"prop","assetId":"img-1","assetLibraryId":"lib","assetName":"Hat","displayName":"Hat","imageHeight":null,"imageUrl":"/s/hat.png","imageWidth":null,"previewImageUrl":"/s/hat-p.png","sourceFileName":"Hat"},"id":"n1"},{"data":{"assetId":"IMG-1"},"id":"n2"},{"data":{"assetId":" img-1"},"id":"n3"},{"id":"n4"}])",
         std::string(kEmptyHistory), std::string(kEmptyHistory)},
        {"audio item, nodePatch history, future not an array", audio_item(),
         R"({"viewport":1,"nodes":[{"id":"a","data":{"assetId":"aud-1","duration":3}}]})",
         R"({"nodes":[{"data":{"assetCategory":"sfx","assetId":"aud-1","assetLibraryId":"lib","assetName":"Boom","audioFileName":"Boom","audioUrl":"/s/boom.mp3","displayName":"Boom","duration":3,"mimeType":"audio/mpeg","previewImageUrl":null},"id":"a"}],"viewport":1})",
         R"({"past":[{"kind":"nodePatch","entries":[{"node":{"data":{"assetId":"aud-1"}}},{"node":null},{}]},{"kind":"other","entries":[{"node":{"data":{"assetId":"aud-1"}}}]}],"future":{"nodes":[]}})",
         R"({"future":{"nodes":[]},"past":[{"entries":[{"node":{"data":{"assetCategory":"sfx","assetId":"aud-1","assetLibraryId":"lib","assetName":"Boom","audioFileName":"Boom","audioUrl":"/s/boom.mp3","displayName":"Boom","duration":3.0,"mimeType":"audio/mpeg","previewImageUrl":null}}},{"node":null},{}],"kind":"nodePatch"},{"entries":[{"node":{"data":{"assetId":"aud-1"}}}],"kind":"other"}]})"},
        {"history only: the nodes text is kept byte for byte", image_item(),
         R"( [ {"id":"x","data":{"assetId":"other"}} ] )", R"( [ {"id":"x","data":{"assetId":"other"}} ] )",
         R"({"past":"x","future":[{"nodes":[{"data":{"assetId":"img-1","displayName":"Hat","assetName":"Hat","assetCategory":"prop","assetLibraryId":"lib","imageUrl":"/s/hat.png","previewImageUrl":"/s/hat-p.png","aspectRatio":"4:3","sourceFileName":"Hat","imageWidth":null}}]}]})",
         R"({"future":[{"nodes":[{"data":{"aspectRatio":"4:3","assetCategory":"prop","assetId":"img-1","assetLibraryId":"lib","assetName":"Hat","displayName":"Hat","imageHeight":null,"imageUrl":"/s/hat.png","imageWidth":null,"previewImageUrl":"/s/hat-p.png","sourceFileName":"Hat"}}]}],"past":"x"})"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "p" + std::to_string(n++);
        put_project(id, c.nodes_in, c.history_in);
        const std::int64_t before = revision(id);
        ASSERT_TRUE(sync_asset_into_projects(app, *db, c.item)) << c.label;
        EXPECT_EQ(nodes(id), c.nodes_out) << c.label;
        EXPECT_EQ(history(id), c.history_out) << c.label;
        // The audio case changes both nodes and history, yet the revision rises by one, not two.
        EXPECT_EQ(revision(id), before + 1) << c.label;
    }
}

TEST_F(ProjectSyncTest, ASecondSyncWritesNothingAndRevisionRisesOncePerRun) {
    const std::string bound = R"({"data":{"assetId":"img-1"}})";
    // Three nodes and one history snapshot all need the item's values, which makes four changes
    // for a single rise of the revision.
    put_project(
        "p",
        R"([{"id":"a","data":{"assetId":"img-1"}},{"id":"b","data":{"assetId":"img-1"}},{"id":"c","data":{"assetId":"img-1"}}])",
        R"({"past":[{"nodes":[)" + bound + R"(]}],"future":[]})");
    const std::int64_t before = revision("p");
    ASSERT_TRUE(sync_asset_into_projects(app, *db, image_item()));
    EXPECT_EQ(revision("p"), before + 1);
    // One row per current node; the node inside the history snapshot is not counted.
    EXPECT_EQ(text("SELECT COUNT(*) FROM project_nodes WHERE project_id = 'p'"), "3");
    const std::string stored_nodes = nodes("p");
    const std::string stored_history = history("p");
    // All values now match the item, so this run must leave the texts and the revision as they
    // are.
    ASSERT_TRUE(sync_asset_into_projects(app, *db, image_item()));
    EXPECT_EQ(revision("p"), before + 1);
    EXPECT_EQ(nodes("p"), stored_nodes);
    EXPECT_EQ(history("p"), stored_history);
}

TEST_F(ProjectSyncTest, StorageFilesAreStoredAsReferencesAndIndexedLocally) {
    AssetItemRecord item = image_item();
    item.source_path = (storage_root() / "images" / "hat.png").string();
    put_project("p", R"([{"id":"n","data":{"assetId":"img-1"}}])");
    ASSERT_TRUE(sync_asset_into_projects(app, *db, item));
    const Json stored = codec::parse_json(nodes("p")).value();
    EXPECT_EQ(stored[0]["data"]["imageUrl"], "sb://storage/images/hat.png");
    // The expected order holds only while the lower-cased storage path sorts after /s/hat-p.png,
    // as one under /tmp does.
    EXPECT_EQ(texts("SELECT path FROM project_image_refs WHERE project_id = 'p' ORDER BY path"),
              (std::vector<std::string>{"/s/hat-p.png", base::ascii_lower(item.source_path)}));
    EXPECT_EQ(texts("SELECT asset_id FROM project_asset_refs WHERE project_id = 'p'"),
              std::vector<std::string>{"img-1"});
}

TEST_F(ProjectSyncTest, OneUnparsableProjectFailsTheWholeRun) {
    put_project("a-good", R"([{"id":"n","data":{"assetId":"img-1"}}])");
    // The nodes text is valid and bound, so the project is picked for the sync and fails only on
    // its history.
    put_project("b-bad", R"([{"id":"n","data":{"assetId":"img-1"}}])", "{oops");
    const std::string before = nodes("a-good");
    const std::int64_t revision_before = revision("a-good");
    auto synced = sync_asset_into_projects(app, *db, image_item());
    ASSERT_FALSE(synced);
    EXPECT_TRUE(synced.error().starts_with("Failed to parse project history JSON: ")) << synced.error();
    // a-good could have been synced on its own, so its unchanged text and revision show that the
    // run is all or nothing.
    EXPECT_EQ(nodes("a-good"), before);
    EXPECT_EQ(revision("a-good"), revision_before);
    // The connection must come back with its transaction closed, since SQLite refuses a BEGIN
    // inside an open one.
    EXPECT_FALSE(db->in_transaction());
}

TEST_F(ProjectSyncTest, NoProjectNoTransaction) {
    put_project("p", R"([{"id":"n","data":{"assetId":"other"}}])");
    // An item that no project uses is a success, not an error.
    ASSERT_TRUE(sync_asset_into_projects(app, *db, image_item()));
    EXPECT_EQ(revision("p"), 0);
}

TEST_F(ProjectSyncTest, LookupPrefersTheIndexThenSearchesTexts) {
    put_project("b-indexed", R"([{"id":"n","data":{"assetId":"img-1"}}])");
    // The last argument keeps this project out of the index, so the first lookup misses it
    // although its nodes name the item. One hit in the index is enough to skip the text search.
    put_project("a-legacy", R"([{"id":"n","data":{"assetId":"img-1"}}])", std::string(kEmptyHistory), false);
    auto found = find_projects_referencing_asset(*db, "img-1", "sync");
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().id, "b-indexed");

    // The index names only a deleted project: the text search runs.
    exec("DELETE FROM projects WHERE id = 'b-indexed'");
    found = find_projects_referencing_asset(*db, "img-1", "sync");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().id, "a-legacy");

    // The search ignores ASCII case and keeps LIKE wildcards.
    EXPECT_EQ(find_projects_referencing_asset(*db, "IMG-1", "sync")->size(), 1u);
    // In LIKE the underscore matches any one character, here the hyphen of img-1.
    EXPECT_EQ(find_projects_referencing_asset(*db, "img_1", "sync")->size(), 1u);
    EXPECT_TRUE(find_projects_referencing_asset(*db, "nothing", "sync")->empty());
}

// Several items bound in one project, each updated and synced from its own
// thread and connection: no sync may overwrite another's change.
TEST_F(ProjectSyncTest, ParallelSyncsIntoOneProjectLoseNothing) {
    constexpr int kItems = 6;
    constexpr int kRounds = 15;
    // Each item has its own node, but all nodes share one nodes_json text. A sync that wrote back
    // a text read before another thread's commit would undo that thread's change.
    Json nodes_doc = Json::array();
    for (int k = 0; k < kItems; ++k)
        nodes_doc.push_back({{"id", "n" + std::to_string(k)}, {"data", {{"assetId", "item-" + std::to_string(k)}}}});
    put_project("shared", codec::write_json(nodes_doc));

    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed. Errors are kept as text and checked after the join.
    std::vector<std::string> failures(kItems);
    std::vector<std::thread> threads;
    for (int k = 0; k < kItems; ++k) {
        // k is captured by value because the loop goes on changing it while the thread runs; the
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, k] {
            auto connection = project::open_project_database(app);
            if (!connection) {
                failures[k] = connection.error();
                return;
            }
            AssetItemRecord item = image_item();
            item.id = "item-" + std::to_string(k);
            for (int round = 0; round < kRounds; ++round) {
                item.name = item.id + "-v" + std::to_string(round);
                if (auto synced = sync_asset_into_projects(app, *connection, item); !synced) {
                    failures[k] = synced.error();
                    return;
                }
            }
        });
    }
    // Joining comes before any check, so failures and the project are read only once all writes
    // are done.
    for (auto& thread : threads) thread.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");

    const Json stored = codec::parse_json(nodes("shared")).value();
    for (int k = 0; k < kItems; ++k) {
        // Every node must carry the name from its last round, such as item-0-v14; an older one
        // means a later write was lost. Indexing by k relies on syncs keeping the node order.
        EXPECT_EQ(stored[k]["data"]["displayName"], "item-" + std::to_string(k) + "-v" + std::to_string(kRounds - 1));
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM project_asset_refs WHERE project_id = 'shared'"), std::to_string(kItems));
    EXPECT_EQ(text("SELECT COUNT(*) FROM project_nodes WHERE project_id = 'shared'"), std::to_string(kItems));
}

}  // namespace
}  // namespace quorvane::assets
