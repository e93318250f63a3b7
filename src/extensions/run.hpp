#pragma once
// run_extension_command: one command of an extension package, on its
// persistent runtime ("python-bridge") or in a Python process of its own.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codec/json.hpp"

namespace quorvane::extensions {

// Captured output per stream; a child that writes more is killed.
inline constexpr std::size_t kOneShotOutputCap = std::size_t{64} << 20;

[[nodiscard]] base::Result<codec::Json> run_extension_command(std::string_view folder_path, std::string_view command,
                                                              const std::optional<codec::Json>& payload);

// Kills every one-shot child still running (and any started later): a child
// never outlives the core, however long its command may take.
void stop_one_shot_extension_runs();

}  // namespace quorvane::extensions
