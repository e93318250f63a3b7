/*
 * Checks which earlier storage folder a start adopts when the default root is unused, and when it
 * adopts none. The tests lay out candidate folders under the isolated data home, call
 * `recover_storage_on_startup`, and compare its result with the custom path then saved in the
 * configuration. Because an adoption is saved, a second search in one test needs that file removed
 * first. `inspect_storage_candidate` is tested alone for the evidence levels behind the choice,
 * and the last test covers the folders the asset scope opens.
 */
#include "relocation/startup_recovery.hpp"

#include <future>

#include <gtest/gtest.h>

#include "relocation_fixture.hpp"
#include "storage/config.hpp"
#include "storage/path_text.hpp"
#include "storage_helpers.hpp"

namespace quorvane::relocation::testing {
namespace {

namespace fs = std::filesystem;

class StartupRecoveryTest : public RelocationTest {
protected:
    fs::path data() const { return env.data_home(); }
    storage::StorageConfig config() { return storage::load_storage_config(app).value(); }

    // Despite its name, the offset counts from now: -3600 sets the time to an hour ago.
    void set_time(const fs::path& path, int seconds_after_epoch_offset) {
        fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(seconds_after_epoch_offset));
    }
};

TEST_F(StartupRecoveryTest, AnEmptyDefaultRootAdoptsAnEarlierInstallationsDatabase) {
    make_projects_db(data() / "Quorvane/projects.db", 1);
    auto recovered = recover_storage_on_startup(app);
    ASSERT_TRUE(recovered) << recovered.error();
    const std::string expected = storage::path_text(data() / "Quorvane");
    EXPECT_EQ(*recovered, expected);
    // The adopted path must be saved as well as returned, or the next start would search again.
    EXPECT_EQ(config().custom_path, expected);
    // The next start finds the custom path and looks no further.
    make_projects_db(data() / "Nimbrella/projects.db", 5);
    // Finding nothing to adopt is a success without a value, not an error. The new candidate has
    // five projects against one and is still ignored.
    EXPECT_EQ(recover_storage_on_startup(app).value(), std::nullopt);
}

// The look runs while the configuration is held for every other reader: it
// reads and writes it without waiting for itself, and a reader meanwhile
// sees what it adopted.
TEST_F(StartupRecoveryTest, TheLookAdoptsWhileTheConfigurationIsHeldForTheOthers) {
    make_projects_db(data() / "Quorvane/projects.db", 1);
    // The hold must be in place before the reader starts, or the reader could load the
    // configuration from before the adoption.
    storage::hold_storage_root_until_startup_checked();
    auto reader = std::async(std::launch::async, [this] { return storage::load_storage_config(app); });
    auto recovered = recover_storage_on_startup(app);
    storage::release_storage_root_after_startup_check();
    ASSERT_TRUE(recovered) << recovered.error();
    const std::string expected = storage::path_text(data() / "Quorvane");
    EXPECT_EQ(*recovered, expected);
    // The result is collected only after the release; waiting for a held reader any earlier could
    // block forever.
    auto seen = reader.get();
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->custom_path, expected);
}

TEST_F(StartupRecoveryTest, NothingIsAdoptedWhenTheDefaultRootOrTheConfigurationSaysSo) {
    make_projects_db(data() / "Quorvane/projects.db", 1);
    // A default root holding only its configuration counts as in use.
    test::write_file(root() / "storage_config.json", R"({"customPath":null,"legacyPaths":[]})");
    // The candidate is the one adopted in the first test, so the configuration file alone makes
    // the difference.
    EXPECT_EQ(recover_storage_on_startup(app).value(), std::nullopt);
    // A custom path, even to a missing folder, ends the search at once.
    test::write_file(root() / "storage_config.json", R"({"customPath":"/nowhere/at/all","legacyPaths":[]})");
    EXPECT_EQ(recover_storage_on_startup(app).value(), std::nullopt);
    EXPECT_EQ(config().custom_path, "/nowhere/at/all");
}

