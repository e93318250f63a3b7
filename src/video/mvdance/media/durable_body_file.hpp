#pragma once
// A downloaded body written to a file as it arrives and made durable on the
// way. Syncing a few hundred MiB at the end costs as long again as receiving
// them on a virtual disk, so a helper thread syncs what is written while more
// arrives, and the last sync only has the final stretch left.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorvane::video::mvdance {

// Syncing starts once this much is written since the last sync began.
inline constexpr std::uint64_t kDurableSyncStepBytes = std::uint64_t{16} << 20;

class DurableBodyFile {
public:
    // `fd` is borrowed, open for writing, and must outlive this object.
    explicit DurableBodyFile(int fd);
    // Waits for a sync in progress; never leaves the helper thread running.
    ~DurableBodyFile();
    DurableBodyFile(const DurableBodyFile&) = delete;
    DurableBodyFile& operator=(const DurableBodyFile&) = delete;

    // False when a write fails.
    bool add(std::string_view bytes);
    std::uint64_t size() const { return received_; }
    // Writes what is gathered and makes the whole file durable. False when a
    // write or any sync failed, the helper's included.
    bool finish();

private:
    bool flush();
    bool write_out(std::string_view bytes);
    void request_sync();
    void sync_loop();
    // Stops the helper; true when none of its syncs failed.
    bool stop_helper();

    int fd_;
    std::string pending_;
    std::uint64_t received_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t sync_requested_at_ = 0;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool sync_wanted_ = false;
    bool stopping_ = false;
    bool sync_failed_ = false;
    std::thread helper_;
};

}  // namespace quorvane::video::mvdance
