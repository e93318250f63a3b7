/*
 * Checks style packages from the record codec, through the envelope reader and the asset table, up
 * to the export and import commands. The early tests call the library directly with small JSON
 * texts and compare exact error texts, so those texts are part of what is held fixed. The fixture
 * tests write real image files, export them through a command host, then read the package file or
 * import it again. An image goes out as a marker such as asset-1 plus a Base64 blob, and comes
 * back as the path of a stored file. The budget test calls the import functions directly, because
 * it must control how long their answers live.
 */
#include "packages/style_package.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/memory_budget.hpp"
#include "codec/codec.hpp"
#include "packages/commands.hpp"
#include "packages/style_package_records_codec.hpp"
#include "support/command_calls.hpp"
#include "support/command_host.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::packages {
namespace {

namespace fs = std::filesystem;
using codec::Json;
using quorvane::test::read_file;
using quorvane::test::write_file;

// Style records read from a generic value: no positions, the last of a
// repeated key, members examined in byte order of their keys.
TEST(StyleRecords, ReadingRulesAndTheirTexts) {
    struct Case {
        std::string_view text;
        std::string_view error;  // empty: reads
    };
    // Rows with two faults show which one is reported. With name 5 and id 6 the complaint is about
    // 6, since "id" sorts before "name" whatever the order in the text. With both name and
    // sortOrder absent, name is reported. Positional rows need all nine elements: 8 and 10 fail
    // with different texts. 9223372036854775808 is one past the largest i64, so it is an invalid
    // value and not an invalid type, while 2.0 is refused although it is a whole number.
    const Case cases[] = {
        {R"({"id":"t","name":"n","prompt":"p","sortOrder":1,"createdAt":2,"updatedAt":3})", ""},
        {R"({"id":"t","name":"a","name":"b","prompt":"p","sortOrder":1,"createdAt":2,"updatedAt":3})", ""},
        {R"(["t","n","p",null,null,1,2,3,null])", ""},
        {R"({"id":"t","name":"n","sortOrder":1,"createdAt":2,"updatedAt":3})", "missing field `prompt`"},
        {R"({"id":"t","prompt":"p","createdAt":2,"updatedAt":3})", "missing field `name`"},
        {R"({"name":5,"id":6,"prompt":"p","sortOrder":1,"createdAt":2,"updatedAt":3})",
         "invalid type: integer `6`, expected a string"},
        {R"({"id":"t","name":"n","prompt":"p","sortOrder":2.0,"createdAt":2,"updatedAt":3})",
         "invalid type: floating point `2.0`, expected i64"},
        {R"({"id":"t","name":"n","prompt":"p","sortOrder":"2","createdAt":2,"updatedAt":3})",
         "invalid type: string \"2\", expected i64"},
        {R"({"id":"t","name":"n","prompt":"p","sortOrder":9223372036854775808,"createdAt":2,"updatedAt":3})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"(["t","n","p",null,null,1,2,3])", "invalid length 8, expected struct StyleTemplateRecord with 9 elements"},
        {R"(["t","n","p",null,null,1,2,3,null,0])", "invalid length 10, expected fewer elements in array"},
        {R"("t")", "invalid type: string \"t\", expected struct StyleTemplateRecord"},
    };
    for (const auto& c : cases) {
        const auto read = codec::from_value<StyleTemplateRecord>(Json::parse(c.text, nullptr, true, false));
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.text << ": " << read.error().text();
            // Just the row with the repeated key contains "name":"b", so it must give b; the keyed
            // and positional rows without it give n.
            EXPECT_EQ(read->name, c.text.find(R"("name":"b")") != std::string_view::npos ? "b" : "n");
            // Writing fills in the optional fields as null and uses one fixed key order, so the
            // keyed and the positional input must both end as the same text.
            EXPECT_EQ(
                codec::to_text(*read),
                R"({"id":"t","name":)" + codec::to_text(read->name) +
                    R"(,"prompt":"p","imageUrl":null,"categoryId":null,"sortOrder":1,"createdAt":2,"updatedAt":3,"lastUsedAt":null})");
            continue;
        }
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().text(), c.error) << c.text;
    }
    // 4294967296 is 2 to the power 32, one more than a u32 holds; the version must be refused and
    // not wrap round to 0.
    const auto manifest = codec::from_value<StylePresetPackageManifest>(Json::parse(
        R"({"schema":"s","version":4294967296,"exportedAt":"1","packageKind":"k","assetCount":0,"categoryCount":0,"templateCount":0,"presetCount":0,"assets":[]})"));
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().text(), "invalid value: integer `4294967296`, expected u32");
    const auto presets = codec::from_value<MjStyleCodePackageData>(Json::parse(R"({"presets":{}})"));
    ASSERT_FALSE(presets);
    EXPECT_EQ(presets.error().text(), "invalid type: map, expected a sequence");
}

