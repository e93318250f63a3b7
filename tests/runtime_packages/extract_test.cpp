#include "runtime_packages/extract.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "runtime_packages/zip_writer.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::runtime_packages {
namespace {

namespace fs = std::filesystem;
using test_zip::Entry;
using test_zip::Method;

TEST(RuntimePackageEntryPath, FollowsTheWindowsNameRules) {
    struct Case {
        std::string_view name;
        std::optional<std::string_view> path;  // none: unsafe
    };
    const Case cases[] = {
        {"bin/ffmpeg", "bin/ffmpeg"},
        {"./bin/ffmpeg", "bin/ffmpeg"},
        {"bin//ffmpeg", "bin/ffmpeg"},
        {"bin\\ffmpeg", "bin/ffmpeg"},
        {"bin\\\\sub/./x", "bin/sub/x"},
        {"bin/", "bin"},
        {"a/C:x", "a/C:x"},  // a drive prefix only counts at the start
        {"../evil.dll", std::nullopt},
        {"bin/../../evil.dll", std::nullopt},
        {"bin/..", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\evil.dll", std::nullopt},
        {"C:evil.dll", std::nullopt},
        {"C:/evil.dll", std::nullopt},
        {"c:\\evil.dll", std::nullopt},
        {"\\\\server\\share\\x", std::nullopt},
        {"//server/share/x", std::nullopt},
        {"./", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto path = runtime_package_entry_path(c.name);
        if (c.path) {
            ASSERT_TRUE(path) << c.name;
            EXPECT_EQ(*path, fs::path(std::string(*c.path))) << c.name;
        } else {
            EXPECT_FALSE(path) << c.name << " gave " << path->string();
        }
    }
}

class ExtractArchive : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path archive = dir / "package.zip";
    fs::path target = dir / "staging";

    base::Status extract(const std::vector<Entry>& entries, const ExtractOptions& options = {}) {
        test::write_file(archive, test_zip::make_zip(entries));
        fs::create_directories(target);
        return extract_runtime_package_archive(archive, target, options);
    }
    static unsigned mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    // Everything below the scratch folder other than the archive and staging.
    std::vector<fs::path> outside_staging() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (entry.path() == archive) continue;
            auto rel = entry.path().lexically_relative(target);
            if (!rel.empty() && *rel.begin() != "..") continue;
            if (entry.path() != target) out.push_back(entry.path());
        }
        return out;
    }
};

TEST_F(ExtractArchive, ReadsEveryCompressionMethod) {
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "frame " + std::to_string(i) + "\n";
    for (Method method : {Method::Stored, Method::Deflate, Method::Bzip2, Method::Lzma, Method::Xz, Method::Zstd}) {
        SCOPED_TRACE(static_cast<int>(method));
        fs::remove_all(target);
        auto done = extract({{"bin/data.txt", big, method}, {"short.txt", "a", method}, {"empty.txt", ""}});
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(test::read_file(target / "bin/data.txt"), big);
        EXPECT_EQ(test::read_file(target / "short.txt"), "a");
        EXPECT_EQ(fs::file_size(target / "empty.txt"), 0u);
    }
}

TEST_F(ExtractArchive, MakesFoldersAndModesWithoutTheArchiveSaying) {
    const std::string_view programs[] = {"bin/ffmpeg", "bin/ffprobe"};
    ExtractOptions options;
    options.executables = programs;
    auto done = extract({{"bin/ffmpeg", "elf", Method::Deflate, 0100644},
                         {"bin\\ffprobe", "elf2", Method::Stored, 0100600},
                         {"lib/tool.sh", "#!/bin/sh", Method::Stored, 0104775},  // set-id bits dropped
                         {"docs/", "", Method::Stored, 040755},
                         {"docs/readme", "r", Method::Stored, 0100666}},
                        options);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(mode_of(target / "bin/ffmpeg"), 0755u);
    EXPECT_EQ(mode_of(target / "bin/ffprobe"), 0755u);
    EXPECT_EQ(test::read_file(target / "bin/ffprobe"), "elf2");
    EXPECT_EQ(mode_of(target / "lib/tool.sh"), 0755u);
    EXPECT_EQ(mode_of(target / "docs/readme"), 0644u);
    EXPECT_TRUE(fs::is_directory(target / "docs"));
}

TEST_F(ExtractArchive, APipeEntryComesOutAsAPlainFile) {
    // The zip reader reports a pipe's mode as a regular file's: no pipe is made.
    ASSERT_TRUE(extract({{"fifo", "data", Method::Stored, 010644}}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "fifo")));
}

