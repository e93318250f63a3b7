/*
 * Keeps the records of persistent runtimes, the queue of commands on each and the registry that
 * finds them by extension id. Three kinds of lock divide the work: the registry's mutex guards its
 * containers, a record's queue mutex guards its waiting commands, and the record's timed lock
 * covers use of the process itself. A runtime enters as starting, moves under its id once healthy,
 * and leaves by a stop, by the exit or when a check finds its process ended. Records are shared,
 * so one taken out of the registry lives on while someone still holds it.
 */
#include "extensions/runtime_registry.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "extensions/requests.hpp"
#include "log/log.hpp"

namespace quorvane::extensions {

namespace {

// The limiter's tokens_ starts at this same number in the header; the two have to change together.
constexpr double kWarningBurst = 100;
constexpr double kWarningsPerSecond = 20;

}  // namespace

// A token bucket refilled on each call, not by a timer. From empty, half a second gives 0.5 * 20 =
// 10 tokens, and ten seconds give 100, not 200, because of the cap.
bool WarningLimiter::admit(std::chrono::steady_clock::time_point now) {
    if (last_) {
        const std::chrono::duration<double> elapsed = now - *last_;
        tokens_ = std::min(kWarningBurst, tokens_ + elapsed.count() * kWarningsPerSecond);
    }
    // Moved on even when the line is refused, so no stretch of time is credited twice; fractions
    // of a token stay in the balance.
    last_ = now;
    if (tokens_ >= 1) {
        tokens_ -= 1;
        return true;
    }
    ++left_out_;
    return false;
}

// Members are set in the order of their declaration: child is filled first, and the streams and
// the pid are then taken from it, not from the moved-from parameter.
PersistentExtensionRuntime::PersistentExtensionRuntime(std::string id, process::Child process, std::int64_t started)
    : extension_id(std::move(id)),
      child(std::move(process)),
      input(child.take_stdin()),
      output(child.take_stdout(), kRuntimeLineLimit),
      pid(static_cast<std::uint32_t>(child.pid())),
      started_at(started) {}

bool PersistentExtensionRuntime::enter_or_queue(codec::Json& request, Done& done) {
    std::unique_lock guard(queue_mutex_);
    if (closed_) {
        const std::string why = *closed_;
        // The callback runs without the mutex, since it may come back to this queue and the mutex
        // cannot be locked twice by one thread.
        guard.unlock();
        done(base::fail(why));
        return false;
    }
    if (exchanging_) {
        // Both arguments are moved away here, so after false the caller must not use them; after
        // true they are untouched.
        queued_.push_back({std::move(request), std::move(done)});
        return false;
    }
    exchanging_ = true;
    return true;
}

std::optional<PersistentExtensionRuntime::Queued> PersistentExtensionRuntime::next_or_free() {
    // Finding the queue empty and clearing the flag happen under one lock. Otherwise a command
    // queued in between would wait with no thread left to run it.
    std::lock_guard guard(queue_mutex_);
    if (queued_.empty()) {
        exchanging_ = false;
        return std::nullopt;
    }
    Queued next = std::move(queued_.front());
    queued_.pop_front();
    return next;
}

void PersistentExtensionRuntime::close_queue(const std::string& why) {
    std::deque<Queued> left;
    {
        std::lock_guard guard(queue_mutex_);
        // The first reason stays for commands that come later, while those still queued now get
        // this call's reason. The exchange in progress is not touched.
        if (!closed_) closed_ = why;
        left.swap(queued_);
    }
    for (Queued& queued : left) queued.done(base::fail(why));
}

void ExtensionRuntimeRegistry::add_starting(RuntimeRef record) {
    std::lock_guard lock(mutex_);
    starting_.push_back(std::move(record));
}

void ExtensionRuntimeRegistry::drop_starting(const RuntimeRef& record) {
    std::lock_guard lock(mutex_);
    std::erase(starting_, record);
}

bool ExtensionRuntimeRegistry::finish_start(const RuntimeRef& record) {
    RuntimeRef replaced;  // released after the lock
    std::lock_guard lock(mutex_);
    // Being listed as starting is the proof that the exit has not taken the record; without it
    // nothing is registered.
    if (std::erase(starting_, record) == 0) return false;
    // Dropping the last reference to a replaced record kills and reaps its process, which should
    // not hold up the registry, hence the release after the lock.
    replaced = std::exchange(runtimes_[record->extension_id], record);
    return true;
}

RuntimeRef ExtensionRuntimeRegistry::find(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto found = runtimes_.find(id);
    return found == runtimes_.end() ? nullptr : found->second;
}

// Only takes the entry out; ending the process is up to the caller who receives the record.
RuntimeRef ExtensionRuntimeRegistry::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto found = runtimes_.find(id);
    if (found == runtimes_.end()) return nullptr;
    RuntimeRef record = std::move(found->second);
    runtimes_.erase(found);
    return record;
}