TEST(StylePackageEnvelope, ManifestChecksInOrder) {
    const std::string head = R"({"manifest":{"schema":")";
    // Builds a complete package around the three values under test. The data is valid for a
    // template package, so a refusal in the first five rows comes from schema, version or kind.
    const auto document = [&](std::string_view schema, int version, std::string_view kind) {
        return head + std::string(schema) + R"(","version":)" + std::to_string(version) +
               R"(,"exportedAt":"1","appVersion":null,"packageKind":")" + std::string(kind) +
               R"(","assetCount":0,"categoryCount":0,"templateCount":0,"presetCount":0,"assets":[]},)"
               R"("data":{"categories":[],"templates":[]},"assetBlobs":[]})";
    };
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // The rows fix which check wins. Schema "other" with version 2 reports the schema, so schema
    // comes before version. The other package type's own schema and kind give a kind mismatch, not
    // an invalid schema. A manifest holding just schema "x" fails on the absent version, so the
    // manifest is decoded before its schema is judged.
    const Case cases[] = {
        {document(kStyleTemplateSchema, 1, kStyleTemplateKind), ""},
        {document(kMjStyleCodeSchema, 1, kMjStyleCodeKind), "zkpreset::package_kind_mismatch"},
        {document("other", 2, kStyleTemplateKind), "zkpreset::invalid_schema"},
        {document(kStyleTemplateSchema, 2, kStyleTemplateKind), "zkpreset::invalid_version"},
        {document(kStyleTemplateSchema, 1, kMjStyleCodeKind), "zkpreset::package_kind_mismatch"},
        {"[1]", "Style preset package manifest is missing."},
        {R"({"data":{}})", "Style preset package manifest is missing."},
        {"{", "Failed to parse style preset package file: "},
        {R"({"manifest":{"schema":"x"}})", "Failed to decode style preset package manifest: missing field `version`"},
    };
    for (const auto& c : cases) {
        const auto read = read_style_template_package_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << read.error();
            continue;
        }
        ASSERT_FALSE(read) << c.text;
        // Compares the beginning alone, because the text for "{" goes on with the parser's own
        // message, which is not held fixed here.
        EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
    }
    std::string bad_data = document(kStyleTemplateSchema, 1, kStyleTemplateKind);
    // 14 is the length of "templates":[] with its quotes. The manifest stays valid, so reading
    // gets past its checks and fails on the data, with a different prefix from a manifest fault.
    bad_data.replace(bad_data.find(R"("templates":[])"), 14, R"("templates":{})");
    EXPECT_EQ(read_style_template_package_text(bad_data).error(),
              "Failed to decode style template package: invalid type: map, expected a sequence");
}

