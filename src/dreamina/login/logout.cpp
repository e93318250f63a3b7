/*
 * Logs the tool out locally: it cleans up the running login session, runs the tool's own logout
 * command through Git Bash, then deletes the login log and QR image. Each step runs only if the
 * one before it succeeded, so after a failed logout the log and image are still there.
 */
#include "dreamina/login/logout.hpp"

#include <array>
#include <system_error>

#include "base/text.hpp"
#include "dreamina/login/diagnosis.hpp"
#include "dreamina/login/login_cleanup.hpp"
#include "dreamina/run/answers.hpp"
#include "dreamina/run/runner.hpp"
#include "dreamina/runtime/layout.hpp"
#include "dreamina/runtime/tools.hpp"
#include "file/file_ops.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace quorvane::dreamina {

namespace fs = std::filesystem;

// The two files are handled independently: failing to delete one does not keep the other.
void remove_dreamina_login_artifacts(const fs::path& workspace) {
    for (std::string_view name : {kLoginLogFileName, kLoginQrFileName}) {
        const fs::path path = workspace / name;
        if (auto removed = file::remove_file_if_exists(path); !removed) {
            log::warn(log::targets::kCommandsDreaminaCli, "failed to remove Dreamina login artifact {}: {}",
                      path.string(), removed.error().text());
        }
    }
}

base::Result<DreaminaCliActionResult> logout_dreamina_cli(const DreaminaContext& context) {
    ASSIGN_OR_RETURN(const fs::path workspace, dreamina_workspace_dir(context));
    ASSIGN_OR_RETURN(const DreaminaToolPaths tools, locate_dreamina_tools(context));
    ASSIGN_OR_RETURN(DreaminaHomeLayout home, prepare_dreamina_home(workspace));
    RETURN_IF_ERROR(cleanup_dreamina_login_session(context, tools, home));
    // Prepared again, so that the logout script is built on a layout that matches what the
    // clean-up left behind.
    ASSIGN_OR_RETURN(home, prepare_dreamina_home(workspace));

    const std::array<std::string, 1> args{"logout"};
    const std::string script = compose_dreamina_command(context, tools, home, args);
    // Two kinds of failure: the script could not be run at all, or it ran and the tool reported an
    // error.
    ASSIGN_OR_RETURN(const DreaminaCommandOutput output, run_git_bash_script(context, tools, workspace, home, script));
    if (!output.success) return base::fail(dreamina_failed_call_text(workspace, args, output));

    remove_dreamina_login_artifacts(workspace);
    std::string detail;
    // Joins what the tool printed, stdout first and blank streams skipped: "a\n" and " b" give
    // "a\nb".
    for (const std::string& stream : {output.stdout_text, output.stderr_text}) {
        const std::string_view trimmed = base::trim_unicode_white_space(stream);
        if (trimmed.empty()) continue;
        if (!detail.empty()) detail += '\n';
        detail += trimmed;
    }
    // A silent logout has no detail rather than an empty one.
    return DreaminaCliActionResult{std::string(kLogoutMessage),
                                   detail.empty() ? std::nullopt : std::optional<std::string>(std::move(detail))};
}

}  // namespace quorvane::dreamina
