/*
 * Tests how reference media is kept on disk. Bytes are staged in a private temporary file under a
 * size limit, then store() puts them under their SHA-256 digest plus extension, reusing an equal
 * file and refusing a name that holds anything else. A staged reference owns its temporary file,
 * so dropping it must clean up. The remaining tests cover unusable local sources, a folder linked
 * out of the project, and a storage root that changes between capture and recheck.
 */
#include "video/mvdance/media/reference_storage.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/headless_shell.hpp"
#include "storage/config.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::video::mvdance {
namespace {

namespace fs = std::filesystem;
// Extension first, then MIME type. The tests store "abc" under this format, which works because
// store() takes the format from its caller and does not look into the bytes.
constexpr ProbedMediaFormat kPng{"png", "image/png"};
// SHA-256 of "abc".
constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A view without a copy, so the text has to outlive its use.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Sorted because directory order is unspecified. A missing folder throws, so an empty result also
// proves that the folder exists.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class MvdanceReferenceStorageTest : public ::testing::Test {
protected:
    fs::path project() const { return dir / "projects/p1"; }
    fs::path images() const { return project() / "mvdance/references/images"; }
    // Ownership of the temporary file passes to the caller, who either stores it or lets it go.
    MvdanceStagedReference stage(std::string_view bytes, std::uint64_t limit = 100) {
        auto staged =
            stage_mvdance_reference_bytes_blocking(project(), MvdanceMediaKind::Image, limit, bytes_of(bytes));
        EXPECT_TRUE(staged) << staged.error().code;
        return std::move(*staged);
    }
    test::TempDir dir;
};

