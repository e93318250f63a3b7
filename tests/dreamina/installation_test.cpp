/*
 * Checks how an installed copy of the command-line tool is chosen between a user's copy in the
 * profile and a packaged one. Version texts are first normalised and compared, then the JSON
 * records that carry them are parsed, and last both feed resolve_installed_dreamina_cli, which
 * reports the source, the path and the versions. The resolver cases work on real files in a
 * temporary folder, built by Copies, so the outcome depends on which files exist and what their
 * records say.
 */
#include "dreamina/runtime/installation.hpp"

#include <gtest/gtest.h>

#include "dreamina/runtime/versions.hpp"
#include "dreamina_fixture.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;
using testing::make_file;

TEST(DreaminaVersions, Normalisation) {
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> expected;
    };
    // Blanks are trimmed first, U+3000 included, and then all leading v's of either case go. The
    // order shows in "v 1.2": the blank behind the v is not trimmed again, so " 1.2" comes out. A
    // text with nothing left, such as "vVv", counts as no version.
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {" V1.2 ", "1.2"},        {"vv1.2", "1.2"},
        {"v", std::nullopt},          {"   ", std::nullopt},    {"v 1.2", " 1.2"},
        {"vVv", std::nullopt},        {"1.2-beta", "1.2-beta"}, {"\u30001.0\u3000", "1.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_dreamina_version(c.given), c.expected) << c.given.value_or("-");
}

TEST(DreaminaVersions, Comparison) {
    struct Case {
        const char* first;
        const char* second;
        std::strong_ordering expected;
    };
    // Text from a '-' on is dropped, the rest is split at dots, and missing parts count as 0. A
    // part that is no 32-bit unsigned number also counts as 0: "1.2.3+build.5" reads as 1, 2, 0,
    // 5, and 4294967296 is one too large, so "1.4294967296" equals "1.0". A leading plus is
    // accepted, which makes "+7" equal to 7.
    const Case cases[] = {
        {"v1.10.0", "1.9.9", std::strong_ordering::greater},
        {"1.2", "1.2.0", std::strong_ordering::equal},
        {"2.0.0-beta.1", "2.0.0", std::strong_ordering::equal},
        {"1.2.x", "1.2.0", std::strong_ordering::equal},
        {"1.2.3+build.5", "1.2.0.5", std::strong_ordering::equal},
        {"1.2.+7", "1.2.7", std::strong_ordering::equal},
        {"1.4294967296", "1.0", std::strong_ordering::equal},
        {"1.4294967295", "1.4294967294", std::strong_ordering::greater},
        {"1.2-rc.7", "1.2", std::strong_ordering::equal},
        {"1.2.+", "1.2", std::strong_ordering::equal},
        {"0.9", "V1", std::strong_ordering::less},
        {"", "0", std::strong_ordering::equal},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compare_dreamina_versions(c.first, c.second), c.expected) << c.first << " vs " << c.second;
    }
}

TEST(DreaminaRecordReaders, AnyFaultMakesTheWholeRecordAbsent) {
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    // The parser takes JSON blanks around the object, unknown keys and null for an optional field.
    // Any other deviation loses the whole record, not just the field at fault: a repeated version
    // yields neither value.
    const Case cases[] = {
        {"plain", R"({"version":"1.0","installerUrl":"https://x/cli"})", true},
        {"blanks around", " \t\r\n{\"version\":\"1.0\"}\n ", true},
        {"extra keys and null", R"({"extra":[1,{"a":2}],"versionUrl":null,"version":"1"})", true},
        {"byte-order mark", "\xEF\xBB\xBF{\"version\":\"1.0\"}", false},
        {"text after the object", R"({"version":"1.0"} x)", false},
        {"a second object", R"({"version":"1.0"}{})", false},
        {"duplicate field", R"({"version":"1.0","version":"2.0"})", false},
        {"number as version", R"({"version":1})", false},
        {"not an object", R"(["1.0"])", false},
        {"empty file", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_dreamina_cli_manifest(c.text).has_value(), c.readable) << c.name;
    }
    // The middle piece is U+FFFD in UTF-8. It stands in an ordinary literal because a raw one
    // would keep the backslashes as text.
    auto record = parse_dreamina_cli_version_record(R"({"version":"1","release_notes":"a)"
                                                    "\xEF\xBF\xBD"
                                                    R"(b","release_date":null})");
    ASSERT_TRUE(record);
    // The literal is split before "b" because b is a hex digit and would otherwise be read as part
    // of the \xBD escape.
    EXPECT_EQ(record->release_notes,
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_FALSE(record->release_date);
}

// One packaged copy under <root>/pkg/bin with its manifest in <root>/pkg, and
// the profile under <root>/profile.
struct Copies {
    test::TempDir root{"dreamina-copies"};
    DreaminaToolPaths tools;
    DreaminaHomeLayout home;

