/*
 * Checks the scan of a script package folder: which files are read as documents, which are merely
 * listed, and what ends the scan with an error. The fixture makes an empty root inside a temporary
 * folder, and each test fills it with files, links or special files before scanning. Since the
 * tests look at names, order, sizes and error texts on a real file system, they rely on POSIX
 * calls for pipes, sockets and links. The last test sends the same scan through its command and
 * compares the JSON byte for byte.
 */
#include "packages/script_package_scan.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "codec/codec.hpp"
#include "packages/commands.hpp"
#include "packages/script_package_scan_codec.hpp"
#include "support/command_calls.hpp"
#include "support/command_host.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::packages {
namespace {

namespace fs = std::filesystem;
using quorvane::test::TempDir;
using quorvane::test::write_file;

class ScriptPackageScan : public ::testing::Test {
protected:
    // The root is one level below the temporary folder, which leaves room for siblings and outside
    // targets that links can point to.
    fs::path root() const { return dir / "pkg"; }
    // Creates the folders on the way, so a path such as `notes/storyboard.md/inside.md` makes a
    // folder with a document's name. Calling it again for the same path replaces the content.
    void file(const fs::path& relative, std::string_view content = "x") {
        fs::create_directories((root() / relative).parent_path());
        write_file(root() / relative, content);
    }
    ScriptPackageScanResult scan(const fs::path& path) {
        auto result = scan_script_package(path.string());
        EXPECT_TRUE(result) << result.error();
        // EXPECT_TRUE does not stop the test, so a failed scan is answered with an empty result
        // instead of reading a value that is not there.
        return result ? std::move(*result) : ScriptPackageScanResult{};
    }
    std::string scan_error(const fs::path& path) {
        auto result = scan_script_package(path.string());
        EXPECT_FALSE(result) << path;
        return result ? std::string() : result.error();
    }
    // Keeps the order of the scan, so comparing these lists checks the sorting as well as the
    // names.
    static std::vector<std::string> paths(const ScriptPackageScanResult& result, bool ignored) {
        std::vector<std::string> out;
        if (ignored) {
            for (const auto& f : result.ignored_files) out.push_back(f.relative_path);
        } else {
            for (const auto& f : result.files) out.push_back(f.relative_path);
        }
        return out;
    }

    // `dir` is already built when this body runs, although it is declared further down.
    ScriptPackageScan() { fs::create_directories(root()); }

