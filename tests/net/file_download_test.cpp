/*
 * Downloads scripted replies from a local server into files and checks three things together: the
 * outcome, what the directory holds afterwards and the progress reports. Most tests go through
 * download_reply, which starts a server, opens the stream, attaches a recorder for the reports and
 * returns them with the outcome. Targets live in fresh temporary directories, so a plain listing
 * of names shows a leftover temporary file. The long-body test goes round the helper, because it
 * calls the form that takes a directory descriptor.
 */
#include "net/file_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "net/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::net::file_download_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::Framing;
using test::Reply;

// Ten digits fit under this limit; twenty digits or kLimit + 1 letters do not. The error text
// checked further down spells the number out, so the two must change together.
constexpr std::uint64_t kLimit = 16;

// One download of `reply` into `dir / "target"`, recording each progress report.
struct Downloaded {
    // The byte count on success; on failure a kind, beside which the tests read the status, the
    // http error or the file error.
    std::expected<std::uint64_t, FileDownloadError> result;
    // Bytes received so far and the declared length, in the order the callback ran.
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
};

// The server lives until the return, so the transfer has to be over by then. The options come by
// value because the progress callback is overwritten here; one set by the caller would be lost.
Downloaded download_reply(const Reply& reply, const fs::path& target, FileDownloadOptions options) {
    static const HttpClient client;
    FakeHttpServer server;
    server.on("GET", "/file", reply);
    HttpRequest request;
    request.url = server.url("/file");
    auto stream = client.open(request);
    EXPECT_TRUE(stream) << stream.error().message;
    // A default error fills the result until the download has run, and is what the caller gets
    // when the stream did not open. The EXPECT above has then already failed the test; an ASSERT
    // cannot be used in a function that returns a value.
    Downloaded out{std::unexpected(FileDownloadError{}), {}};
    if (!stream) return out;
    // The lambda refers to the local result, so it may run only while this function does.
    options.progress = [&out](std::uint64_t received, std::optional<std::uint64_t> declared) {
        out.reports.emplace_back(received, declared);
    };
    out.result = download_to_file(*stream, target, options);
    return out;
}

FileDownloadOptions limited(std::uint64_t limit = kLimit) {
    FileDownloadOptions options;
    options.max_bytes = limit;
    return options;
}

// Sorted, because a directory iterator promises no order. Hidden names and subdirectories are
// listed too, so a temporary file with a leading dot would show.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

TEST(FileDownload, StoresTheWholeBodyAndReportsEachPiece) {
    test::TempDir dir;
    const fs::path target = dir / "target";
    // The gaps let the ten bytes arrive in pieces. The number of reports is not checked, since the
    // network may join or split them.
    Reply reply = Reply::bytes("0123", "application/octet-stream").then(20ms, "4567").then(20ms, "89");
    FileDownloadOptions options = limited();
    // A usual umask takes nothing from 0600, so the exact comparison of the mode below does not
    // depend on it.
    options.file.new_file_mode = 0600;
    const Downloaded done = download_reply(reply, target, options);
    ASSERT_TRUE(done.result) << done.result.error().http.message;
    EXPECT_EQ(*done.result, 10u);
    EXPECT_EQ(test::read_file(target), "0123456789");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Rising counts that end at the whole body, each with the declared length.
    ASSERT_FALSE(done.reports.empty());
    EXPECT_EQ(done.reports.back().first, 10u);
    for (std::size_t i = 0; i < done.reports.size(); ++i) {
        EXPECT_EQ(done.reports[i].second, 10u);
        // Growth is strict, so a report that repeats the last count fails. The first one has
        // nothing to compare with.
        if (i > 0) {
            EXPECT_GT(done.reports[i].first, done.reports[i - 1].first);
        }
    }
}

