/*
 * Turns log records into text lines and gets them to a daily file without making the logging
 * thread wait on the disk. setup_logging registers a sink that pushes each record into a bounded
 * queue; one background thread opens the file, then pops records and writes them, or passes them
 * to the console when no file opened. Both threads share a State guarded by one mutex, and the
 * background thread holds its own reference, so it can outlive the queue object. Lines still
 * queued at exit are lost unless flush_logging runs before the process ends.
 */
#include "app/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/blocking.hpp"
#include "base/time.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "shell/paths.hpp"

namespace quorvane::app {
namespace {

std::tm utc_time(long long unix_ms) {
    // Rounds down, not towards zero, so times before 1970 land in the right second: -1 ms gives
    // (-1 - 999) / 1000 = -1, which is 23:59:59 on 1969-12-31.
    const std::time_t seconds = static_cast<std::time_t>(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    return tm;
}

std::string_view level_colour(log::Level level) {
    switch (level) {
        case log::Level::Error: return "\x1b[31m";
        case log::Level::Warn: return "\x1b[33m";
        case log::Level::Info: return "\x1b[32m";
        case log::Level::Debug: return "\x1b[34m";
        case log::Level::Trace: return "\x1b[35m";
    }
    return "";
}

bool no_colour() {
    const char* value = std::getenv("NO_COLOR");
    // A variable that is set but empty counts as unset.
    return value != nullptr && *value != '\0';
}

// A function-local static, built on first use; it stays null until setup_logging fills it, and
// flush_logging relies on that.
std::shared_ptr<QueuedFileLog>& installed_file_log() {
    static std::shared_ptr<QueuedFileLog> log;
    return log;
}

}  // namespace

std::string format_log_line(const log::Record& record, bool colour) {
    const std::tm tm = utc_time(record.unix_ms);
    // The remainder of a negative time is negative in C++, so it is shifted into 0..999 to match
    // the rounding in utc_time: -1 gives 999, printed as .999000.
    const long long millis = ((record.unix_ms % 1000) + 1000) % 1000;
    const std::string time = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis * 1000);
    // Right-aligned to five columns so that the targets line up under each other.
    const std::string level = fmt::format("{:>5}", log::level_name(record.level));
    if (!colour) return fmt::format("{} {} {}: {}", time, level, record.target, record.message);
    return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", time, level_colour(record.level), level,
                       record.target, record.message);
}

