#include "system/remote_resources.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/command_fixture.hpp"
#include "system/no_temp_files.hpp"
#include "system/remote_commands.hpp"

namespace quorvane::system {
namespace {

namespace fs = std::filesystem;
using codec::Json;

TEST(RemoteResourceTarget, NormalisesOrRefusesEveryForm) {
    const std::string required = "Remote resource target path is required.";
    const std::string relative = "Remote resource target path must be relative.";
    const std::string unsafe = "Remote resource target path contains unsafe segments.";
    const std::string empty = "Remote resource target path is empty.";
    const struct {
        std::string target;
        std::string expected;  // the joined names, or the error text
        bool ok;
    } cases[] = {
        {" a\\b\\c.png\t", "a/b/c.png", true},
        {"skills/pack/a.zip", "skills/pack/a.zip", true},
        {"skills\\pack\\a.zip", "skills/pack/a.zip", true},
        {"./a/./b", "a/b", true},
        {"a//b/", "a/b", true},
        {"./a.txt", "a.txt", true},
        {"a/C:b", "a/C:b", true},
        {"\u3000a\u3000", "a", true},
        {"a/../b", unsafe, false},
        {"../a", unsafe, false},
        {"a/..", unsafe, false},
        {"/a", unsafe, false},
        {"\\a", unsafe, false},
        {"C:a", unsafe, false},
        {"C:a.txt", unsafe, false},
        {std::string("a\0b", 3), unsafe, false},
        {"C:/a", relative, false},
        {"C:\\a", relative, false},
        {"c:/a.txt", relative, false},
        {"\\\\server\\share\\a", relative, false},
        {"//server/share/a", relative, false},
        {".", empty, false},
        {"./", empty, false},
        {".\\.", empty, false},
        {"", required, false},
        {"   ", required, false},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_remote_resource_target(c.target);
        if (c.ok) {
            ASSERT_TRUE(resolved) << c.target << ": " << resolved.error();
            EXPECT_EQ(resolved->string(), c.expected) << c.target;
        } else {
            ASSERT_FALSE(resolved) << c.target << " -> " << resolved->string();
            EXPECT_EQ(resolved.error(), c.expected) << c.target;
        }
    }
}

class RemoteResourceCommands : public test::RegisteredCommandTest<register_remote_resource_commands> {
protected:
    fs::path root() const { return env.app_data() / "remote-resources"; }
    fs::path cache() const { return root() / "cache"; }
    fs::path downloads() const { return root() / "downloads"; }
};

TEST_F(RemoteResourceCommands, WritesReadsAndClearsEachKind) {
    EXPECT_TRUE(commands.ok("read_remote_resource_cache", Json{{"kind", "prompts"}}).is_null());
    EXPECT_TRUE(fs::is_directory(cache()));

    const std::string text = "{\"a\":\"\xe4\xb8\xad\"}\n";
    commands.ok("write_remote_resource_cache", Json{{"kind", "skills"}, {"content", "first, longer text"}});
    commands.ok("write_remote_resource_cache", Json{{"kind", "skills"}, {"content", text}});
    EXPECT_EQ(commands.ok("read_remote_resource_cache", Json{{"kind", "skills"}}), Json(text));
    EXPECT_EQ(test::read_file(cache() / "skills.json"), text);

    commands.ok("write_remote_resource_cache", Json{{"kind", "prompts"}, {"content", ""}});
    EXPECT_EQ(commands.ok("read_remote_resource_cache", Json{{"kind", "prompts"}}), Json(""));
    commands.ok("write_remote_resource_cache", Json{{"kind", "skill-contents"}, {"content", "c"}});

    // One kind goes alone; then no kind takes the folder and does not make it again.
    EXPECT_TRUE(commands.ok("clear_remote_resource_cache", Json{{"kind", "skill-contents"}}).is_null());
    EXPECT_FALSE(fs::exists(cache() / "skill-contents.json"));
    EXPECT_TRUE(fs::exists(cache() / "skills.json"));
    EXPECT_TRUE(commands.ok("clear_remote_resource_cache", Json{{"kind", "skill-contents"}}).is_null());
    EXPECT_TRUE(commands.ok("clear_remote_resource_cache", Json{{"kind", nullptr}}).is_null());
    EXPECT_FALSE(fs::exists(cache()));
    EXPECT_TRUE(commands.ok("clear_remote_resource_cache", Json::object()).is_null());
    EXPECT_FALSE(fs::exists(cache()));
    EXPECT_TRUE(holds_no_temp_files(root()));
}

TEST_F(RemoteResourceCommands, RefusesAnUnknownKindBeforeMakingAFolder) {
    for (const char* kind : {"Skills", "skills ", "", "downloads"}) {
        EXPECT_EQ(commands.error("read_remote_resource_cache", Json{{"kind", kind}}), "Invalid remote resource kind.");
        EXPECT_EQ(commands.error("write_remote_resource_cache", Json{{"kind", kind}, {"content", "x"}}),
                  "Invalid remote resource kind.");
        EXPECT_EQ(commands.error("clear_remote_resource_cache", Json{{"kind", kind}}), "Invalid remote resource kind.");
    }
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(RemoteResourceCommands, ACacheFileThatIsNotUtf8FailsTheRead) {
    test::write_file(cache() / "skills.json", "ok \xff\xfe");
    const std::string error = commands.error("read_remote_resource_cache", Json{{"kind", "skills"}});
    EXPECT_TRUE(error.starts_with("Failed to read remote resource cache: ")) << error;
}

TEST_F(RemoteResourceCommands, AFailedCacheWriteKeepsTheOldText) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    commands.ok("write_remote_resource_cache", Json{{"kind", "skills"}, {"content", "kept"}});
    // A read-only cache file in a read-only folder: no temporary file and no
    // write in place.
    fs::permissions(cache() / "skills.json", fs::perms::owner_read);
    fs::permissions(cache(), fs::perms::owner_read | fs::perms::owner_exec);
    const std::string error =
        commands.error("write_remote_resource_cache", Json{{"kind", "skills"}, {"content", "new"}});
    fs::permissions(cache(), fs::perms::owner_all);
    EXPECT_TRUE(error.starts_with("Failed to write remote resource cache: ")) << error;
    EXPECT_EQ(test::read_file(cache() / "skills.json"), "kept");
}

TEST_F(RemoteResourceCommands, RemovesDownloadsWithoutFollowingLinks) {
    EXPECT_TRUE(commands.ok("remove_remote_download", Json{{"relativeTarget", "missing/a.bin"}}).is_null());

    test::write_file(downloads() / "pack" / "a.bin", "a");
    test::write_file(downloads() / "pack" / "sub" / "b.bin", "b");
    const fs::path outside = env.root() / "outside";
    test::write_file(outside / "keep.txt", "keep");
    fs::create_directory_symlink(outside, downloads() / "pack" / "sub" / "link");
    EXPECT_TRUE(commands.ok("remove_remote_download", Json{{"relativeTarget", "pack\\a.bin"}}).is_null());
    EXPECT_FALSE(fs::exists(downloads() / "pack" / "a.bin"));
    EXPECT_TRUE(commands.ok("remove_remote_download", Json{{"relativeTarget", " pack "}}).is_null());
    EXPECT_FALSE(fs::exists(downloads() / "pack"));
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "keep");

