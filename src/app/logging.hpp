#pragma once
// Logging as the application sets it up at start: the fixed filter, then a
// daily file "storyboard.log.YYYY-MM-DD" (UTC date) in the first log folder
// that can be made, written by one background thread behind a bounded queue;
// without a log folder, the console.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace quorvane::app {

inline constexpr std::string_view kLogFilePrefix = "storyboard.log";
inline constexpr std::size_t kLogQueueCapacity = 128'000;
// How long an exit waits for the log's lines to be written, and for its
// writer's thread to end: a log folder that stopped answering keeps them.
inline constexpr std::chrono::milliseconds kLogFlushWait{3000};

// One record as a line (without the line feed): RFC 3339 UTC time with six
// fractional digits, level, target and colon, message.
std::string format_log_line(const log::Record& record, bool colour);

// "storyboard.log.2026-03-14" for a time in milliseconds since the epoch.
std::string log_file_name(long long unix_ms);

// The log folder candidates in order: "quorvane/logs" under the temporary
// folder, then "logs" under the working folder (when it is known).
std::vector<std::filesystem::path> log_folder_candidates(const std::filesystem::path& temp_dir,
                                                         const std::optional<std::filesystem::path>& cwd);
// The first candidate that can be made (a folder of this user, not a link).
std::optional<std::filesystem::path> choose_log_folder(const std::filesystem::path& temp_dir,
                                                       const std::optional<std::filesystem::path>& cwd);

// Appends records to the day's file in `folder`; a record of a new UTC day
// begins that day's file. Not thread-safe: only the writer thread uses it.
class DailyFileWriter {
public:
    // Opens today's file; nothing when it cannot be opened.
    static std::unique_ptr<DailyFileWriter> open(const std::filesystem::path& folder, long long now_ms);
    ~DailyFileWriter();
    void write(const log::Record& record);
    const std::filesystem::path& current_file() const { return path_; }

private:
    DailyFileWriter(std::filesystem::path folder, std::filesystem::path path, std::FILE* file);
    std::filesystem::path folder_;
    std::filesystem::path path_;
    std::FILE* file_;
};

// A bounded queue in front of a DailyFileWriter with its own thread. Handing
// a record in never waits: a full queue drops it.
class QueuedFileLog {
public:
    QueuedFileLog(std::unique_ptr<DailyFileWriter> writer, std::size_t capacity = kLogQueueCapacity);
    // The writer opened by `open_writer` on the queue's own thread, records
    // held in the queue meanwhile; when it opens none, records go to
    // `fallback`.
    QueuedFileLog(std::function<std::unique_ptr<DailyFileWriter>()> open_writer,
                  std::function<void(const log::Record&)> fallback, std::size_t capacity = kLogQueueCapacity);
    ~QueuedFileLog();
    QueuedFileLog(const QueuedFileLog&) = delete;
    QueuedFileLog& operator=(const QueuedFileLog&) = delete;

    void push(const log::Record& record);
    // Waits until every record handed in so far is written (tests, exit),
    // at most `at_most`; false when some are not.
    bool flush(std::chrono::milliseconds at_most = kLogFlushWait);
    // Empty while no writer is open.
    std::filesystem::path current_file() const;
    std::size_t dropped() const;

private:
    void start();
    struct State;
    std::shared_ptr<State> state_;
};

struct LoggingSetup {
    std::shared_ptr<QueuedFileLog> file_log;
};

// Sets the fixed filter and installs the log's queue, once per process
// (later calls install nothing and return an empty setup). Its thread makes
// the folder and opens the file; without them the lines go to `console`
// (standard output unless a transport owns it). Nothing here touches a
// file system: the caller never waits on the temporary folder.
LoggingSetup setup_logging(const std::filesystem::path& temp_dir, const std::optional<std::filesystem::path>& cwd,
                           std::FILE* console = stdout);

// Writes what the installed file writer still holds (before a planned exit).
void flush_logging();

}  // namespace quorvane::app
