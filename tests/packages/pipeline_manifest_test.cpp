/*
 * Checks how a pipeline manifest is read and how it then decides which resources may be served.
 * The first tests cover the JSON records alone, then the manifest checks, then the mapping from
 * profile id to folder. The fixture after them builds a small zip with both profile folders, and
 * its reads go through the whole path: profile, manifest, declaration, archive entry, hash and
 * text encoding.
 */
#include "packages/pipeline_manifest.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "codec/codec.hpp"
#include "packages/pipeline_manifest_codec.hpp"
#include "packages/zip_builder.hpp"

namespace quorvane::packages {
namespace {

using test::make_zip;

// Turns the codec's error into its text, so that the cases can compare messages, positions
// included, as plain strings.
base::Result<QuorvanePipelineStageManifestDto> read_stage(std::string_view text) {
    auto read = codec::from_text<QuorvanePipelineStageManifestDto>(text);
    if (!read) return base::fail(read.error().text());
    return std::move(*read);
}

// A record may come as an object or as an array in field order, and is always written back as an
// object without its absent members.
TEST(PipelineStageRecord, ReadsAndWritesOnlyWhatIsPresent) {
    struct Case {
        std::string_view text;
        std::string_view written;  // empty: the read fails with `error`
        std::string_view error;
    };
    // Null for an optional member reads as absent, and an unknown member such as `label` is
    // dropped, so neither is written back; an explicit `false` is kept. In array form the last
    // element may be left out: five elements pass, while four stop before commitPolicy and fail.
    // Columns count from 1 and point at where reading stopped: the object without dependsOn is 33
    // characters long, so its error is at column 33, the closing brace.
    const Case cases[] = {
        {R"({"id":"a","dependsOn":[],"commitPolicy":"stage"})", R"({"id":"a","dependsOn":[],"commitPolicy":"stage"})",
         ""},
        {R"({"id":"a","dependsOn":["x"],"skill":null,"parallelTasks":null,"commitPolicy":"c","optional":null,"label":1})",
         R"({"id":"a","dependsOn":["x"],"commitPolicy":"c"})", ""},
        {R"({"id":"a","dependsOn":[],"parallelTasks":["p","q"],"commitPolicy":"task","optional":false})",
         R"({"id":"a","dependsOn":[],"parallelTasks":["p","q"],"commitPolicy":"task","optional":false})", ""},
        {R"(["a",[],"s",null,"item"])", R"({"id":"a","dependsOn":[],"skill":"s","commitPolicy":"item"})", ""},
        {R"(["a",[],null,null,"item",true])", R"({"id":"a","dependsOn":[],"commitPolicy":"item","optional":true})", ""},
        {R"({"id":"a","commitPolicy":"stage"})", "", "missing field `dependsOn` at line 1 column 33"},
        {R"({"id":"a","dependsOn":null,"commitPolicy":"stage"})", "",
         "invalid type: null, expected a sequence at line 1 column 26"},
        {R"({"id":"a","dependsOn":[1],"commitPolicy":"stage"})", "",
         "invalid type: integer `1`, expected a string at line 1 column 24"},
        {R"({"id":"a","dependsOn":[],"commitPolicy":"s","optional":"true"})", "",
         "invalid type: string \"true\", expected a boolean at line 1 column 61"},
        {R"({"id":"a","id":"b","dependsOn":[],"commitPolicy":"s"})", "", "duplicate field `id` at line 1 column 14"},
        {R"(["a",[],null,null])", "",
         "invalid length 4, expected struct QuorvanePipelineStageManifestDto with 6 elements at line 1 column 18"},
        {R"(["a",[],null,null,"s",true,1])", "", "trailing characters at line 1 column 28"},
        {R"("a")", "",
         "invalid type: string \"a\", expected struct QuorvanePipelineStageManifestDto at line 1 column 3"},
    };
    for (const auto& c : cases) {
        const auto stage = read_stage(c.text);
        // An empty `written` marks a failing case, so `error` is looked at here and nowhere else.
        if (c.written.empty()) {
            ASSERT_FALSE(stage) << c.text;
            EXPECT_EQ(stage.error(), c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(stage) << c.text << ": " << stage.error();
        EXPECT_EQ(codec::to_text(*stage), c.written) << c.text;
    }
}

// Unlike the stage record, this one has no optional tail: one element of two is an error, found at
// the closing bracket in column 8.
TEST(PipelineStageRecord, AResourceArrayNeedsBothMembers) {
    auto read = codec::from_text<QuorvanePipelineAllowedResourceDto>(R"(["a.md"])");
    ASSERT_FALSE(read);
    EXPECT_EQ(
        read.error().text(),
        "invalid length 1, expected struct QuorvanePipelineAllowedResourceDto with 2 elements at line 1 column 8");
}

// Both arguments are pasted in unescaped, so `resources` must already be JSON text. The single
// stage uses the array form to keep the text short.
std::string manifest_text(std::string_view id, std::string_view resources) {
    return std::string(R"({"id":")") + std::string(id) +
           R"(","version":"1","stages":[["s",[],"k",null,"stage"]],"allowedResources":)" + std::string(resources) + "}";
}

TEST(PipelineManifestParse, ChecksProfileThenEachDeclaration) {
    // 64 hex digits, the length of a SHA-256 digest written as text.
    const std::string digest(64, 'a');
    const std::string upper(64, 'A');
    struct Case {
        std::string label;
        std::string text;
        std::string error;  // empty: accepted
    };
    // The profile mismatch names the profile that was asked for, `p`, not the `q` found in the
    // text. The short digest has 63 characters; the non-hex one has the right length but ends in
    // `g`. A repeated id fails even when both digests agree. An upper-case digest is accepted at
    // this stage, though a read that compares it with the computed hash fails later.
    const Case cases[] = {
        {"plain", manifest_text("p", R"([{"id":"a.md","sha256":")" + digest + R"("}])"), ""},
        {"upper-case digest passes the check", manifest_text("p", R"([["a.md",")" + upper + R"("]])"), ""},
        {"whitespace around", "\n  " + manifest_text("p", "[]") + " \n", ""},
        {"text after", manifest_text("p", "[]") + " x", "failed to parse Quorvane pipeline manifest: "},
        {"other profile", manifest_text("q", "[]"), "Quorvane pipeline manifest profile mismatch: p"},
        {"bad id", manifest_text("p", R"([{"id":"a//b","sha256":")" + digest + R"("}])"),
         "resource id contains an invalid path segment"},
        {"repeated id",
         manifest_text("p", R"([{"id":"a","sha256":")" + digest + R"("},{"id":"a","sha256":")" + digest + R"("}])"),
         "invalid Quorvane pipeline resource declaration"},
        {"short digest", manifest_text("p", R"([{"id":"a","sha256":")" + digest.substr(1) + R"("}])"),
         "invalid Quorvane pipeline resource declaration"},
        {"non-hex digest", manifest_text("p", R"([{"id":"a","sha256":")" + digest.substr(1) + R"(g"}])"),
         "invalid Quorvane pipeline resource declaration"},
        {"missing member", R"({"id":"p","version":"1","stages":[]})",
         "failed to parse Quorvane pipeline manifest: missing field `allowedResources` at line 1 column 36"},
    };
    for (const auto& c : cases) {
        const auto manifest = parse_pipeline_manifest(c.text, "p");
        if (c.error.empty()) {
            // The message after `<<` is evaluated only when the check fails, so error() is not
            // called on a manifest that parsed.
            EXPECT_TRUE(manifest) << c.label << ": " << manifest.error();
            continue;
        }
        ASSERT_FALSE(manifest) << c.label;
        // Compares the start only, because the "text after" case lists just the fixed part of its
        // message.
        EXPECT_TRUE(manifest.error().starts_with(c.error)) << c.label << ": " << manifest.error();
    }
}

TEST(PipelineProfiles, OnlyTheTwoKnownIdsHaveFolders) {
    EXPECT_EQ(*pipeline_profile_folder("seedance-storyboard-2"), "quorvane-seedance-2");
    EXPECT_EQ(*pipeline_profile_folder("seedance-storyboard-25-lite"), "quorvane-seedance-25-lite");
    // An empty id gets no default here; it is refused like any other unknown id, and the
    // comparison minds upper and lower case.
    EXPECT_EQ(pipeline_profile_folder("").error(), "unknown Quorvane pipeline profile: ");
    EXPECT_EQ(pipeline_profile_folder("Seedance-storyboard-2").error(),
              "unknown Quorvane pipeline profile: Seedance-storyboard-2");
}

// A small archive of both profile folders whose manifests declare what each
// case needs.
class PipelineResourceRead : public ::testing::Test {
protected:
    // The id is not escaped, so it must hold no quotes or backslashes.
    static std::string declare(std::string_view id, std::string_view digest) {
        return R"({"id":")" + std::string(id) + R"(","sha256":")" + std::string(digest) + R"("})";
    }
    static std::string upper(std::string text) {
        // The cast to unsigned char is needed because std::toupper is undefined for negative
        // values other than EOF.
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }

    PipelineResourceRead() {
        const std::string good = "# Good\n";
        const std::string latin1 = "caf\xe9\n";
        // Each entry but the first leads to a different refusal. `upper.md` has the right digest
        // in the wrong case, `changed.md` the digest of another text, `latin1.md` a matching
        // digest over bytes that are not UTF-8, and `absent.md` has no file in the archive.
        const std::string resources = "[" + declare("good.md", base::sha256_hex(good)) + "," +
                                      declare("upper.md", upper(base::sha256_hex(good))) + "," +
                                      declare("changed.md", base::sha256_hex("the text as declared")) + "," +
                                      declare("latin1.md", base::sha256_hex(latin1)) + "," +
                                      declare("absent.md", base::sha256_hex("")) + "]";
        // `good.md` exists in both folders with different text, so a read from the wrong profile's
        // folder shows up in the answer.
        const std::string lite = "[" + declare("good.md", base::sha256_hex("lite text")) + "]";
        archive = load_embedded_pipeline_archive(make_zip({
            {"quorvane-seedance-2/quorvane.pipeline.json", manifest_text("seedance-storyboard-2", resources)},
            {"quorvane-seedance-2/good.md", good},
            {"quorvane-seedance-2/upper.md", good},
            {"quorvane-seedance-2/changed.md", "the text as shipped"},
            {"quorvane-seedance-2/latin1.md", latin1},
            {"quorvane-seedance-2/undeclared.md", good},
            {"quorvane-seedance-25-lite/quorvane.pipeline.json", manifest_text("seedance-storyboard-25-lite", lite)},
            {"quorvane-seedance-25-lite/good.md", "lite text"},
        }));
    }

    // Without a profile the default one is read, that is, the folder `quorvane-seedance-2`.
    base::Result<std::string> read(std::string_view id, std::optional<std::string> profile = std::nullopt) {
        return read_pipeline_resource(archive, id, profile);
    }

    // Kept as a Result so that a failed load is reported by the test's first assertion and not in
    // the constructor.
    base::Result<EmbeddedPipelineArchive> archive;
};

TEST_F(PipelineResourceRead, ServesOnlyDeclaredMatchingUtf8Text) {
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(*read("good.md"), "# Good\n");
    EXPECT_EQ(*read("good.md", "seedance-storyboard-25-lite"), "lite text");
    struct Case {
        std::string_view id;
        std::string_view error;
    };
    // `undeclared.md` is in the archive with good text, yet the manifest alone decides what is
    // served. The last four ids are refused for their shape, before any question of declaration:
    // an empty id and a leading slash share one message, while a `.` step and a drive prefix each
    // have their own.
    const Case cases[] = {
        {"upper.md", "Quorvane pipeline resource hash mismatch: upper.md"},
        {"changed.md", "Quorvane pipeline resource hash mismatch: changed.md"},
        {"latin1.md", "Quorvane pipeline resource is not valid UTF-8: latin1.md"},
        {"absent.md", "missing embedded pipeline resource: absent.md"},
        {"undeclared.md", "resource id is not declared in the pipeline manifest"},
        {"quorvane.pipeline.json", "resource id is not declared in the pipeline manifest"},
        {"", "resource id must be a relative slash-delimited path"},
        {"/good.md", "resource id must be a relative slash-delimited path"},
        {"./good.md", "resource id contains an invalid path segment"},
        {"C:/good.md", "resource id must not contain a drive prefix"},
    };
    for (const auto& c : cases) {
        const auto text = read(c.id);
        ASSERT_FALSE(text) << c.id;
        EXPECT_EQ(text.error(), c.error) << c.id;
    }
    // Declarations are not shared between profiles: the default manifest declares `changed.md` and
    // the lite one does not.
    EXPECT_EQ(read("changed.md", "seedance-storyboard-25-lite").error(),
              "resource id is not declared in the pipeline manifest");
    EXPECT_EQ(read("good.md", "").error(), "unknown Quorvane pipeline profile: ");
}

// An archive without a manifest still loads; the gap is reported when the manifest is asked for.
// The message gives the path inside the profile folder, without the folder's name.
TEST(PipelineManifestMissing, AFolderWithoutManifestAnswersTheMissingMember) {
    const auto archive = load_embedded_pipeline_archive(make_zip({{"quorvane-seedance-2/a.md", "a"}}));
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(get_pipeline_manifest(archive, std::nullopt).error(),
              "missing embedded pipeline resource: quorvane.pipeline.json");
}

}  // namespace
}  // namespace quorvane::packages