TEST_F(StartupRecoveryTest, StrongerEvidenceWinsThenTheNewerFolder) {
    // A backup is level 2 evidence and an image level 3, so the folder with the image wins.
    test::write_file(data() / "Nimbrella/backups/db/auto__1.db", "backup");
    test::write_file(data() / "quorvane/images/a.png", "image");
    EXPECT_EQ(recover_storage_on_startup(app).value(), storage::path_text(data() / "quorvane"));

    // The first search saved its choice as the custom path, which would end the second search at
    // once.
    fs::remove(root() / "storage_config.json");
    fs::remove_all(data() / "quorvane");
    test::write_file(data() / "Nimbrella/images/old.png", "image");
    test::write_file(data() / "\xE6\xA0\x96\xE7\xA6\xBE/images/new.png", "image");
    // Both folders now have level 3, so the time decides. It is set after the files are written,
    // because adding a file changes its folder's time.
    set_time(data() / "Nimbrella/images", -3600);
    set_time(data() / "\xE6\xA0\x96\xE7\xA6\xBE/images", 0);
    EXPECT_EQ(recover_storage_on_startup(app).value(), storage::path_text(data() / "\xE6\xA0\x96\xE7\xA6\xBE"));
}

TEST_F(StartupRecoveryTest, AnEarlierConfigurationsCustomRootIsFollowed) {
    // This folder lies outside the data home, so it is found only through the earlier
    // installation's configuration.
    const fs::path custom = env.root() / "elsewhere/Store";
    make_projects_db(custom / "projects.db", 2);
    // In the raw string the two backslashes reach the file as they are, and JSON reads them as
    // one. The configured path thus ends in a backslash, which the adopted path must not have.
    test::write_file(data() / "Quorvane/storage_config.json",
                     R"({"customPath":")" + custom.string() + R"(\\","legacyPaths":[]})");
    EXPECT_EQ(recover_storage_on_startup(app).value(), custom.string());
    EXPECT_EQ(config().custom_path, custom.string());
}

// One folder gains stronger evidence step by step, and the strongest piece sets the level rather
// than a sum: a configuration (1) with a backup (2) gives 2, not 3.
TEST(InspectStorageCandidate, EvidenceLevels) {
    test::TempDir dir;
    EXPECT_FALSE(inspect_storage_candidate(dir / "missing"));
    fs::create_directories(dir / "empty/images");
    // A database file of zero bytes and an empty images folder count as nothing.
    test::write_file(dir / "empty/projects.db", "");
    EXPECT_FALSE(inspect_storage_candidate(dir / "empty"));
    test::write_file(dir / "empty/storage_config.json", "{}");
    EXPECT_EQ(inspect_storage_candidate(dir / "empty")->evidence, 1);
    test::write_file(dir / "empty/backups/db/x.db", "x");
    EXPECT_EQ(inspect_storage_candidate(dir / "empty")->evidence, 2);
    test::write_file(dir / "empty/images/a.png", "a");
    EXPECT_EQ(inspect_storage_candidate(dir / "empty")->evidence, 3);
    // These four bytes are no SQLite database, yet they give the top level: content in the file is
    // enough.
    test::write_file(dir / "empty/projects.db", "data");
    auto full = inspect_storage_candidate(dir / "empty");
    EXPECT_EQ(full->evidence, 4);
    EXPECT_GT(full->modified_ms, 0);
}

TEST_F(StartupRecoveryTest, TheAssetScopeAllowsEveryRootAndCreatesMissingOnes) {
    const fs::path legacy = env.root() / "legacy/root";
    test::write_file(root() / "storage_config.json", R"({"customPath":")" + (env.root() / "custom").string() +
                                                         R"(","legacyPaths":[")" + legacy.string() + R"("]})");
    ASSERT_TRUE(allow_storage_root_in_asset_scope(app));
    // Nothing above created this folder, so the call itself made it, parent included.
    EXPECT_TRUE(fs::is_directory(legacy));
    test::write_file(legacy / "a.png", "a");
    // This file is written after the call, so the scope must cover a root's later files too.
    test::write_file(env.root() / "custom/b.png", "b");
    test::write_file(root() / "images/c.png", "c");
    test::write_file(env.root() / "outside.png", "d");
    EXPECT_TRUE(shell.asset_scope().is_allowed(legacy / "a.png"));
    EXPECT_TRUE(shell.asset_scope().is_allowed(env.root() / "custom/b.png"));
    EXPECT_TRUE(shell.asset_scope().is_allowed(root() / "images/c.png"));
    // The file sits in the folder that contains the legacy and custom roots; allowing a root must
    // not open its parent.
    EXPECT_FALSE(shell.asset_scope().is_allowed(env.root() / "outside.png"));
}

}  // namespace
}  // namespace quorvane::relocation::testing
