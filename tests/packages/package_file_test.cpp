#include "packages/package_file.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "image/base64.hpp"
#include "packages/script_project_records_codec.hpp"
#include "packages/style_package.hpp"
#include "packages/style_package_records_codec.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::packages {
namespace {

namespace fs = std::filesystem;
using codec::Json;

// Blob sets whose names need every kind of escaping and whose byte counts
// leave each Base64 remainder.
std::vector<std::vector<PackageBlobBytes>> blob_sets() {
    return {
        {},
        {{"asset-1", "a.png", ""}},
        {{"asset-1", "a.png", "A"}, {"asset-2", "b.png", "AB"}, {"asset-3", "c.png", "ABC"}},
        {{"id \"q\" \\ /", "line\nbreak\ttab\x01.png", std::string("\0\xff\x80zz", 5)},
         {"\xe5\x9b\xbe", "\xe5\x9b\xbe\xe7\x89\x87.png", "ABCD"},
         {"bad\xff", "name\xc3.png", std::string(1000, '\x7f')}},
    };
}

// The hand-placed blobs must give the codec's own indented text, byte for
// byte: package files written before and after are the same.
TEST(PackageTextWithBlobs, EqualsTheCodecsIndentedDocument) {
    for (const auto& blobs : blob_sets()) {
        StyleTemplatePackageFile style;
        style.manifest.schema = std::string(kStyleTemplateSchema);
        style.manifest.assets.push_back({"asset-1", "a.png", 1});
        style.data.categories.push_back({"c", "Cat", -1, 0, 0});
        style.data.templates.push_back({"t", "T", "p", "__zkpreset_asset__:asset-1", std::nullopt, 0, 1, 2, 3});
        ScriptProjectPackageFile script;
        script.manifest.schema = "s";
        script.project = Json::parse(R"({"b":[1,{"z":null,"a":"x"}],"a":{}})");

        const std::string style_head = codec::to_text_indented(style);
        const std::string script_head = codec::to_text_indented(script);
        for (const auto& blob : blobs) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(blob.bytes.data());
            const std::string text = image::base64_encode({data, blob.bytes.size()});
            style.asset_blobs.push_back({blob.id, blob.file_name, text});
            script.asset_blobs.push_back({blob.id, blob.file_name, text});
        }
        EXPECT_EQ(package_text_with_blobs(style_head, blobs), codec::to_text_indented(style));
        EXPECT_EQ(package_text_with_blobs(script_head, blobs), codec::to_text_indented(script));
    }
}

TEST(ReadWholeFile, ReadsEveryByteAndTellsOpenFromRead) {
    quorvane::test::TempDir dir("read-whole-file");
    std::string large(300000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    const std::pair<std::string, std::string> files[] = {{"empty", ""}, {"one", "x"}, {"large", large}};
    for (const auto& [name, content] : files) {
        quorvane::test::write_file(dir.path() / name, content);
        const auto read = read_whole_file(dir.path() / name);
        ASSERT_TRUE(read) << name;
        EXPECT_EQ(*read, content) << name;
    }
    // A file whose length the system reports as 0 is still read to its end.
    const auto status = read_whole_file("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Pid:"), std::string::npos);

    const auto missing = read_whole_file(dir.path() / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().step, file::FileStep::Open);
    EXPECT_EQ(missing.error().error_number, ENOENT);
    // A folder is refused when it is opened; a file that fails to read (the
    // process's memory at address 0) at the read.
    const auto folder = read_whole_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().step, file::FileStep::Open);
    EXPECT_EQ(folder.error().error_number, EISDIR);
    const auto unreadable = read_whole_file("/proc/self/mem");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().step, file::FileStep::Read);
    EXPECT_EQ(unreadable.error().error_number, EIO);
}

}  // namespace
}  // namespace quorvane::packages