    EXPECT_EQ(commands.error("remove_remote_download", Json{{"relativeTarget", "../cache"}}),
              "Remote resource target path contains unsafe segments.");
}

TEST_F(RemoteResourceCommands, RefusesALinkAnywhereOnTheRemovalPath) {
    const fs::path outside = env.root() / "outside";
    test::write_file(outside / "victim.txt", "keep");
    fs::create_directories(downloads());
    fs::create_directory_symlink(outside, downloads() / "dir-link");
    fs::create_symlink(outside / "victim.txt", downloads() / "file-link");
    for (const char* target : {"dir-link/victim.txt", "dir-link", "file-link"}) {
        EXPECT_EQ(commands.error("remove_remote_download", Json{{"relativeTarget", target}}),
                  "Remote resource target path passes through a symbolic link.")
            << target;
    }
    EXPECT_EQ(test::read_file(outside / "victim.txt"), "keep");
    EXPECT_TRUE(fs::is_symlink(downloads() / "file-link"));

    // The downloads folder itself as a link.
    fs::remove_all(downloads());
    fs::create_directory_symlink(outside, downloads());
    EXPECT_EQ(commands.error("remove_remote_download", Json{{"relativeTarget", "victim.txt"}}),
              "Remote resource target path passes through a symbolic link.");
    EXPECT_EQ(test::read_file(outside / "victim.txt"), "keep");
}

}  // namespace
}  // namespace quorvane::system