    Copies() {
        home.profile_dir = root / "profile";
        tools.bash_path = "/bin/bash";
    }
    // The version is pasted in as raw JSON, so a caller passes its own quotes for a string, or
    // null or 2 for a manifest without a usable version. The manifest goes one level above the
    // tool's folder.
    void packaged(std::optional<std::string> manifest_version) {
        make_file(root / "pkg/bin/dreamina.exe");
        tools.packaged_cli_dir = root / "pkg/bin";
        if (manifest_version) make_file(root / "pkg" / kManifestFileName, "{\"version\":" + *manifest_version + "}");
    }
    void user(std::optional<std::string> record_version) {
        make_file(home.profile_dir / "bin/dreamina.exe");
        if (record_version) record(*record_version);
    }
    // Writes the version record without the tool itself, so a test can have a record whose
    // executable is missing.
    void record(const std::string& version) {
        make_file(home.profile_dir / ".dreamina_cli/version.json", "{\"version\":" + version + "}");
    }
};

TEST(DreaminaResolveInstalledCli, EveryRowOfTheChoice) {
    struct Case {
        const char* name;
        bool user;
        std::optional<std::string> user_version;  // JSON value in version.json
        bool packaged;
        std::optional<std::string> manifest_version;
        DreaminaCliSource expected;
        std::optional<std::string> current;
        std::optional<std::string> bundled;
    };
    // With both copies present, the packaged one wins when the user's copy has no readable version
    // or a lower one: 1.9.9 against 1.10 is decided at 9 < 10. A tie, or a packaged copy without a
    // readable version, leaves the user's copy active. The versions come out normalised, "v1.10"
    // as "1.10".
    const Case cases[] = {
        {"user only", true, R"("1.0")", false, std::nullopt, DreaminaCliSource::UserInstalled, "1.0", std::nullopt},
        {"packaged without version", true, R"("1.0")", true, R"(null)", DreaminaCliSource::UserInstalled, "1.0",
         std::nullopt},
        {"malformed manifest", true, R"("1.0")", true, R"(2)", DreaminaCliSource::UserInstalled, "1.0", std::nullopt},
        {"user without record", true, std::nullopt, true, R"("2.0")", DreaminaCliSource::Bundled, "2.0", "2.0"},
        {"user lower", true, R"("1.9.9")", true, R"("v1.10")", DreaminaCliSource::Bundled, "1.10", "1.10"},
        {"tie goes to the user", true, R"("v2.0")", true, R"("2.0.0")", DreaminaCliSource::UserInstalled, "2.0",
         "2.0.0"},
        {"user higher", true, R"("3")", true, R"("2")", DreaminaCliSource::UserInstalled, "3", "2"},
        {"packaged only", false, std::nullopt, true, R"("2")", DreaminaCliSource::Bundled, "2", "2"},
        {"neither", false, std::nullopt, false, std::nullopt, DreaminaCliSource::SystemPath, std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Fresh folders for each row, so no file of an earlier row can take part in the choice.
        Copies copies;
        if (c.user) copies.user(c.user_version);
        if (c.packaged) copies.packaged(c.manifest_version);
        const auto installation = resolve_installed_dreamina_cli(copies.tools, copies.home);
        EXPECT_EQ(installation.active_source, c.expected) << c.name;
        EXPECT_EQ(installation.current_version, c.current) << c.name;
        EXPECT_EQ(installation.packaged_version, c.bundled) << c.name;
        // Stays empty for SystemPath, where no file was chosen and cli_path must be empty too.
        std::optional<fs::path> path;
        if (c.expected == DreaminaCliSource::UserInstalled) path = copies.home.profile_dir / "bin/dreamina.exe";
        if (c.expected == DreaminaCliSource::Bundled) path = copies.root / "pkg/bin/dreamina.exe";
        EXPECT_EQ(installation.cli_path, path) << c.name;
    }
}

TEST(DreaminaResolveInstalledCli, SystemPathStillReportsTheUserRecord) {
    Copies copies;
    copies.record(R"(" v1.5 ")");
    fs::create_directories(copies.home.profile_dir / "bin/dreamina.exe");  // a folder counts as missing
    const auto installation = resolve_installed_dreamina_cli(copies.tools, copies.home);
    EXPECT_EQ(installation.active_source, DreaminaCliSource::SystemPath);
    // The version comes from the record although no copy is active, trimmed and without its v.
    EXPECT_EQ(installation.current_version, "1.5");
    EXPECT_FALSE(installation.cli_path);
    EXPECT_EQ(cli_source_name(installation.active_source), "systemPath");
}

TEST(DreaminaResolveInstalledCli, ManifestAtARootLiesInsideTheFolder) {
    DreaminaToolPaths tools;
    // The parent of "/" is "/" itself, so the manifest is looked up in the folder given and not
    // above it.
    tools.packaged_cli_dir = "/";
    EXPECT_FALSE(read_dreamina_cli_manifest(tools));  // looks for /.dreamina-cli-manifest.json, which is absent
    Copies copies;
    // The usual case for contrast: the tool's folder is pkg/bin and the manifest is found in pkg.
    copies.packaged(R"("4.2")");
    auto manifest = read_dreamina_cli_manifest(copies.tools);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version, "4.2");
}

}  // namespace
}  // namespace quorvane::dreamina
