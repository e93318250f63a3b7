#pragma once
// Starting, stopping and asking after persistent runtimes, and stopping
// them all when the application exits.
#include <chrono>
#include <string_view>

#include "base/result.hpp"
#include "extensions/manifest.hpp"
#include "extensions/runtime_registry.hpp"

namespace quorvane::extensions {

// The fixed durations of the runtime commands (tests shorten them).
struct RuntimeTimings {
    // The start-up health check: the manifest's value held to these bounds.
    std::chrono::milliseconds health_default{60'000};
    std::chrono::milliseconds health_min{60'000};
    std::chrono::milliseconds health_max{300'000};
    std::chrono::milliseconds shutdown_reply{3'000};
    std::chrono::milliseconds exit_wait{3'000};
    // How long a stop waits for an exchange in progress before it kills the
    // runtime to end that exchange.
    std::chrono::milliseconds busy_wait{10'000};
};

std::chrono::milliseconds health_timeout(const ExtensionPackageManifest& manifest, const RuntimeTimings& timings);

[[nodiscard]] base::Result<ExtensionRuntimeStatus> start_extension_runtime(std::string_view folder_path,
                                                                           const RuntimeTimings& timings);
[[nodiscard]] base::Result<ExtensionRuntimeStatus> stop_extension_runtime(std::string_view folder_path,
                                                                          const RuntimeTimings& timings);
[[nodiscard]] base::Result<ExtensionRuntimeStatus> get_extension_runtime_status(std::string_view folder_path);

// Stops one runtime already taken out of the registry: "shutdown" over the
// protocol, a short wait for its exit, then a kill.
[[nodiscard]] base::Status shutdown_extension_runtime(RuntimeRef runtime, const RuntimeTimings& timings);

// Every registered runtime, one after another, then the one-shot children.
void shutdown_extension_runtimes_on_exit(const RuntimeTimings& timings);

}  // namespace quorvane::extensions
