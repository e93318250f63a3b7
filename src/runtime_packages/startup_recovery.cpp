#include "runtime_packages/startup_recovery.hpp"

#include <mutex>
#include <stop_token>

#include "base/wait_condition.hpp"

namespace quorvane::runtime_packages {
namespace {

struct Recovery {
    std::mutex mutex;
    // A caller on a fiber yields its carrier while it waits.
    base::WaitCondition ended;
    int running = 0;
};

// Never destroyed: the recovery may still end while the process does.
Recovery& recovery() {
    static auto* instance = new Recovery;
    return *instance;
}

}  // namespace

void begin_runtime_package_recovery() {
    std::lock_guard lock(recovery().mutex);
    ++recovery().running;
}

void end_runtime_package_recovery() {
    Recovery& state = recovery();
    {
        std::lock_guard lock(state.mutex);
        --state.running;
    }
    state.ended.notify_all();
}

base::Status wait_for_runtime_package_recovery(std::chrono::milliseconds bound) {
    Recovery& state = recovery();
    std::unique_lock lock(state.mutex);
    if (state.ended.wait(
            lock, std::stop_token(), [&] { return state.running == 0; }, std::chrono::steady_clock::now() + bound))
        return {};
    return std::unexpected(std::string(
        "Runtime packages are still being put back in order after start-up; please try again in a moment."));
}

}  // namespace quorvane::runtime_packages
