// Folder texts from the page, entry resolution and the package listing over
// a temporary working folder.
#include "extensions/package_folders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "codec/codec.hpp"
#include "package_fixture.hpp"

namespace quorvane::extensions::testing {
namespace {

using ::testing::ElementsAre;

TEST(VerbatimPrefix, IsStrippedOnlyInItsExactForms) {
    struct Case {
        std::string_view text, expected;
    };
    for (const Case& c :
         {Case{R"(\\?\C:\pkgs\voice)", R"(C:\pkgs\voice)"},
          Case{R"(\\?\UNC\server\share\pkg)", R"(\\server\share\pkg)"},
          Case{R"(\\?\unc\server\share)", R"(unc\server\share)"}, Case{R"(\\server\share)", R"(\\server\share)"},
          Case{"/home/u/pkg", "/home/u/pkg"}, Case{"", ""}}) {
        EXPECT_EQ(strip_verbatim_path_prefix(c.text), c.expected) << c.text;
    }
}

TEST(ResolveFolder, TrimsAndChecksTheFolder) {
    test::TempDir dir;
    write_text(dir / "file.txt", "x");
    fs::create_directories(dir / "pkg");
    fs::create_directory_symlink(dir / "pkg", dir / "link");

    // U+3000 is a wide space that takes several bytes in UTF-8. A trim that knew just ASCII blanks
    // would leave it on the path, and the lookup would fail.
    auto folder = resolve_extension_folder(" \t" + (dir / "pkg").string() + "\u3000");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, dir / "pkg");
    // A link to a folder passes the folder check; which path comes back for it is left open here.
    EXPECT_TRUE(resolve_extension_folder((dir / "link").string()));

