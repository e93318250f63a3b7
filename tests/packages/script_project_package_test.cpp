/*
 * Checks script project packages in both directions: single JSON files that hold a manifest, the
 * project tree and the assets as base64 text. Export replaces asset references in the project by
 * `__zkpkg_asset__:` placeholders, and import writes the assets to a new folder and puts their
 * paths in the placeholders' place. The first tests call the reading, rewriting and naming
 * functions directly; the fixture then runs the commands against real files. Much of the checking
 * concerns what remains on disk after failures, killed runs and name collisions, and how long
 * memory stays counted against the budget.
 */
#include "packages/script_project_package.hpp"

#include <signal.h>

#include <filesystem>
#include <future>
#include <set>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "base/memory_budget.hpp"
#include "codec/codec.hpp"
#include "file/writer_temporary.hpp"
#include "packages/commands.hpp"
#include "packages/package_file.hpp"
#include "packages/script_project_records_codec.hpp"
#include "support/command_calls.hpp"
#include "support/command_host.hpp"
#include "support/many_entries_package.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::packages {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using quorvane::test::read_file;
using quorvane::test::write_file;

// A valid base that the cases below alter by text replacement, so its exact spelling matters.
// projectId is left out and appVersion is null; both read as absent.
constexpr std::string_view kManifest =
    R"({"schema":"nimbrella/script-project-package","version":2,"exportedAt":"now","appVersion":null,)"
    R"("projectType":"script","projectName":"P","title":"T","assetCount":1,"nodeCount":0,"edgeCount":0,)"
    R"("assets":[{"id":"a1","archivePath":"assets/a1/x.png","originalFileName":"x.png","byteSize":3}]})";

// Pastes the three parts in without escaping or checking them, which lets a case pass in broken
// JSON.
std::string package_text(std::string_view manifest, std::string_view project, std::string_view blobs) {
    return R"({"manifest":)" + std::string(manifest) + R"(,"project":)" + std::string(project) + R"(,"assetBlobs":)" +
           std::string(blobs) + "}";
}

