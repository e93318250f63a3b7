// The clipboard's file list: the uri-list parser, the existence filter and
// xclip's outcomes, against fake xclip programs.
#include "system/clipboard_file_list.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/command_calls.hpp"
#include "support/command_host.hpp"
#include "support/fake_executable.hpp"
#include "support/temp_dir.hpp"
#include "system/desktop_commands.hpp"

namespace quorvane::system {
namespace {

namespace fs = std::filesystem;
using quorvane::test::ScopedEnv;
using quorvane::test::TempDir;
using quorvane::test::write_fake_executable;
using quorvane::test::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A refused entry drops only itself, not the list: the cases for other hosts, other schemes,
// relative paths and NUL bytes each end with a good URI that must still come through. Order is
// kept, since the vectors are compared element by element.
TEST(UriList, KeepsLocalFileUrisInOrder) {
    struct Case {
        const char* name;
        std::string list;
        std::vector<fs::path> paths;
    };
    const std::vector<Case> cases{
        {"empty host", "file:///home/a.png", {"/home/a.png"}},
        {"localhost in any case", "file://LocalHost/home/a.png", {"/home/a.png"}},
        {"no authority", "file:/home/a.png", {"/home/a.png"}},
        {"scheme case", "FILE:///a", {"/a"}},
        {"CRLF and LF", "file:///a\r\nfile:///b\nfile:///c\r\n", {"/a", "/b", "/c"}},
        {"comments and blanks", "# copied\n\n   \nfile:///a\n#file:///b\n", {"/a"}},
        {"percent-decoded", "file:///tmp/%E5%88%86%E9%95%9C%20one.png", {"/tmp/分镜 one.png"}},
        {"query and fragment cut", "file:///a%23b?x=1#top", {"/a#b"}},
        {"other hosts", "file://server/share/a\nfile:///b", {"/b"}},
        {"other schemes", "https://example.com/a.png\nsmb://x/y\nfile:///b", {"/b"}},
        {"relative", "file:a.png\nfile:///b", {"/b"}},
        {"a NUL byte names nothing", "file:///a%00b\nfile:///c", {"/c"}},
        {"no trailing newline", "file:///a", {"/a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_uri_list_file_paths(c.list), c.paths) << c.name;
}

TEST(ClipboardFiles, KeepsExistingRegularFilesCanonical) {
    TempDir dir;
    write_file(dir / "real/a.png", "a");
    write_file(dir / "b.png", "b");
    fs::create_symlink(dir / "real/a.png", dir / "link.png");
    fs::create_directories(dir / "folder");
    // Four paths go in and two come out, in input order: the folder is no regular file, gone.png
    // does not exist, and the link is answered as the file it points to, real/a.png.
    const auto files = existing_clipboard_files({dir / "b.png", dir / "folder", dir / "gone.png", dir / "link.png"});
    EXPECT_THAT(files, ElementsAre(fs::canonical(dir / "b.png").string(), fs::canonical(dir / "real/a.png").string()));
}

// Each test runs a small shell script in place of xclip, so the real process handling, exit codes
// and deadline are exercised. DISPLAY is set up front because read() fails without it, whatever
// the program would have answered.
class XclipTest : public ::testing::Test {
protected:
    XclipTest() { env.set("DISPLAY", ":99"); }

    // Writes the body as the fake program and runs it by its full path, so PATH plays no part
    // here. A second call in the same test writes the script to the same place again.
    base::Result<std::vector<std::string>> read_with(std::string_view body,
                                                     std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        return XclipFileList(write_fake_executable(dir / "bin", "xclip", body).string(), deadline).read();
    }

    TempDir dir;
    ScopedEnv env;
};

TEST_F(XclipTest, AnswersTheListedFilesThatExist) {
    write_file(dir / "one.png", "1");
    write_file(dir / "two words.mov", "2");
    // The first script line exits with 9 unless the arguments match exactly, so a changed command
    // line shows up as an error. The text is a printf format: %%20 prints as %20, which the parser
    // then decodes to the space in "two words.mov". The folder itself and missing.png are listed
    // too and must be filtered out.
    const std::string body =
        "[ \"$*\" = \"-selection clipboard -o -t text/uri-list\" ] || exit 9\n"
        "printf 'file://" +
        (dir / "two%%20words.mov").string() + "\\r\\n" + "file://" + dir.path().string() + "\\r\\n" + "file://" +
        (dir / "missing.png").string() + "\\r\\nfile://" + (dir / "one.png").string() + "\\r\\n'\n";
    auto files = read_with(body);
    ASSERT_TRUE(files) << files.error();
    EXPECT_THAT(*files,
                ElementsAre(fs::canonical(dir / "two words.mov").string(), fs::canonical(dir / "one.png").string()));
}

TEST_F(XclipTest, OutcomesOfXclip) {
    struct Case {
        const char* name;
        std::string body;
        base::Result<std::vector<std::string>> expected;
    };
    // Exit code 1 alone does not decide the outcome: the message about a missing target means an
    // empty list, while other error text is passed on behind the prefix. Only a silent failure
    // falls back to the exit code.
    const std::vector<Case> cases{
        {"no uri-list on the clipboard", "echo 'Error: target text/uri-list not available' >&2; exit 1",
         std::vector<std::string>{}},
        {"text only", "printf 'hello world\\n'", std::vector<std::string>{}},
        {"cannot open the display", "echo 'Error: Can'\"'\"'t open display: :99' >&2; exit 1",
         base::fail("OpenClipboard failed: Error: Can't open display: :99")},
        {"fails without a word", "exit 3", base::fail("OpenClipboard failed: xclip exit code: 3")},
    };
    for (const Case& c : cases) EXPECT_EQ(read_with(c.body), c.expected) << c.name;
}

TEST_F(XclipTest, AHungXclipMeetsItsDeadline) {
    // With exec the shell becomes the sleep, so the process that was started is itself the one
    // that hangs. The 200 ms deadline has to end the read long before the 30 s are over.
    EXPECT_EQ(read_with("exec sleep 30", std::chrono::milliseconds(200)),
              base::Result<std::vector<std::string>>(base::fail("OpenClipboard failed: xclip timed out")));
}

TEST_F(XclipTest, NeedsADisplayAndAProgram) {
    EXPECT_EQ(XclipFileList((dir / "no-such-xclip").string()).read().error(),
              "OpenClipboard failed: No such file or directory (os error 2)");
    // The program now exists and would succeed, so the error can only come from the DISPLAY check.
    // The call above ran with DISPLAY set, which leaves the missing program as its only cause.
    env.unset("DISPLAY");
    EXPECT_EQ(read_with("exit 0").error(), "OpenClipboard failed: no X display (DISPLAY is not set)");
}

// The command finds xclip on PATH.
TEST_F(XclipTest, TheCommandReadsThroughXclipOnPath) {
    write_file(dir / "a.txt", "a");
    write_fake_executable(dir / "bin", "xclip", "printf 'file://" + (dir / "a.txt").string() + "\\n'");
    // The fake's folder goes in front so that it wins over an installed xclip; the old PATH stays
    // behind it for other programs.
    env.set("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
    ipc::CommandHost host;
    register_desktop_integration_commands(host.registry);
    const test::CommandCalls calls(host.registry, host.shell);
    EXPECT_EQ(calls.ok("read_system_clipboard_file_paths"),
              codec::Json::array({fs::canonical(dir / "a.txt").string()}));
}

}  // namespace
}  // namespace quorvane::system
