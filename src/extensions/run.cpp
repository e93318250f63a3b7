#include "extensions/run.hpp"

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/log_excerpt.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "extensions/manifest.hpp"
#include "extensions/package_folders.hpp"
#include "extensions/reply_memory.hpp"
#include "extensions/requests.hpp"
#include "extensions/runtime_protocol.hpp"
#include "extensions/runtime_registry.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "log/log.hpp"
#include "process/runner.hpp"

namespace quorvane::extensions {

namespace fs = std::filesystem;

namespace {

constexpr auto kEndedRuntimeExitWait = std::chrono::seconds(1);

// The stop sources of the one-shot children that run now.
class OneShotRuns {
public:
    // A token for one run; already stopped once the core is shutting down.
    std::pair<std::uint64_t, std::stop_token> enter() {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = next_id_++;
        std::stop_source& source = running_[id];
        if (stopping_) source.request_stop();
        return {id, source.get_token()};
    }
    void leave(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        running_.erase(id);
    }
    void stop_all() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [id, source] : running_) source.request_stop();
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::stop_source> running_;
    std::uint64_t next_id_ = 0;
    bool stopping_ = false;
};

OneShotRuns& one_shot_runs() {
    static OneShotRuns runs;
    return runs;
}

void remove_request_file(const fs::path& file) {
    std::error_code ec;
    if (!file::remove(file, ec) && ec)
        log::warn(kLogTarget, "failed to remove temporary extension request file {}: {}", file.string(),
                  base::os_error_text(ec));
}

// Why the collected run cannot be read as a reply, if it cannot.
std::optional<std::string> collection_failure(const process::RunResult& result) {
    if (result.stdout_refused) return std::nullopt;  // the memory budget's words say why
    if (result.end == process::RunResult::End::Overflowed || result.stdout_truncated || result.stderr_truncated) {
        return fmt::format("{} larger than {} bytes", result.stdout_truncated ? "standard output" : "standard error",
                           kOneShotOutputCap);
    }
    if (result.end == process::RunResult::End::Cancelled) return result.exit_text();
    return std::nullopt;
}

base::Result<codec::Json> run_child(const ExtensionPackageManifest& manifest, const fs::path& folder,
                                    const ExtensionRuntimePaths& paths, const fs::path& request_file,
                                    std::string_view command) {
    auto start_failed = [&](std::string_view why) {
        return base::fail(
            fmt::format("Failed to start extension runtime '{}' with {}: {}", manifest.id, paths.python.string(), why));
    };
    process::RunOptions options;
    options.program = child_path_text(paths.python);
    options.args = {"-u", child_path_text(paths.script), "--request-file", child_path_text(request_file)};
    options.working_dir = folder;
    options.stdin_null = true;
    options.stdout_cap = kOneShotOutputCap;
    options.stderr_cap = kOneShotOutputCap;
    options.kill_on_cap = true;
    apply_python_process_settings(options);
    // No time limit (local models may run for minutes), but the run ends
    // when the core does.
    auto [run_id, stop] = one_shot_runs().enter();
    options.stop = stop;
    // The reply is counted as it arrives and its tree before it is built.
    ReplyMemory memory(stop);
    options.stdout_room = memory.room();
    auto result = process::run(std::move(options));
    one_shot_runs().leave(run_id);
    if (!result) return start_failed(result.error());
    if (result->stdout_refused && memory.refusal()) return base::fail(reply_refused_text(command, *memory.refusal()));
    if (auto failure = collection_failure(*result)) return start_failed(*failure);
    const std::uint64_t output_bytes = result->stdout_bytes.size();
    return parse_extension_run_output(command, result->success(), base::lossy_utf8(result->stdout_bytes),
                                      base::lossy_utf8(result->stderr_bytes),
                                      [&](std::string_view reply) { return memory.count_tree(reply, output_bytes); });
}

base::Result<codec::Json> run_extension_command_once(const ExtensionPackageManifest& manifest, const fs::path& folder,
                                                     std::string_view command,
                                                     const std::optional<codec::Json>& payload) {
    ASSIGN_OR_RETURN(const ExtensionRuntimePaths paths, resolve_extension_runtime_entry(folder, manifest));
    ASSIGN_OR_RETURN(const codec::Json request, build_extension_request(command, payload));
    ASSIGN_OR_RETURN(const fs::path request_file, write_extension_request_file(folder, request));
    auto reply = run_child(manifest, folder, paths, request_file, command);
    // Removed on every path, also when the child never started: it holds
    // the page's payload.
    remove_request_file(request_file);
    return reply;
}

std::string not_started(std::string_view id) {
    return fmt::format("Extension runtime '{}' is not started. Start the extension first.", id);
}

// One exchange with the runtime; a runtime that ended during it is dropped
// from the registry, and the commands queued for it are answered as for a
// runtime not started.
base::Result<codec::Json> exchange(ExtensionRuntimeRegistry& registry, const RuntimeRef& runtime, codec::Json request) {
    base::Result<codec::Json> reply;
    bool gone = false;
    {
        std::lock_guard lock(runtime->lock);
        reply = send_extension_runtime_request(*runtime, std::move(request), std::nullopt);
        // A runtime whose output ended is exiting; the end of its output is
        // seen a moment before its exit can be, so give it that moment.
        process::Deadline exit_wait = std::chrono::steady_clock::now();
        if (runtime->output.ended()) *exit_wait += kEndedRuntimeExitWait;
        auto state = runtime->child.wait_until(exit_wait);
        if (!state) {
            log::warn(kLogTarget, "failed to inspect extension runtime '{}' after command: {}", runtime->extension_id,
                      state.error());
            gone = true;
        } else if (*state) {
            log::warn(kLogTarget, "extension runtime '{}' exited during command handling with status {}",
                      runtime->extension_id, exit_status_text(**state));
            gone = true;
        }
    }
    if (gone) {
        registry.remove_if_same(runtime->extension_id, runtime);
        runtime->close_queue(not_started(runtime->extension_id));
    }
    return reply;
}

// The persistent road: only a runtime that start_extension_runtime started
// answers; a dead one is dropped, never restarted here. A command that comes
// while another is in progress waits in the runtime's queue, holding no
// thread; the thread that ends an exchange runs the next one.
void run_on_runtime(const ExtensionPackageManifest& manifest, codec::Json request,
                    PersistentExtensionRuntime::Done done) {
    ExtensionRuntimeRegistry& registry = extension_runtime_registry();
    RuntimeRef runtime = find_live_extension_runtime(registry, manifest.id);
    if (!runtime) {
        // A command that reached its lane only after the exit's shutdown took
        // the runtime was stopped like those queued behind the busy one.
        if (registry.stopped_by_exit(manifest.id)) return done(base::fail(stopped_before_command_text(manifest.id)));
        return done(base::fail(not_started(manifest.id)));
    }
    if (!runtime->enter_or_queue(request, done)) return;
    for (;;) {
        done(exchange(registry, runtime, std::move(request)));
        auto next = runtime->next_or_free();
        if (!next) return;
        request = std::move(next->request);
        done = std::move(next->done);
    }
}

// The same, once the caller has taken the command's answer: its answer then
// goes out as soon as its exchange ends, before the queued ones run.
void run_on_runtime_when_taken(const base::LaterAnswer<codec::Json>& answer, const ExtensionPackageManifest& manifest,
                               codec::Json request, PersistentExtensionRuntime::Done done) {
    answer.run_when_taken([manifest, request = std::move(request), done = std::move(done)]() mutable {
        run_on_runtime(manifest, std::move(request), std::move(done));
    });
}

}  // namespace