TEST_F(ExtractArchive, LaterEntryOfTheSameTargetWins) {
    auto done = extract({{"a.txt", "first"}, {"./a.txt", "second"}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(test::read_file(target / "a.txt"), "second");
}

TEST_F(ExtractArchive, EmptyArchiveUnpacksToNothing) {
    ASSERT_TRUE(extract({}));
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(ExtractArchive, UnsafeEntriesStopTheUnpackingAndWriteNothingOutside) {
    struct Case {
        Entry bad;
    };
    const Case cases[] = {
        {{"../evil.txt", "x"}},
        {{"bin/../../evil.txt", "x"}},
        {{"/tmp/evil.txt", "x"}},
        {{"C:evil.txt", "x"}},
        {{"./", ""}},
        {{"link", "../outside", Method::Stored, 0120777}},
        {{"bin/link", "/etc/passwd", Method::Stored, 0120777}},
        {{"device", "", Method::Stored, 020644}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bad.name);
        fs::remove_all(target);
        auto done = extract({{"first.txt", "kept"}, c.bad, {"after.txt", "never"}});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "runtime package contains unsafe path: " + c.bad.name);
        EXPECT_EQ(test::read_file(target / "first.txt"), "kept");
        EXPECT_FALSE(fs::exists(target / "after.txt"));
        EXPECT_EQ(outside_staging(), std::vector<fs::path>{});
        for (const auto& entry : fs::recursive_directory_iterator(target))
            EXPECT_FALSE(entry.is_symlink()) << entry.path();
    }
}

TEST_F(ExtractArchive, BadChecksumInTheThirdEntryFailsThatFile) {
    auto done =
        extract({{"one", "1"}, {"two", "2"}, {"three", std::string(5000, 'z'), Method::Deflate, 0100644, true}});
    ASSERT_FALSE(done);
    EXPECT_TRUE(
        done.error().starts_with("failed to extract runtime package file " + (target / "three").string() + ": "))
        << done.error();
}

TEST_F(ExtractArchive, RefusesAnArchiveThatExpandsPastTheBound) {
    ExtractOptions options;
    options.max_total_bytes = 1000;
    auto done = extract({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}, options);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "failed to extract runtime package file " + (target / "b").string() +
                                ": archive expands beyond 1000 bytes");
}

TEST_F(ExtractArchive, ReportsAMissingOrBrokenArchive) {
    auto missing = extract_runtime_package_archive(dir / "none.zip", target);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("failed to open runtime package archive: No such file or directory"))
        << missing.error();
    test::write_file(archive, "this is not a zip archive at all");
    fs::create_directories(target);
    auto broken = extract_runtime_package_archive(archive, target);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("failed to read runtime package")) << broken.error();
}

// The dictionary an LZMA or xz entry declares is judged before a byte is
// decoded: one past the bound stops the unpacking with the entry, its method
// and the size named, and nothing is written.
TEST_F(ExtractArchive, RefusesADecoderDictionaryPastTheBound) {
    const std::string zeros(1 << 16, '\0');
    // The first entry's data follows its 30-byte local header and its name.
    const auto patched = [&](Method method, const std::function<void(std::string&, std::size_t)>& patch) {
        std::string zip = test_zip::make_zip({{"big", zeros, method}, {"small", "s", Method::Deflate}});
        patch(zip, 30 + 3);
        return zip;
    };
    const auto lzma_dictionary = [](std::uint32_t size) {
        return [size](std::string& zip, std::size_t data) {
            for (int i = 0; i < 4; ++i) zip[data + 5 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
        };
    };
    // LZMA2's one property byte: 29 stands for 3 << 25 (96 MiB).
    const auto xz_dictionary = [](unsigned char bits) {
        return [bits](std::string& zip, std::size_t data) {
            const std::size_t filter = zip.find(std::string("\x21\x01", 2), data + 12);
            ASSERT_NE(filter, std::string::npos);
            zip[filter + 2] = static_cast<char>(bits);
        };
    };
    struct Case {
        const char* name;
        std::string zip;
        std::uint64_t bound;
        std::optional<std::string> error;  // none: unpacked
    };
    const std::string over = ", more than the 67108864 bytes allowed";
    const Case cases[] = {
        {"LZMA, 4 GiB", patched(Method::Lzma, lzma_dictionary(0xFFFFFFFF)), kMaxDictionaryBytes,
         "runtime package entry big is refused: its LZMA data declares a dictionary of 4294967295 bytes" + over},
        {"LZMA, 4 GiB, behind a stub the reader skips",
         std::string(100, '\xff') + patched(Method::Lzma, lzma_dictionary(0xFFFFFFFF)), kMaxDictionaryBytes,
         "runtime package entry big is refused: its LZMA data declares a dictionary of 4294967295 bytes" + over},
        {"LZMA, one past", patched(Method::Lzma, lzma_dictionary((64u << 20) + 1)), kMaxDictionaryBytes,
         "runtime package entry big is refused: its LZMA data declares a dictionary of 67108865 bytes" + over},
        {"LZMA, at the bound", patched(Method::Lzma, lzma_dictionary(64u << 20)), kMaxDictionaryBytes, std::nullopt},
        {"xz, 96 MiB", patched(Method::Xz, xz_dictionary(29)), kMaxDictionaryBytes,
         "runtime package entry big is refused: its xz data declares a dictionary of 100663296 bytes" + over},
        {"xz, 4 GiB", patched(Method::Xz, xz_dictionary(40)), kMaxDictionaryBytes,
         "runtime package entry big is refused: its xz data declares a dictionary of 4294967295 bytes" + over},
        // What the encoder itself wrote (8 MiB at preset 6), under a lower bound.
        {"LZMA as encoded", patched(Method::Lzma, [](std::string&, std::size_t) {}), 1 << 20,
         "runtime package entry big is refused: its LZMA data declares a dictionary of 8388608 bytes, more than "
         "the 1048576 bytes allowed"},
        {"xz as encoded", patched(Method::Xz, [](std::string&, std::size_t) {}), 1 << 20,
         "runtime package entry big is refused: its xz data declares a dictionary of 8388608 bytes, more than the "
         "1048576 bytes allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(target);
        fs::create_directories(target);
        test::write_file(archive, c.zip);
        ExtractOptions options;
        options.max_dictionary_bytes = c.bound;
        auto result = extract_runtime_package_archive(archive, target, options);
        if (!c.error) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(test::read_file(target / "big"), zeros);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(*c.error)) << result.error();
        EXPECT_TRUE(fs::is_empty(target));
    }
}

}  // namespace
}  // namespace quorvane::runtime_packages
