/*
 * Checks how the storage folder is chosen from storage_config.json, and how that file is parsed,
 * written and used when a folder is opened. Most fixture tests plant a config by hand in root(),
 * the default folder, and then call the storage functions on the same app, so the file has to be
 * on disk before the call that reads it. Two tests need no app: one feeds JSON straight to the
 * codec, the other reads the roots from a bare temporary folder.
 */
#include "storage/config.hpp"

#include <sys/stat.h>

#include "codec/codec.hpp"
#include "storage_fixture.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
using testing::StorageTest;

TEST_F(StorageTest, WithoutConfigTheRootIsTheAppDataFolder) {
    auto resolved = resolve_storage_root(app);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(*resolved, root());
    EXPECT_TRUE(fs::is_directory(root()));  // made while looking for the config
    EXPECT_EQ(*resolve_database_path(app), root() / "projects.db");
}

TEST_F(StorageTest, ConfigIsNormalisedOnRead) {
    const fs::path custom = env.root() / "Studio" / "Storage";
    fs::create_directories(root());
    // The five legacy entries shrink to one: `D:\Old` becomes `D:/Old`, `d:/old/` equals it once
    // case and the last slash are ignored, the blank one and the one with a NUL are dropped, and
    // the last repeats the custom path. The unknown member "other" is tolerated.
    test::write_file(root() / "storage_config.json",
                     R"({"customPath":"  )" + custom.string() +
                         R"(/ ","legacyPaths":["D:\\Old","d:/old/","  ","E:/gone\u0000/x",")" + custom.string() +
                         R"("],"other":1})");
    auto config = load_storage_config(app);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->custom_path, custom.string());
    EXPECT_EQ(config->legacy_paths, std::vector<std::string>{"D:/Old"});

    // Loading the config must not create the folder, otherwise the check after the resolution
    // would prove nothing.
    EXPECT_FALSE(fs::exists(custom));
    auto resolved = resolve_storage_root(app);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(*resolved, custom);
    EXPECT_TRUE(fs::is_directory(custom));  // created on the first resolution
}

TEST_F(StorageTest, CustomPathOfOnlySeparatorsMeansDefault) {
    fs::create_directories(root());
    // Trimming the blanks, turning the backslash and dropping trailing slashes leaves nothing,
    // which counts as no custom path and not as the file system's root.
    test::write_file(root() / "storage_config.json", R"({"customPath":" /\\/ "})");
    EXPECT_EQ(*resolve_storage_root(app), root());
}

// A config that exists but cannot be used stops the resolution with an error; falling back to the
// default root is reserved for a missing or empty setting.
TEST_F(StorageTest, UnreadableConfigFailsEveryResolution) {
    struct Case {
        const char* text;
        const char* error_start;
    };
    // An empty file is a parse error, unlike an absent one. A null list is refused although a null
    // customPath is accepted, and a NUL in customPath is an error although a legacy entry with one
    // is just dropped.
    const Case cases[] = {
        {"", "Failed to parse storage config: "},
        {R"({"legacyPaths":null})", "Failed to parse storage config: "},
        {R"({"customPath":"a","customPath":"b"})", "Failed to parse storage config: duplicate field `customPath`"},
        {"{} x", "Failed to parse storage config: "},
        {R"({"customPath":"data/store"})",
         "Failed to parse storage config: customPath must be an absolute path: data/store"},
        {R"({"customPath":"/srv/store\u0000/x"})", "Failed to parse storage config: customPath names no folder: "},
    };
    fs::create_directories(root());
    for (const Case& c : cases) {
        test::write_file(root() / "storage_config.json", c.text);
        auto resolved = resolve_storage_root(app);
        ASSERT_FALSE(resolved) << c.text;
        EXPECT_TRUE(resolved.error().starts_with(c.error_start)) << resolved.error();
    }
}

TEST_F(StorageTest, CustomRootThatCannotBeCreatedFails) {
    // A regular file stands where a parent folder is needed, so creating `file/sub` fails whatever
    // the user's permissions.
    const fs::path blocker = env.root() / "file";
    test::write_file(blocker, "x");
    fs::create_directories(root());
    test::write_file(root() / "storage_config.json", R"({"customPath":")" + (blocker / "sub").string() + R"("})");
    auto resolved = resolve_storage_root(app);
    ASSERT_FALSE(resolved);
    EXPECT_TRUE(resolved.error().starts_with("Failed to create custom storage dir: ")) << resolved.error();
}

