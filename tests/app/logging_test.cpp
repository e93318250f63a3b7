/*
 * Checks how a log record travels from its fields to a line on disk. The formatting tests pin the
 * text and the day's file name, the folder tests pin where that file may lie, and the writer tests
 * pin that a record's own time picks the file it goes to. The queue tests then put the writer
 * behind a thread, where a record is written, counted as dropped or handed to a fallback. Times
 * are fixed UTC milliseconds, so no result depends on the clock, and files are read back once the
 * writer is gone or the queue is flushed.
 */
#include "app/logging.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;

// 2026-03-14T23:59:59.123Z and the next day.
constexpr long long kLateEvening = 1'773'532'799'123;
// Two seconds past 23:59:59.123 is 00:00:01.123 on the 15th, so the pair straddles midnight UTC.
constexpr long long kNextMorning = kLateEvening + 2'000;

TEST(LogFormat, UtcTimeLevelTargetMessage) {
    const log::Record record{log::Level::Warn, "quorvane_lib::commands::storage", "disk almost full", kLateEvening};
    // The level is right-aligned to five characters, hence two spaces before WARN and one before
    // ERROR. Milliseconds are printed as six digits: 123 becomes .123000.
    EXPECT_EQ(format_log_line(record, false),
              "2026-03-14T23:59:59.123000Z  WARN quorvane_lib::commands::storage: disk almost full");
    // 5 ms after the epoch checks the zero padding: .005000, not .5.
    EXPECT_EQ(format_log_line({log::Level::Error, "quorvane_lib", "x", 5}, false),
              "1970-01-01T00:00:00.005000Z ERROR quorvane_lib: x");
    const std::string coloured = format_log_line(record, true);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_NE(coloured.find("disk almost full"), std::string::npos);
    EXPECT_EQ(log_file_name(kLateEvening), "storyboard.log.2026-03-14");
    EXPECT_EQ(log_file_name(kNextMorning), "storyboard.log.2026-03-15");
}

TEST(LogFolder, TemporaryFolderFirstThenTheWorkingFolder) {
    test::TempDir root;
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "cwd");
    EXPECT_EQ(log_folder_candidates(root / "tmp", root / "cwd"),
              (std::vector<fs::path>{root / "tmp/quorvane/logs", root / "cwd/logs"}));
    EXPECT_EQ(log_folder_candidates(root / "tmp", std::nullopt), (std::vector<fs::path>{root / "tmp/quorvane/logs"}));

    EXPECT_EQ(choose_log_folder(root / "tmp", root / "cwd"), root / "tmp/quorvane/logs");
    // The second candidate is not created once the first one serves.
    EXPECT_FALSE(fs::exists(root / "cwd/logs"));

    // "quorvane" under the temporary folder taken by a link (or another
    // user): the working folder's "logs" is used instead.
    test::TempDir other;
    fs::create_directories(other / "tmp");
    fs::create_directories(other / "elsewhere");
    fs::create_directory_symlink(other / "elsewhere", other / "tmp/quorvane");
    fs::create_directories(other / "cwd");
    EXPECT_EQ(choose_log_folder(other / "tmp", other / "cwd"), other / "cwd/logs");
    // Nothing was made through the link either, so the refusal came before any folder was created
    // behind it.
    EXPECT_FALSE(fs::exists(other / "elsewhere/logs"));
    EXPECT_EQ(choose_log_folder(other / "tmp", std::nullopt), std::nullopt);
}

TEST(DailyFile, AppendsWithinADayAndBeginsANewFileAfterMidnight) {
    test::TempDir dir;
    // A file left by an earlier run of the same day: its line must survive the open, which a
    // truncating open would lose.
    test::write_file(dir / "storyboard.log.2026-03-14", "earlier line\n");
    {
        auto writer = DailyFileWriter::open(dir.path(), kLateEvening);
        ASSERT_TRUE(writer);
        writer->write({log::Level::Warn, "quorvane_lib", "before midnight", kLateEvening});
        // The writer was opened for the 14th; this record's time alone moves it to the file of the
        // 15th.
        writer->write({log::Level::Warn, "quorvane_lib", "after midnight", kNextMorning});
        EXPECT_EQ(writer->current_file(), dir / "storyboard.log.2026-03-15");
    }
    EXPECT_EQ(test::read_file(dir / "storyboard.log.2026-03-14"),
              "earlier line\n2026-03-14T23:59:59.123000Z  WARN quorvane_lib: before midnight\n");
    EXPECT_EQ(test::read_file(dir / "storyboard.log.2026-03-15"),
              "2026-03-15T00:00:01.123000Z  WARN quorvane_lib: after midnight\n");
}