// Replaces the first occurrence. If `from` is not in the manifest, the check names it and replace
// then throws, so a case cannot pass on an unchanged text by accident.
std::string manifest_with(std::string_view from, std::string_view to) {
    std::string text(kManifest);
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(ScriptProjectPackageRead, ReadsStraightFromTheTextWithPositions) {
    const std::string good = package_text(kManifest, R"({"b":1,"a":[null]})", "[]");
    const auto file = read_script_project_package_text(good);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->manifest.assets.at(0).byte_size, 3u);
    EXPECT_FALSE(file->manifest.app_version);
    EXPECT_FALSE(file->manifest.project_id);
    // The project tree comes out with its keys sorted, so `b` before `a` in the input is `a`
    // before `b` here.
    EXPECT_EQ(codec::write_json(file->project), R"({"a":[null],"b":1})");

    constexpr std::string_view kParse = "Failed to parse project package file: ";
    struct Case {
        std::string label;
        std::string text;
        std::string error;
    };
    // Type errors are reported at the value that causes them, before the rest is read; the "assets
    // not a list" text is not even balanced after its replacement, yet the map is what gets
    // reported. 4294967296 is 2^32, one more than a u32 can hold. Schema and version are checked
    // after parsing, the schema first, so a text with both wrong names the schema.
    const Case cases[] = {
        {"byte-order mark", "\xef\xbb\xbf" + good, std::string(kParse) + "expected value at line 1 column 1"},
        {"second value", good + " {}", std::string(kParse) + "trailing characters at line 1 column "},
        {"repeated manifest",
         R"({"manifest":)" + std::string(kManifest) + R"(,"manifest":)" + std::string(kManifest) + "}",
         std::string(kParse) + "duplicate field `manifest`"},
        {"no assetBlobs", R"({"manifest":)" + std::string(kManifest) + R"(,"project":null})",
         std::string(kParse) + "missing field `assetBlobs`"},
        {"no project", R"({"manifest":)" + std::string(kManifest) + R"(,"assetBlobs":[]})",
         std::string(kParse) + "missing field `project`"},
        {"version as a float", package_text(manifest_with(R"("version":2)", R"("version":2.0)"), "{}", "[]"),
         std::string(kParse) + "invalid type: floating point `2.0`, expected u32"},
        {"version as a string", package_text(manifest_with(R"("version":2)", R"("version":"2")"), "{}", "[]"),
         std::string(kParse) + "invalid type: string \"2\", expected u32"},
        {"version too large", package_text(manifest_with(R"("version":2)", R"("version":4294967296)"), "{}", "[]"),
         std::string(kParse) + "invalid value: integer `4294967296`, expected u32"},
        {"negative byteSize", package_text(manifest_with(R"("byteSize":3)", R"("byteSize":-1)"), "{}", "[]"),
         std::string(kParse) + "invalid value: integer `-1`, expected u64"},
        {"assets not a list", package_text(manifest_with(R"("assets":[)", R"("assets":{"x":[)"), "{}", "[]"),
         std::string(kParse) + "invalid type: map, expected a sequence"},
        {"short entry array",
         package_text(
             manifest_with(R"({"id":"a1","archivePath":"assets/a1/x.png","originalFileName":"x.png","byteSize":3})",
                           R"(["a1","p","x"])"),
             "{}", "[]"),
         std::string(kParse) + "invalid length 3, expected struct ScriptProjectPackageAssetEntry with 4 elements"},
        {"long blob array", package_text(kManifest, "{}", R"([["a1","x.png","QUJD","extra"]])"),
         std::string(kParse) + "trailing characters at line 1 column "},
        {"schema case", package_text(manifest_with("nimbrella/script", "Nimbrella/script"), "{}", "[]"),
         "Unsupported project package schema: Nimbrella/script-project-package"},
        {"schema and version",
         [] {
             // 11 is the length of `"version":2`, quotes and colon included.
             std::string both = manifest_with("nimbrella/script", "other/script");
             return package_text(both.replace(both.find(R"("version":2)"), 11, R"("version":3)"), "{}", "[]");
         }(),
         "Unsupported project package schema: other/script-project-package"},
        {"version 3", package_text(manifest_with(R"("version":2)", R"("version":3)"), "{}", "[]"),
         "Unsupported project package version: 3"},
    };
    for (const auto& c : cases) {
        const auto read = read_script_project_package_text(c.text);
        ASSERT_FALSE(read) << c.label;
        // Compares the start only, because parse errors go on with a line and column that most
        // cases leave out.
        EXPECT_TRUE(read.error().starts_with(c.error)) << c.label << ": " << read.error();
    }
}

TEST(ScriptProjectPackageRewrite, OnlyWholeStringValuesChange) {
    Json project = Json::parse(R"({"C:\\media\\a.png":"C:\\media\\a.png","list":["C:\\media\\a.png","C:\\media\\a.png ",
        "see C:\\media\\a.png"],"n":1,"nested":{"deep":["C:\\media\\a.png"]}})");
    // The second pair would turn the first one's result into something else if replaced values
    // were looked up again. Each string is looked up once, so the placeholder stays.
    rewrite_package_asset_references(
        project, {{"C:\\media\\a.png", "__zkpkg_asset__:a1"}, {"__zkpkg_asset__:a1", "never looked up again"}});
    // A value changes only when it equals the match text as a whole: the one with a trailing space
    // and the one inside a sentence stay, and so does the object key.
    EXPECT_EQ(project, Json::parse(R"({"C:\\media\\a.png":"__zkpkg_asset__:a1","list":["__zkpkg_asset__:a1",
        "C:\\media\\a.png ","see C:\\media\\a.png"],"n":1,"nested":{"deep":["__zkpkg_asset__:a1"]}})"));
}

TEST(ScriptProjectPackageNames, ArchivePathsAndFileNames) {
    // The id becomes a folder name, so its slash turns into `_`. A blank archive name counts as
    // none and the source's own name is used; a given one has its colon replaced.
    EXPECT_EQ(package_asset_archive_path({"x/y", "/media/photo.jpg", {}, std::nullopt}), "assets/x_y/photo.jpg");
    EXPECT_EQ(package_asset_archive_path({"a", "/media/photo.jpg", {}, std::string(" ")}), "assets/a/photo.jpg");
    EXPECT_EQ(package_asset_archive_path({"a", "/media/photo.jpg", {}, std::string("a:b.png")}), "assets/a/a_b.png");
    // A path that ends in `..` or in a separator yields no usable file name, so a fixed one stands
    // in.
    EXPECT_EQ(package_asset_file_name("/media/.."), "asset.bin");
    EXPECT_EQ(package_asset_file_name("C:\\"), "asset.bin");
}

