// The manifest: its JSON form both ways, the reader's refusals with their
// exact texts, and the loader's own checks.
#include "extensions/manifest.hpp"

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "package_fixture.hpp"

namespace quorvane::extensions::testing {
namespace {

// Checks how the extension manifest loader turns a manifest file into a record or an error
// message. The table-driven test writes each case's text into a fresh temporary directory, loads
// it, then compares either the record written back as JSON or the full parse error. Two further
// tests cover blank ids and names, which get messages of their own, and a directory with no
// manifest in it. The string helpers build both the inputs and the expected output from the same
// constants, so changing the length of a constant also shifts the column numbers expected in the
// errors.
constexpr std::string_view kRequired =
    R"("schemaVersion":1,"id":"pkg","name":"Package","version":"1.0","description":"d","runtime":"python")";
// What the writer gives for the six optional members when the input leaves them out: null or empty
// containers, not omitted keys. The order matters because the comparison is on text. The comma
// that joins the two halves sits at the end of the first literal.
constexpr std::string_view kDefaultsWritten =
    R"("startupHealthTimeoutMs":null,"features":{"nodes":[],"settingsSections":[],"entryPoints":[]},)"
    R"("startupSteps":[],"entry":null,"models":[],"hardwareRequirements":null)";

// Builds an input document with the required members first and the extra ones after. The opening
// brace, the 98 characters of kRequired and a comma take up 100 columns, so extra text starts at
// column 101. For example, "features":null is 15 characters long and its error is expected at
// column 115.
std::string with_required(std::string_view more) {
    std::string text = "{" + std::string(kRequired);
    // With nothing to add, the comma must go too, since JSON does not allow one before the closing
    // brace.
    if (!more.empty()) text += "," + std::string(more);
    return text + "}";
}

struct LoadCase {
    std::string_view name;
    // Owned strings, because many cases build their text by concatenation and a view would outlive
    // that temporary. The name can stay a view since it comes from a literal.
    std::string text;
    // The page form on success, or the error text after the parse prefix.
    std::string expected;
    // Selects which meaning the expected text has and which branch of the test runs.
    bool loads;
};

class ManifestLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ManifestLoad, ReadsOrRefusesWithTheReadersText) {
    const LoadCase& c = GetParam();
    test::TempDir dir;
    // The name must match the one the loader looks for inside the directory, as only the directory
    // is passed to it.
    write_text(dir / "storyboard-extension.json", c.text);
    auto manifest = load_extension_manifest(dir.path());
    if (c.loads) {
        // The fatal form of the check stops the test before the manifest is dereferenced when
        // loading failed, and prints the loader's error instead.
        ASSERT_TRUE(manifest) << manifest.error();
        // Compares text, so member order, written nulls and dropped unknown keys all count, not
        // just the values.
        EXPECT_EQ(codec::to_text(*manifest), c.expected);
    } else {
        ASSERT_FALSE(manifest);
        EXPECT_EQ(manifest.error(), "Failed to parse extension manifest at " +
                                        (dir / "storyboard-extension.json").string() + ": " + c.expected);
    }
}

// Builds the expected output. The required part is a parameter because one case changes the schema
// version in it. The rest must not be empty, as the comma is always added.
std::string page_form(std::string_view required, std::string_view rest) {
    return "{" + std::string(required) + "," + std::string(rest) + "}";
}

// Columns count from 1 and mostly point at the last character read: a missing field is reported at
// the closing brace, a duplicate key at the end of its second occurrence. Replacing 17 characters
// swaps out "schemaVersion":1, from index 1 in a whole document and 0 in kRequired. Records may
// also be arrays read by position, so ["t","M",null,0] is a step with a duration of 0. Keys match
// by exact case, so durationms is dropped and durationMs stays null. The limits tried are
// 4294967295 for u32 and 18446744073709551615 for u64.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestLoad,
    ::testing::Values(
        LoadCase{"OnlyRequiredKeysWriteEveryDefault", with_required(""), page_form(kRequired, kDefaultsWritten), true},
        LoadCase{"ArrayOfSixElements", R"([1,"pkg","Package","1.0","d","python"])",
                 page_form(kRequired, kDefaultsWritten), true},
        LoadCase{"ArrayOfFiveElements", R"([1,"pkg","Package","1.0","d"])",
                 "invalid length 5, expected struct ExtensionPackageManifest with 12 elements at line 1 column 29",
                 false},
        LoadCase{"MissingDescription",
                 R"({"schemaVersion":1,"id":"pkg","name":"Package","version":"1.0","runtime":"python"})",
                 "missing field `description` at line 1 column 82", false},
        LoadCase{"KeyInOtherCaseIsSkipped",
                 R"({"SchemaVersion":1,"id":"pkg","name":"P","version":"1","description":"","runtime":"x"})",
                 "missing field `schemaVersion` at line 1 column 86", false},
        LoadCase{"SchemaVersionString", with_required("").replace(1, 17, R"("schemaVersion":"1")"),
                 "invalid type: string \"1\", expected u32 at line 1 column 20", false},
        LoadCase{"SchemaVersionFraction", R"({"schemaVersion":1.5})",
                 "invalid type: floating point `1.5`, expected u32 at line 1 column 20", false},
        LoadCase{"SchemaVersionWholeFraction", R"({"schemaVersion":1.0})",
                 "invalid type: floating point `1.0`, expected u32 at line 1 column 20", false},
        LoadCase{"SchemaVersionExponent", R"({"schemaVersion":1e0})",
                 "invalid type: floating point `1.0`, expected u32 at line 1 column 20", false},
        LoadCase{"SchemaVersionNegative", R"({"schemaVersion":-1})",
                 "invalid value: integer `-1`, expected u32 at line 1 column 19", false},
        LoadCase{"SchemaVersionPastU32", R"({"schemaVersion":4294967296})",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 27", false},
        LoadCase{"HealthTimeoutNegative", with_required(R"("startupHealthTimeoutMs":-1)"),
                 "invalid value: integer `-1`, expected u64 at line 1 column 127", false},
        LoadCase{"FeaturesNull", with_required(R"("features":null)"),
                 "invalid type: null, expected struct ExtensionFeatureSet at line 1 column 115", false},
        LoadCase{"StartupStepsNull", with_required(R"("startupSteps":null)"),
                 "invalid type: null, expected a sequence at line 1 column 119", false},
        LoadCase{"ModelsNull", with_required(R"("models":null)"),
                 "invalid type: null, expected a sequence at line 1 column 113", false},
        LoadCase{"FeatureNodesNull", with_required(R"("features":{"nodes":null})"),
                 "invalid type: null, expected a sequence at line 1 column 124", false},
        LoadCase{"RecommendationsNull", with_required(R"("hardwareRequirements":{"recommendations":null})"),
                 "invalid type: null, expected a sequence at line 1 column 146", false},
        LoadCase{"StepOfOneElement", with_required(R"("startupSteps":[["only"]])"),
                 "invalid length 1, expected struct ExtensionStartupStep with 4 elements at line 1 column 124", false},
        LoadCase{"StepWithoutLabel", with_required(R"("startupSteps":[{"id":"s"}])"),
                 "missing field `label` at line 1 column 126", false},
        LoadCase{"StepIdNull", with_required(R"("startupSteps":[{"id":null,"label":"L"}])"),
                 "invalid type: null, expected a string at line 1 column 126", false},
        LoadCase{"StepDurationFraction",
                 with_required(R"("startupSteps":[{"id":"s","label":"L","durationMs":1500.5}])"),
                 "invalid type: floating point `1500.5`, expected u64 at line 1 column 157", false},
        LoadCase{"ModelAsOtherKind", with_required(R"("models":[7])"),
                 "invalid type: integer `7`, expected struct ExtensionModelAsset at line 1 column 111", false},
        LoadCase{"DuplicateKey", R"({"schemaVersion":1,"schemaVersion":2})",
                 "duplicate field `schemaVersion` at line 1 column 34", false},
        LoadCase{"TextAfterTheDocument", with_required("") + " x", "trailing characters at line 1 column 102", false},
        LoadCase{"ByteOrderMark", "\xEF\xBB\xBF" + with_required(""), "expected value at line 1 column 1", false},
        LoadCase{"WhitespaceAroundTheDocument", " \r\n\t" + with_required("") + " \n\r\n\t ",
                 page_form(kRequired, kDefaultsWritten), true},
        LoadCase{
            "NullsWhereAllowedAndUnknownKeysDropped",
            with_required(R"("extra":{"a":1},"entry":null,"hardwareRequirements":null,)"
                          R"("startupHealthTimeoutMs":null,"features":{"nodes":["n"],"more":1})"),
            page_form(kRequired,
                      R"("startupHealthTimeoutMs":null,"features":{"nodes":["n"],"settingsSections":[],)"
                      R"("entryPoints":[]},"startupSteps":[],"entry":null,"models":[],"hardwareRequirements":null)"),
            true},
        LoadCase{"NestedRecordsWithDefaults",
                 with_required(R"("startupHealthTimeoutMs":18446744073709551615,"entry":{},)"
                               R"("startupSteps":[{"id":"s","label":"L","durationms":5},["t","M",null,0]],)"
                               R"("models":[{"role":"r"},[]],"hardwareRequirements":{"summary":"S","notes":["x"]})"),
                 page_form(kRequired,
                           R"("startupHealthTimeoutMs":18446744073709551615,"features":{"nodes":[],)"
                           R"("settingsSections":[],"entryPoints":[]},"startupSteps":[{"id":"s","label":"L",)"
                           R"("description":null,"durationMs":null},{"id":"t","label":"M","description":null,)"
                           R"("durationMs":0}],"entry":{"kind":"","script":null,"python":null},"models":[{"id":"",)"
                           R"("path":"","role":"r"},{"id":"","path":"","role":null}],"hardwareRequirements":)"
                           R"({"summary":"S","recommendations":[],"notes":["x"]})"),
                 true},
        LoadCase{"LargestSchemaVersion", with_required("").replace(1, 17, R"("schemaVersion":4294967295)"),
                 page_form(std::string(kRequired).replace(0, 17, R"("schemaVersion":4294967295)"), kDefaultsWritten),
                 true}),
    [](const ::testing::TestParamInfo<LoadCase>& param_info) { return std::string(param_info.param.name); });

// Blankness is judged after trimming, which has to cover the ideographic space U+3000 and the
// no-break space U+00A0 as well as ASCII. The first case has both fields blank and expects the id
// message, which fixes the order of the checks. The last shows that trimming affects only the
// check: " pkg " comes back with its spaces.
TEST(ManifestChecks, IdAndNameAreCheckedTrimmedButKeptAsWritten) {
    // An empty error marks a case that must load.
    struct Case {
        std::string_view id, name, error;
    };
    for (const Case& c :
         {Case{"  ", "", "Extension manifest is missing a valid id."},
          Case{"\u3000\t", "Name", "Extension manifest is missing a valid id."},
          Case{"pkg", " \u00a0", "Extension manifest is missing a valid name."}, Case{" pkg ", " Name ", ""}}) {
        // A new directory for each pass, so no case can read the manifest of the one before.
        test::TempDir dir;
        // Built as a JSON value rather than pasted text, so the writer takes care of escaping
        // characters such as the tab in the second id.
        codec::Json manifest = {{"schemaVersion", 1}, {"id", c.id},         {"name", c.name},
                                {"version", "1"},     {"description", "d"}, {"runtime", "python"}};
        write_text(dir / "storyboard-extension.json", codec::write_json(manifest));
        auto loaded = load_extension_manifest(dir.path());
        if (c.error.empty()) {
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(loaded->id, c.id);
            // The name is looked up in the value form, so the spaces must survive conversion to
            // JSON as well as loading.
            EXPECT_EQ(codec::to_value(*loaded)["name"], c.name);
        } else {
            ASSERT_FALSE(loaded);
            // The whole message is compared: unlike a parse error, it carries no path or position.
            // The id is printed on failure to tell the cases apart.
            EXPECT_EQ(loaded.error(), c.error) << c.id;
        }
    }
}

// The directory is left empty, so opening the file fails before any parsing. The message therefore
// says "read" where the table's errors say "parse", and ends with the system's text and number for
// a missing file, ENOENT being 2.
TEST(ManifestChecks, AMissingFileNamesTheJoinedPath) {
    test::TempDir dir;
    auto loaded = load_extension_manifest(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Failed to read extension manifest at " + (dir / "storyboard-extension.json").string() +
                                  ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorvane::extensions::testing
