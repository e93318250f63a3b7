#pragma once
// A file system that stops answering, for tests of what waits on a stalled
// mount (a network share that went away does the same): a small FUSE server
// speaking the kernel's protocol on /dev/fuse itself, mounted on a folder.
//   a name that starts with `kHeldLookup`: its lookup is never answered (a
//                  walk to it waits);
//   a name that starts with `kHeldRead`: a file that looks up and opens,
//                  whose reads are never answered;
//   `kServedFile`  answered in full (zeros);
//   a name held by `hold_opens_from_now`: a file that looks up, whose opens
//                  are never answered.
// Any other name is not there (a file made in the root is refused).
// Held requests of distinct names hold apart (one name's would wait for its
// first).
// A held request is answered with EINTR only when the kernel interrupts it
// (its caller was killed), so a process that waits on it can still end. When
// the object goes, whatever the test did, every request still held fails
// with EIO (a thread of the test's own process may wait in one), and the
// mount is lazily detached and the connection closed.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace quorvane::test {

class StalledFuse {
public:
    static constexpr std::string_view kHeldLookup = "held-walk";
    static constexpr std::string_view kHeldRead = "held-read";
    static constexpr std::string_view kServedFile = "served.bin";
    static constexpr std::uint64_t kFileSize = 256 * 1024;

    // Mounts on the folder `mount_point` (made when missing); on failure,
    // `unavailable()` says why (no /dev/fuse, no right to mount).
    explicit StalledFuse(std::filesystem::path mount_point);
    ~StalledFuse();
    StalledFuse(const StalledFuse&) = delete;
    StalledFuse& operator=(const StalledFuse&) = delete;

    // Empty when mounted.
    const std::string& unavailable() const { return unavailable_; }
    const std::filesystem::path& mount_point() const { return mount_point_; }
    // Requests held unanswered right now.
    int held() const { return held_.load(); }
    // From now on every lookup of a name that starts with `prefix` is held
    // (of any name when it is empty): a share that answered and then went
    // away, whose folder's own attributes the kernel still has.
    void hold_lookups_from_now(std::string prefix = {}) {
        std::lock_guard lock(held_mutex_);
        held_prefix_ = std::move(prefix);
    }

    // From now on every name that starts with `prefix` looks up as a file
    // whose opens are held: a share whose names and attributes still answer
    // (as from a cache) while its opens hang.
    void hold_opens_from_now(std::string prefix) {
        std::lock_guard lock(held_mutex_);
        held_open_prefix_ = std::move(prefix);
    }

    // The held opens answer (the share came back), and names no longer
    // hold their opens; how many were answered.
    int answer_held_opens();

    // From now on every lookup asked by one of these threads (gettid) is
    // held: a file touch made there never returns.
    void hold_lookups_of_threads(std::set<std::uint32_t> thread_ids) {
        std::lock_guard lock(held_mutex_);
        held_threads_ = std::move(thread_ids);
    }

private:
    void serve();
    std::uint64_t node_of(std::string_view name);

    std::filesystem::path mount_point_;
    std::string unavailable_;
    int device_ = -1;
    bool mounted_ = false;
    std::atomic<int> held_ = 0;
    std::optional<std::string> held_prefix_;       // under held_mutex_
    std::set<std::uint32_t> held_threads_;         // under held_mutex_
    std::optional<std::string> held_open_prefix_;  // under held_mutex_
    std::set<std::uint64_t> held_open_nodes_;      // on the server thread
    std::set<std::uint64_t> held_open_requests_;   // under held_mutex_
    std::mutex held_mutex_;
    std::set<std::uint64_t> held_requests_;  // requests never answered
    bool ending_ = false;
    std::map<std::string, std::uint64_t, std::less<>> nodes_;  // the files looked up, on the server thread
    std::thread server_;
};

}  // namespace quorvane::test