class ScriptProjectPackageCommands : public ::testing::Test {
protected:
    ScriptProjectPackageCommands() {
        register_package_commands(host.registry);
        write_file(dir / "a.png", "AAA");
        // The length is passed because the content has a zero byte in the middle, which would
        // otherwise end the literal.
        write_file(dir / "b.bin", std::string("B\0B", 3));
    }

    // The target path is padded with spaces, so each export made with these arguments also checks
    // that the path is trimmed.
    Json export_args(Json assets, Json project) const {
        return {{"payload",
                 {{"targetPath", "  " + (dir / "out" / "p.json").string() + "  "},
                  {"info",
                   {{"projectId", "pid"},
                    {"projectName", "Name"},
                    {"title", "Title"},
                    {"projectType", "script"},
                    {"exportedAt", "2026-12-14T10:00:00Z"}}},
                  {"project", std::move(project)},
                  {"assets", std::move(assets)}}}};
    }
    fs::path package() const { return dir / "out" / "p.json"; }

    // Declared before `host` so that it is in place when the host is built.
    quorvane::test::IsolatedEnvironment env;
    quorvane::test::TempDir dir{"script-package-test"};
    // Has to come before `calls`, which is built from its registry and shell.
    ipc::CommandHost host;
    quorvane::test::CommandCalls calls{host.registry, host.shell};
};

TEST_F(ScriptProjectPackageCommands, ExportWritesTheFixtureLayout) {
    // The first source path is padded and one of its match values is blank. Both assets claim
    // `shared`, and the second one has an archive name with a colon in it.
    const Json assets =
        Json::parse(R"([
        {"id":"a1","sourcePath":" )" +
                    (dir / "a.png").string() + R"( ","matchValues":["img-a","shared"," "]},
        {"id":"b/2","sourcePath":")" +
                    (dir / "b.bin").string() + R"(","matchValues":["shared"],"archiveFileName":"b:1.bin"}])");
    const Json project =
        Json::parse(R"({"nodes":[{"src":"img-a","z":"shared","img-a":"key"}],"edges":[1,2],"t":"x img-a"})");
    EXPECT_EQ(calls.call("export_script_project_package", export_args(assets, project)).json, "null");
    // `shared` goes to the later asset, so `z` refers to `b/2`, while the key `img-a` and the text
    // `x img-a` are left alone. The name `b:1.bin` is cleaned in archivePath but kept as given in
    // the blob, and originalFileName comes from the source path. The counts are the lengths of
    // `nodes` and `edges`. The bytes 42 00 42 of the second file become `QgBC` in base64.
    const std::string expected = R"({
  "manifest": {
    "schema": "nimbrella/script-project-package",
    "version": 2,
    "exportedAt": "2026-12-14T10:00:00Z",
    "appVersion": "0.1.12",
    "projectType": "script",
    "projectId": "pid",
    "projectName": "Name",
    "title": "Title",
    "assetCount": 2,
    "nodeCount": 1,
    "edgeCount": 2,
    "assets": [
      {
        "id": "a1",
        "archivePath": "assets/a1/a.png",
        "originalFileName": "a.png",
        "byteSize": 3
      },
      {
        "id": "b/2",
        "archivePath": "assets/b_2/b_1.bin",
        "originalFileName": "b.bin",
        "byteSize": 3
      }
    ]
  },
  "project": {
    "edges": [
      1,
      2
    ],
    "nodes": [
      {
        "img-a": "key",
        "src": "__zkpkg_asset__:a1",
        "z": "__zkpkg_asset__:b/2"
      }
    ],
    "t": "x img-a"
  },
  "assetBlobs": [
    {
      "id": "a1",
      "fileName": "a.png",
      "dataBase64": "QUFB"
    },
    {
      "id": "b/2",
      "fileName": "b:1.bin",
      "dataBase64": "QgBC"
    }
  ]
})";
    EXPECT_EQ(read_file(package()), expected);
}

