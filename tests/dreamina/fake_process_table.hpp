/*
 * Plays the machine's processes for tests of the login clean-up. Stopping a process only records
 * its pid, and both list() and find() leave recorded pids out, so a stopped process looks gone on
 * the next call. The test can still read the record, which a mutex guards; the public fields have
 * no such guard and should be filled before other threads use the table.
 */
#pragma once
// A process table the test fills: what it lists, who listens on the
// callback port, and which processes the clean-up stopped.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dreamina/login/login_cleanup.hpp"
#include "dreamina/login/process_table.hpp"

namespace quorvane::dreamina::testing {

inline constexpr std::uint32_t kTestUser = 1000;

class FakeProcessTable final : public ProcessTable {
public:
    std::vector<ProcessInfo> processes;
    // The callback port's listeners; none is one whose owner cannot be read.
    std::vector<std::optional<int>> port_owners;
    // Makes list() and listeners() fail, each with its own text, while find() goes on answering.
    bool unreadable = false;

    std::uint32_t current_user() const override { return kTestUser; }

    base::Result<std::vector<ProcessInfo>> list() const override {
        if (unreadable) return base::fail("cannot list /proc: Permission denied");
        std::vector<ProcessInfo> alive;
        for (const ProcessInfo& process : processes) {
            if (!was_stopped(process.pid)) alive.push_back(process);
        }
        return alive;
    }

    std::optional<ProcessInfo> find(int pid) const override {
        for (const ProcessInfo& process : processes) {
            if (process.pid == pid && !was_stopped(pid)) return process;
        }
        return std::nullopt;
    }

    base::Result<std::vector<std::optional<int>>> listeners(std::uint16_t port) const override {
        if (unreadable) return base::fail("cannot read /proc/net/tcp: Permission denied (os error 13)");
        // Another port is a successful answer with no listeners, not an error. The owners returned
        // below do not shrink when a process is stopped; a test has to change them itself.
        if (port != kDreaminaCallbackPort) return std::vector<std::optional<int>>{};
        return port_owners;
    }

    void stop(const ProcessInfo& process) const override {
        std::lock_guard lock(mutex_);
        stopped_.push_back(process.pid);
    }

    std::vector<int> stopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    // Takes the lock itself, so it must not be called with mutex_ held: std::mutex cannot be
    // locked twice by one thread.
    bool was_stopped(int pid) const {
        std::lock_guard lock(mutex_);
        return std::ranges::find(stopped_, pid) != stopped_.end();
    }

private:
    // Both are mutable because stop() is const in the interface yet has to record the pid.
    mutable std::mutex mutex_;
    mutable std::vector<int> stopped_;
};

}  // namespace quorvane::dreamina::testing
