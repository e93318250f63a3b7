// DurableBodyFile, declared in file_ops.hpp: its thread and locks stay out
// of that widely included header.
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/blocking.hpp"
#include "base/result.hpp"
#include "base/worker_pool.hpp"
#include "file/file_ops.hpp"

namespace quorvane::file {
namespace {

// libcurl hands a body over in pieces of at most 16 KiB: they are gathered
// into blocks of this size before each write.
constexpr std::size_t kWriteBlockBytes = std::size_t{1} << 20;

}  // namespace

struct DurableBodyFile::Writer {
    explicit Writer(int descriptor) : fd(descriptor) {}

    FileResult<void> flush() {
        auto written = write_out(pending);
        pending.clear();  // keeps its storage for the next block
        return written;
    }

    FileResult<void> write_out(std::string_view bytes) {
        RETURN_IF_ERROR(write_all(fd, bytes));
        written_bytes += bytes.size();
        if (written_bytes - sync_requested_at >= kDurableSyncStepBytes) {
            sync_requested_at = written_bytes;
            request_sync();
        }
        return {};
    }

    void request_sync() {
        {
            const std::lock_guard lock(mutex);
            sync_wanted = true;
        }
        if (helper.joinable()) {
            wake.notify_one();
            return;
        }
        try {
            helper = std::thread([this] { sync_loop(); });
        } catch (const std::system_error&) {
            // No thread to spare: the final sync does all the work.
        }
    }

    void sync_loop() {
        std::unique_lock lock(mutex);
        while (true) {
            const base::ScopedBlockingCall blocking("a body file's flush");
            wake.wait(lock, [this] { return stopping || sync_wanted; });
            if (stopping) return;
            sync_wanted = false;
            lock.unlock();
            const int error = ::fdatasync(fd) == 0 ? 0 : errno;
            lock.lock();
            if (error != 0) {
                sync_error = error;
                return;
            }
        }
    }

    // Stops the helper; the errno of its failed sync, 0 when none failed.
    int stop_helper() {
        if (helper.joinable()) {
            {
                const std::lock_guard lock(mutex);
                stopping = true;
            }
            wake.notify_one();
            // The helper may be in the middle of a sync of the whole file.
            const base::ScopedBlockingCall blocking("a body file's sync to end");
            helper.join();
        }
        const std::lock_guard lock(mutex);
        return sync_error;
    }

    int fd;
    std::string pending;
    std::uint64_t received = 0;
    std::uint64_t written_bytes = 0;
    std::uint64_t sync_requested_at = 0;

    std::mutex mutex;
    std::condition_variable wake;
    bool sync_wanted = false;
    bool stopping = false;
    int sync_error = 0;
    std::thread helper;
};

DurableBodyFile::DurableBodyFile(int fd) : writer_(std::make_unique<Writer>(fd)) {}

DurableBodyFile::~DurableBodyFile() {
    // A body given up on a fiber (a download cut short) still waits for the
    // helper's sync in progress: off the carrier, on the store's lane (a
    // road's own body never waits behind a user's share).
    base::run_blocking_off_fiber([this] { (void)writer_->stop_helper(); }, base::WaitLane::Store);
}

std::uint64_t DurableBodyFile::size() const {
    return writer_->received;
}

FileResult<void> DurableBodyFile::add(std::string_view bytes) {
    const base::ScopedBlockingCall blocking("a body file write");
    Writer& w = *writer_;
    w.received += bytes.size();
    if (w.pending.size() + bytes.size() > kWriteBlockBytes) {
        RETURN_IF_ERROR(w.flush());
    }
    if (bytes.size() >= kWriteBlockBytes) return w.write_out(bytes);
    // Grown as needed, not reserved whole: most contents are short.
    w.pending.append(bytes);
    return {};
}

FileResult<void> DurableBodyFile::finish() {
    const base::ScopedBlockingCall blocking("a body file write");
    auto written = writer_->flush();
    // The helper's failure must count even when the last sync succeeds: the
    // kernel reports a lost write-back to one sync only.
    const int helper_error = writer_->stop_helper();
    RETURN_IF_ERROR(written);
    if (helper_error != 0) return std::unexpected(FileError{FileStep::Sync, helper_error});
    if (::fdatasync(writer_->fd) != 0) return std::unexpected(FileError{FileStep::Sync, errno});
    return {};
}

}  // namespace quorvane::file