// The reader takes the blobs' Base64 texts out of the parsed document before
// decoding it; what it answers must stay what decoding the whole document
// answers, for every form and fault of a blob.
TEST(StylePackageEnvelope, BlobsReadAsTheWholeDocumentDecodes) {
    // assetCount stays 0 whatever blob list is appended. Where the plain decoding succeeds, the
    // reader must therefore succeed too, without holding the count against the list.
    const std::string head =
        R"({"manifest":{"schema":"nimbrella/style-template-package","version":1,"exportedAt":"1",)"
        R"("packageKind":"style-template","assetCount":0,"categoryCount":0,"templateCount":0,"presetCount":0,)"
        R"("assets":[]},"data":{"categories":[],"templates":[]},"assetBlobs":)";
    // Covers keyed and positional blobs, a repeated dataBase64, an unknown member, wrong types,
    // too many and too few elements, a bad item after a good one, a map in place of the list, and
    // an empty list. A change to how the texts are taken out needs a row here for each new shape
    // it treats specially.
    const std::string_view blob_lists[] = {
        R"([{"id":"a","fileName":"f","dataBase64":"QQ=="},["b","g","QkI="]])",
        R"([{"dataBase64":"first","id":"a","fileName":"f","dataBase64":"last"}])",
        R"([{"id":"a","fileName":"f","dataBase64":"QQ==","extra":"x"},{"id":"b","fileName":"g"}])",
        R"([{"id":"a","fileName":"f","dataBase64":5}])",
        R"([{"id":"a","fileName":7,"dataBase64":"QQ=="}])",
        R"([["a","f","QQ==","more"]])",
        R"([["a","f"]])",
        R"([["a","f",null]])",
        R"([{"id":"a","fileName":"f","dataBase64":"QQ=="},"text"])",
        R"({"a":{"dataBase64":"QQ=="}})",
        R"([])",
    };
    for (const auto blobs : blob_lists) {
        const std::string text = head + std::string(blobs) + "}";
        // The expected result comes from decoding the same text generically, not from a literal. A
        // change in the codec's wording moves both sides together, and this test fails only when
        // the two routes part.
        const auto expected = codec::from_value<StyleTemplatePackageFile>(Json::parse(text));
        const auto read = read_style_template_package_text(text);
        if (expected) {
            ASSERT_TRUE(read) << blobs << ": " << read.error();
            EXPECT_EQ(read->asset_blobs, expected->asset_blobs) << blobs;
        } else {
            ASSERT_FALSE(read) << blobs;
            EXPECT_EQ(read.error(), "Failed to decode style template package: " + expected.error().text()) << blobs;
        }
    }
}

// The first argument is the content and decides the id; the path only supplies a name. Registering
// AAAA again under copy.png returns asset-1 and adds no entry, so four calls leave three entries
// and the first name stays. In names, ':' and '?' become '_', dots at the ends are stripped, and a
// name with nothing left, such as ". .", becomes "asset".
TEST(StylePackageAssets, ContentDecidesTheAssetAndNamesFollowThePath) {
    PackageAssets assets;
    EXPECT_EQ(register_package_asset("AAAA", "/x/my:pic?.png", assets), "asset-1");
    EXPECT_EQ(register_package_asset("BBBB", "/x/..report.png..", assets), "asset-2");
    EXPECT_EQ(register_package_asset("AAAA", "/y/copy.png", assets), "asset-1");
    EXPECT_EQ(register_package_asset("CCCC", "/y/. .", assets), "asset-3");
    ASSERT_EQ(assets.entries.size(), 3u);
    EXPECT_EQ(assets.entries[0].original_file_name, "my_pic_.png");
    EXPECT_EQ(assets.entries[1].original_file_name, "report.png");
    EXPECT_EQ(assets.entries[2].original_file_name, "asset");
    EXPECT_EQ(assets.blobs[0].bytes, "AAAA");
    EXPECT_EQ(assets.blobs[1].file_name, "report.png");

    StoredAssetPaths stored{{"asset-1", "/stored/a.png"}};
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> resolved;
        bool fails = false;
    };
    // No value and a blank value both succeed with no image. A marker is trimmed and looked up, so
    // asset-1 gives its stored path while asset-2, which has no entry, fails. A local path or a
    // web address fails as well: a package may refer only to assets it carries.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"   ", std::nullopt},
        {"  __zkpreset_asset__:asset-1 ", "/stored/a.png"},
        {"__zkpreset_asset__:asset-2", std::nullopt, true},
        {"/local/path.png", std::nullopt, true},
        {"https://example.invalid/a.png", std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto resolved = resolve_package_asset_reference(c.value, stored);
        if (c.fails) {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error(), "zkpreset::invalid_asset_reference");
        } else {
            ASSERT_TRUE(resolved) << resolved.error();
            EXPECT_EQ(*resolved, c.resolved);
        }
    }
    // CR and LF are each replaced by one space, which is why two spaces stand between a and b. The
    // detail thus stays on a single line.
    EXPECT_EQ(style_preset_detail_error("missing_template_image", "a\r\nb"), "zkpreset::missing_template_image::a  b");
}

