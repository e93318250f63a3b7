#pragma once
// run_extension_command: one command of an extension package, on its
// persistent runtime ("python-bridge") or in a Python process of its own.
#include <optional>
#include <string>
#include <string_view>

#include "base/later_answer.hpp"
#include "base/result.hpp"
#include "codec/json.hpp"

namespace quorvane::extensions {

// Captured output per stream; a child that writes more is killed.
inline constexpr std::size_t kOneShotOutputCap = std::size_t{64} << 20;

// Answered when the command ends; on a runtime busy with another command it
// waits in the runtime's queue without holding a thread.
[[nodiscard]] base::LaterAnswer<codec::Json> start_extension_command(std::string_view folder_path,
                                                                     std::string_view command,
                                                                     const std::optional<codec::Json>& payload);
// The same, waiting for the answer.
[[nodiscard]] base::Result<codec::Json> run_extension_command(std::string_view folder_path, std::string_view command,
                                                              const std::optional<codec::Json>& payload);

// Kills every one-shot child still running (and any started later): a child
// never outlives the core, however long its command may take.
void stop_one_shot_extension_runs();

}  // namespace quorvane::extensions