// What stands at the day's name decides whether the writer opens: a FIFO
// there would hold the log's thread until a reader came, so it is refused.
TEST(DailyFile, OpensOnlyARegularFileInAFolderThatExists) {
    test::TempDir dir;
    // A missing folder is refused, not created.
    EXPECT_FALSE(DailyFileWriter::open(dir / "missing", kLateEvening));
    ASSERT_EQ(::mkfifo((dir / "storyboard.log.2026-03-14").c_str(), 0600), 0);
    EXPECT_FALSE(DailyFileWriter::open(dir.path(), kLateEvening));

    // A new day's file is made for this user as fopen would make it.
    test::TempDir fresh;
    // The mask is pinned so the expected mode does not depend on who runs the test: 0666 without
    // 022 gives 0644. It is put back before the assertions, which could leave the test early.
    const mode_t mask = ::umask(022);
    auto writer = DailyFileWriter::open(fresh.path(), kLateEvening);
    ::umask(mask);
    ASSERT_TRUE(writer);
    struct stat info {};
    ASSERT_EQ(::stat(writer->current_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(QueuedFile, WritesOnItsOwnThreadAndDropsWhenFull) {
    test::TempDir dir;
    // Five thousand records against a limit of 1'000: how many are dropped depends on how fast the
    // thread writes, so the checks below use sums and bounds, not an exact count.
    QueuedFileLog queued(DailyFileWriter::open(dir.path(), kLateEvening), 1'000);
    for (int i = 0; i < 5'000; ++i) queued.push({log::Level::Warn, "t", "record " + std::to_string(i), kLateEvening});
    queued.flush();
    const std::string text = test::read_file(dir / "storyboard.log.2026-03-14");
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    // No record may vanish uncounted: 1'200 lines written, say, must go with 3'800 dropped.
    EXPECT_EQ(lines + queued.dropped(), 5'000u);
    EXPECT_GE(lines, 1'000u);
    EXPECT_NE(text.find("record 0\n"), std::string::npos);
}

// The writer opens on the queue's thread (its folder may not answer): lines
// handed in meanwhile wait in memory and are written once it opens; when
// it opens none they go to the fallback.
TEST(QueuedFile, LinesWaitUntilTheWriterOpensOrGoToTheFallback) {
    test::TempDir dir;
    // Holds the opener below until set_value(), standing in for a folder that does not answer.
    std::promise<void> answers;
    std::shared_future<void> answered = answers.get_future().share();
    {
        QueuedFileLog queued(
            [&, answered] {
                answered.wait();
                return DailyFileWriter::open(dir.path(), kLateEvening);
            },
            [](const log::Record&) { ADD_FAILURE() << "the fallback took a line"; });
        for (int i = 0; i < 3; ++i) queued.push({log::Level::Warn, "t", "held " + std::to_string(i), kLateEvening});
        // The opener is still blocked, so a flush with a limit has to give up and say so rather
        // than hang.
        EXPECT_FALSE(queued.flush(std::chrono::milliseconds(50)));
        EXPECT_EQ(queued.current_file(), std::filesystem::path());
        answers.set_value();
        EXPECT_TRUE(queued.flush());
        // One file in the folder: the held lines went to a single day's file.
        EXPECT_EQ(std::count_if(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator(),
                                [](const auto&) { return true; }),
                  1);
    }
    const std::string text = test::read_file(dir / "storyboard.log.2026-03-14");
    EXPECT_NE(text.find("held 0\n"), std::string::npos);
    EXPECT_NE(text.find("held 2\n"), std::string::npos);

    std::mutex mutex;
    std::vector<std::string> console;
    {
        // An opener that returns null is how "no file could be opened" is told; the fallback then
        // gets the record itself, unformatted.
        QueuedFileLog queued([] { return std::unique_ptr<DailyFileWriter>(); },
                             [&](const log::Record& record) {
                                 std::lock_guard lock(mutex);
                                 console.push_back(record.message);
                             });
        queued.push({log::Level::Warn, "t", "to the console", kLateEvening});
        EXPECT_TRUE(queued.flush());
    }
    EXPECT_EQ(console, std::vector<std::string>{"to the console"});
}

}  // namespace
}  // namespace quorvane::app