// Gives each test a command host with the package commands registered and a temporary folder with
// three small image files. Tests reach the commands through calls, which hands back the answer as
// JSON, or go to the import functions with host.app().
class StylePackageCommands : public ::testing::Test {
protected:
    // a.png and a-copy.webp have the same bytes under different names and extensions, so sharing
    // by content can be told from sharing by path. b.JPG differs in its last byte, and its
    // upper-case extension shows where case is kept and where it is lowered.
    StylePackageCommands() {
        register_package_commands(host.registry);
        write_file(dir / "a.png", "\x89PNG-A");
        write_file(dir / "a-copy.webp", "\x89PNG-A");
        write_file(dir / "b.JPG", "\x89PNG-B");
    }
    // Without an image the imageUrl key is left out altogether, which is not the same input as an
    // empty string: export accepts the first and refuses the second.
    static Json templ(std::string_view id, std::optional<std::string> image) {
        Json t = {{"id", id},       {"name", std::string("name ") + std::string(id)},
                  {"prompt", "p"},  {"sortOrder", 1},
                  {"createdAt", 2}, {"updatedAt", 3}};
        if (image) t["imageUrl"] = *image;
        return t;
    }
    // Wraps the templates in the export command's payload together with one fixed category, so a
    // package made with it has a categoryCount of 1. The target goes in as plain text, which lets
    // a test pass a blank one.
    Json export_args(Json templates, fs::path target) const {
        return {
            {"payload",
             {{"targetPath", target.string()},
              {"data",
               {{"categories",
                 Json::array({{{"id", "c"}, {"name", "Cat"}, {"sortOrder", -1}, {"createdAt", 0}, {"updatedAt", 0}}})},
                {"templates", std::move(templates)}}}}}};
    }

    // Members are built in this order and destroyed in reverse. The environment is isolated before
    // the host is built and until after it is gone, and calls must follow host because it is built
    // from the host's registry and shell.
    quorvane::test::IsolatedEnvironment env;
    quorvane::test::TempDir dir{"style-package-test"};
    ipc::CommandHost host;
    quorvane::test::CommandCalls calls{host.registry, host.shell};
};

