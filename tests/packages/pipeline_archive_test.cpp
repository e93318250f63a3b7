#include "packages/pipeline_archive.hpp"

#include <set>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "codec/value.hpp"
#include "packages/pipeline_manifest.hpp"
#include "packages/pipeline_resource_id.hpp"
#include "packages/zip_builder.hpp"

namespace quorvane::packages {
namespace {

using test::make_zip;
using test::ZipCompression;
using test::ZipMember;

TEST(PipelineResourceId, EachIdIsJudgedByItsFirstProblem) {
    struct Case {
        std::string_view id;
        std::string_view error;  // empty: valid
    };
    constexpr std::string_view kRelative = "resource id must be a relative slash-delimited path";
    constexpr std::string_view kSegment = "resource id contains an invalid path segment";
    constexpr std::string_view kDrive = "resource id must not contain a drive prefix";
    const Case cases[] = {
        {"skills/camera/SKILL.md", ""},
        {"a", ""},
        {"a.b/..c/c..", ""},
        {"", kRelative},
        {"/skills/a.md", kRelative},
        {"\\skills\\a.md", kRelative},
        {"skills\\a.md", kRelative},
        {"./a.md", kSegment},
        {"a//b.md", kSegment},
        {"a/../b.md", kSegment},
        {"a/", kSegment},
        {"a/.", kSegment},
        {"C:/a.md", kDrive},
        {"skills/a:b.md", kDrive},
        {"C:/../a.md", kDrive},     // the drive segment comes first
        {"a/../b:c.md", kSegment},  // the ".." segment comes first
        {"a:b\\c", kRelative},      // a backslash anywhere decides before segments
    };
    for (const auto& c : cases) {
        const auto result = validate_pipeline_resource_id(c.id);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.id << ": " << result.error();
        } else {
            ASSERT_FALSE(result) << c.id;
            EXPECT_EQ(result.error(), c.error) << c.id;
        }
    }
}

TEST(PipelineArchiveLoad, ReadsEveryMemberByName) {
    const auto loaded = load_embedded_pipeline_archive(
        make_zip({{"p/a.md", "alpha"}, {"p/sub/b.md", std::string(70'000, 'b')}, {"p/empty.md", ""}}));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->members.size(), 3u);
    EXPECT_EQ(loaded->members.at("p/a.md"), "alpha");
    EXPECT_EQ(loaded->members.at("p/sub/b.md"), std::string(70'000, 'b'));
    EXPECT_EQ(loaded->members.at("p/empty.md"), "");
}

TEST(PipelineArchiveLoad, FailuresNameTheFirstBadMember) {
    std::string bad_crc = make_zip({{"p/a.md", "stored text whose bytes we damage"}}, ZipCompression::Store);
    ASSERT_FALSE(bad_crc.empty());
    const auto at = bad_crc.find("stored text");
    ASSERT_NE(at, std::string::npos);
    bad_crc[at] = 'S';

    std::string bad_inflate = make_zip({{"p/a.md", std::string(4000, 'x') + "tail"}});
    // The deflate stream begins right after the local header's name.
    const auto data = bad_inflate.find("p/a.md") + 6;
    for (std::size_t i = 0; i < 8; ++i) bad_inflate[data + 40 + i] = '\xff';

    struct Case {
        std::string_view label;
        std::string bytes;
        std::string_view error;
    };
    const Case cases[] = {
        {"not a zip", "these bytes are no zip archive at all", "invalid embedded pipeline archive"},
        {"empty", "", "invalid embedded pipeline archive"},
        {"folder member", make_zip({{"p/a.md", "a"}, {"p/x/", "", true}}),
         "resource id contains an invalid path segment"},
        {"drive in a name", make_zip({{"C:/a.md", "a"}}), "resource id must not contain a drive prefix"},
        {"duplicate", make_zip({{"p/a.md", "one"}, {"p/a.md", "two"}}), "duplicate embedded resource"},
        {"bad CRC", bad_crc, "failed to decode embedded resource"},
        {"bad deflate data", bad_inflate, "failed to decode embedded resource"},
        {"declares 8 MiB + 1", make_zip({{"p/big.md", std::string(8'388'609, '\0')}}),
         "invalid embedded resource size or type"},
    };
    for (const auto& c : cases) {
        const auto loaded = load_embedded_pipeline_archive(c.bytes);
        ASSERT_FALSE(loaded) << c.label;
        EXPECT_EQ(loaded.error(), c.error) << c.label;
    }
}

TEST(PipelineArchiveLoad, AMemberOfExactlyEightMibLoads) {
    const auto loaded = load_embedded_pipeline_archive(make_zip({{"p/big.md", std::string(8'388'608, '\0')}}));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->members.at("p/big.md").size(), 8'388'608u);
}

TEST(PipelineArchiveLoad, AnEncryptedMemberIsRefused) {
    const std::string zip = make_zip({{"p/a.md", "secret text"}}, ZipCompression::Deflate, "zipcrypt");
    if (zip.empty()) GTEST_SKIP() << "this libarchive cannot write encrypted zips";
    const auto loaded = load_embedded_pipeline_archive(zip);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "invalid embedded resource");
}

TEST(PipelineArchiveLoad, ALoadFailureIsAnsweredByEveryRead) {
    const base::Result<EmbeddedPipelineArchive> failed = base::fail("duplicate embedded resource");
    const auto read = read_embedded_pipeline_file(failed, "quorvane-seedance-2", "skills/a.md");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "duplicate embedded resource");
    // The id is judged before the archive is looked at.
    EXPECT_EQ(read_embedded_pipeline_file(failed, "quorvane-seedance-2", "../a.md").error(),
              "resource id contains an invalid path segment");
}

// The archive the program carries: what the build packed from resources/pipeline.
TEST(EmbeddedPipelineArchive, EveryMemberIsDeclaredWithItsDigest) {
    EXPECT_LT(embedded_pipeline_archive_bytes().size(), 1u << 20);
    const auto& loaded = init_embedded_pipeline_archive();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(&loaded, &init_embedded_pipeline_archive());

    struct Profile {
        std::string_view id;
        std::string_view folder;
        std::size_t resources;
    };
    const Profile profiles[] = {{"seedance-storyboard-2", "quorvane-seedance-2", 54},
                                {"seedance-storyboard-25-lite", "quorvane-seedance-25-lite", 107}};
    std::size_t members_seen = 0;
    for (const auto& profile : profiles) {
        const auto manifest = get_pipeline_manifest(loaded, std::string(profile.id));
        ASSERT_TRUE(manifest) << manifest.error();
        EXPECT_EQ(manifest->allowed_resources.size(), profile.resources) << profile.id;
        std::set<std::string> declared;
        for (const auto& resource : manifest->allowed_resources) {
            declared.insert(resource.id);
            const auto member = loaded->members.find(std::string(profile.folder) + "/" + resource.id);
            ASSERT_NE(member, loaded->members.end()) << resource.id;
            EXPECT_EQ(base::sha256_hex(member->second), resource.sha256)
                << resource.id << ": run scripts/pipeline-digests after editing a document";
        }
        const std::string prefix = std::string(profile.folder) + "/";
        for (const auto& [name, bytes] : loaded->members) {
            if (!name.starts_with(prefix)) continue;
            ++members_seen;
            const std::string id = name.substr(prefix.size());
            if (id == kPipelineManifestName) continue;
            EXPECT_TRUE(declared.contains(id)) << name << " is packed but not declared";
        }
    }
    EXPECT_EQ(members_seen, loaded->members.size()) << "a member lies outside both profile folders";
}

}  // namespace
}  // namespace quorvane::packages
