#pragma once
// The guided set-up: from a computer without the tool to a logged-in, usable
// one in one run, reporting each stage to the page.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "dreamina/login/login_wait.hpp"
#include "dreamina/run/answers.hpp"
#include "dreamina/runtime/context.hpp"
#include "dreamina/runtime/layout.hpp"
#include "dreamina/runtime/records.hpp"
#include "dreamina/runtime/tools.hpp"
#include "dreamina/runtime/versions.hpp"

namespace quorvane::shell {
class Shell;
}

namespace quorvane::dreamina {

struct DreaminaGuidedSetupResult {
    DreaminaCliStatus status;
    std::optional<DreaminaGitSource> git_source;
    bool login_terminal_opened = false;
    bool login_wait_timed_out = false;
};

// The operations the set-up strings together, beside the login wait's own.
struct DreaminaSetupOperations {
    using Path = std::filesystem::path;
    using Action =
        std::function<base::Result<DreaminaCliActionResult>(const Path& workspace, const DreaminaToolPaths& tools)>;
    DreaminaLoginOperations login;
    std::function<base::Result<DreaminaCliVersionRecord>(const std::optional<DreaminaCliManifest>& manifest)>
        fetch_metadata;
    Action install;
    Action update;
};

inline constexpr std::string_view kInstallStillMissingMessage =
    "Dreamina CLI installation finished, but the `dreamina` command is still missing.";

// The note that a newer tool is published than the one in use, none when not.
std::optional<std::string> dreamina_pre_login_update_notice(const DreaminaToolPaths& tools,
                                                            const DreaminaHomeLayout& home,
                                                            const std::optional<DreaminaCliVersionRecord>& metadata);
// Adds the trimmed note after a blank line, once.
void append_status_detail(std::optional<std::string>& detail, std::string_view note);

[[nodiscard]] base::Result<DreaminaGuidedSetupResult> run_dreamina_guided_setup(
    const DreaminaContext& context, shell::Shell& shell, const DreaminaSetupOperations& operations);

}  // namespace quorvane::dreamina