    TempDir dir{"scan-test"};
};

TEST_F(ScriptPackageScan, AnEmptyFolderGivesEmptyListsAndTheFinalPath) {
    const auto result = scan(root());
    EXPECT_EQ(result.root_path, fs::canonical(root()).string());
    EXPECT_TRUE(result.files.empty());
    EXPECT_TRUE(result.ignored_files.empty());
    EXPECT_EQ(result.total_text_bytes, 0u);
    // The same folder given with a trailing slash, a "." step or relative to
    // the current folder resolves to the same final path.
    EXPECT_EQ(scan(root().string() + "/").root_path, result.root_path);
    // Appending an empty component adds a slash, so this path ends in `pkg/./`.
    EXPECT_EQ(scan(root() / "." / "").root_path, result.root_path);
    // The current folder belongs to the whole process, so it is put back before later tests run.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_EQ(scan("pkg").root_path, result.root_path);
    fs::current_path(before);
}

TEST_F(ScriptPackageScan, RecognisesExactNamesAtExactPlacesInByteOrder) {
    file("a.md");
    file("B.md");
    file("Storyboard.md");
    file("storyboard.md", "# Board\n");
    file("assets/scene-prompts.md", "scenes");
    file("assets/storyboard.md");
    file("notes/storyboard.md/inside.md");  // a folder named like a document
    file("outputs/storyboard.md");
    file("outputs/episode-1/storyboard.md", "ep1");
    file("outputs/episode-1/scene-prompts.md");
    file("outputs/episode-1/extra/storyboard.md");
    file("outputs/Episode-2/motion-prompts.md", "");
    const auto result = scan(root());
    // Order goes by byte value, where capitals come before small letters: `outputs/Episode-2`
    // precedes `outputs/episode-1`, and below `B.md` and `Storyboard.md` precede `a.md`.
    EXPECT_EQ(paths(result, false),
              (std::vector<std::string>{"assets/scene-prompts.md", "outputs/Episode-2/motion-prompts.md",
                                        "outputs/episode-1/storyboard.md", "storyboard.md"}));
    // A known name in the wrong place is ignored: `storyboard.md` counts at the root and one
    // folder below `outputs`, but not in `assets`, directly in `outputs` or two folders below it.
    // `Storyboard.md` fails on its capital.
    EXPECT_EQ(paths(result, true),
              (std::vector<std::string>{"B.md", "Storyboard.md", "a.md", "assets/storyboard.md",
                                        "notes/storyboard.md/inside.md", "outputs/episode-1/extra/storyboard.md",
                                        "outputs/episode-1/scene-prompts.md", "outputs/storyboard.md"}));
    EXPECT_EQ(result.files[0].name, "scene-prompts.md");
    EXPECT_EQ(result.files[0].content, "scenes");
    // An empty document is still a recognised file, with size 0 and empty content.
    EXPECT_EQ(result.files[1].byte_size, 0u);
    EXPECT_EQ(result.files[1].content, "");
    // The total adds up the recognised files alone: "scenes" is 6 bytes, the empty file 0, "ep1" 3
    // and "# Board\n" 8, which makes 17.
    EXPECT_EQ(result.total_text_bytes, 6u + 0u + 3u + 8u);
    EXPECT_EQ(result.ignored_files[0].byte_size, 1u);
}

TEST(ScriptPackageRecognition, ShapesOfThePath) {
    // Each place has its own set of names: `reference-index.md` is known at the root and in
    // `assets`, while `motion-prompts.md` is not known in `assets`, nor `prop-prompts.md` below
    // `outputs/x`. An empty folder name, as in `outputs//storyboard.md`, does not count as an
    // episode folder.
    const std::pair<std::string_view, bool> cases[] = {
        {"storyboard.md", true},
        {"reference-index.md", true},
        {"assets/reference-index.md", true},
        {"assets/motion-prompts.md", false},
        {"outputs/x/script-breakdown.md", true},
        {"outputs//storyboard.md", false},
        {"outputs/x/prop-prompts.md", false},
        {"Assets/scene-prompts.md", false},
        {"a/b/c/storyboard.md", false},
        {"", false},
    };
    for (const auto& [path, recognised] : cases) EXPECT_EQ(is_recognized_script_package_file(path), recognised) << path;
}

// Relative link targets are resolved from the folder that holds the link, so `..` inside `docs`
// leads back to the root.
TEST_F(ScriptPackageScan, LinksInsideAreFollowedAndLinksOutFail) {
    file("docs/storyboard.md");
    file("storyboard.md", "board");
    fs::create_directory_symlink("docs", root() / "alias");      // comes first: walked under its own name
    fs::create_symlink("storyboard.md", root() / "zz-copy.md");  // a file under two names is listed twice
    fs::create_directory_symlink("..", root() / "docs" / "up");  // back up the tree: walked already
    const auto result = scan(root());
    // `alias` sorts before `docs` and both are the same folder, so its document is listed under
    // `alias` and `docs` is skipped as already walked. Without that check the `up` link would make
    // the walk endless.
    EXPECT_EQ(paths(result, true), (std::vector<std::string>{"alias/storyboard.md", "zz-copy.md"}));
    EXPECT_EQ(paths(result, false), (std::vector<std::string>{"storyboard.md"}));
    // The size is that of the target, "board" with 5 bytes, not the length of the link.
    EXPECT_EQ(result.ignored_files[1].byte_size, 5u);

    // The chosen path itself may be a link: the target is the root.
    fs::create_directory_symlink(root(), dir / "link-to-pkg");
    EXPECT_EQ(scan(dir / "link-to-pkg").root_path, fs::canonical(root()).string());

    // A sibling whose name merely starts with the root's is outside.
    fs::create_directories(dir / "pkg2");
    write_file(dir / "pkg2" / "x.md", "x");
    fs::create_symlink(dir / "pkg2" / "x.md", root() / "docs" / "sneaky.md");
    // The link was made in `docs`, but the walk meets it first through `alias`, and the message
    // gives the path as walked.
    EXPECT_EQ(scan_error(root()), "package path escapes selected root: alias/sneaky.md");
}

TEST_F(ScriptPackageScan, BrokenEntriesEndTheScanWithTheirText) {
    // One broken link ends the whole scan, even under a name that would merely have been listed.
    // Each bad entry is removed before the next, so that one error does not hide another.
    fs::create_symlink("nowhere.md", root() / "dangling.md");
    EXPECT_EQ(scan_error(root()), "failed to read package entry metadata: No such file or directory (os error 2)");
    fs::remove(root() / "dangling.md");

    fs::create_directory_symlink(dir.path(), root() / "outside");
    EXPECT_EQ(scan_error(root()), "package path escapes selected root: outside");
    fs::remove(root() / "outside");

    write_file(dir / "plain.txt", "x");
    EXPECT_EQ(scan_error(dir / "plain.txt"), "selected package root must be a directory");
    const fs::path missing = dir / "missing";
    EXPECT_EQ(scan_error(missing),
              "failed to open package entry " + missing.string() + ": No such file or directory (os error 2)");
}

TEST_F(ScriptPackageScan, SpecialFilesAreListedUnreadEvenAtRecognisedNames) {
    file("a.md");
    // Opening a pipe for reading normally waits for a writer, so a scan that opened this entry
    // could hang the test.
    ASSERT_EQ(::mkfifo((root() / "storyboard.md").c_str(), 0644), 0);
    // A socket cannot be opened for reading at all.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (root() / "reference-index.md").string();
    // sun_path is a small fixed array; staying strictly below its size keeps a zero byte at the
    // end, which the `{}` above has put there.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    // Binding is what creates the socket's entry in the folder.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink("/dev/zero", root() / "script-breakdown.md");  // a device: a link out fails first

    EXPECT_EQ(scan_error(root()), "package path escapes selected root: script-breakdown.md");
    fs::remove(root() / "script-breakdown.md");

    const auto result = scan(root());
    ::close(sock);
    EXPECT_TRUE(result.files.empty());
    EXPECT_EQ(paths(result, true), (std::vector<std::string>{"a.md", "reference-index.md", "storyboard.md"}));
    // Entry 2 is the pipe `storyboard.md`: it is listed with size 0 although its name is a
    // document's.
    EXPECT_EQ(result.ignored_files[2].byte_size, 0u);
}

TEST_F(ScriptPackageScan, SizeLimitsHoldAtAndOnePastTheBound) {
    // The limit is inclusive: a file of exactly this size is read, and one byte more is an error.
    const std::string four_mib(kMaxScriptPackageFileBytes, 'a');
    file("storyboard.md", four_mib);
    EXPECT_EQ(scan(root()).total_text_bytes, kMaxScriptPackageFileBytes);
    file("storyboard.md", four_mib + "b");
    EXPECT_EQ(scan_error(root()), "recognized script package file exceeds 4 MiB: storyboard.md");
    // An unrecognised file of any size is only listed.
    fs::rename(root() / "storyboard.md", root() / "big.bin");
    EXPECT_EQ(scan(root()).ignored_files.at(0).byte_size, kMaxScriptPackageFileBytes + 1);

    // Six documents of 4 MiB reach the 24 MiB total exactly. `big.bin` is still in the folder but
    // is not counted, as it is not recognised.
    for (const char* name : {"storyboard.md", "script-breakdown.md", "character-prompts.md", "scene-prompts.md",
                             "prop-prompts.md", "motion-prompts.md"}) {
        file(name, four_mib);
    }
    EXPECT_EQ(scan(root()).total_text_bytes, kMaxScriptPackageTotalBytes);
    // A single further byte of recognised text goes over the total, although this file is far
    // below its own limit.
    file("reference-index.md", "1");
    EXPECT_EQ(scan_error(root()), "recognized script package text exceeds 24 MiB total");
}

TEST_F(ScriptPackageScan, TextMustBeUtf8AndNamesBecomeText) {
    file("\xff-notes.txt", "not read");
    file("storyboard.md", "\xef\xbb\xbf# With a byte-order mark\r\n");
    const auto result = scan(root());
    ASSERT_EQ(result.ignored_files.size(), 1u);
    // The byte 0xff cannot occur in UTF-8, so the name shows U+FFFD, the bytes ef bf bd, in its
    // place. A bad name is thus repaired, while bad document text is an error.
    EXPECT_EQ(result.ignored_files[0].name, "\xef\xbf\xbd-notes.txt");
    EXPECT_EQ(result.ignored_files[0].relative_path, "\xef\xbf\xbd-notes.txt");
    // The byte-order mark and the carriage return come back untouched.
    EXPECT_EQ(result.files.at(0).content, "\xef\xbb\xbf# With a byte-order mark\r\n");

    // UTF-16 text with its byte-order mark. The length is given because the literal holds zero
    // bytes, and `\0001` is a zero byte followed by the digit 1, since an octal escape takes at
    // most three digits.
    file("storyboard.md", std::string("\xff\xfe#\0 \0U\0T\0F\0-\0001\0006\0", 18));
    EXPECT_EQ(scan_error(root()), "recognized script package file is not valid UTF-8: storyboard.md");
}

TEST_F(ScriptPackageScan, TheCommandAnswersCompactJsonInOrder) {
    file("storyboard.md", "s");
    file("z.txt", "zz");
    ipc::CommandHost host;
    register_package_commands(host.registry);
    quorvane::test::CommandCalls calls{host.registry, host.shell};
    const auto answer = calls.call("scan_quorvane_script_package", {{"rootPath", root().string()}});
    ASSERT_TRUE(answer.ok) << answer.json;
    // The path is quoted by the same codec that writes the answer, so characters that need
    // escaping match.
    std::string root_text;
    codec::append_quoted(root_text, fs::canonical(root()).string());
    EXPECT_EQ(answer.json,
              R"({"rootPath":)" + root_text +
                  R"(,"files":[{"relativePath":"storyboard.md","name":"storyboard.md","byteSize":1,)"
                  R"("content":"s"}],"ignoredFiles":[{"relativePath":"z.txt","name":"z.txt","byteSize":2}],)"
                  R"("totalTextBytes":1})");
    fs::remove_all(root() / "storyboard.md");
    fs::remove_all(root() / "z.txt");
    // With no files left the member is an empty array, not null and not missing.
    EXPECT_EQ(calls.ok("scan_quorvane_script_package", {{"rootPath", root().string()}})["files"], codec::Json::array());
    EXPECT_FALSE(calls.call("scan_quorvane_script_package", codec::Json::object()).ok);
}

}  // namespace
}  // namespace quorvane::packages