void ExtensionRuntimeRegistry::remove_if_same(const std::string& id, const RuntimeRef& record) {
    RuntimeRef removed;  // released after the lock
    std::lock_guard lock(mutex_);
    auto found = runtimes_.find(id);
    if (found == runtimes_.end() || found->second != record) return;
    removed = std::move(found->second);
    runtimes_.erase(found);
}

std::vector<RuntimeRef> ExtensionRuntimeRegistry::take_all() {
    // Both containers are emptied under one lock, so a start finishing at the same time is either
    // taken as registered or refused by finish_start, never missed.
    std::lock_guard lock(mutex_);
    std::vector<RuntimeRef> all;
    for (auto& [id, record] : runtimes_) all.push_back(std::move(record));
    runtimes_.clear();
    std::ranges::move(starting_, std::back_inserter(all));
    starting_.clear();
    for (const RuntimeRef& record : all) stopped_by_exit_.insert(record->extension_id);
    return all;
}

bool ExtensionRuntimeRegistry::stopped_by_exit(const std::string& id) {
    std::lock_guard lock(mutex_);
    return stopped_by_exit_.contains(id);
}

std::string stopped_before_command_text(std::string_view id) {
    return fmt::format("Extension runtime '{}' was stopped before the command ran.", id);
}

ExtensionRuntimeRegistry& extension_runtime_registry() {
    static ExtensionRuntimeRegistry registry;
    return registry;
}

std::string exit_status_text(const process::ChildExit& exit) {
    return exit_status_text(exit.signalled, exit.code);
}

RuntimeRef find_live_extension_runtime(ExtensionRuntimeRegistry& registry, const std::string& id) {
    RuntimeRef record = registry.find(id);
    if (!record) return nullptr;
    base::Result<std::optional<process::ChildExit>> state;
    {
        // An exchange in progress holds the lock for as long as the command
        // runs (no time limit): the runtime is then taken as running, and
        // its end is seen when the exchange ends.
        std::unique_lock lock(record->lock, std::try_to_lock);
        // Waiting here would block a status query for as long as the command runs.
        if (!lock.owns_lock()) return record;
        state = record->child.try_wait();
    }
    // An empty inner value means the process still runs; a failed inspection is treated like an
    // ended process and the entry is removed.
    if (state && !*state) return record;
    if (!state)
        log::warn(kLogTarget, "failed to inspect extension runtime '{}' status: {}", id, state.error());
    else
        log::warn(kLogTarget, "extension runtime '{}' already exited with status {}", id, exit_status_text(**state));
    // The record's lock is free again by now, so another start may have replaced the entry; only
    // this very record is removed.
    registry.remove_if_same(id, record);
    return nullptr;
}

ExtensionRuntimeStatus running_status(PersistentExtensionRuntime& runtime, const ExtensionPackageManifest& manifest) {
    // Fixed at the start: read without the exchange lock.
    return {runtime.extension_id, manifest.runtime, true, true, runtime.pid, runtime.started_at};
}

ExtensionRuntimeStatus inspect_extension_runtime_status(ExtensionRuntimeRegistry& registry,
                                                        const ExtensionPackageManifest& manifest) {
    ExtensionRuntimeStatus status{manifest.id, manifest.runtime, manifest.is_python_bridge(), false, {}, {}};
    // Leaves before the registry is consulted, with running false and no pid or start time.
    if (!status.supports_persistent_runtime) return status;
    RuntimeRef record = find_live_extension_runtime(registry, manifest.id);
    if (!record) return status;
    return running_status(*record, manifest);
}

}  // namespace quorvane::extensions
