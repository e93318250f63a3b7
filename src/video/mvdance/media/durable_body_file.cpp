#include "video/mvdance/media/durable_body_file.hpp"

#include <unistd.h>

#include <system_error>

#include "storage/file_ops.hpp"

namespace quorvane::video::mvdance {
namespace {

// libcurl hands the body over in pieces of at most 16 KiB: they are gathered
// into blocks of this size before each write.
constexpr std::size_t kWriteBlockBytes = std::size_t{1} << 20;

}  // namespace

DurableBodyFile::DurableBodyFile(int fd) : fd_(fd) {
    pending_.reserve(kWriteBlockBytes);
}

DurableBodyFile::~DurableBodyFile() {
    (void)stop_helper();
}

bool DurableBodyFile::add(std::string_view bytes) {
    received_ += bytes.size();
    if (pending_.size() + bytes.size() > kWriteBlockBytes && !flush()) return false;
    if (bytes.size() >= kWriteBlockBytes) return write_out(bytes);
    pending_.append(bytes);
    return true;
}

bool DurableBodyFile::finish() {
    const bool written = flush();
    // The helper's failure must count even when the last sync succeeds: the
    // kernel reports a lost write-back to one sync only.
    const bool helper_ok = stop_helper();
    return written && helper_ok && ::fdatasync(fd_) == 0;
}

bool DurableBodyFile::flush() {
    const bool written = write_out(pending_);
    pending_.clear();  // keeps its storage for the next block
    return written;
}

bool DurableBodyFile::write_out(std::string_view bytes) {
    if (!storage::write_all(fd_, bytes)) return false;
    written_ += bytes.size();
    if (written_ - sync_requested_at_ >= kDurableSyncStepBytes) {
        sync_requested_at_ = written_;
        request_sync();
    }
    return true;
}

void DurableBodyFile::request_sync() {
    {
        const std::lock_guard lock(mutex_);
        sync_wanted_ = true;
    }
    if (helper_.joinable()) {
        wake_.notify_one();
        return;
    }
    try {
        helper_ = std::thread([this] { sync_loop(); });
    } catch (const std::system_error&) {
        // No thread to spare: the final sync does all the work.
    }
}

void DurableBodyFile::sync_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || sync_wanted_; });
        if (stopping_) return;
        sync_wanted_ = false;
        lock.unlock();
        const bool synced = ::fdatasync(fd_) == 0;
        lock.lock();
        if (!synced) {
            sync_failed_ = true;
            return;
        }
    }
}

bool DurableBodyFile::stop_helper() {
    if (helper_.joinable()) {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        helper_.join();
    }
    const std::lock_guard lock(mutex_);
    return !sync_failed_;
}

}  // namespace quorvane::video::mvdance