TEST_F(StylePackageCommands, SharedImagesBecomeOneAssetAndComeBackAsOneStoredPath) {
    const fs::path target = dir / "out" / "styles.json";
    // Traced through the export: t1, t2 and t4 carry the same bytes and share asset-1, t4 also
    // showing that spaces around a path are ignored. t3 has no image and stays null, and t5
    // becomes asset-2. Nothing here creates the "out" folder, so the export has to.
    const Json templates = Json::array(
        {templ("t1", (dir / "a.png").string()), templ("t2", (dir / "a-copy.webp").string()), templ("t3", std::nullopt),
         templ("t4", " " + (dir / "a.png").string() + " "), templ("t5", (dir / "b.JPG").string())});
    ASSERT_EQ(calls.call("export_style_template_package", export_args(templates, target)).json, "null");
    const std::string text = read_file(target);
    // Looks at the raw text because parsing would lose the layout: two-space indentation, the
    // manifest first, and no newline after the closing brace.
    EXPECT_TRUE(text.starts_with("{\n  \"manifest\": {\n    \"schema\": \"nimbrella/style-template-package\",\n"));
    EXPECT_TRUE(text.ends_with("\n}"));
    const Json written = Json::parse(text);
    EXPECT_EQ(written["manifest"]["assetCount"], 2);
    EXPECT_EQ(written["manifest"]["templateCount"], 5);
    EXPECT_EQ(written["manifest"]["categoryCount"], 1);
    EXPECT_EQ(written["manifest"]["appVersion"], "0.1.12");
    EXPECT_TRUE(written["manifest"]["exportedAt"].is_string());
    const Json& out = written["data"]["templates"];
    EXPECT_EQ(out[0]["imageUrl"], "__zkpreset_asset__:asset-1");
    EXPECT_EQ(out[1]["imageUrl"], "__zkpreset_asset__:asset-1");
    EXPECT_TRUE(out[2]["imageUrl"].is_null());
    EXPECT_EQ(out[3]["imageUrl"], "__zkpreset_asset__:asset-1");
    EXPECT_EQ(out[4]["imageUrl"], "__zkpreset_asset__:asset-2");
    EXPECT_EQ(written["assetBlobs"][1]["fileName"], "b.JPG");

    // The two leading spaces must be trimmed before the file is opened, and the answer reports the
    // trimmed path.
    const Json imported = calls.ok("import_style_template_package", {{"packagePath", "  " + target.string()}});
    EXPECT_EQ(imported["packagePath"], target.string());
    EXPECT_EQ(imported["manifest"], written["manifest"]);
    EXPECT_EQ(imported["data"]["categories"], written["data"]["categories"]);
    const Json& back = imported["data"]["templates"];
    const std::string shared = back[0]["imageUrl"];
    EXPECT_EQ(back[1]["imageUrl"], shared);
    EXPECT_EQ(back[3]["imageUrl"], shared);
    EXPECT_TRUE(back[2]["imageUrl"].is_null());
    // The shared content was registered first as a.png, so the stored file takes .png and not the
    // copy's .webp. The blob's name keeps the case of b.JPG, while the stored file's extension is
    // lowered to .jpg.
    EXPECT_EQ(fs::path(shared).extension(), ".png");
    EXPECT_EQ(fs::path(back[4]["imageUrl"].get<std::string>()).extension(), ".jpg");
    EXPECT_EQ(read_file(shared), "\x89PNG-A");

    EXPECT_EQ(calls.error("import_mj_style_code_package", {{"packagePath", target.string()}}),
              "zkpreset::package_kind_mismatch");
}

