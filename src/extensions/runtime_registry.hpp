#pragma once
// The persistent runtimes: the record of one running Python process, the
// process-wide registry keyed by extension id, the status the runtime
// commands answer, and the liveness checks.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "codec/record.hpp"
#include "extensions/manifest.hpp"
#include "process/child.hpp"
#include "process/line_io.hpp"

namespace quorvane::extensions {

// Output lines are read up to this length; longer ones end the exchange.
inline constexpr std::size_t kRuntimeLineLimit = std::size_t{64} << 20;

// Per-line warnings of one stream: a burst of 100, then 20 a second; the
// ones left out are counted.
class WarningLimiter {
public:
    bool admit(std::chrono::steady_clock::time_point now);
    // The count left out since the last call.
    std::uint64_t take_left_out() { return std::exchange(left_out_, 0); }

private:
    double tokens_ = 100;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::uint64_t left_out_ = 0;
};

struct PersistentExtensionRuntime {
    // Takes the child's standard input and output; its standard error
    // belongs to the logger.
    PersistentExtensionRuntime(std::string id, process::Child process, std::int64_t started);

    const std::string extension_id;
    process::Child child;  // dropped last: kills and reaps what still runs
    process::InputWriter input;
    process::LineReader output;
    const std::uint32_t pid;
    const std::int64_t started_at;
    WarningLimiter stdout_warnings;  // under `lock`
    // Held for a whole exchange, the liveness check or shutdown; status and
    // a second start only try it.
    std::timed_mutex lock;

    // Commands that came while another was in progress, in the order they
    // came: the thread that ends an exchange runs the next, so no thread
    // waits for them meanwhile.
    using Done = std::function<void(base::Result<codec::Json>)>;
    struct Queued {
        codec::Json request;
        Done done;
    };
    // Queues the command when one is in progress (false); true when the
    // caller is to run it now (and the ones queued after it). A closed
    // queue answers it at once with its reason (false).
    [[nodiscard]] bool enter_or_queue(codec::Json& request, Done& done);
    // After an exchange: the next queued command, or nothing (the runtime
    // is then free again).
    std::optional<Queued> next_or_free();
    // Takes no more commands: those queued and any that come later are
    // answered with `why`.
    void close_queue(const std::string& why);

private:
    std::mutex queue_mutex_;
    bool exchanging_ = false;
    std::optional<std::string> closed_;
    std::deque<Queued> queued_;
};

using RuntimeRef = std::shared_ptr<PersistentExtensionRuntime>;

class ExtensionRuntimeRegistry {
public:
    // A runtime in its start-up health check is known as starting, so the
    // exit's shutdown can stop it too.
    void add_starting(RuntimeRef record);
    void drop_starting(const RuntimeRef& record);
    // Moves a starting record under its id (a record it replaces is
    // dropped); false when the exit's shutdown took it meanwhile.
    [[nodiscard]] bool finish_start(const RuntimeRef& record);
    RuntimeRef find(const std::string& id);
    RuntimeRef remove(const std::string& id);
    // Removes the entry only while it still is `record`: a runtime started
    // since the record was looked at keeps its entry.
    void remove_if_same(const std::string& id, const RuntimeRef& record);
    // The registered runtimes, then the starting ones; their ids are kept as
    // stopped by the exit.
    std::vector<RuntimeRef> take_all();
    // Whether the exit's shutdown took the runtime of `id`: a command that
    // comes for it after that was stopped, not sent to a runtime never
    // started.
    bool stopped_by_exit(const std::string& id);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, RuntimeRef> runtimes_;
    std::vector<RuntimeRef> starting_;
    std::unordered_set<std::string> stopped_by_exit_;
};

// The answer of a command queued for a runtime that was stopped before it ran.
std::string stopped_before_command_text(std::string_view id);

ExtensionRuntimeRegistry& extension_runtime_registry();

struct ExtensionRuntimeStatus {
    std::string extension_id;
    std::string runtime;
    bool supports_persistent_runtime = false;
    bool running = false;
    std::optional<std::uint32_t> pid;
    std::optional<std::int64_t> started_at;
};

// The live runtime of the id, or null; an entry whose process has ended or
// cannot be asked is removed on the way. Never waits for an exchange in
// progress: a runtime in one counts as live.
RuntimeRef find_live_extension_runtime(ExtensionRuntimeRegistry& registry, const std::string& id);

ExtensionRuntimeStatus inspect_extension_runtime_status(ExtensionRuntimeRegistry& registry,
                                                        const ExtensionPackageManifest& manifest);
ExtensionRuntimeStatus running_status(PersistentExtensionRuntime& runtime, const ExtensionPackageManifest& manifest);

std::string exit_status_text(const process::ChildExit& exit);

}  // namespace quorvane::extensions

namespace quorvane::codec {

template <>
struct Declaration<extensions::ExtensionRuntimeStatus> {
    using T = extensions::ExtensionRuntimeStatus;
    static constexpr auto value =
        record<T>("ExtensionRuntimeStatus", req("extensionId", &T::extension_id), req("runtime", &T::runtime),
                  req("supportsPersistentRuntime", &T::supports_persistent_runtime), req("running", &T::running),
                  opt("pid", &T::pid), opt("startedAt", &T::started_at));
};

}  // namespace quorvane::codec