// What a killed export left beside its target goes with the next export
// into that folder, whatever its name; a live writer's temporary and the
// user's own files stay.
TEST_F(ScriptProjectPackageCommands, ExportClearsDeadTemporariesBesideItsTarget) {
    write_file(dir / "out" / "earlier.json.tmp-quorvane-0123456789abcdef", "killed export");
    write_file(dir / "out" / "notes.tmp-quorvane-mine", "the user's");
    // Has to stay in scope until the folder is listed, since it stands for a writer that is still
    // at work.
    auto live = file::create_writer_temporary(dir / "out" / "running.json", 0600);
    ASSERT_TRUE(live);
    EXPECT_EQ(calls.call("export_script_project_package", export_args(Json::array(), Json::object())).json, "null");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "out")) names.insert(entry.path().filename().string());
    // The user's file survives although its name contains `.tmp-quorvane-`, because what follows
    // is not the run of hex digits a temporary has. The leftover belonged to another target,
    // `earlier.json`, and is gone all the same.
    EXPECT_EQ(names, (std::set<std::string>{"p.json", "notes.tmp-quorvane-mine", live->name}));
}

TEST_F(ScriptProjectPackageCommands, ExportFailuresNameTheFirstFaultyAsset) {
    const std::string a = (dir / "a.png").string();
    struct Case {
        Json assets;
        std::string error;
    };
    // Assets are checked one after the other, each in full: in the third case the missing file of
    // `b` is reported, not the blank id of the asset behind it. The blank source path is quoted as
    // given, which is why two more spaces follow the one after the colon. The folder in the last
    // case exists, so it passes the missing check and fails on reading.
    const Case cases[] = {
        {Json::parse(R"([{"id":" ","sourcePath":"x","matchValues":[]}])"),
         "Encountered an asset with an empty id while exporting package."},
        {Json::parse(R"([{"id":"a","sourcePath":"  ","matchValues":[]}])"),
         "Failed to export package because a local asset is missing:   "},
        {Json::parse(R"([{"id":"a","sourcePath":")" + a + R"(","matchValues":[]},{"id":"b","sourcePath":")" +
                     (dir / "none.png").string() +
                     R"(","matchValues":[]},{"id":" ","sourcePath":"","matchValues":[]}])"),
         "Failed to export package because a local asset is missing: " + (dir / "none.png").string()},
        {Json::parse(R"([{"id":"d","sourcePath":")" + dir.path().string() + R"(","matchValues":[]}])"),
         "Failed to read packaged asset " + dir.path().string() + ": Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(calls.error("export_script_project_package", export_args(c.assets, Json::object())), c.error);
        // A faulty asset stops the export before a package appears, even when earlier assets were
        // fine.
        EXPECT_FALSE(fs::exists(package()));
    }
    Json blank = export_args(Json::array(), nullptr);
    // A path of blanks and a tab is empty once trimmed and counts as not given.
    blank["payload"]["targetPath"] = " \t ";
    EXPECT_EQ(calls.error("export_script_project_package", blank), "Project package output path is required.");
}

// Package files go through a temporary file renamed over the target: a
// write that fails leaves the package that was there whole.
TEST_F(ScriptProjectPackageCommands, AFailedWriteLeavesTheOldPackageWhole) {
    fs::create_directories(package().parent_path());
    write_file(package(), "the old package");
    // Used in the second half. It lies outside the package's folder, so it does not disturb the
    // count of files there.
    fs::create_symlink(package(), dir / "link.json");
    const auto assets =
        Json::parse(R"([{"id":"a","sourcePath":")" + (dir / "a.png").string() + R"(","matchValues":[]}])");

    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error that the export can report.
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    // Copying the old limits keeps the hard limit as it was, so the soft one can be raised again
    // afterwards.
    rlimit small = before;
    // 64 bytes are fewer than the manifest alone needs, so the file can be created but not
    // completed.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit holds for the whole process, so it is lifted right after this call, before
    // anything else is written or checked.
    const std::string error = calls.error("export_script_project_package", export_args(assets, Json::object()));
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, previous);

    EXPECT_EQ(error, "Failed to write project package file: File too large (os error 27)");
    EXPECT_EQ(read_file(package()), "the old package");
    // The folder holds the old package and nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(package().parent_path()), fs::directory_iterator()), 1)
        << "the temporary file was left behind";

    // Through a link, the linked file is replaced and the link stays.
    Json through_link = export_args(assets, Json::object());
    through_link["payload"]["targetPath"] = (dir / "link.json").string();
    EXPECT_EQ(calls.call("export_script_project_package", through_link).json, "null");
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    // Read by its real path, the package now has the new content, so the write went to the link's
    // target.
    EXPECT_TRUE(read_file(package()).starts_with("{\n  \"manifest\""));
}