TEST_F(StylePackageCommands, AMissingImageFailsTheExportAndWritesNothing) {
    const fs::path target = dir / "out" / "styles.json";
    // The first template is sound and the other two are not, so the export has to stop at the
    // second and name it. Its name contains a newline, which the error turns into a space.
    const Json templates = Json::array({templ("t1", (dir / "a.png").string()),
                                        templ("bad\nname", (dir / "none.png").string()), templ("t3", std::string())});
    EXPECT_EQ(calls.error("export_style_template_package", export_args(templates, target)),
              "zkpreset::missing_template_image::name bad name");
    // The sound first image must not leave a partial package behind: a failed export creates no
    // target file.
    EXPECT_FALSE(fs::exists(target));
    // A blank image text counts as a missing image on export, whereas a blank reference on import
    // means no image.
    const Json blank = Json::array({templ("t3", std::string(" "))});
    EXPECT_EQ(calls.error("export_style_template_package", export_args(blank, target)),
              "zkpreset::missing_template_image::name t3");
    EXPECT_EQ(calls.error("export_style_template_package", export_args(Json::array(), "  ")),
              "Style template package output path is required.");

    // The image path names a folder, created just below before the call. A path that exists but is
    // not a file must fail like an absent one, here under the preset's error code and with the
    // preset's name.
    const Json presets = {{"payload",
                           {{"targetPath", target.string()},
                            {"data",
                             {{"presets", Json::array({{{"id", "p"},
                                                        {"name", "Pre"},
                                                        {"code", "--sref 1"},
                                                        {"imageUrl", (dir / "dir-not-file").string()},
                                                        {"sortOrder", 0},
                                                        {"createdAt", 0},
                                                        {"updatedAt", 0}}})}}}}}};
    fs::create_directories(dir / "dir-not-file");
    EXPECT_EQ(calls.error("export_mj_style_code_package", presets), "zkpreset::missing_preset_image::Pre");
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(StylePackageCommands, MidjourneyPresetsTravelWithTheirCodes) {
    const fs::path target = dir / "mj.json";
    // The second preset has an empty code and neither imageUrl nor lastUsedAt. It must still be
    // exported, and its image must come back as null rather than as an error.
    const Json presets = Json::array(
        {{{"id", "p1"},
          {"name", "One"},
          {"code", "--sref 123 --v 7"},
          {"imageUrl", (dir / "b.JPG").string()},
          {"sortOrder", 0},
          {"createdAt", 0},
          {"updatedAt", 0},
          {"lastUsedAt", 9}},
         {{"id", "p2"}, {"name", "Two"}, {"code", ""}, {"sortOrder", 1}, {"createdAt", 0}, {"updatedAt", 0}}});
    ASSERT_EQ(calls
                  .call("export_mj_style_code_package",
                        {{"payload", {{"targetPath", target.string()}, {"data", {{"presets", presets}}}}}})
                  .json,
              "null");
    const Json manifest = Json::parse(read_file(target))["manifest"];
    EXPECT_EQ(manifest["presetCount"], 2);
    EXPECT_EQ(manifest["templateCount"], 0);
    EXPECT_EQ(manifest["packageKind"], "mj-style-code");
    const Json imported = calls.ok("import_mj_style_code_package", {{"packagePath", target.string()}});
    EXPECT_EQ(imported["data"]["presets"][0]["code"], "--sref 123 --v 7");
    EXPECT_EQ(imported["data"]["presets"][0]["lastUsedAt"], 9);
    EXPECT_TRUE(imported["data"]["presets"][1]["imageUrl"].is_null());
    // The kind check holds in this direction too: a preset package is refused by the template
    // import, just as the first fixture test shows the reverse.
    EXPECT_EQ(calls.error("import_style_template_package", {{"packagePath", target.string()}}),
              "zkpreset::package_kind_mismatch");
}

// An import's answer holds the share the package was read with until the
// answer goes: the budget still counts what its records came from while the
// answer is written from them, and nothing once it is gone.
TEST_F(StylePackageCommands, ImportAnswersHoldTheirShareUntilWritten) {
    const fs::path templates = dir / "templates.json";
    const fs::path presets = dir / "presets.json";
    ASSERT_EQ(calls
                  .call("export_style_template_package",
                        export_args(Json::array({templ("t1", (dir / "a.png").string())}), templates))
                  .json,
              "null");
    const Json preset = {
        {"id", "p1"},     {"name", "One"},  {"code", "--sref 1"}, {"imageUrl", (dir / "b.JPG").string()},
        {"sortOrder", 0}, {"createdAt", 0}, {"updatedAt", 0}};
    ASSERT_EQ(
        calls
            .call("export_mj_style_code_package",
                  {{"payload", {{"targetPath", presets.string()}, {"data", {{"presets", Json::array({preset})}}}}}})
            .json,
        "null");
    // The expected share is worked out from the text of both files, since the two answers below
    // are alive together and their shares add up.
    const std::uint64_t reading =
        package_reading_bytes(read_file(templates)) + package_reading_bytes(read_file(presets));
    // The budget may already hold something, so the checks compare against this starting value and
    // not against zero.
    const std::uint64_t before = base::memory_budget_held();
    {
        // Called directly and not as a command, because a command call hands back finished text.
        // Here the answer object itself stays in hand, and the end of this block decides when its
        // share is returned.
        auto imported_templates = import_style_template_package(host.app(), templates.string());
        ASSERT_TRUE(imported_templates) << imported_templates.error();
        auto imported_presets = import_mj_style_code_package(host.app(), presets.string());
        ASSERT_TRUE(imported_presets) << imported_presets.error();
        EXPECT_EQ(base::memory_budget_held(), before + reading);
        // Written as the commands' answers are.
        EXPECT_NE(codec::to_text(*imported_templates).find("\"t1\""), std::string::npos);
        EXPECT_NE(codec::to_text(*imported_presets).find("--sref 1"), std::string::npos);
        // Writing the answers to text must not release the share early; the figure is the same
        // before and after.
        EXPECT_EQ(base::memory_budget_held(), before + reading);
    }
    EXPECT_EQ(base::memory_budget_held(), before);
}

TEST_F(StylePackageCommands, ImportRefusesBadBlobsAndReferences) {
    // The manifest declares a single asset, asset-1, originally named orig.WEBP. It also claims
    // five templates although the data holds one, so the rows that succeed show that this count is
    // not checked against the data.
    const auto package = [](std::string_view blobs, std::string_view image) {
        return std::string(
                   R"({"manifest":{"schema":"nimbrella/style-template-package","version":1,"exportedAt":"1",)"
                   R"("packageKind":"style-template","assetCount":1,"categoryCount":0,"templateCount":5,)"
                   R"("presetCount":0,"assets":[{"id":"asset-1","originalFileName":"orig.WEBP","byteSize":1}]},)"
                   R"("data":{"categories":[],"templates":[{"id":"t","name":"n","prompt":"p","imageUrl":)") +
               std::string(image) + R"(,"sortOrder":0,"createdAt":0,"updatedAt":0}]},"assetBlobs":)" +
               std::string(blobs) + "}";
    };
    struct Case {
        std::string blobs;
        std::string image;
        std::string result;  // an error text, or the stored file's extension
    };
    // The rows with image null show that blobs are checked even when no template uses them: an id
    // the manifest does not list, absent padding and a trailing newline are refused, and an empty
    // blob has its own error. QQ== decodes to one byte. A declared asset without a blob cannot be
    // referred to. The extension comes from the blob's name, Photo.JPG giving .jpg; for noext it
    // falls back to the manifest's orig.WEBP and gives .webp.
    const Case cases[] = {
        {R"([{"id":"asset-9","fileName":"a.png","dataBase64":"QQ=="}])", "null", "zkpreset::invalid_asset_blob"},
        {R"([{"id":"asset-1","fileName":"a.png","dataBase64":"QQ"}])", "null", "zkpreset::invalid_asset_blob"},
        {R"([{"id":"asset-1","fileName":"a.png","dataBase64":"QQ==\n"}])", "null", "zkpreset::invalid_asset_blob"},
        {R"([{"id":"asset-1","fileName":"a.png","dataBase64":""}])", "null", "Image bytes are empty"},
        {"[]", R"("__zkpreset_asset__:asset-1")", "zkpreset::invalid_asset_reference"},
        {"[]", R"("/some/local/file.png")", "zkpreset::invalid_asset_reference"},
        {R"([{"id":"asset-1","fileName":"Photo.JPG","dataBase64":"QQ=="}])", R"(" __zkpreset_asset__:asset-1 ")",
         ".jpg"},
        {R"([{"id":"asset-1","fileName":"noext","dataBase64":"QQ=="}])", R"("__zkpreset_asset__:asset-1")", ".webp"},
    };
    for (const auto& c : cases) {
        write_file(dir / "in.json", package(c.blobs, c.image));
        const auto answer = calls.call("import_style_template_package", {{"packagePath", (dir / "in.json").string()}});
        // Failures are answered in JSON as well, as a plain string, so one parse serves both
        // outcomes.
        const Json value = Json::parse(answer.json);
        // A leading dot marks a row that should succeed, so an expected error text in this table
        // must not begin with one.
        if (c.result.starts_with(".")) {
            ASSERT_TRUE(answer.ok) << answer.json;
            EXPECT_EQ(fs::path(value["data"]["templates"][0]["imageUrl"].get<std::string>()).extension(), c.result);
            EXPECT_EQ(value["manifest"]["templateCount"], 5);
        } else {
            ASSERT_FALSE(answer.ok) << c.blobs;
            EXPECT_EQ(value, c.result) << c.blobs;
        }
    }
    EXPECT_EQ(calls.error("import_style_template_package", {{"packagePath", " "}}),
              "Style template package path is required.");
}

}  // namespace
}  // namespace quorvane::packages
