#pragma once
// Start-up puts back what killed installations left (see
// recover_interrupted_runtime_package_installs) after the core's first
// answer. A package's status and a new installation depend on that work, so
// they wait for it, with a deadline, as storage calls wait for the storage
// look.
#include <chrono>

#include "base/result.hpp"

namespace quorvane::runtime_packages {

// Far beyond what putting back a package takes on a local disk.
inline constexpr std::chrono::seconds kStartupRecoveryBound{10};

// A recovery begins: the calls wait until each that began has ended
// (start_runtime_package_recovery in installer.hpp runs one).
void begin_runtime_package_recovery();
void end_runtime_package_recovery();

// Returns once no start-up recovery is under way; refused when one is still
// under way after `bound`.
[[nodiscard]] base::Status wait_for_runtime_package_recovery(std::chrono::milliseconds bound = kStartupRecoveryBound);

}  // namespace quorvane::runtime_packages