TEST_F(ScriptProjectPackageCommands, ATargetThatIsAFolderCannotBeCreated) {
    // Makes a folder named `p.json` at the place where the package should go.
    fs::create_directories(package());
    const auto assets =
        Json::parse(R"([{"id":"a","sourcePath":")" + (dir / "a.png").string() + R"(","matchValues":[]}])");
    EXPECT_EQ(calls.error("export_script_project_package", export_args(assets, Json::object())),
              "Failed to create project package file: Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(package()));
    // Refusing the target must leave the folder as it was, with nothing put inside it or beside
    // it.
    EXPECT_TRUE(fs::is_empty(package()));
    EXPECT_EQ(std::distance(fs::directory_iterator(package().parent_path()), fs::directory_iterator()), 1)
        << "the temporary file was left behind";
}

TEST_F(ScriptProjectPackageCommands, PreviewWritesNothingAndImportsGetTheirOwnFolders) {
    const Json assets = Json::parse(R"([{"id":"a1","sourcePath":")" + (dir / "a.png").string() +
                                    R"(","matchValues":["img-a"]},{"id":"b","sourcePath":")" +
                                    (dir / "b.bin").string() + R"(","matchValues":["img-b"]}])");
    ASSERT_EQ(calls
                  .call("export_script_project_package",
                        export_args(assets, Json::parse(R"({"nodes":[{"a":"img-a","b":["img-b"]}]})")))
                  .json,
              "null");

    // The path is padded here, and the answer gives it back trimmed.
    const Json preview = calls.ok("preview_script_project_package", {{"packagePath", " " + package().string() + " "}});
    EXPECT_EQ(preview["packagePath"], package().string());
    EXPECT_EQ(preview["sourceName"], "p.json");
    // A preview leaves the placeholder in the project, since no file has been written that it
    // could point to.
    EXPECT_EQ(preview["project"]["nodes"][0]["a"], "__zkpkg_asset__:a1");
    // Has to be checked before the imports below, which create this folder.
    EXPECT_FALSE(fs::exists(env.app_data() / "script-project-packages"));

    const Json args = {{"packagePath", package().string()}};
    // Side by side, as the page fires them.
    auto first = std::async(std::launch::async, [&] { return calls.ok("import_script_project_package", args); });
    auto second = std::async(std::launch::async, [&] { return calls.ok("import_script_project_package", args); });
    const Json one = first.get();
    const Json two = second.get();
    const std::string a_one = one["project"]["nodes"][0]["a"];
    const std::string a_two = two["project"]["nodes"][0]["a"];
    // The parents are the two `assets` folders, which differ because each import has its own
    // folder above them.
    EXPECT_NE(fs::path(a_one).parent_path(), fs::path(a_two).parent_path());
    // Going up from the file: `assets`, then the import's own folder, then the common one.
    EXPECT_EQ(fs::path(a_one).parent_path().parent_path().parent_path(), env.app_data() / "script-project-packages");
    // An imported file is named after the asset's id and its original name, joined by a hyphen.
    EXPECT_EQ(fs::path(a_one).filename(), "a1-a.png");
    EXPECT_EQ(read_file(a_one), "AAA");
    // `b` was a string inside an array, so this also checks that placeholders are resolved at
    // depth and that the zero byte survives base64.
    EXPECT_EQ(read_file(one["project"]["nodes"][0]["b"][0].get<std::string>()), std::string("B\0B", 3));
    EXPECT_EQ(one["manifest"], preview["manifest"]);
}

