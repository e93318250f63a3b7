#include "system/file_saves.hpp"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "base/os_error.hpp"
#include "file/writer_temporary.hpp"
#include "support/command_fixture.hpp"
#include "support/other_account.hpp"
#include "support/temp_dir.hpp"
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

// A path that names a folder fails as the system's open would, and leaves no
// folder behind that the failed save made.
TEST_F(FileSaves, APathNamingAFolderCreatesNothing) {
    for (const std::string rest : {"new/x.txt/", "new/sub/..", "new/sub/.", "new/x.txt//"}) {
        const std::string error =
            commands.error("save_text_file", Json{{"path", (dir() / rest).string()}, {"content", "x"}});
        EXPECT_EQ(error, "Failed to write file: " + base::os_error_text(EISDIR)) << rest;
        EXPECT_FALSE(fs::exists(dir() / "new")) << rest;
    }
}

// A save replaces only a regular file: a FIFO, a socket or a device node,
// named directly or through a link, is refused and stays as it was, and
// nothing is made beside it.
TEST_F(FileSaves, WhatIsNotARegularFileIsRefusedAndStays) {
    fs::create_directories(dir());
    ASSERT_EQ(::mkfifo((dir() / "pipe").c_str(), 0600), 0);
    fs::create_symlink(dir() / "pipe", dir() / "to-pipe");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir() / "sock").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::vector<std::pair<std::string, fs::path>> targets = {
        {"pipe", dir() / "pipe"}, {"to-pipe", dir() / "pipe"}, {"sock", dir() / "sock"}};
    // The null device's numbers, made here where the system allows it (a
    // device reached through a link is the case a privileged user meets).
    if (::mknod((dir() / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
        fs::create_symlink(dir() / "null", dir() / "to-null");
        targets.emplace_back("to-null", dir() / "null");
    }
    for (const auto& [name, held] : targets) {
        SCOPED_TRACE(name);
        const auto kind = fs::symlink_status(held).type();
        for (const char* command : {"save_text_file", "save_binary_file"}) {
            const Json content = std::string_view(command) == "save_text_file" ? Json("new") : Json::array({1, 2});
            EXPECT_EQ(commands.error(command, Json{{"path", (dir() / name).string()}, {"content", content}}),
                      "Failed to write file: not a regular file");
        }
        EXPECT_EQ(fs::symlink_status(held).type(), kind);
    }
    EXPECT_TRUE(fs::is_symlink(dir() / "to-pipe"));
    EXPECT_TRUE(holds_no_temp_files(dir()));
    ::close(sock);
}

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// A writer killed mid-write left its locked temporary beside the file: the
// next save of that file removes it, and only names of exactly that form
// whose lock is free.
TEST_F(FileSaves, TheNextSaveRemovesADeadWritersTemporary) {
    fs::create_directories(dir());
    const std::string dead = std::to_string(dead_pid());
    const std::string marked = "doc.txt" + std::string(file::kWriterTemporaryMarker);
    auto live = file::create_writer_temporary(dir() / "doc.txt", 0600);
    ASSERT_TRUE(live);
    const std::vector<std::string> removed = {marked + "00000000000000ab", marked + "00000000000000ab-journal"};
    const std::vector<std::string> kept = {
        live->name,                                  // a live writer's
        "doc.txt.tmp-" + dead + "-1700000000000-0",  // the old form: not ours to judge
        marked + "00000000000000ab.keep",            // not of our form
        "other.txt" + std::string(file::kWriterTemporaryMarker) + "00000000000000ab",  // another file's
    };
    for (const auto& name : removed) test::write_file(dir() / name, "half");
    for (const auto& name : kept)
        if (name != live->name) test::write_file(dir() / name, "half");
    ASSERT_TRUE(save_text_file((dir() / "doc.txt").string(), "whole"));
    EXPECT_EQ(test::read_file(dir() / "doc.txt"), "whole");
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir() / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir() / name)) << name;
}

// What `save` answers when the nobody account runs it in a child process:
// "ok", the error text, or nothing when no answer came within 10 s (the save
// hung; the child is killed).
std::optional<std::string> answer_as_nobody(const std::function<base::Status()>& save) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string answer = "could not become nobody";
        if (test::become_user(test::kNobodyUid)) {
            const auto saved = save();
            answer = saved ? "ok" : saved.error();
        }
        [[maybe_unused]] const auto written = ::write(pipe_fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    bool answered = false;
    pollfd ready{pipe_fds[0], POLLIN, 0};
    while (::poll(&ready, 1, 10'000) > 0) {
        char chunk[512];
        const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
        if (n <= 0) {
            answered = true;
            break;
        }
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (!answered) ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (!answered) return std::nullopt;
    return answer;
}

// Where no temporary may be made beside the target (a folder the user may not
// create in) the bytes go into the target in place; where the rename may not
// replace it (another user's file in a sticky folder) they are copied over
// it. Either way a FIFO target is refused at once instead of waiting for a
// reader.
TEST(FileSavesAsAnotherUser, AFifoTargetAnswersAtOnce) {
    if (!test::can_become_user(test::kNobodyUid))
        GTEST_SKIP() << "the save as a second user needs root, and a sandbox may refuse it";
    auto reachable = test::temp_dir_for_other_users();
    if (!reachable) GTEST_SKIP() << "no temporary folder the nobody account can reach";
    const test::TempDir& dir = *reachable;
    fs::create_directories(dir / "locked");
    fs::create_directories(dir / "sticky");
    fs::permissions(dir / "sticky", fs::perms::all | fs::perms::sticky_bit);
    const struct {
        const char* target;
        bool fifo;
        std::string answer;
    } cases[] = {
        {"locked/fifo", true, "Failed to write file: not a regular file"},
        {"locked/plain.txt", false, "ok"},
        {"sticky/fifo", true, "Failed to write file: not a regular file"},
        {"sticky/plain.txt", false, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const fs::path target = dir / c.target;
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(target.c_str(), 0666), 0);
        } else {
            test::write_file(target, "old");
        }
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
        const auto answer = answer_as_nobody([&] { return save_text_file(target.string(), "new"); });
        ASSERT_TRUE(answer) << "the save hung";
        EXPECT_EQ(*answer, c.answer);
        if (c.fifo) {
            EXPECT_TRUE(fs::is_fifo(fs::symlink_status(target)));
        } else {
            EXPECT_EQ(test::read_file(target), "new");
        }
        EXPECT_TRUE(holds_no_temp_files(target.parent_path()));
    }
}

}  // namespace
}  // namespace quorvane::system
