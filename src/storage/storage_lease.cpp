/*
 * Keeps writes and switches of the storage root apart through one process-wide state behind a
 * mutex. A depth kept per task lets nested write holds skip the wait, so only an outermost hold
 * touches the shared writer count. Writers wait for running and waiting switches, a switch waits
 * for the count to reach zero, and the lease destructors undo the hold and wake the other side. A
 * switch publishes its new root through switched_to before its lease ends, so waiting writers find
 * it.
 */
#include "storage/storage_lease.hpp"

#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/fiber.hpp"
#include "base/wait_condition.hpp"

namespace quorvane::storage {

namespace {

struct LeaseState {
    std::mutex mutex;
    base::WaitCondition changed;
    // Threads holding the write lease (each counted once, however deep).
    std::size_t writers = 0;
    std::size_t waiting_switches = 0;
    std::optional<std::thread::id> switching;
    std::uint64_t generation = 1;
    std::optional<std::filesystem::path> root;
};

// Never destroyed: a writer on a detached thread may still release it at exit.
LeaseState& state() {
    static auto* lease_state = new LeaseState;
    return *lease_state;
}

// How deep this thread (or fiber: it may resume on another carrier) holds
// the write lease, and whether its outermost hold counted as a writer (not
// when it is the switch's own thread).
struct WriterDepth {
    int depth = 0;
    bool counted = false;
};
WriterDepth& writer_depth() {
    return base::task_local<WriterDepth>();
}

}  // namespace

StorageWriteLease& StorageWriteLease::operator=(StorageWriteLease&& other) noexcept {
    if (this == &other) return *this;
    release();
    held_ = std::exchange(other.held_, false);
    return *this;
}

StorageWriteLease::~StorageWriteLease() {
    release();
}

void StorageWriteLease::release() {
    if (!held_) return;
    held_ = false;
    WriterDepth& mine = writer_depth();
    // Two nested holds go 2, 1, 0, and only the last release reaches the shared count. A hold
    // taken on the switch's own thread was not counted, so it stops here too.
    if (--mine.depth > 0 || !mine.counted) return;
    mine.counted = false;
    LeaseState& lease = state();
    std::lock_guard lock(lease.mutex);
    if (--lease.writers == 0) lease.changed.notify_all();
}

base::Result<StorageWriteLease> hold_storage_for_write(std::chrono::steady_clock::time_point deadline) {
    StorageWriteLease held;
    held.held_ = true;
    WriterDepth& mine = writer_depth();
    // A nested hold must not wait: a switch that queued after the outer hold waits for that hold
    // to end, and both would stand still until a deadline.
    if (mine.depth++ > 0) return held;
    LeaseState& lease = state();
    std::unique_lock lock(lease.mutex);
    if (lease.switching == std::this_thread::get_id()) return held;
    const base::ScopedBlockingCall blocking("the storage lease");
    if (!lease.changed.wait(
            lock, std::stop_token(), [&] { return !lease.switching && lease.waiting_switches == 0; }, deadline)) {
        // Disarms the lease and takes the depth back by hand; otherwise the destructor would lower
        // the depth a second time.
        held.held_ = false;
        --mine.depth;
        return std::unexpected(std::string(
            "The storage folder is busy moving to another folder; nothing was written. Please try again once the "
            "move has ended."));
    }
    ++lease.writers;
    mine.counted = true;
    return held;
}

base::Result<StorageSwitchLease> hold_storage_for_switch() {
    if (writer_depth().depth > 0)
        return std::unexpected(std::string("The storage folder cannot be changed from inside a write to it"));
    LeaseState& lease = state();
    std::unique_lock lock(lease.mutex);
    // A count, not a flag, since several switches can wait at once: with two queued, the end of
    // the first does not yet let writers in.
    ++lease.waiting_switches;
    const base::ScopedBlockingCall blocking("the storage lease");
    const bool free = lease.changed.wait(
        lock, std::stop_token(), [&] { return !lease.switching && lease.writers == 0; },
        std::chrono::steady_clock::now() + kStorageLeaseWait);
    // Lowered on both outcomes. On success the mutex stays locked until switching is set, so no
    // writer slips in between.
    --lease.waiting_switches;
    if (!free) {
        // The writers this switch kept out go on.
        lease.changed.notify_all();
        return std::unexpected(
            fmt::format("The storage folder is busy with a write that has not ended within {} s; nothing was changed. "
                        "Please try again in a moment.",
                        kStorageLeaseWait.count()));
    }
    lease.switching = std::this_thread::get_id();
    StorageSwitchLease held;
    held.held_ = true;
    return held;
}

void StorageSwitchLease::switched_to(const std::filesystem::path& root) {
    LeaseState& lease = state();
    std::lock_guard lock(lease.mutex);
    // The first switch takes this from 1 to 2. A switch that ends without this call leaves
    // generation and root as they were.
    ++lease.generation;
    lease.root = root;
}

StorageSwitchLease::~StorageSwitchLease() {
    if (!held_) return;
    LeaseState& lease = state();
    std::lock_guard lock(lease.mutex);
    lease.switching.reset();
    lease.changed.notify_all();
}

std::uint64_t storage_root_generation() {
    LeaseState& lease = state();
    std::lock_guard lock(lease.mutex);
    return lease.generation;
}

std::optional<std::filesystem::path> switched_storage_root() {
    LeaseState& lease = state();
    std::lock_guard lock(lease.mutex);
    return lease.root;
}

}  // namespace quorvane::storage