TEST_F(StorageTest, ConfigIsWrittenIndentedWithoutFinalNewlineAndNoTemporaryFileStays) {
    ASSERT_TRUE(write_storage_config(app, StorageConfig{}));
    EXPECT_EQ(test::read_file(root() / "storage_config.json"), "{\n  \"customPath\": null,\n  \"legacyPaths\": []\n}");

    ASSERT_TRUE(write_storage_config(app, StorageConfig{"/srv/new", {"/srv/a", "/srv/b"}}));
    EXPECT_EQ(test::read_file(root() / "storage_config.json"),
              "{\n  \"customPath\": \"/srv/new\",\n  \"legacyPaths\": [\n    \"/srv/a\",\n    \"/srv/b\"\n  ]\n}");
    // Both writes went to the same name, so a temporary file left by either would push the count
    // above one.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(StorageConfigCodec, ArrayAndNullForms) {
    // In the array form fields go by position. A missing legacy list is accepted, but an empty
    // array lacks even the first field.
    auto single = codec::from_text<StorageConfig>(R"(["/srv/x"])");
    ASSERT_TRUE(single);
    EXPECT_EQ(single->custom_path, "/srv/x");
    EXPECT_EQ(codec::from_text<StorageConfig>(R"({"customPath":null})").value(), StorageConfig{});
    auto empty = codec::from_text<StorageConfig>("[]");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().message.starts_with("invalid length 0, expected struct StorageConfig with 2 elements"));
}

TEST(StorageRootsKnownToFolder, FolderThenCustomThenLegacyWithoutDuplicates) {
    test::TempDir dir;
    // The second legacy path is the folder itself, already listed first, so four mentions give
    // three roots.
    test::write_file(dir / "storage_config.json",
                     R"({"customPath":"/srv/custom","legacyPaths":["/srv/old",")" + dir.path().string() + R"("]})");
    const auto roots = storage_roots_known_to_folder(dir.path());
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(roots[0], dir.path());
    EXPECT_EQ(roots[1], "/srv/custom");
    EXPECT_EQ(roots[2], "/srv/old");

    // Here a config that cannot be parsed is no error: the folder alone is still returned.
    test::write_file(dir / "storage_config.json", "not json");
    EXPECT_EQ(storage_roots_known_to_folder(dir.path()), std::vector<fs::path>{dir.path()});
}

TEST_F(StorageTest, OpenStorageFolderOpensTheCurrentRootOrTheNamedFolder) {
    auto& opener = shell.recording_opener();
    ASSERT_TRUE(open_storage_folder_in_explorer(app, std::nullopt));
    // The default root named in lower case with a trailing '/' is the root itself.
    std::string spelled = root().string();
    // tolower is undefined for negative char values other than EOF, hence the step through
    // unsigned char.
    for (char& c : spelled) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_TRUE(open_storage_folder_in_explorer(app, spelled + "/"));
    const fs::path other = env.root() / "elsewhere" / "deep";
    ASSERT_TRUE(open_storage_folder_in_explorer(app, other.string()));
    EXPECT_TRUE(fs::is_directory(other));
    // The second entry has the root's own spelling, not the lower-case text that was passed in.
    const std::vector<std::string> expected{"path:" + root().string(), "path:" + root().string(),
                                            "path:" + other.string()};
    EXPECT_EQ(opener.opened(), expected);

    auto relative = open_storage_folder_in_explorer(app, "relative/folder");
    ASSERT_FALSE(relative);
    EXPECT_TRUE(relative.error().starts_with("Failed to open folder: ")) << relative.error();
    // A relative name is refused before any folder is made in the working directory.
    EXPECT_FALSE(fs::exists("relative"));

    opener.fail_with("no handler");
    EXPECT_EQ(open_storage_folder_in_explorer(app, std::nullopt).error(), "Failed to open folder: no handler");
}

}  // namespace
}  // namespace quorvane::storage
