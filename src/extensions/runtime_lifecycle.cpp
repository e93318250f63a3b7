/*
 * Starts, stops and reports on the persistent Python process of an extension, found through its
 * package folder. A start launches the process, lists it as starting, makes one health exchange
 * with it and registers it only when that succeeds. A stop takes the record out of the registry
 * first, then asks the process to shut down and kills it if it does not exit in time. Both hold
 * the runtime's own lock while they talk to it. The registry settles a race between a start and
 * the application's exit: a start whose record the exit took reports failure.
 */
#include "extensions/runtime_lifecycle.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "codec/value.hpp"
#include "extensions/package_folders.hpp"
#include "extensions/requests.hpp"
#include "extensions/run.hpp"
#include "extensions/runtime_protocol.hpp"
#include "extensions/runtime_stderr.hpp"
#include "log/log.hpp"

namespace quorvane::extensions {

namespace fs = std::filesystem;

namespace {

struct LoadedPackage {
    fs::path folder;
    ExtensionPackageManifest manifest;
};

// The manifest is read from the resolved folder, and that same path later becomes the child's
// working directory, so both refer to one place.
base::Result<LoadedPackage> load_package(std::string_view folder_path) {
    ASSIGN_OR_RETURN(fs::path folder, resolve_extension_folder(folder_path));
    ASSIGN_OR_RETURN(ExtensionPackageManifest manifest, load_extension_manifest(folder));
    return LoadedPackage{std::move(folder), std::move(manifest)};
}

// Starts of one extension id one at a time: two at once would both launch,
// and the later registration would kill the process the first one answered.
std::shared_ptr<std::mutex> start_lock_for(const std::string& id) {
    // Guards only the map and is released on return, so a long start of one id does not hold up
    // the start of another.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    std::lock_guard lock(mutex);
    auto& slot = locks[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

base::Result<RuntimeRef> launch_runtime(const LoadedPackage& package, const ExtensionRuntimePaths& paths) {
    const std::string& id = package.manifest.id;
    process::ChildOptions options;
    options.program = child_path_text(paths.python);
    // With -u Python does not buffer its standard output, so a reply line reaches the reader
    // without waiting for a flush in the script.
    options.args = {"-u", child_path_text(paths.script), "--server"};
    options.working_dir = package.folder;
    apply_python_process_settings(options);
    auto child = process::Child::start(options);
    if (!child)
        return base::fail(fmt::format("Failed to start persistent extension runtime '{}' with {}: {}", id,
                                      paths.python.string(), child.error()));
    // The error stream has to be taken here, before the child is moved into the record below.
    log_extension_runtime_stderr(id, child->take_stderr());
    const std::int64_t started_at = base::current_time_millis();
    return std::make_shared<PersistentExtensionRuntime>(id, std::move(*child), started_at);
}

// Forces the end and waits for it.
base::Status terminate(process::Child& child) {
    RETURN_IF_ERROR(child.kill());
    // Without a deadline this wait ends only with the process, so it is reached only after the
    // kill succeeded.
    RETURN_IF_ERROR(child.wait_until(std::nullopt));
    return {};
}

void terminate_after_failed_health_check(PersistentExtensionRuntime& runtime) {
    // A failure here is only logged: the caller goes on to report the health check's error, which
    // is the cause.
    if (base::Status ended = terminate(runtime.child); !ended)
        log::warn(kLogTarget, "failed to terminate extension runtime '{}' after startup health check failure: {}",
                  runtime.extension_id, ended.error());
}

// Waits for an exchange in progress, for a while; then ends it by killing
// the runtime, so a hung runtime cannot hold a stop or the exit.
std::unique_lock<std::timed_mutex> lock_for_shutdown(PersistentExtensionRuntime& runtime,
                                                     const RuntimeTimings& timings) {
    std::unique_lock lock(runtime.lock, timings.busy_wait);
    if (lock.owns_lock()) return lock;
    (void)runtime.child.kill();
    // The kill ends the runtime's output, so the exchange holding the lock fails its read and lets
    // go; this wait relies on that.
    lock.lock();
    return lock;
}

}  // namespace

// Without a manifest value the default applies unclamped. With the default bounds, 5000 becomes
// 60000, 120000 stays and 900000 becomes 300000.
std::chrono::milliseconds health_timeout(const ExtensionPackageManifest& manifest, const RuntimeTimings& timings) {
    if (!manifest.startup_health_timeout_ms) return timings.health_default;
    const std::uint64_t given = *manifest.startup_health_timeout_ms;
    const auto low = static_cast<std::uint64_t>(timings.health_min.count());
    const auto high = static_cast<std::uint64_t>(timings.health_max.count());
    // Clamped while still unsigned: a huge manifest value comes down to the upper bound before the
    // cast and cannot turn negative.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(given, low, high)));
}

base::Result<ExtensionRuntimeStatus> start_extension_runtime(std::string_view folder_path,
                                                             const RuntimeTimings& timings) {
    ASSIGN_OR_RETURN(const LoadedPackage package, load_package(folder_path));
    const ExtensionPackageManifest& manifest = package.manifest;
    ExtensionRuntimeRegistry& registry = extension_runtime_registry();
    // Other kinds of extension have no process to launch; the answer is a status that is not
    // running, not an error.
    if (!manifest.is_python_bridge()) return inspect_extension_runtime_status(registry, manifest);

    const std::shared_ptr<std::mutex> start_lock = start_lock_for(manifest.id);
    // Held through the health check, so a second start of the same id waits here and then finds
    // the runtime the first one registered.
    std::lock_guard starting(*start_lock);
    if (RuntimeRef running = find_live_extension_runtime(registry, manifest.id))
        return running_status(*running, manifest);
    ASSIGN_OR_RETURN(const ExtensionRuntimePaths paths, resolve_extension_runtime_entry(package.folder, manifest));
    ASSIGN_OR_RETURN(const codec::Json health, build_extension_request("health", std::nullopt));
    ASSIGN_OR_RETURN(RuntimeRef runtime, launch_runtime(package, paths));
    // The start has the runtime to itself until it is registered. An exit
    // meanwhile takes it as starting and waits for this lock (for a while,
    // then it kills the runtime, which ends the health check).
    std::unique_lock exchange(runtime->lock);
    registry.add_starting(runtime);

    const std::chrono::milliseconds timeout = health_timeout(manifest, timings);
    if (auto healthy = send_extension_runtime_request(*runtime, health, timeout); !healthy) {
        // The record stays listed as starting until the process has been dealt with. If the exit
        // took it meanwhile, dropping it finds nothing and does no harm.
        terminate_after_failed_health_check(*runtime);
        registry.drop_starting(runtime);
        return base::fail(fmt::format("Extension runtime '{}' failed its startup health check after {}s: {}",
                                      manifest.id, timeout.count() / 1000, healthy.error()));
    }
    log::info(kLogTarget, "started extension runtime '{}' on pid {}", runtime->extension_id, runtime->pid);
    // False means the exit's shutdown already holds this record and is waiting for its lock, which
    // is released when this function returns.
    if (!registry.finish_start(runtime))
        return base::fail(
            fmt::format("Extension runtime '{}' was stopped because the application is exiting.", manifest.id));
    return ExtensionRuntimeStatus{runtime->extension_id, manifest.runtime,   true, true,
                                  runtime->pid,          runtime->started_at};
}

base::Result<ExtensionRuntimeStatus> stop_extension_runtime(std::string_view folder_path,
                                                            const RuntimeTimings& timings) {
    ASSIGN_OR_RETURN(const LoadedPackage package, load_package(folder_path));
    ExtensionRuntimeRegistry& registry = extension_runtime_registry();
    if (!package.manifest.is_python_bridge()) return inspect_extension_runtime_status(registry, package.manifest);
    // Removing the entry first means that later lookups by id no longer find the runtime, and that
    // of two stops at once only one shuts it down.
    if (RuntimeRef runtime = registry.remove(package.manifest.id)) {
        RETURN_IF_ERROR(shutdown_extension_runtime(std::move(runtime), timings));
    }
    // The status is looked up again instead of assumed, so a runtime started for the same id
    // meanwhile is reported as running.
    return inspect_extension_runtime_status(registry, package.manifest);
}

// Asking is not purely a read: an entry whose process has ended is removed from the registry
// during the check.
base::Result<ExtensionRuntimeStatus> get_extension_runtime_status(std::string_view folder_path) {
    ASSIGN_OR_RETURN(const LoadedPackage package, load_package(folder_path));
    return inspect_extension_runtime_status(extension_runtime_registry(), package.manifest);
}

base::Status shutdown_extension_runtime(RuntimeRef runtime, const RuntimeTimings& timings) {
    const std::string id = runtime->extension_id;
    // The commands queued behind one in progress never run.
    runtime->close_queue(stopped_before_command_text(id));
    // The queue must be closed before this wait. Otherwise the thread ending the current exchange
    // could go on to the next queued command and keep the runtime busy.
    std::unique_lock lock = lock_for_shutdown(*runtime, timings);
    codec::Json request = {{"command", "shutdown"}, {"requestId", base::new_uuid_v4()}};
    // A failed request does not end the stop. After a kill in the lock wait it is expected to
    // fail, and the wait below then sees the exit.
    if (auto replied = send_extension_runtime_request(*runtime, std::move(request), timings.shutdown_reply); !replied)
        log::warn(kLogTarget, "graceful shutdown request failed for extension runtime '{}': {}", id, replied.error());
    // By default the bounded waits add up to 10 + 3 + 3 = 16 seconds: for the lock, the reply and
    // this exit.
    auto exited = runtime->child.wait_until(std::chrono::steady_clock::now() + timings.exit_wait);
    if (!exited)
        return base::fail(
            fmt::format("Failed while waiting for extension runtime '{}' to exit: {}", id, exited.error()));
    if (*exited) {
        log::info(kLogTarget, "stopped extension runtime '{}'", id);
        return {};
    }
    log::warn(kLogTarget, "extension runtime '{}' did not stop in time; terminating it", id);
    if (base::Status killed = terminate(runtime->child); !killed)
        return base::fail(fmt::format("Failed to terminate extension runtime '{}': {}", id, killed.error()));
    return {};
}

void shutdown_extension_runtimes_on_exit(const RuntimeTimings& timings) {
    std::vector<RuntimeRef> runtimes = extension_runtime_registry().take_all();
    // The timings are captured by reference, which holds because every thread is joined before
    // this function returns.
    auto shut = [&timings](RuntimeRef runtime) {
        if (auto stopped = shutdown_extension_runtime(std::move(runtime), timings); !stopped)
            log::warn(kLogTarget, "failed to stop extension runtime during shutdown: {}", stopped.error());
    };
    // Side by side: each busy runtime may take its whole bounded wait, and
    // one after another they would outlast the stop's limit, leaving the
    // last ones running after the core.
    std::vector<std::thread> stops;
    for (RuntimeRef& runtime : runtimes) {
        try {
            // The thread gets its own copy of the reference, so the record is still at hand for
            // the fallback when no thread can be created.
            stops.emplace_back(shut, runtime);
        } catch (const std::system_error& e) {
            log::warn(kLogTarget, "stopping extension runtime '{}' in turn: {}", runtime->extension_id, e.what());
            shut(runtime);
        }
    }
    for (std::thread& stop : stops) stop.join();
    // Reached only after the persistent runtimes have been dealt with, since the joins above wait
    // for each stop.
    stop_one_shot_extension_runs();
}

}  // namespace quorvane::extensions
