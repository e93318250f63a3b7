#include "storage/references.hpp"

#include <thread>

#include "codec/value.hpp"
#include "storage/config.hpp"
#include "storage/media_refs_json.hpp"
#include "storage_fixture.hpp"
#include "support/stalled_fuse.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
using testing::StorageTest;

struct Row {
    std::string value;
    std::string expected;
};

TEST(PathToStorageUri, WindowsStyleRootFromStoredData) {
    // Stored data keeps drive letters and backslashes; the rules are textual.
    const fs::path root("C:\\Store");
    const Row rows[] = {
        {"  C:\\Store\\images\\a.png ", "sb://storage/images/a.png"},
        {"c:/store/Images/A.png", "sb://storage/Images/A.png"},
        {"C:\\Store", "C:\\Store"},
        {"C:/Store/", "C:/Store/"},
        {"C:\\StoreOld\\a.png", "C:\\StoreOld\\a.png"},
        {"file:///C:/Store/images/a%20b.png", "sb://storage/images/a b.png"},
        {"file://file:///C:/Store/images/a.png", "sb://storage/images/a.png"},
        {"FILE:///C:/Store/images/a.png", "FILE:///C:/Store/images/a.png"},
        {"C:/Store/images//a.png", "C:/Store/images//a.png"},
        {"C:/Store/images/../a.png", "C:/Store/images/../a.png"},
        {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
        {"blob:abc", "blob:abc"},
        {"HTTPS://C:/Store/a.png", "HTTPS://C:/Store/a.png"},
        {"asset://localhost/C:/Store/a.png", "asset://localhost/C:/Store/a.png"},
        {"sb://storage/x.png", "sb://storage/x.png"},
        {"   ", "   "},
    };
    for (const Row& r : rows) EXPECT_EQ(path_to_storage_uri(root, r.value), r.expected) << r.value;
}

TEST(PathToStorageUri, LinuxRoot) {
    const fs::path root("/srv/Store");
    const Row rows[] = {
        {"/srv/Store/images/a b%.png", "sb://storage/images/a b%.png"},  // never percent-encoded
        {"file:///srv/Store/v/%E4%BD%A0.mp4", "sb://storage/v/\xE4\xBD\xA0.mp4"},
        {"file:///srv/Store/v/%FF.mp4", "sb://storage/v/%FF.mp4"},                  // not UTF-8 once decoded: kept raw
        {"file:///srv/Store/v/a+b%20%zz%2%.mp4", "sb://storage/v/a+b %zz%2%.mp4"},  // '+' and bad escapes stay
        {"relative/a.png", "relative/a.png"},
        {"/srv/Store/./a.png", "/srv/Store/./a.png"},
    };
    for (const Row& r : rows) EXPECT_EQ(path_to_storage_uri(root, r.value), r.expected) << r.value;
}

TEST(StorageUriToPath, ResolvesOnlySafeReferences) {
    const fs::path root("/srv/Store");
    const Row rows[] = {
        {"sb://storage/images/a.png", "/srv/Store/images/a.png"},
        {" sb://storage/images/a%20b.png ", "/srv/Store/images/a b.png"},
        {"sb://storage/", "sb://storage/"},
        {"sb://storage/  ", "sb://storage/  "},
        {"sb://storage/a//b", "sb://storage/a//b"},
        {"sb://storage/a/", "sb://storage/a/"},
        {"sb://storage/a/%2e%2e/b", "sb://storage/a/%2e%2e/b"},
        {"sb://storage/a%2Fb", "sb://storage/a%2Fb"},
        {"sb://storage/a%5Cb", "sb://storage/a%5Cb"},
        {"sb://storage/C:/x", "sb://storage/C:/x"},
        {"sb://storage/a/../b", "sb://storage/a/../b"},
        {"sb://storage/a%00b.png", "sb://storage/a%00b.png"},
        {"sb://storage/a%0Ab.png", "sb://storage/a%0Ab.png"},
        {"sb://storage/a%FF.png", "sb://storage/a%FF.png"},
        {"SB://storage/x.png", "SB://storage/x.png"},
        {"/srv/Store/x.png", "/srv/Store/x.png"},
    };
    for (const Row& r : rows) EXPECT_EQ(storage_uri_to_path(root, r.value), r.expected) << r.value;
}

TEST(RebaseStoragePath, MovesPathsUnderTheOldRoot) {
    struct Case {
        const char* value;
        const char* old_root;
        const char* new_root;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"C:\\Old\\images\\a.png", "c:/old/", "E:/New", "E:/New/images/a.png"},
        {"C:/Old", "c:/old/", "E:/New", "E:/New"},
        {"C:/Older/a.png", "c:/old/", "E:/New", std::nullopt},
        {"sb://storage/images/a.png", "/srv/old", "/srv/new", std::nullopt},
        {"https://x/srv/old/a.png", "/srv/old", "/srv/new", std::nullopt},
        {"/srv/old/Sub/A.png/", "/srv/old", "/srv/new/", "/srv/new/Sub/A.png"},
        {"  ", "/srv/old", "/srv/new", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(rebase_storage_path(c.value, c.old_root, c.new_root), c.expected) << c.value;
}

TEST(MediaPathFields, ExactKeysOnly) {
    EXPECT_TRUE(is_media_path_field("preview_image_path"));
    EXPECT_TRUE(is_media_path_field("imageUrl"));
    EXPECT_FALSE(is_media_path_field("ImageUrl"));
    EXPECT_FALSE(is_media_path_field("image_url"));
}

TEST(RewriteMediaFields, WalksNestedValuesAndLeavesOtherMembers) {
    auto doc = codec::parse_json(R"({"nodes":[{"data":{"imageUrl":"C:/Store/a.png","note":"C:/Store/b.png",
        "inner":{"thumbnailUrl":"C:/Store/c.png"},"json":"{\"imageUrl\":\"C:/Store/d.png\"}",
        "videoUrl":{"imageUrl":"C:/Store/e.png"},"audioUrl":3}}]})");
    ASSERT_TRUE(doc);
    const bool changed = rewrite_media_fields_in_json_value(
        *doc, [](std::string_view v) { return path_to_storage_uri("C:\\Store", v); });
    EXPECT_TRUE(changed);
    const auto& data = (*doc)["nodes"][0]["data"];
    EXPECT_EQ(data["imageUrl"], "sb://storage/a.png");
    EXPECT_EQ(data["note"], "C:/Store/b.png");
    EXPECT_EQ(data["inner"]["thumbnailUrl"], "sb://storage/c.png");
    EXPECT_EQ(data["json"], "{\"imageUrl\":\"C:/Store/d.png\"}");
    EXPECT_EQ(data["videoUrl"]["imageUrl"], "sb://storage/e.png");  // searched below a non-string media key
    EXPECT_EQ(data["audioUrl"], 3);
}