std::string log_file_name(long long unix_ms) {
    const std::tm tm = utc_time(unix_ms);
    return fmt::format("{}.{:04}-{:02}-{:02}", kLogFilePrefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::vector<std::filesystem::path> log_folder_candidates(const std::filesystem::path& temp_dir,
                                                         const std::optional<std::filesystem::path>& cwd) {
    std::vector<std::filesystem::path> candidates{temp_dir / "quorvane" / "logs"};
    if (cwd) candidates.push_back(*cwd / "logs");
    return candidates;
}

std::optional<std::filesystem::path> choose_log_folder(const std::filesystem::path& temp_dir,
                                                       const std::optional<std::filesystem::path>& cwd) {
    // Under the shared temporary folder another user may own "quorvane":
    // every level must be ours, a real folder and closed to others.
    if (auto made = shell::ensure_private_subdirs(temp_dir, "quorvane/logs")) return *made;
    if (!cwd) return std::nullopt;
    // The user's own working folder: made if missing, left as it is otherwise,
    // but never followed through a link or into another user's folder.
    const auto logs = *cwd / "logs";
    // The error code is not read: the stat below decides, so a folder that already existed and one
    // just made pass the same test.
    std::error_code ec;
    file::create_directories(logs, ec);
    const auto info = file::stat_path(logs, false);
    if (!info || !S_ISDIR(info->st_mode) || info->st_uid != ::geteuid()) return std::nullopt;
    return logs;
}

namespace {

// The day's file for appending, made when missing (0666 less the umask, as
// fopen makes it); a FIFO there is refused rather than waited on.
std::FILE* open_for_append(const std::filesystem::path& path) {
    auto opened = file::open_regular_file_for_write(path, O_CREAT | O_APPEND, 0666);
    if (!opened) return nullptr;
    std::FILE* stream = ::fdopen(opened->get(), "a");
    // The stream owns the descriptor only once fdopen has succeeded; until then it stays with
    // `opened`, so a failure here does not leak it.
    if (stream != nullptr) opened->release();
    return stream;
}

}  // namespace

DailyFileWriter::DailyFileWriter(std::filesystem::path folder, std::filesystem::path path, std::FILE* file)
    : folder_(std::move(folder)), path_(std::move(path)), file_(file) {}

DailyFileWriter::~DailyFileWriter() {
    if (file_ != nullptr) std::fclose(file_);
}

// `now` only picks the first file; after that, write goes by the time of each record.
std::unique_ptr<DailyFileWriter> DailyFileWriter::open(const std::filesystem::path& folder, long long now) {
    auto path = folder / log_file_name(now);
    std::FILE* file = open_for_append(path);
    if (file == nullptr) return nullptr;
    return std::unique_ptr<DailyFileWriter>(new DailyFileWriter(folder, std::move(path), file));
}

void DailyFileWriter::write(const log::Record& record) {
    auto wanted = folder_ / log_file_name(record.unix_ms);
    // Compared by name, so a record stamped with an earlier day, queued around midnight, switches
    // back to that day's file.
    if (wanted != path_) {
        // The next file is opened before the old one is closed, so file_ stays usable when the
        // open fails; path_ is then unchanged and the next record tries again.
        if (std::FILE* next = open_for_append(wanted); next != nullptr) {
            std::fclose(file_);
            file_ = next;
            path_ = std::move(wanted);
        } else {
            std::fprintf(stderr, "failed to open log file %s; writing to %s\n", wanted.c_str(), path_.c_str());
        }
    }
    const std::string line = format_log_line(record, false) + "\n";
    std::fwrite(line.data(), 1, line.size(), file_);
    // Flushed line by line, because the process ends through _Exit, which need not write out stdio
    // buffers.
    std::fflush(file_);
}

struct QueuedFileLog::State {
    std::unique_ptr<DailyFileWriter> writer;
    // Until the writer opens, on this thread: the folder may be on a file
    // system that does not answer, and lines wait in the queue meanwhile.
    std::function<std::unique_ptr<DailyFileWriter>()> open_writer;
    // Where lines go when no writer opened.
    std::function<void(const log::Record&)> fallback;
    // Limits the records waiting in the queue; the one being written is no longer counted.
    std::size_t capacity;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<log::Record> queue;
    // Records taken off the queue but not yet written, 0 or 1 with a single thread. Without it,
    // flush would report success while the last line is still being written.
    std::size_t in_flight = 0;
    // Atomic so that dropped() can read it without the mutex.
    std::atomic<std::size_t> dropped{0};
    bool stopping = false;
    bool ended = false;
    std::condition_variable thread_ended;
    std::thread thread;

    // Runs on the writer thread without the mutex, which is sound because only that thread changes
    // `writer` once it has started. With neither a writer nor a fallback the record is discarded.
    void write(const log::Record& record) {
        if (writer)
            writer->write(record);
        else if (fallback)
            fallback(record);
    }

    void run() {
        if (open_writer) {
            // Called without the mutex, so push keeps accepting records however long the folder
            // takes.
            auto opened = open_writer();
            std::lock_guard lock(mutex);
            writer = std::move(opened);
            // Cleared even when no writer came back: flush reads a set open_writer as opening
            // still under way.
            open_writer = nullptr;
        }
        std::unique_lock lock(mutex);
        for (;;) {
            const base::ScopedBlockingCall blocking("the log writer's wait for lines");
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            // An empty queue here means stopping is set, so records queued before the stop are
            // written first.
            if (queue.empty()) return;
            log::Record record = std::move(queue.front());
            queue.pop_front();
            ++in_flight;
            // Released during the write so that a slow disk does not hold up push.
            lock.unlock();
            write(record);
            lock.lock();
            --in_flight;
            if (queue.empty() && in_flight == 0) drained.notify_all();
        }
    }
};

QueuedFileLog::QueuedFileLog(std::unique_ptr<DailyFileWriter> writer, std::size_t capacity)
    : state_(std::make_shared<State>()) {
    state_->writer = std::move(writer);
    state_->capacity = capacity;
    start();
}

QueuedFileLog::QueuedFileLog(std::function<std::unique_ptr<DailyFileWriter>()> open_writer,
                             std::function<void(const log::Record&)> fallback, std::size_t capacity)
    : state_(std::make_shared<State>()) {
    state_->open_writer = std::move(open_writer);
    state_->fallback = std::move(fallback);
    state_->capacity = capacity;
    start();
}

void QueuedFileLog::start() {
    // The thread captures the state, not `this`, since the destructor may detach it and return
    // while it still runs.
    state_->thread = std::thread([state = state_] {
        state->run();
        {
            std::lock_guard lock(state->mutex);
            state->ended = true;
        }
        state->thread_ended.notify_all();
    });
}

QueuedFileLog::~QueuedFileLog() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    const base::ScopedBlockingCall blocking("the log writer to end");
    bool ended = false;
    {
        std::unique_lock lock(state_->mutex);
        // std::thread has no timed join, so the thread reports its end through `ended`; the join
        // that follows then returns almost at once.
        ended = state_->thread_ended.wait_for(lock, kLogFlushWait, [this] { return state_->ended; });
    }
    // A writer held by a folder that stopped answering is let go with what
    // it holds: it shares the state, and the process ends without it.
    if (ended)
        state_->thread.join();
    else
        state_->thread.detach();
}

void QueuedFileLog::push(const log::Record& record) {
    {
        std::lock_guard lock(state_->mutex);
        // When full, the newest record is dropped and the waiting ones are kept: with a capacity
        // of 2 and two waiting, a third only raises the count.
        if (state_->queue.size() >= state_->capacity) {
            state_->dropped.fetch_add(1);
            return;
        }
        state_->queue.push_back(record);
    }
    state_->wake.notify_one();
}

bool QueuedFileLog::flush(std::chrono::milliseconds at_most) {
    const base::ScopedBlockingCall blocking("the log file's writes to end");
    std::unique_lock lock(state_->mutex);
    // Records pushed during the wait count too, since the queue itself must be empty.
    return state_->drained.wait_for(
        lock, at_most, [this] { return !state_->open_writer && state_->queue.empty() && state_->in_flight == 0; });
}

std::filesystem::path QueuedFileLog::current_file() const {
    std::lock_guard lock(state_->mutex);
    return state_->writer ? state_->writer->current_file() : std::filesystem::path();
}

std::size_t QueuedFileLog::dropped() const {
    return state_->dropped.load();
}

LoggingSetup setup_logging(const std::filesystem::path& temp_dir, const std::optional<std::filesystem::path>& cwd,
                           std::FILE* console) {
    static std::atomic<bool> installed{false};
    log::set_filter(log::Filter::parse(log::kStartupFilter));
    // Later calls still set the filter above, but return a null file_log.
    if (installed.exchange(true)) return {};
    LoggingSetup setup;
    const bool colour = !no_colour();
    // The folder lies under the temporary folder, which may be on a share:
    // it is made and its file opened on the writer's thread, never on the
    // start-up's, and lines wait in memory (bounded) until then. Without a
    // folder or a file (read-only), the console.
    setup.file_log = std::make_shared<QueuedFileLog>(
        [temp_dir, cwd]() -> std::unique_ptr<DailyFileWriter> {
            const auto folder = choose_log_folder(temp_dir, cwd);
            if (!folder) return nullptr;
            return DailyFileWriter::open(*folder, base::current_time_millis());
        },
        [console, colour](const log::Record& record) {
            const std::string line = format_log_line(record, colour) + "\n";
            std::fwrite(line.data(), 1, line.size(), console);
            std::fflush(console);
        });
    installed_file_log() = setup.file_log;
    // The sink holds its own reference, so a caller may discard the returned setup and logging
    // goes on.
    log::add_sink([file_log = setup.file_log](const log::Record& record) { file_log->push(record); });
    return setup;
}

void flush_logging() {
    // Does nothing before setup_logging has installed a log; a timeout is ignored, as the exit
    // goes on either way.
    if (auto& file_log = installed_file_log()) (void)file_log->flush(kLogFlushWait);
}

}  // namespace quorvane::app