// Which statuses each rule refuses; a refused answer writes nothing.
TEST(FileDownload, StatusRules) {
    struct Case {
        int status;
        RefusedStatuses rule;
        bool refused;
    };
    // The rows sit at the edges of each rule: Errors lets 399 pass, refuses 400 and 599 and lets
    // 600 pass again, while AllButSuccess lets 299 pass and refuses 302.
    const Case cases[] = {
        {200, RefusedStatuses::Errors, false},        {302, RefusedStatuses::Errors, false},
        {399, RefusedStatuses::Errors, false},        {400, RefusedStatuses::Errors, true},
        {404, RefusedStatuses::Errors, true},         {599, RefusedStatuses::Errors, true},
        {600, RefusedStatuses::Errors, false},        {200, RefusedStatuses::AllButSuccess, false},
        {299, RefusedStatuses::AllButSuccess, false}, {302, RefusedStatuses::AllButSuccess, true},
        {404, RefusedStatuses::AllButSuccess, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " " << static_cast<int>(c.rule));
        // A new directory for each row, or the file of an accepted row would spoil the check that
        // a refused one wrote nothing.
        test::TempDir dir;
        FileDownloadOptions options = limited();
        options.refused = c.rule;
        // The 302 rows set no Location, so there is nothing to follow and the status itself
        // reaches the rule.
        const Downloaded done = download_reply(Reply::text("body", c.status), dir / "target", options);
        if (!c.refused) {
            ASSERT_TRUE(done.result);
            EXPECT_EQ(test::read_file(dir / "target"), "body");
            continue;
        }
        ASSERT_FALSE(done.result);
        EXPECT_EQ(done.result.error().failure, FileDownloadFailure::Status);
        EXPECT_EQ(done.result.error().status, c.status);
        EXPECT_TRUE(test::holds_no_files(dir.path()));
        EXPECT_TRUE(done.reports.empty());
    }
}