TEST(RebaseMediaRefsJson, ChangesOnlyWhatMoved) {
    auto rebased = rebase_media_refs_json(R"({"z":1, "imageUrl":"/srv/old/a.png"})", "/srv/old", "/srv/new");
    ASSERT_TRUE(rebased);
    EXPECT_EQ(*rebased, R"({"imageUrl":"/srv/new/a.png","z":1})");  // compact, keys in byte order

    auto untouched = rebase_media_refs_json("{ \"imageUrl\" : \"/elsewhere/a.png\" }", "/srv/old", "/srv/new");
    ASSERT_TRUE(untouched);
    EXPECT_FALSE(untouched->has_value());
    auto top_string = rebase_media_refs_json(R"("/srv/old/a.png")", "/srv/old", "/srv/new");
    EXPECT_FALSE(top_string->has_value());
    auto broken = rebase_media_refs_json("{", "/srv/old", "/srv/new");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Failed to parse media ref json payload: ")) << broken.error();
}

TEST_F(StorageTest, ExternaliseAndLocaliseUseTheCurrentRoot) {
    const std::string local = (root() / "images" / "a.png").string();
    auto external = externalize_media_refs_json(app, R"({"imageUrl":")" + local + R"("})");
    ASSERT_TRUE(external) << external.error();
    EXPECT_EQ(external->value(), R"({"imageUrl":"sb://storage/images/a.png"})");
    auto back = localize_media_refs_json(app, external->value());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value(), R"({"imageUrl":")" + local + R"("})");
    EXPECT_EQ(to_storage_uri(app, local), "sb://storage/images/a.png");
    EXPECT_EQ(resolve_storage_uri(app, "sb://storage/images/a.png"), local);

    // A root that cannot be resolved leaves values alone.
    test::write_file(root() / "storage_config.json", "broken");
    EXPECT_EQ(to_storage_uri(app, local), local);
}

