#pragma once
// One run of the tool: bash with a one-line script that exports the tool's
// private profile and search path, then calls the tool with every argument
// single-quoted. Path texts in Windows form (a drive letter or a leading
// "\\") keep the Windows rewriting; other paths are passed as they are.
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "dreamina/runtime/context.hpp"
#include "dreamina/runtime/layout.hpp"
#include "dreamina/runtime/tools.hpp"

namespace quorvane::dreamina {

struct DreaminaCommandOutput {
    std::string stdout_text;
    bool success = false;
    std::string stderr_text;
    // Why the run ended before the tool answered for itself (a signal, the
    // time-out, the stop, output past the limit); set only by
    // run_git_bash_submission.
    std::optional<std::string> cut_short;
};

// A hung tool would hold a worker and the page's command forever.
inline constexpr std::chrono::milliseconds kDreaminaRunTimeout = std::chrono::minutes(10);
// Result queries and the installer runs wait on the vendor's service.
inline constexpr std::chrono::milliseconds kDreaminaLongRunTimeout = std::chrono::minutes(30);
inline constexpr std::size_t kDreaminaOutputLimit = std::size_t{16} << 20;

std::string to_git_bash_path(const std::filesystem::path& path);
std::string to_forward_slash_path(const std::filesystem::path& path);
// Appends the folder's bash form when it exists and is not listed yet.
void push_git_bash_dir(const DreaminaContext& context, std::vector<std::string>& list,
                       const std::filesystem::path& folder);
// The text as one bash word: 'it'"'"'s'.
std::string bash_single_quote(std::string_view text);
// Each text as a PowerShell literal: 'it''s'.
std::vector<std::string> quote_single_quoted_arguments(std::span<const std::string> texts);
std::string git_bash_home_drive(const DreaminaContext& context, const std::filesystem::path& profile);
std::string git_bash_home_path(const DreaminaContext& context, const std::filesystem::path& profile);

// The quoted path of the copy that runs, or the bare word "dreamina" when
// neither copy is installed and bash's search path has to find one.
std::string dreamina_cli_command_word(const DreaminaToolPaths& tools, const DreaminaHomeLayout& home);
std::string build_dreamina_shell_prelude(const DreaminaContext& context, const DreaminaToolPaths& tools,
                                         const DreaminaHomeLayout& home);
std::string compose_dreamina_command(const DreaminaContext& context, const DreaminaToolPaths& tools,
                                     const DreaminaHomeLayout& home, std::span<const std::string> args);

// Changes to bash's environment on top of the profile's: a value sets, none removes.
using DreaminaEnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The tool's private profile as variables set on top of the inherited
// environment; every bash run of the tool gets them.
std::vector<std::pair<std::string, std::optional<std::string>>> git_bash_environment(const DreaminaContext& context,
                                                                                     const DreaminaHomeLayout& home);

// Runs bash --noprofile --norc -lc <script> in `folder` with the profile's
// variables set. A non-zero exit is no error here; a run that cannot start,
// outlives `timeout`, passes the output limit or is stopped at shutdown is.
[[nodiscard]] base::Result<DreaminaCommandOutput> run_git_bash_script(
    const DreaminaContext& context, const DreaminaToolPaths& tools, const std::filesystem::path& folder,
    const DreaminaHomeLayout& home, const std::string& script, std::chrono::milliseconds timeout = kDreaminaRunTimeout,
    DreaminaEnvChanges extra_env = {});

// As run_git_bash_script, for a run that may send a paid submission before it
// ends: one the core ended (time-out, stop, output limit) or that a signal
// ended is answered with its output and `cut_short`, not as an error, so the
// caller can tell that the submission may have gone.
[[nodiscard]] base::Result<DreaminaCommandOutput> run_git_bash_submission(
    const DreaminaContext& context, const DreaminaToolPaths& tools, const std::filesystem::path& folder,
    const DreaminaHomeLayout& home, const std::string& script, std::chrono::milliseconds timeout = kDreaminaRunTimeout);

}  // namespace quorvane::dreamina