TEST_F(ScriptProjectPackageCommands, ImportedNamesStayInsideTheFolder) {
    // The first entry has path steps, backslashes and a colon in its id and name, the second has
    // neither id nor name, and the third is used by two blobs. The asset count of 9 and the
    // declared sizes do not match the content, and the import goes through regardless.
    const std::string manifest =
        R"({"schema":"nimbrella/script-project-package","version":2,"exportedAt":"x","projectType":"s",)"
        R"("projectName":"n","title":"t","assetCount":9,"nodeCount":0,"edgeCount":0,"assets":[)"
        R"({"id":"../../x","archivePath":"","originalFileName":"..\\..\\y:z","byteSize":1},)"
        R"({"id":"","archivePath":"","originalFileName":"","byteSize":0},)"
        R"({"id":"dup","archivePath":"","originalFileName":"d","byteSize":0}]})";
    write_file(dir / "in.json",
               package_text(manifest, R"(["__zkpkg_asset__:../../x","__zkpkg_asset__:","__zkpkg_asset__:dup"])",
                            R"([{"id":"../../x","fileName":"","dataBase64":"eA=="},)"
                            R"({"id":"","fileName":"","dataBase64":""},)"
                            R"({"id":"dup","fileName":"","dataBase64":"MQ=="},)"
                            R"({"id":"dup","fileName":"","dataBase64":"Mg=="}])"));
    const Json imported = calls.ok("import_script_project_package", {{"packagePath", (dir / "in.json").string()}});
    const fs::path first = imported["project"][0].get<std::string>();
    // Slashes, backslashes and the colon turn into `_` and leading dots are dropped: `../../x`
    // becomes `.._.._x` and then `_.._x`, and the original name becomes `_.._y_z` in the same way.
    EXPECT_EQ(first.filename(), "_.._x-_.._y_z");
    EXPECT_EQ(first.parent_path().filename(), "assets");
    EXPECT_EQ(read_file(first), "x");
    // An empty id and an empty name are each replaced by `asset`.
    EXPECT_EQ(fs::path(imported["project"][1].get<std::string>()).filename(), "asset-asset");
    // The later blob of an id is the one referred to; the earlier keeps its own file.
    EXPECT_EQ(fs::path(imported["project"][2].get<std::string>()).filename(), "dup-d-2");
    EXPECT_EQ(read_file(imported["project"][2].get<std::string>()), "2");
    EXPECT_EQ(read_file(first.parent_path() / "dup-d"), "1");
    // Four blobs make four files: the cleaned name, `asset-asset`, `dup-d` and `dup-d-2`.
    EXPECT_EQ(std::distance(fs::directory_iterator(first.parent_path()), fs::directory_iterator()), 4);
}

TEST_F(ScriptProjectPackageCommands, AssetsWhoseNamesCollideKeepTheirOwnFiles) {
    // "a" + "b-c.png" and "a-b" + "c.png" make one name, as do "x/y" and "x_y"
    // with "p.png"; a real "a-b-c-2.png" must not be taken by a renamed one either.
    const std::string manifest =
        R"({"schema":"nimbrella/script-project-package","version":2,"exportedAt":"x","projectType":"s",)"
        R"("projectName":"n","title":"t","assetCount":5,"nodeCount":0,"edgeCount":0,"assets":[)"
        R"({"id":"a","archivePath":"","originalFileName":"b-c.png","byteSize":1},)"
        R"({"id":"a-b","archivePath":"","originalFileName":"c.png","byteSize":1},)"
        R"({"id":"a-b-c","archivePath":"","originalFileName":"2.png","byteSize":1},)"
        R"({"id":"x/y","archivePath":"","originalFileName":"p.png","byteSize":1},)"
        R"({"id":"x_y","archivePath":"","originalFileName":"p.png","byteSize":1}]})";
    const std::string project = R"([{"image":"__zkpkg_asset__:a"},{"image":"__zkpkg_asset__:a-b"},)"
                                R"({"image":"__zkpkg_asset__:a-b-c"},{"image":"__zkpkg_asset__:x/y"},)"
                                R"({"image":"__zkpkg_asset__:x_y"}])";
    // The blobs decode to the digits 1 to 5 in order, so the content of a file tells which asset
    // it belongs to.
    write_file(dir / "in.json", package_text(manifest, project,
                                             R"([{"id":"a","fileName":"","dataBase64":"MQ=="},)"
                                             R"({"id":"a-b","fileName":"","dataBase64":"Mg=="},)"
                                             R"({"id":"a-b-c","fileName":"","dataBase64":"Mw=="},)"
                                             R"({"id":"x/y","fileName":"","dataBase64":"NA=="},)"
                                             R"({"id":"x_y","fileName":"","dataBase64":"NQ=="}])"));
    const Json imported = calls.ok("import_script_project_package", {{"packagePath", (dir / "in.json").string()}});
    // The number goes in front of the extension. `a` takes `a-b-c.png`, so `a-b` gets
    // `a-b-c-2.png`. That is the natural name of `a-b-c` with `2.png`, which therefore becomes
    // `a-b-c-2-2.png`. Likewise `x/y` is cleaned to `x_y`, and the real `x_y` has to step aside.
    const std::string names[] = {"a-b-c.png", "a-b-c-2.png", "a-b-c-2-2.png", "x_y-p.png", "x_y-p-2.png"};
    std::set<std::string> paths;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const fs::path path = imported["project"][i]["image"].get<std::string>();
        EXPECT_EQ(path.filename(), names[i]);
        EXPECT_EQ(read_file(path), std::to_string(i + 1)) << path;
        paths.insert(path.string());
    }
    // A set drops duplicates, so its size proves that the five paths are all different.
    EXPECT_EQ(paths.size(), std::size(names));
}

