#include "system/file_saves.hpp"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "support/command_fixture.hpp"
#include "system/no_temp_files.hpp"
#include "system/remote_commands.hpp"

namespace quorvane::system {
namespace {

namespace fs = std::filesystem;
using codec::Json;

class FileSaves : public test::RegisteredCommandTest<register_remote_resource_commands> {
protected:
    fs::path dir() const { return env.root() / "exports"; }
};

TEST_F(FileSaves, WritesExactlyTheContentAndMakesMissingFolders) {
    const fs::path text_file = dir() / "a" / "b" / "notes.md";
    const std::string text = "line one\r\n\xe4\xb8\xad\xe6\x96\x87";
    EXPECT_TRUE(commands.ok("save_text_file", Json{{"path", text_file.string()}, {"content", text}}).is_null());
    EXPECT_EQ(test::read_file(text_file), text);

    const fs::path bin = dir() / "c" / "image.bin";
    EXPECT_TRUE(
        commands.ok("save_binary_file", Json{{"path", bin.string()}, {"content", {0, 255, 10, 13, 128}}}).is_null());
    EXPECT_EQ(test::read_file(bin), std::string("\x00\xff\x0a\x0d\x80", 5));

    // Replacing keeps nothing of the old content; empty content leaves an empty file.
    commands.ok("save_text_file", Json{{"path", text_file.string()}, {"content", ""}});
    EXPECT_EQ(test::read_file(text_file), "");
    commands.ok("save_binary_file", Json{{"path", bin.string()}, {"content", Json::array()}});
    EXPECT_EQ(test::read_file(bin), "");
    EXPECT_TRUE(holds_no_temp_files(dir()));
}

TEST_F(FileSaves, ABareFileNameLandsInTheCurrentFolder) {
    const fs::path before = fs::current_path();
    fs::create_directories(dir());
    fs::current_path(dir());
    const auto saved = save_text_file("bare.txt", "here");
    fs::current_path(before);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(test::read_file(dir() / "bare.txt"), "here");
}

TEST_F(FileSaves, KeepsALinkAndTheFileMode) {
    const fs::path real = dir() / "real.txt";
    const fs::path link = dir() / "link.txt";
    test::write_file(real, "old");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(real, link);
    commands.ok("save_text_file", Json{{"path", link.string()}, {"content", "new"}});
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::read_file(real), "new");
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(holds_no_temp_files(dir()));
}

TEST_F(FileSaves, FailuresNameTheirStep) {
    test::write_file(dir() / "plain", "a file");
    fs::create_directories(dir() / "folder");
    const struct {
        fs::path path;
        std::string prefix;
    } cases[] = {
        {dir() / "folder", "Failed to write file: "},
        {dir() / "plain" / "below" / "x.txt", "Failed to create directory: "},
        {dir() / "plain" / "x.txt", "Failed to write file: "},
    };
    for (const auto& c : cases) {
        const std::string error = commands.error("save_text_file", Json{{"path", c.path.string()}, {"content", "x"}});
        EXPECT_TRUE(error.starts_with(c.prefix)) << c.path << ": " << error;
    }
    EXPECT_EQ(test::read_file(dir() / "plain"), "a file");
    // Bytes outside 0 to 255 never reach the command.
    for (const Json& bad : {Json::array({0, 256}), Json::array({-1}), Json("bytes")}) {
        const std::string error =
            commands.error("save_binary_file", Json{{"path", (dir() / "never.bin").string()}, {"content", bad}});
        EXPECT_TRUE(error.starts_with("invalid args")) << error;
    }
    EXPECT_FALSE(fs::exists(dir() / "never.bin"));
}

TEST_F(FileSaves, AFolderWithoutRightsIsWrittenInPlace) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    const fs::path locked = dir() / "locked";
    test::write_file(locked / "doc.txt", "old content");
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    const auto saved = save_text_file((locked / "doc.txt").string(), "new");
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(test::read_file(locked / "doc.txt"), "new");
}

TEST_F(FileSaves, SavesSideBySideEachLandWhole) {
    const fs::path target = dir() / "same.txt";
    std::vector<std::future<base::Status>> calls;
    for (int i = 0; i < 8; ++i) {
        calls.push_back(std::async(std::launch::async, [&target, i] {
            return save_text_file(target.string(), std::string(100000, static_cast<char>('a' + i)));
        }));
    }
    for (auto& call : calls) EXPECT_TRUE(call.get());
    const std::string saved = test::read_file(target);
    ASSERT_EQ(saved.size(), 100000u);
    EXPECT_EQ(saved.find_first_not_of(saved[0]), std::string::npos);
    EXPECT_TRUE(holds_no_temp_files(dir()));
}

}  // namespace
}  // namespace quorvane::system
