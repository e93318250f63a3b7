#pragma once
// The storage root changes only while nobody writes into it.
//
// Every write into the storage root (a database write transaction, a media
// file) holds the write lease for that one write; writers share it. A move,
// reset or adoption holds the switch lease from before it copies the
// database until the configuration names the new root, so no write lands in
// the old root after its copy was taken. A writer that waited finds the root
// switched (the generation below) and writes into the new root instead.
//
// The write lease is re-entrant on one thread, and the thread that holds the
// switch lease passes it, so a write inside a write or the switch's own
// writes never wait for themselves. A waiting switch keeps new writers out,
// so a steady stream of writes cannot starve it. Never hold the write lease
// across a wait on the network, a child process or another thread.
//
// Neither lease is waited for without end: a write that finds a switch
// running past kStorageLeaseWait is refused by name, and so is a switch that
// finds a write running that long, so a stalled one never holds the threads
// that serve the page's calls.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/result.hpp"

namespace quorvane::storage {

// As the start-up look at the storage: a switch copies the database and
// writes the configuration, which ends well inside it on a disk that answers.
inline constexpr std::chrono::seconds kStorageLeaseWait{20};

class StorageWriteLease {
public:
    StorageWriteLease() = default;
    StorageWriteLease(StorageWriteLease&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    StorageWriteLease& operator=(StorageWriteLease&& other) noexcept;
    StorageWriteLease(const StorageWriteLease&) = delete;
    StorageWriteLease& operator=(const StorageWriteLease&) = delete;
    ~StorageWriteLease();

private:
    friend base::Result<StorageWriteLease> hold_storage_for_write(std::chrono::steady_clock::time_point deadline);
    void release();
    bool held_ = false;
};

// Waits while a switch of the root runs, then holds the write lease;
// refused (the root is being moved) when the switch runs past `deadline`.
[[nodiscard]] base::Result<StorageWriteLease> hold_storage_for_write(std::chrono::steady_clock::time_point deadline);
[[nodiscard]] inline base::Result<StorageWriteLease> hold_storage_for_write() {
    return hold_storage_for_write(std::chrono::steady_clock::now() + kStorageLeaseWait);
}

class StorageSwitchLease {
public:
    StorageSwitchLease(StorageSwitchLease&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    StorageSwitchLease& operator=(StorageSwitchLease&&) = delete;
    StorageSwitchLease(const StorageSwitchLease&) = delete;
    StorageSwitchLease& operator=(const StorageSwitchLease&) = delete;
    ~StorageSwitchLease();

    // The configuration names `root` now: connections opened on the root
    // before are of an older generation.
    void switched_to(const std::filesystem::path& root);

private:
    friend base::Result<StorageSwitchLease> hold_storage_for_switch();
    StorageSwitchLease() = default;
    bool held_ = false;
};

// Waits until no write runs and holds the root for a switch. Refused on a
// thread that holds the write lease (it would wait for itself), and when a
// write still runs after kStorageLeaseWait.
[[nodiscard]] base::Result<StorageSwitchLease> hold_storage_for_switch();

// Counts the switches of the root in this process, from 1.
std::uint64_t storage_root_generation();
// The root the last switch named; none before the first switch.
std::optional<std::filesystem::path> switched_storage_root();

}  // namespace quorvane::storage