TEST_F(ScriptProjectPackageCommands, ManyEntriesAndBlobsAllImport) {
    // 400,000 entries and 10,000 blobs, each blob found among the entries
    // (its speed is measured in bench/packages).
    constexpr int kEntries = 400'000;
    constexpr int kBlobs = 10'000;
    write_file(dir / "big.json", quorvane::test::many_entries_package(kEntries, kBlobs));
    calls.ok("import_script_project_package", {{"packagePath", (dir / "big.json").string()}});
    std::size_t files = 0;
    // There is one import here; the loop is a way to find its folder, whose name is not known
    // beforehand.
    for (const auto& import : fs::directory_iterator(env.app_data() / "script-project-packages"))
        files += std::distance(fs::directory_iterator(import.path() / "assets"), fs::directory_iterator());
    EXPECT_EQ(files, static_cast<std::size_t>(kBlobs));
}

TEST_F(ScriptProjectPackageCommands, ImportFailuresStopAtTheFaultyBlob) {
    struct Case {
        std::string blobs;
        std::string error;
    };
    // `QUF` lacks its padding and is refused, as is base64 with a line break in it: `\n` in the
    // raw literal is a JSON escape, so the decoder sees a real newline. A blob whose id has no
    // manifest entry fails even though its data is empty.
    const Case cases[] = {
        {R"([{"id":"nope","fileName":"","dataBase64":""}])", "Manifest entry missing for packaged asset nope"},
        {R"([{"id":"a1","fileName":"","dataBase64":"QUF"}])", "Failed to decode packaged asset a1: "},
        {R"([{"id":"a1","fileName":"","dataBase64":"QU\nFB"}])", "Failed to decode packaged asset a1: "},
        // The first asset is written before the second fails.
        {R"([{"id":"a1","fileName":"","dataBase64":"QUFB"},{"id":"a2","fileName":"","dataBase64":"QUF"}])",
         "Failed to decode packaged asset a2: "},
    };
    // Adds a second entry, `a2`, so that the last case fails on decoding and not on a missing
    // entry.
    const std::string two_assets = manifest_with(
        R"("byteSize":3}])", R"("byteSize":3},{"id":"a2","archivePath":"","originalFileName":"y.png","byteSize":2}])");
    for (const auto& c : cases) {
        write_file(dir / "bad.json", package_text(two_assets, "null", c.blobs));
        const std::string error =
            calls.error("import_script_project_package", {{"packagePath", (dir / "bad.json").string()}});
        EXPECT_TRUE(error.starts_with(c.error)) << error;
        // A failed import leaves no folder, whole or partial.
        const fs::path imports = env.app_data() / "script-project-packages";
        // Either state will do, because some failures may come before the common folder is made.
        // In the last case `a1` has been written by then, so its folder has to be removed again.
        EXPECT_TRUE(!fs::exists(imports) || fs::is_empty(imports)) << c.blobs;
    }
    // The trimmed path is empty, which is reported as a missing path and not as a file that could
    // not be read.
    EXPECT_EQ(calls.error("import_script_project_package", {{"packagePath", " "}}),
              "Project package path is required.");
    EXPECT_TRUE(calls.error("preview_script_project_package", {{"packagePath", (dir / "none.json").string()}})
                    .starts_with("Failed to read project package file: No such file or directory"));
}

