/*
 * Covers the way media bytes become files: extensions and names are cleaned, a folder under the
 * storage root is chosen, the content is written under its MD5 digest, and files can later go to
 * the desktop trash. The MediaNames tests work on text and paths alone, while the fixture tests
 * write under root() and read the result back. The persisting tests share one fact, the digest of
 * "hello", which lets them plant an empty, wrong or blocking entry at the target before the call.
 * Moves made within one trash test pile up in the same trash folder, so their order decides the
 * names found there.
 */
#include "storage/media.hpp"

#include <unistd.h>

#include "storage_fixture.hpp"

namespace quorvane::storage {
namespace {

namespace fs = std::filesystem;
using testing::StorageTest;

// Copies the characters without a terminating zero, so a digest covers the text alone.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(MediaNames, ExtensionsAndTypes) {
    struct Case {
        const char* given;
        const char* normalized;
        const char* type;
    };
    // Blanks, leading dots and upper case are removed, and jpeg is folded into jpg so that one
    // picture does not get two names. Whatever is then empty or not allowed becomes bin as a
    // whole: 17 letters are refused, not cut to 16. Extensions of no known type, bin included, go
    // with the images.
    const Case cases[] = {
        {" .PNG ", "png", "image"},
        {"JPEG", "jpg", "image"},
        {".jpeg", "jpg", "image"},
        {"", "bin", "image"},
        {"...", "bin", "image"},
        {"MOV", "mov", "video"},
        {"m4a", "m4a", "audio"},
        {"gltf", "gltf", "model"},
        {"webp", "webp", "image"},
        // Only [a-z0-9]{1,16} reaches a file name.
        {"tar.gz", "bin", "image"},
        {"png/../../x", "bin", "image"},
        {"p\xC3\xA9g", "bin", "image"},
        {"abcdefghijklmnopq", "bin", "image"},
        {"abcdefghijklmnop", "abcdefghijklmnop", "image"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_file_extension(c.given), c.normalized) << c.given;
        // The folder is asked for with the raw spelling, so this function has to cope with "MOV"
        // without help from the caller.
        EXPECT_EQ(media_folder_for_extension(c.given), c.type) << c.given;
    }
}

TEST(MediaNames, SanitizeStorageSegment) {
    EXPECT_EQ(sanitize_storage_segment(" ab c_9 "), "abc_9");
    EXPECT_EQ(sanitize_storage_segment("--a--"), "a");
    // Hyphens are stripped from the ends before underscores. Here an underscore is outermost at
    // first, so the hyphens that its removal lays bare stay.
    EXPECT_EQ(sanitize_storage_segment("_-a-_"), "-a-");
    EXPECT_EQ(sanitize_storage_segment("\xE4\xBD\xA0\xE5\xA5\xBD"), std::nullopt);
    // When no allowed character is left the answer is nullopt, not an empty string, which would
    // vanish as a path segment.
    EXPECT_EQ(sanitize_storage_segment("../.."), std::nullopt);
}

TEST(MediaNames, PlacementUnderTheRoot) {
    const fs::path r("/R");
    // Longer than eight characters on purpose: next to a usable project name just the first eight,
    // 5f3c2a1e, are appended, but without one the whole id names the folder.
    const std::string id = "5f3c2a1e-77aa-4b";
    struct Case {
        // Holds project id, project name, media type and role, in that order. Without a usable id
        // the file goes to shared, even if the name is fine.
        std::optional<MediaPersistContext> context;
        const char* extension;
        // Used when the context has no role. A blank role in the context still counts as given, so
        // " " beats "preview" here and ends in originals.
        const char* role;
        const char* folder;
    };
    // A media type in the context beats the extension, as " Video " does with png, but an unknown
    // one such as "videos" is ignored and the extension decides. Roles pick a subfolder for images
    // alone; video, audio and models have none.
    const Case cases[] = {
        {MediaPersistContext{id, "My Film: Part 1", {}, {}}, "png", "original",
         "/R/projects/My-Film-Part-1-5f3c2a1e/images/originals"},
        {MediaPersistContext{id, "My Film: Part 1", {}, "Thumbnail"}, "png", "original",
         "/R/projects/My-Film-Part-1-5f3c2a1e/images/previews"},
        {MediaPersistContext{id, "My Film: Part 1", {}, "cache"}, "mp4", "original",
         "/R/projects/My-Film-Part-1-5f3c2a1e/videos"},
        {MediaPersistContext{id, {}, {}, {}}, "png", "original", "/R/projects/5f3c2a1e-77aa-4b/images/originals"},
        {MediaPersistContext{id, "***", {}, {}}, "png", "original", "/R/projects/5f3c2a1e-77aa-4b/images/originals"},
        {MediaPersistContext{"\xE4\xBD\xA0", "Film", {}, {}}, "png", "original", "/R/shared/images/originals"},
        {MediaPersistContext{{}, "Film", " Video ", {}}, "png", "original", "/R/shared/videos"},
        {MediaPersistContext{{}, {}, "videos", {}}, "png", "original", "/R/shared/images/originals"},
        {std::nullopt, "png", "cache", "/R/shared/images/cache"},
        {MediaPersistContext{{}, {}, {}, " "}, "png", "preview", "/R/shared/images/originals"},
        {std::nullopt, "wav", "preview", "/R/shared/audio"},
        {std::nullopt, "glb", "preview", "/R/shared/models"},
        // Separators collapse; ends are trimmed; letters of any script stay.
        {MediaPersistContext{"ab", " .\xE7\x89\x87-\t-a_.b \u3000", {}, {}}, "png", "original",
         "/R/projects/\xE7\x89\x87-a_b-ab/images/originals"},
        {MediaPersistContext{"--", "../..", {}, {}}, "png", "original", "/R/shared/images/originals"},
        // Every White_Space character is a separator, the no-break space too.
        {MediaPersistContext{"ab", "Act\u00A0One\u2009Two", {}, {}}, "png", "original",
         "/R/projects/Act-One-Two-ab/images/originals"},
        {MediaPersistContext{"x", "../../etc", {}, {}}, "png", "original", "/R/projects/etc-x/images/originals"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(build_media_output_dir(r, c.context, c.extension, c.role), fs::path(c.folder)) << c.folder;
    }
}

TEST(MediaNames, SlugKeepsFortyEightCharacters) {
    const std::string name(60, 'a');
    const MediaPersistContext context{"id", name + "-x", {}, {}};
    EXPECT_EQ(project_folder_name(context), std::string(48, 'a') + "-id");
    // Cutting may leave a separator at the end.
    const MediaPersistContext cut{"id", std::string(47, 'b') + " tail", {}, {}};
    // The space turns into a hyphen as the 48th character, and the hyphen that joins the id
    // follows it. The ends are trimmed before the cut, not after.
    EXPECT_EQ(project_folder_name(cut), std::string(47, 'b') + "--id");
}

TEST_F(StorageTest, PersistWritesOnceByDigest) {
    auto first = persist_media_bytes(app, bytes_of("hello"), ".PNG", std::nullopt, "original");
    ASSERT_TRUE(first) << first.error();
    // The name is the digest of the bytes plus the cleaned extension, so equal content leads to
    // the same path.
    const fs::path expected = root() / "shared/images/originals/5d41402abc4b2a76b9719d911017c592.png";
    EXPECT_EQ(*first, expected.string());
    EXPECT_EQ(test::read_file(expected), "hello");
    const auto written = fs::last_write_time(expected);
    // The other spelling of the extension must reach the same target. The unchanged write time
    // below then shows that the file was reused and not written again.
    EXPECT_EQ(persist_media_bytes(app, bytes_of("hello"), "png", std::nullopt, "original"), first);
    EXPECT_EQ(fs::last_write_time(expected), written);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(expected.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left
}

TEST_F(StorageTest, PersistRefusesEmptyBytesBeforeMakingFolders) {
    auto empty = persist_media_bytes(app, {}, "png", std::nullopt, "original");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Failed to persist media: bytes are empty");
    EXPECT_FALSE(fs::exists(root() / "shared"));
}

TEST_F(StorageTest, PersistReplacesAnEmptyTargetButNotAFolder) {
    const fs::path dir = root() / "shared/images/originals";
    fs::create_directories(dir);
    // An empty file under the right name must not pass for media already stored.
    test::write_file(dir / "5d41402abc4b2a76b9719d911017c592.png", "");
    ASSERT_TRUE(persist_media_bytes(app, bytes_of("hello"), "png", std::nullopt, "original"));
    EXPECT_EQ(test::read_file(dir / "5d41402abc4b2a76b9719d911017c592.png"), "hello");

    // A file cannot be renamed over a folder, so this call fails at its last step, when the
    // temporary file exists and has to be removed again.
    fs::create_directories(dir / "7d793037a0760186574b0282f2f435e7.png");  // md5("world")
    auto blocked = persist_media_bytes(app, bytes_of("world"), "png", std::nullopt, "original");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Failed to finalize media file: ")) << blocked.error();
    std::size_t temporaries = 0;
    // Adds one for each name ending in .tmp, since the comparison yields a bool.
    for (const auto& e : fs::directory_iterator(dir)) temporaries += e.path().extension() == ".tmp";
    EXPECT_EQ(temporaries, 0u);
}

TEST_F(StorageTest, PersistReplacesATargetWithOtherBytes) {
    const fs::path dir = root() / "shared/images/originals";
    fs::create_directories(dir);
    const fs::path target = dir / "5d41402abc4b2a76b9719d911017c592.png";  // md5("hello")
    // One is shorter, one has the same length and one is longer. "jello" shows that comparing
    // sizes would not be enough to accept an existing file.
    for (std::string_view wrong : {"hell", "jello", "hello!"}) {
        test::write_file(target, wrong);
        ASSERT_TRUE(persist_media_bytes(app, bytes_of("hello"), "png", std::nullopt, "original"));
        EXPECT_EQ(test::read_file(target), "hello") << wrong;
    }
}

TEST_F(StorageTest, InspectPersistedMedia) {
    fs::create_directories(root());
    test::write_file(root() / "full", "x");
    test::write_file(root() / "empty", "");
    fs::create_symlink(root() / "full", root() / "link");
    EXPECT_TRUE(inspect_persisted_media(root() / "full"));
    EXPECT_EQ(inspect_persisted_media(root() / "empty").error(),
              "Persisted media is empty: " + (root() / "empty").string());
    // The link points to a valid file and is still refused, so the check looks at the entry itself
    // and does not follow it.
    EXPECT_EQ(inspect_persisted_media(root() / "link").error(),
              "Persisted media is not a file: " + (root() / "link").string());
    EXPECT_EQ(inspect_persisted_media(root()).error(), "Persisted media is not a file: " + root().string());
    EXPECT_TRUE(inspect_persisted_media(root() / "none").error().starts_with("Failed to inspect persisted media: "));
}

TEST_F(StorageTest, AWriteKilledBeforeTheRenameLeavesNoTargetFile) {
    // The threadsafe style starts the test binary afresh for the child process instead of going on
    // from a plain fork, which is unreliable once other threads run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path target = root() / "shared/images/originals/5d41402abc4b2a76b9719d911017c592.png";
    // The hook runs just before the rename, and _exit ends the process there without destructors
    // or other cleanup, as a kill would. Status 7 proves that the hook was reached.
    EXPECT_EXIT(
        {
            MediaWriteOptions exit_before_rename{[](const fs::path&, const fs::path&) { ::_exit(7); }};
            (void)persist_media_bytes(app, bytes_of("hello"), "png", std::nullopt, "original", exit_before_rename);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_FALSE(fs::exists(target));
    // The next write is not disturbed by the temporary file left behind.
    auto again = persist_media_bytes(app, bytes_of("hello"), "png", std::nullopt, "original");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(test::read_file(target), "hello");
}

TEST_F(StorageTest, ProjectAndDebugFolders) {
    EXPECT_EQ(resolve_project_storage_dir(app, " p-1 ").value(), root() / "projects" / "p-1");
    // Two layers: an error means the root could not be resolved, while a value holding nullopt
    // means the id leaves no usable folder name.
    EXPECT_EQ(resolve_project_storage_dir(app, "../..").value(), std::nullopt);
    auto debug = ensure_debug_dir(app);
    ASSERT_TRUE(debug);
    EXPECT_TRUE(fs::is_directory(root() / "debug"));
    // The context's "audio" wins over png, and audio has no subfolder for the role. Unlike
    // build_media_output_dir, this call also creates the folder.
    auto dir = resolve_media_output_dir(app, MediaPersistContext{"p1", {}, "audio", {}}, "png", "original");
    EXPECT_EQ(dir.value(), root() / "projects" / "p1" / "audio");
    EXPECT_TRUE(fs::is_directory(*dir));
}

class TrashTest : public StorageTest {
protected:
    // Moved entries lie in files/, and each has a record of the same name plus .trashinfo in
    // info/.
    fs::path trash() const { return env.data_home() / "Trash"; }
};

TEST_F(TrashTest, MovesToTheDesktopTrashWithItsRecord) {
    const fs::path file = env.data_home() / "work" / "a b.png";
    fs::create_directories(file.parent_path());
    test::write_file(file, "x");
    ASSERT_TRUE(move_path_to_recycle_bin(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(test::read_file(trash() / "files" / "a b.png"), "x");
    const std::string info = test::read_file(trash() / "info" / "a b.png.trashinfo");
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=")) << info;
    // Matched from /work on, because what precedes it depends on the temporary environment.
    EXPECT_NE(info.find("/work/a%20b.png\nDeletionDate="), std::string::npos) << info;

    // A second entry of the same name does not replace the first.
    test::write_file(file, "y");
    ASSERT_TRUE(move_path_to_recycle_bin(file));
    EXPECT_EQ(test::read_file(trash() / "files" / "a b.png"), "x");
    // The counter goes after the whole name, extension included, and the record takes the same
    // name so that the two stay paired.
    EXPECT_EQ(test::read_file(trash() / "files" / "a b.png.2"), "y");
    EXPECT_TRUE(fs::exists(trash() / "info" / "a b.png.2.trashinfo"));

    // A path that is already gone counts as success.
    EXPECT_TRUE(move_path_to_recycle_bin(env.data_home() / "missing"));

    // The record's path keeps letters, digits, "-._~" and "/"; every other byte is escaped.
    const fs::path odd = env.data_home() / "work" / "a%#&+,;=@[]'!$*() \xC3\xA9~-_.png";
    test::write_file(odd, "z");
    ASSERT_TRUE(move_path_to_recycle_bin(odd));
    // The record's own file name keeps the odd characters as they are; just the path written
    // inside it is escaped.
    const std::string odd_info = test::read_file(trash() / "info" / (odd.filename().string() + ".trashinfo"));
    EXPECT_NE(odd_info.find("/work/a%25%23%26%2B%2C%3B%3D%40%5B%5D%27%21%24%2A%28%29%20%C3%A9~-_.png\n"),
              std::string::npos)
        << odd_info;
}

TEST_F(TrashTest, RefusesTheMediaFoldersOfAStorageRoot) {
    const fs::path store = env.data_home() / "store";
    fs::create_directories(store / "images");
    // The database beside images/ is what marks this folder as a storage root.
    test::write_file(store / "projects.db", "");
    auto refused = move_path_to_recycle_bin(store / "images");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Refusing to move protected storage media directory to trash: " + (store / "images").string());

    // No database this time: a second media folder next to the first, here debug beside shared, is
    // enough for protection.
    const fs::path two = env.data_home() / "two";
    fs::create_directories(two / "shared");
    fs::create_directories(two / "debug");
    EXPECT_FALSE(move_path_to_recycle_bin(two / "shared"));
    EXPECT_TRUE(fs::exists(two / "shared"));

    // With nothing beside it that marks a storage root, a folder that happens to be called Images
    // can be moved like any other.
    const fs::path lone = env.data_home() / "lone";
    fs::create_directories(lone / "Images");
    EXPECT_TRUE(move_path_to_recycle_bin(lone / "Images"));
    EXPECT_TRUE(move_path_to_recycle_bin(store));  // the root itself is not protected
    EXPECT_TRUE(fs::exists(trash() / "files" / "store" / "projects.db"));
}

}  // namespace
}  // namespace quorvane::storage