base::LaterAnswer<codec::Json> start_extension_command(std::string_view folder_path, std::string_view command,
                                                       const std::optional<codec::Json>& payload) {
    base::LaterAnswer<codec::Json> answer;
    auto fail_now = [&](std::string why) {
        answer.settle(base::fail(std::move(why)));
        return answer;
    };
    auto folder = resolve_extension_folder(folder_path);
    if (!folder) return fail_now(std::move(folder.error()));
    auto manifest = load_extension_manifest(*folder);
    if (!manifest) return fail_now(std::move(manifest.error()));
    const std::string name(base::trim_unicode_white_space(command));
    PersistentExtensionRuntime::Done done = [answer, name, id = manifest->id](base::Result<codec::Json> reply) {
        // The error may quote the child's whole output: the page gets it all,
        // the log a few KiB of it with what looks like a key masked.
        if (!reply)
            log::warn(kLogTarget, "extension command '{}' failed for '{}': {}", name, id,
                      base::log_excerpt(reply.error()));
        answer.settle(std::move(reply));
    };
    if (manifest->is_python_bridge()) {
        // A request that cannot be built is answered without the warning.
        auto request = build_extension_request(name, payload);
        if (!request) return fail_now(std::move(request.error()));
        run_on_runtime_when_taken(answer, *manifest, std::move(*request), std::move(done));
    } else {
        done(run_extension_command_once(*manifest, *folder, name, payload));
    }
    return answer;
}

base::Result<codec::Json> run_extension_command(std::string_view folder_path, std::string_view command,
                                                const std::optional<codec::Json>& payload) {
    std::promise<base::Result<codec::Json>> reply;
    auto future = reply.get_future();
    start_extension_command(folder_path, command, payload).on_settled([&reply](base::Result<codec::Json> result) {
        reply.set_value(std::move(result));
    });
    const base::ScopedBlockingCall blocking("an extension command's answer");
    return future.get();
}

void stop_one_shot_extension_runs() {
    one_shot_runs().stop_all();
}

}  // namespace quorvane::extensions
