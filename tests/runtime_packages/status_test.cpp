/*
 * Checks the status record reported for a runtime package, from an empty app data folder through a
 * partial install to a complete one. Tests place files under the package's "current" folder, call
 * read_runtime_package_status, and look at the result either as serialized text or field by field.
 * Required files decide readiness, while the marker file only supplies a version. The marker's own
 * text format is checked last, without a fixture.
 */
#include "runtime_packages/status.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "codec/codec.hpp"
#include "desktop/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::runtime_packages {
namespace {

namespace fs = std::filesystem;

class RuntimePackageStatusTest : public ::testing::Test {
protected:
    test::IsolatedEnvironment env;
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    // Initialized from env, so it must stay declared after it.
    fs::path current = env.app_data() / "runtime-packages/ffmpeg/current";

    // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function; on
    // failure it returns an empty string, which then fails the caller's comparison as well.
    std::string status_json(std::string_view id) {
        auto status = read_runtime_package_status(app, id);
        EXPECT_TRUE(status) << status.error();
        return status ? codec::to_text(*status) : "";
    }
};

TEST_F(RuntimePackageStatusTest, NothingInstalledIsTheNotInstalledRecord) {
    // The space and tab around the id are trimmed, so the record carries plain "ffmpeg". Comparing
    // the whole text also fixes the key order and shows absent values written as null rather than
    // left out.
    EXPECT_EQ(
        status_json(" ffmpeg\t"),
        R"({"packageId":"ffmpeg","installed":false,"ready":false,"version":null,"path":null,)"
        R"("missingFiles":["bin/ffmpeg","bin/ffprobe"],"message":"Runtime package is not installed or is incomplete."})");
    EXPECT_TRUE(fs::is_directory(env.app_data() / "runtime-packages"));
    EXPECT_FALSE(fs::exists(env.app_data() / "runtime-packages/ffmpeg"));
}

TEST_F(RuntimePackageStatusTest, UnknownIdsFailAfterTheRootIsMade) {
    // Trimming does not loosen the match: " ../ffmpeg " becomes "../ffmpeg", which is still no
    // known id, and the error quotes the trimmed form.
    for (std::string_view id : {"FFmpeg", "git", " ../ffmpeg "}) {
        auto status = read_runtime_package_status(app, id);
        ASSERT_FALSE(status) << id;
        EXPECT_EQ(status.error(), "unknown runtime package id: " + base::trimmed_copy(id));
    }
    EXPECT_TRUE(fs::is_directory(env.app_data() / "runtime-packages"));
}

TEST_F(RuntimePackageStatusTest, AFolderAtARequiredPathCountsAsMissing) {
    test::write_file(current / "bin/ffmpeg", "x");
    fs::create_directories(current / "bin/ffprobe");
    auto status = read_runtime_package_status(app, "ffmpeg");
    ASSERT_TRUE(status);
    // Installed and ready are separate answers: with one of two programs in place the package is
    // installed but not ready, and the path is still reported.
    EXPECT_TRUE(status->installed);
    EXPECT_FALSE(status->ready);
    EXPECT_EQ(status->path, current.string());
    EXPECT_EQ(status->missing_files, std::vector<std::string>{"bin/ffprobe"});
    EXPECT_EQ(status->message, std::string(kNotReadyMessage));
}

TEST_F(RuntimePackageStatusTest, TheMarkerOnlyNamesTheVersion) {
    test::write_file(current / "bin/ffmpeg", "x");
    test::write_file(current / "bin/ffprobe", "x");
    struct Case {
        std::optional<std::string_view> marker;  // none: no marker file
        std::optional<std::string> version;
    };
    // Accepted markers may have extra fields, a different packageId, trailing whitespace, or the
    // array form with values in field order. A missing installedAt, one given as a string or as
    // -1, a repeated version key, trailing text after the object, or an empty file each yield no
    // version, and none of them is an error.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {R"({"packageId":"ffmpeg","version":"6.1","platform":"linux-x64","installedAt":1,"note":[1]})", "6.1"},
        {R"({"packageId":"x","version":"6.1","platform":"y","installedAt":1} )", "6.1"},
        {R"(["ffmpeg","6.2","linux-x64",5])", "6.2"},
        {R"({"packageId":"ffmpeg","version":"6.1","platform":"linux-x64"})", std::nullopt},
        {R"({"packageId":"ffmpeg","version":"6.1","platform":"linux-x64","installedAt":"1"})", std::nullopt},
        {R"({"packageId":"ffmpeg","version":"6.1","version":"6.2","platform":"p","installedAt":1})", std::nullopt},
        {R"({"packageId":"ffmpeg","version":"6.1","platform":"p","installedAt":-1})", std::nullopt},
        {R"({"packageId":"ffmpeg","version":"6.1","platform":"p","installedAt":1}x)", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        // Clears the previous row's marker so the row without one really runs without it. On the
        // first pass there is nothing to delete, which fs::remove reports as false rather than as
        // an error.
        fs::remove(current / ".runtime-package.json");
        if (c.marker) test::write_file(current / ".runtime-package.json", *c.marker);
        auto status = read_runtime_package_status(app, "ffmpeg");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->version, c.version) << c.marker.value_or("(none)");
        // Holds for each row, so an unreadable marker must not make a complete package unready.
        EXPECT_TRUE(status->ready);
        EXPECT_EQ(status->message, std::nullopt);
    }
}

// Pins the exact bytes: two-space indents, fields in a fixed order, installedAt as a bare number,
// and nothing after the closing brace.
TEST(RuntimePackageMarker, IsIndentedWithoutAFinalLineBreak) {
    EXPECT_EQ(runtime_package_marker_text({"ffmpeg", "6.1", "linux-x64", 1700000000}),
              "{\n  \"packageId\": \"ffmpeg\",\n  \"version\": \"6.1\",\n  \"platform\": \"linux-x64\",\n"
              "  \"installedAt\": 1700000000\n}");
}

}  // namespace
}  // namespace quorvane::runtime_packages