// A project's paths: only a path that names no existing file is re-pointed,
// at the first existing file of its name in a known root's media folders; a
// former root's project folders are found through the path that names them.
TEST_F(StorageTest, ProjectMediaPathsAreRepointedOnlyWhenTheyNameNoFile) {
    const fs::path legacy = env.root() / "legacy";
    const fs::path home = env.home() / "Pictures";
    for (const fs::path& file :
         {root() / "images" / "abc.png", root() / "images" / "cover.png", home / "abc.png", home / "cover.png",
          root() / "projects" / "p2" / "images" / "originals" / "cur.png",
          legacy / "shared" / "images" / "originals" / "lost.png", legacy / "projects" / "p9" / "videos" / "leg.mp4",
          legacy / "projects" / "p8" / "audio" / "unnamed.mp3"}) {
        fs::create_directories(file.parent_path());
        test::write_file(file, "x");
    }
    test::write_file(root() / "storage_config.json", R"({"legacyPaths":[")" + legacy.string() + R"("]})");
    // A relative stored path is looked up where the process runs.
    const std::string existing_relative = fs::relative(home / "cover.png", fs::current_path()).string();
    ASSERT_FALSE(fs::exists("images/cover.png"));

    const struct {
        std::string stored;
        std::optional<std::string> relocated;
    } cases[] = {
        // An edited copy outside the storage named like a stored file.
        {(home / "abc.png").string(), std::nullopt},
        {(home / "gone" / "abc.png").string(), (root() / "images" / "abc.png").string()},
        {"images/cover.png", (root() / "images" / "cover.png").string()},
        {existing_relative, std::nullopt},
        {"D:\\Gone\\images\\abc.png", (root() / "images" / "abc.png").string()},
        {(root() / "images" / "abc.png").string(), std::nullopt},
        // Gone from the current root, kept in a former one.
        {(root() / "images" / "lost.png").string(), (legacy / "shared" / "images" / "originals" / "lost.png").string()},
        // The current root's project folders are listed.
        {"/gone/cur.png", (root() / "projects" / "p2" / "images" / "originals" / "cur.png").string()},
        // A former root's project folder, named by the path's own text.
        {"/old-root/projects/p9/videos/leg.mp4", (legacy / "projects" / "p9" / "videos" / "leg.mp4").string()},
        // A former root is never listed whole for one path.
        {"/gone/unnamed.mp3", std::nullopt},
        {"/gone/nowhere.png", std::nullopt},
        {"sb://storage/images/gone.png", std::nullopt},
        {"https://cdn.example/images/abc.png", std::nullopt},
        {"  ", std::nullopt},
    };
    std::vector<std::string> values;
    for (const auto& c : cases) values.push_back(c.stored);
    values.push_back(values[1]);  // a path named twice answers twice
    auto relocated = relocate_stored_media_paths(app, values, std::chrono::seconds(30));
    ASSERT_TRUE(relocated) << relocated.error();
    ASSERT_EQ(relocated->size(), values.size());
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ((*relocated)[i], cases[i].relocated) << cases[i].stored;
    EXPECT_EQ(relocated->back(), cases[1].relocated);
}

// A former root on a share that stopped answering, and a path on it: each
// look-up that does not answer keeps its path, and later calls neither wait
// on it again nor stack more look-ups behind it.
TEST_F(StorageTest, StalledLookUpsKeepTheirPathsAndHoldOnlyThemselves) {
    test::StalledFuse share(env.root() / "share");
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    const fs::path stalled_root = share.mount_point() / (std::string(test::StalledFuse::kHeldLookup) + "-root");
    fs::create_directories(root() / "images");
    test::write_file(root() / "images" / "here.png", "x");
    test::write_file(root() / "storage_config.json", R"({"legacyPaths":[")" + stalled_root.string() + R"("]})");
    const std::vector<std::string> values{
        // Found in the current root before the former one is reached.
        (env.home() / "gone" / "here.png").string(),
        // Only the stalled root could hold it.
        (env.home() / "gone" / "elsewhere.png").string(),
        // The stored path itself on the share.
        (share.mount_point() / (std::string(test::StalledFuse::kHeldLookup) + "-pics") / "here.png").string(),
    };
    const std::vector<std::optional<std::string>> expected{(root() / "images" / "here.png").string(), std::nullopt,
                                                           std::nullopt};
    for (int call = 0; call < 2; ++call) {
        auto relocated =
            relocate_stored_media_paths(app, {values[call == 0 ? 0 : 1], values[2]}, std::chrono::milliseconds(200));
        ASSERT_TRUE(relocated) << relocated.error();
        EXPECT_EQ((*relocated)[0], expected[call == 0 ? 0 : 1]);
    }
    std::vector<std::thread> readers;
    std::vector<std::vector<std::optional<std::string>>> answers(40);
    for (auto& answer : answers) {
        readers.emplace_back([&] {
            auto relocated = relocate_stored_media_paths(app, values, std::chrono::milliseconds(200));
            if (relocated) answer = std::move(*relocated);
        });
    }
    for (auto& reader : readers) reader.join();
    for (const auto& answer : answers) EXPECT_EQ(answer, expected);
    // One held request for the former root, one for the stored path.
    EXPECT_EQ(share.held(), 2);
}

}  // namespace
}  // namespace quorvane::storage