TEST_F(MvdanceReferenceStorageTest, StagesPrivatelyAndStoresUnderTheDigest) {
    auto staged = stage("abc");
    const std::string temp_name = staged.temp_path().filename().string();
    // A dot, 36 characters and ".tmp" make 41.
    EXPECT_EQ(temp_name.size(), 41u);
    EXPECT_TRUE(temp_name.starts_with('.') && temp_name.ends_with(".tmp"));
    // The temporary file shares the folder of the final name, so putting it in place need not
    // cross file systems.
    EXPECT_EQ(staged.temp_path().parent_path(), fs::canonical(images()));
    struct stat info {};
    ASSERT_EQ(::stat(staged.temp_path().c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // store() is called on an rvalue because it uses up the staged reference. With no display name
    // given, file_name falls back to the stored name.
    auto stored = std::move(staged).store(kPng, std::nullopt);
    ASSERT_TRUE(stored) << stored.error().code;
    const std::string name = std::string(kAbcDigest) + ".png";
    EXPECT_EQ(*stored, (PreparedMvdanceMedia{(fs::canonical(images()) / name).string(), "image/png", 3,
                                             std::string(kAbcDigest), name}));
    // The same bytes again reuse the frozen file; the display name is kept.
    auto again = stage("abc").store(kPng, "shot.png");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->source_url, stored->source_url);
    EXPECT_EQ(again->file_name, "shot.png");
    // One name is left, so the second staging cleaned up its own temporary file as well.
    EXPECT_EQ(names_in(images()), std::vector<std::string>{name});
}

TEST_F(MvdanceReferenceStorageTest, LimitsAreExactAndDroppingRemovesTheTemporaryFile) {
    auto staged = MvdanceStagedReference::begin(project(), MvdanceMediaKind::Audio, 4);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->append(bytes_of("abc")));
    // Three bytes are in and two more would make five, over the limit of four. The piece is
    // refused whole: the count stays at 3, and a single byte afterwards still fits exactly.
    const auto over = staged->append(bytes_of("de"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "The reference exceeds the selected model's file limit.");
    EXPECT_EQ(staged->bytes_written(), 3u);
    EXPECT_TRUE(staged->append(bytes_of("d")));
    EXPECT_EQ(fs::file_size(staged->temp_path()), 4u);
    const fs::path temp = staged->temp_path();
    // Assigning an error destroys the staged reference held until now, and that removes its file.
    // The path was copied beforehand because it cannot be asked for afterwards.
    staged = std::unexpected(MvdanceError{});
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(names_in(project() / "mvdance/references/audio").empty());
}

TEST_F(MvdanceReferenceStorageTest, AFrozenFileThatChangedIsAConflict) {
    auto first = stage("abc").store(kPng, std::nullopt);
    ASSERT_TRUE(first);
    // With the size unchanged, only a comparison of the content can notice the difference.
    test::write_file(first->source_url, "abd");  // same size, other bytes
    auto again = stage("abc").store(kPng, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "media_snapshot_conflict");
    EXPECT_EQ(again.error().message,
              "The stored reference no longer matches its content hash. Prepare the original again.");

    // A link or a folder in its place.
    fs::remove(first->source_url);
    test::write_file(dir / "elsewhere", "abc");
    // The link leads to the right bytes and is still refused, so the stored name itself has to be
    // a regular file.
    fs::create_symlink(dir / "elsewhere", first->source_url);
    EXPECT_EQ(stage("abc").store(kPng, std::nullopt).error().code, "media_snapshot_conflict");
    // Removes the link and not the file it points to, which frees the name for the folder.
    fs::remove(first->source_url);
    fs::create_directory(first->source_url);
    EXPECT_EQ(stage("abc").store(kPng, std::nullopt).error().code, "media_snapshot_conflict");
    // No temporary file survives any of it.
    for (const auto& name : names_in(images())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(MvdanceReferenceStorageTest, AReferencesFolderLinkedOutOfTheProjectIsRefused) {
    fs::create_directories(project());
    fs::create_directories(dir / "outside");
    // The link sits at mvdance, above the references folder, so a look at the last path component
    // alone would miss it.
    fs::create_directory_symlink(dir / "outside", project() / "mvdance");
    auto staged = MvdanceStagedReference::begin(project(), MvdanceMediaKind::Image, 10);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().code, "media_storage_failed");
}

TEST_F(MvdanceReferenceStorageTest, LocalSourcesMustBeRegularFilesWithinTheLimit) {
    test::write_file(dir / "a.png", "abc");
    test::write_file(dir / "empty.png", "");
    fs::create_symlink(dir / "a.png", dir / "link.png");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    struct Row {
        fs::path source;
        std::uint64_t limit;
        std::string expected;
    };
    // The limit is inclusive: three bytes pass with 3 and fail with 2. The link is refused
    // although its target is the good a.png, and the pipe must be refused without waiting for a
    // writer.
    const std::vector<Row> rows = {
        {dir / "a.png", 3, "ok"},
        {dir / "a.png", 2, "media_too_large The reference exceeds the selected model's file limit."},
        {dir / "empty.png", 3, "media_empty Reference files must not be empty."},
        {dir / "link.png", 3, "media_read_failed The original reference must be a regular file."},
        {dir / "pipe", 3, "media_read_failed The original reference must be a regular file."},
        {dir.path(), 3, "media_read_failed The original reference must be a regular file."},
        {dir / "missing.png", 3, "media_read_failed Unable to read the original reference file."},
    };
    for (const Row& row : rows) {
        // A successful freeze is only staged, never stored here. Its temporary file goes when
        // frozen leaves scope at the end of the pass, which is why the images folder is empty
        // after the loop.
        auto frozen = freeze_mvdance_reference_blocking(row.source, project(), MvdanceMediaKind::Image, row.limit);
        EXPECT_EQ(frozen ? "ok" : frozen.error().code + " " + frozen.error().message, row.expected) << row.source;
        if (frozen) {
            EXPECT_EQ(frozen->file_name, "a.png");
        }
    }
    // Refusals came before any folder was made.
    EXPECT_TRUE(names_in(images()).empty());
}

TEST(MvdanceReferenceStorageContext, ASwitchedStorageRootIsNoticedBeforeTheStore) {
    // Declared before the shell, so it is set up first and torn down last.
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    auto captured = capture_mvdance_reference_storage(app, "p1");
    ASSERT_TRUE(captured) << captured.error().code;
    EXPECT_EQ(captured->project_dir, env.app_data() / "projects/p1");
    EXPECT_TRUE(recheck_mvdance_reference_storage(*captured, app));
    // An id that would climb out of the projects folder is refused at capture, before a path is
    // built on it.
    EXPECT_EQ(capture_mvdance_reference_storage(app, "../p1").error().code, "invalid_project_id");

    test::TempDir other;
    storage::StorageConfig config;
    config.custom_path = other.path().string();
    // Writing the custom path moves the storage root the app resolves to. The captured project
    // folder then no longer belongs to the current root, and the recheck has to report that.
    ASSERT_TRUE(storage::write_storage_config(app, config));
    const auto changed = recheck_mvdance_reference_storage(*captured, app);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, "storage_session_changed");
    EXPECT_EQ(changed.error().message, "Project storage changed during reference preparation. Prepare it again.");
}

}  // namespace
}  // namespace quorvane::video::mvdance