// An answer made from the package's tree holds the share the tree was read
// with until the answer goes: the budget still counts the tree while the
// answer is written from it, and nothing once it is gone.
TEST_F(ScriptProjectPackageCommands, AnswersHoldTheTreesShareUntilWritten) {
    const fs::path path = dir / "in.json";
    write_file(path, package_text(kManifest, R"({"nodes":[{"src":"__zkpkg_asset__:a1"}]})",
                                  R"([{"id":"a1","fileName":"x.png","dataBase64":"QUJD"}])"));
    const std::uint64_t reading = package_reading_bytes(read_file(path));
    // Taken as a baseline, so that the test does not depend on the budget being at zero.
    const std::uint64_t before = base::memory_budget_held();
    {
        auto preview = preview_script_project_package(path.string());
        ASSERT_TRUE(preview) << preview.error();
        auto imported = import_script_project_package(host.app(), path.string());
        ASSERT_TRUE(imported) << imported.error();
        // Both answers are alive, and each holds the share for its own copy of the tree, hence
        // twice the amount.
        EXPECT_EQ(base::memory_budget_held(), before + 2 * reading);
        // Written as the commands' answers are.
        EXPECT_NE(codec::to_text(*preview).find("__zkpkg_asset__:a1"), std::string::npos);
        EXPECT_NE(codec::to_text(*imported).find("a1-x.png"), std::string::npos);
        // Writing an answer does not give its share back; that happens when the answer itself is
        // destroyed, at the end of this block.
        EXPECT_EQ(base::memory_budget_held(), before + 2 * reading);
    }
    EXPECT_EQ(base::memory_budget_held(), before);
}

// A killed import's hidden folder (its marker dead, or gone) goes before the
// next import; finished imports and other names stay.
TEST_F(ScriptProjectPackageCommands, AKilledImportsHiddenFolderGoesBeforeTheNext) {
    // The export supplies a valid package for the import further down; the leftovers are then set
    // up by hand.
    const Json assets =
        Json::parse(R"([{"id":"a1","sourcePath":")" + (dir / "a.png").string() + R"(","matchValues":["img-a"]}])");
    ASSERT_EQ(calls.call("export_script_project_package", export_args(assets, Json::object())).json, "null");
    const fs::path imports = env.app_data() / "script-project-packages";
    // The leading dot and `.partial` mark an import that has not finished. This one gets a marker
    // file beside it that no running writer holds; the next one gets no marker at all.
    const std::string dead = ".0b7f7a4e-1111-4a4a-8a8a-000000000001.partial";
    const std::string unmarked = ".0b7f7a4e-2222-4a4a-8a8a-000000000002.partial";
    fs::create_directories(imports / dead / "assets");
    write_file(imports / dead / "assets/a1-a.png", "cut");
    write_file(imports / (dead + ".tmp-quorvane-0123456789abcdef"), "");
    fs::create_directories(imports / unmarked);
    // Without the dot and the `.partial` ending this is a finished import, which must survive even
    // though its folder is empty.
    fs::create_directories(imports / "0b7f7a4e-3333-4a4a-8a8a-000000000003/assets");
    // Contains `.partial` but does not have the form of an import's folder name, so it has to
    // stay.
    write_file(imports / "notes.partial.txt", "the user's");

    calls.ok("import_script_project_package", {{"packagePath", package().string()}});
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(imports)) names.insert(entry.path().filename());
    // The three are the finished import, the user's file and the folder of the import just made.
    EXPECT_EQ(names.size(), 3u);
    EXPECT_TRUE(names.contains("0b7f7a4e-3333-4a4a-8a8a-000000000003"));
    EXPECT_TRUE(names.contains("notes.partial.txt"));
    // Covers the dead marker file as well, and shows that the new import's folder no longer has
    // its hidden name.
    for (const auto& name : names) EXPECT_FALSE(name.starts_with('.')) << name;
}

}  // namespace
}  // namespace quorvane::packages