// Each failure leaves the old target whole and no temporary file beside it.
TEST(FileDownload, FailuresLeaveTheOldFileAndNoTemporary) {
    struct Case {
        const char* name;
        Reply reply;
        FileDownloadOptions options;
        FileDownloadFailure failure;
        std::uint64_t most_reported;  // the progress never passes this
    };
    // With the declared length let through, 17 bytes can be caught only by counting them as they
    // come.
    FileDownloadOptions streamed_only = limited();
    streamed_only.refuse_declared_over_limit = false;
    // The two "cut short" rows with a plain text reply differ in this option alone: the same reply
    // gives Transfer without it and Incomplete with it.
    FileDownloadOptions whole = limited();
    whole.require_whole_body = true;
    // The limit is far above the ten bytes, so the piece time-out is what ends the stalled row.
    FileDownloadOptions patient = limited(1000);
    patient.piece_timeout = 200ms;
    const std::string over(kLimit + 1, 'o');
    // The last number bounds the reports made before the failure. Chunked, 20 bytes against a
    // limit of 16 may be reported at 10 but not at 20.
    const std::vector<Case> cases = {
        {"declared over the limit: refused before reading", Reply::text(over), limited(), FileDownloadFailure::TooLarge,
         0},
        {"declared over the limit, counted", Reply::text(over), streamed_only, FileDownloadFailure::TooLarge, kLimit},
        {"counted over the limit", Reply::text("0123456789").then(10ms, "0123456789").with_framing(Framing::Chunked),
         limited(), FileDownloadFailure::TooLarge, kLimit},
        {"cut short", Reply::text("0123456789").drop_after(4), limited(), FileDownloadFailure::Transfer, 4},
        {"cut short, whole body wanted", Reply::text("0123456789").drop_after(4), whole,
         FileDownloadFailure::Incomplete, 4},
        {"chunked, cut before the last chunk, whole body wanted",
         Reply::text("0123456789").with_framing(Framing::Chunked).drop_after(4), whole, FileDownloadFailure::Transfer,
         4},
        {"declared empty, whole body wanted", Reply::text(""), whole, FileDownloadFailure::Incomplete, 0},
        {"empty without a length, whole body wanted", Reply::text("").with_framing(Framing::CloseDelimited), whole,
         FileDownloadFailure::Incomplete, 0},
        {"stalled past the piece time-out", Reply::text("0123456789").stall_after(3), patient,
         FileDownloadFailure::Transfer, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // Old content goes in first, so that reading it back shows the target was neither
        // truncated nor replaced.
        test::write_file(dir / "target", "old");
        const Downloaded done = download_reply(c.reply, dir / "target", c.options);
        ASSERT_FALSE(done.result);
        EXPECT_EQ(done.result.error().failure, c.failure);
        if (c.failure == FileDownloadFailure::TooLarge) {
            EXPECT_EQ(done.result.error().http.message, "response body exceeds the limit of 16 bytes");
        }
        EXPECT_EQ(test::read_file(dir / "target"), "old");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
        for (const auto& report : done.reports) EXPECT_LE(report.first, c.most_reported);
        // A bound of zero would still let a report of zero bytes pass, so here the list itself
        // must be empty.
        if (c.most_reported == 0) {
            EXPECT_TRUE(done.reports.empty());
        }
    }
}

TEST(FileDownload, AStalledPieceIsATimeOutButSlowPiecesAreNot) {
    test::TempDir dir;
    FileDownloadOptions options = limited(1000);
    // Ten pieces 200 ms apart: longer than one time-out in all, while each
    // gap leaves more than a second for a loaded machine.
    options.piece_timeout = 1500ms;
    Reply slow = Reply::text("a");
    // Each call appends to the same reply, so its return value can be dropped. Ten gaps of 200 ms
    // make about two seconds, past the 1.5 s allowed for one piece.
    for (int i = 0; i < 10; ++i) slow.then(200ms, "b");
    const Downloaded done = download_reply(slow, dir / "slow", options);
    ASSERT_TRUE(done.result) << done.result.error().http.message;
    EXPECT_EQ(test::read_file(dir / "slow"), "a" + std::string(10, 'b'));

    const Downloaded stalled = download_reply(Reply::text("0123456789").stall_after(3), dir / "stalled", options);
    ASSERT_FALSE(stalled.result);
    EXPECT_EQ(stalled.result.error().failure, FileDownloadFailure::Transfer);
    EXPECT_TRUE(stalled.result.error().http.is_timeout()) << stalled.result.error().http.message;
    // Both downloads share the directory: the finished one stays, and the stalled one leaves
    // neither a target nor a temporary file.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"slow"});
}

TEST(FileDownload, AFileThatCannotBeWrittenIsAFileFailure) {
    test::TempDir dir;
    // A directory can neither be opened for writing nor replaced by renaming a file onto it. The
    // server's answer is good, so the failure must come from the file side. The inner entry shows
    // that the directory was not cleared to make room.
    fs::create_directories(dir / "folder" / "inside");
    const Downloaded done = download_reply(Reply::text("body"), dir / "folder", limited());
    ASSERT_FALSE(done.result);
    EXPECT_EQ(done.result.error().failure, FileDownloadFailure::File);
    EXPECT_NE(done.result.error().file.error_number, 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"folder"});
    EXPECT_EQ(names_in(dir / "folder"), std::vector<std::string>{"inside"});
}

// Bodies long enough that the helper thread syncs while more arrives: the
// file holds the body exactly, through the _at form as well.
TEST(FileDownload, LongBodiesLandWhole) {
    std::string body(40u << 20, '\0');
    // Marks the start of each 4096-byte page with the low eight bits of its number, so lost or
    // swapped pages show. Page 1 gets 1; page 256 wraps to 0.
    for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i >> 12);
    test::TempDir dir;
    FakeHttpServer server;
    server.on("GET", "/file", Reply::bytes(body, "video/mp4"));
    const HttpClient client;
    HttpRequest request;
    request.url = server.url("/file");
    auto stream = client.open(request);
    ASSERT_TRUE(stream) << stream.error().message;
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // The name is relative to the open directory. The limit equals the body size, so a body that
    // exactly reaches the limit must pass.
    auto stored = download_to_file_at(*stream, folder, "long", limited(body.size()));
    ::close(folder);
    ASSERT_TRUE(stored) << stored.error().http.message;
    EXPECT_EQ(*stored, body.size());
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 40 MiB strings on a
    // mismatch.
    EXPECT_TRUE(test::read_file(dir / "long") == body);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"long"});
}

}  // namespace
}  // namespace quorvane::net::file_download_test