    struct Case {
        std::string text, error;
    };
    // The blank text has to fail before the file system is asked, and an existing file gets its
    // own message instead of the missing one.
    for (const Case& c :
         {Case{" \n ", "Extension folder path is empty."},
          Case{(dir / "missing").string(), "Extension folder does not exist: " + (dir / "missing").string()},
          Case{(dir / "file.txt").string(), "Extension path is not a folder: " + (dir / "file.txt").string()}}) {
        auto resolved = resolve_extension_folder(c.text);
        ASSERT_FALSE(resolved) << c.text;
        EXPECT_EQ(resolved.error(), c.error);
    }
}

// Where an entry has two faults, the python path is reported: DrivePython also names a script that
// does not exist, and BothMissingReportsPython lacks both files. Containment is judged on the path
// text and not on link targets, since bin/python is itself a link out of the package and still
// resolves.
TEST(ResolveEntry, ChecksKindThenPythonThenScript) {
    test::TempDir dir;
    const fs::path pkg = write_package(dir / "pkg", manifest_text("pkg"));
    // Lies beside the package, so ../python.exe names a real file and its refusal cannot come from
    // the existence check.
    write_text(dir / "python.exe", "");
    struct Case {
        std::string_view name;
        codec::Json entry;  // null: no entry at all
        std::string error;  // empty: resolves
    };
    // Backslashes separate parts here too: bin\..\..\x.py goes one down and two up, which ends
    // beside the package. Drive and share texts count as absolute, although Linux would take them
    // for plain names. The length 11 keeps the bytes behind the first NUL; cut there, the text
    // would name the existing main.py. The kind is compared trimmed but quoted untrimmed, hence
    // the two spaces before Python.
    const std::vector<Case> cases{
        {"Resolves", {{"kind", " python "}, {"python", "bin/python"}, {"script", " main.py "}}, ""},
        {"DotDotInsideStaysAllowed", {{"kind", "python"}, {"python", "bin/../bin/python"}, {"script", "main.py"}}, ""},
        {"DotDotBesideIsRefused",
         {{"kind", "python"}, {"python", "../python.exe"}, {"script", "main.py"}},
         "Extension python runtime path must stay inside the extension folder: ../python.exe"},
        {"BackslashClimbIsRefused",
         {{"kind", "python"}, {"python", "bin/python"}, {"script", R"(bin\..\..\x.py)"}},
         R"(Extension entry script path must stay inside the extension folder: bin\..\..\x.py)"},
        {"TheFolderItselfIsRefused",
         {{"kind", "python"}, {"python", "bin/python"}, {"script", "bin/.."}},
         "Extension entry script path must stay inside the extension folder: bin/.."},
        {"NulNamesNothing",
         {{"kind", "python"}, {"python", "bin/python"}, {"script", std::string("main.py\0/x", 11)}},
         "Extension entry script path does not exist: " + (pkg / std::string("main.py\0/x", 11)).string()},
        {"NoEntry", nullptr, "Extension manifest is missing runtime entry metadata."},
        {"KindInOtherCase",
         {{"kind", " Python"}, {"python", "bin/python"}, {"script", "main.py"}},
         "Unsupported extension runtime entry kind:  Python"},
        {"NoPython", {{"kind", "python"}, {"script", "main.py"}}, "Extension manifest is missing python runtime path."},
        {"BlankScript",
         {{"kind", "python"}, {"python", "bin/python"}, {"script", "  "}},
         "Extension manifest is missing entry script path."},
        {"PosixAbsolutePython",
         {{"kind", "python"}, {"python", "/usr/bin/python3"}, {"script", "main.py"}},
         "Extension python runtime path must be a relative path inside the extension folder."},
        {"DrivePython",
         {{"kind", "python"}, {"python", R"(C:\Python\python.exe)"}, {"script", "nothing.py"}},
         "Extension python runtime path must be a relative path inside the extension folder."},
        {"ForwardSlashDrive",
         {{"kind", "python"}, {"python", "bin/python"}, {"script", "d:/x.py"}},
         "Extension entry script path must be a relative path inside the extension folder."},
        {"VerbatimScript",
         {{"kind", "python"}, {"python", "bin/python"}, {"script", R"(\\?\C:\x.py)"}},
         "Extension entry script path must be a relative path inside the extension folder."},
        {"ShareScript",
         {{"kind", "python"}, {"python", "bin/python"}, {"script", R"(\\server\share\x.py)"}},
         "Extension entry script path must be a relative path inside the extension folder."},
        {"BothMissingReportsPython",
         {{"kind", "python"}, {"python", "bin/none"}, {"script", "none.py"}},
         "Extension python runtime path does not exist: " + (pkg / "bin/none").string()},
        {"MissingScript",
         {{"kind", "python"}, {"python", "bin/python"}, {"script", "none.py"}},
         "Extension entry script path does not exist: " + (pkg / "none.py").string()},
    };
    for (const Case& c : cases) {
        ExtensionPackageManifest manifest;
        // Decoding has to succeed for each entry in the table, even NoPython, which lacks a key:
        // the absent path is for the resolver to report, not for the decoder.
        if (!c.entry.is_null()) manifest.entry = codec::from_value<ExtensionRuntimeEntry>(c.entry).value();
        auto paths = resolve_extension_runtime_entry(pkg, manifest);
        if (c.error.empty()) {
            ASSERT_TRUE(paths) << c.name << ": " << paths.error();
            // The result is the folder joined with the trimmed text and nothing more. Dot-dot
            // parts stay, as in bin/../bin/python, and the interpreter link is not followed.
            EXPECT_EQ(paths->python, pkg / base::trimmed_copy(c.entry["python"].get<std::string>())) << c.name;
        } else {
            ASSERT_FALSE(paths) << c.name;
            EXPECT_EQ(paths.error(), c.error) << c.name;
        }
    }
}

// Two roots with packages that must and must not be listed.
class Listing : public ::testing::Test {
protected:
    fs::path build_root() const { return work / "build" / "extensions"; }
    fs::path packages_root() const { return work / "extension-packages"; }
    // The working folder whose two roots are scanned; the other one holds link targets that lie
    // outside both roots.
    test::TempDir work;
    test::TempDir elsewhere;
};

TEST_F(Listing, ListsCanonicalFoldersSortedByBytesWithoutRejects) {
    write_package(build_root() / "voice2", manifest_text("voice2"));
    write_package(build_root() / "voice", manifest_text("voice"));
    write_package(build_root() / "Zeta", manifest_text("zeta", "python-bridge"));
    // This package and the next share the id "same" under different roots. One of them may be
    // listed, and the build root wins.
    write_package(build_root() / "dup-build", manifest_text("same"));
    write_package(packages_root() / "dup-packages", manifest_text("same"));
    // The folder's name decides, with case: demo-template is left out and demo-Template stays,
    // though the latter's id ends in -template too.
    write_package(build_root() / "demo-template", manifest_text("template"));
    write_package(build_root() / "demo-Template", manifest_text("capital-template"));
    // A persistent package must be startable; a one-shot one need not.
    write_package(packages_root() / "bridge-broken", manifest_text("bridge-broken", "python-bridge", "none.py"));
    write_package(packages_root() / "once-broken", manifest_text("once-broken", "python", "none.py"));
    // Valid JSON, but without the id and entry a package needs, so it is skipped without spoiling
    // the rest of the list.
    write_package(packages_root() / "bad-manifest", "{\"schemaVersion\":1}");
    fs::create_directories(packages_root() / "no-manifest");
    write_text(packages_root() / "a-file", "x");
    // A link to a package elsewhere is listed under its target.
    write_package(elsewhere / "real", manifest_text("linked"));
    fs::create_directory_symlink(elsewhere / "real", packages_root() / "link");

    const std::vector<std::string> listed = list_local_extension_packages(work.path());
    // The root is made canonical because the listing answers canonical paths, and the temporary
    // folder may itself be reached through a link.
    const auto in_build = [&](std::string_view name) { return (fs::canonical(build_root()) / name).string(); };
    const auto in_packages = [&](std::string_view name) { return (fs::canonical(packages_root()) / name).string(); };
    std::vector<std::string> expected{in_build("Zeta"),
                                      in_build("demo-Template"),
                                      in_build("dup-build"),
                                      in_build("voice"),
                                      in_build("voice2"),
                                      in_packages("once-broken"),
                                      fs::canonical(elsewhere / "real").string()};
    // Where the linked package lands depends on the name of its temporary folder, so the order
    // cannot be written down by hand. Strings compare by bytes: Zeta comes before demo-Template,
    // and voice before voice2.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

// Neither an absent root nor a plain file in a root's place is an error; both just add nothing.
TEST_F(Listing, AWorkingFolderWithoutRootsListsNothing) {
    EXPECT_TRUE(list_local_extension_packages(work.path()).empty());
    write_text(work / "extension-packages", "not a folder");
    EXPECT_TRUE(list_local_extension_packages(work.path()).empty());
}

TEST_F(Listing, TheSameFolderReachedTwiceIsListedOnce) {
    write_package(packages_root() / "real", manifest_text("one"));
    // The link below can be created only once its parent folder exists.
    fs::create_directories(build_root());
    // One folder through both roots: listed once, under its canonical text.
    fs::create_directory_symlink(packages_root() / "real", build_root() / "alias");
    EXPECT_THAT(list_local_extension_packages(work.path()),
                ElementsAre((fs::canonical(packages_root()) / "real").string()));
}

}  // namespace
}  // namespace quorvane::extensions::testing
