#pragma once
// Installing and updating the tool with the vendor's installer script, run
// under bash inside the private profile. The outcome is judged by the run's
// exit status and by the two files the installer leaves in the profile.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "dreamina/runtime/context.hpp"
#include "dreamina/runtime/layout.hpp"
#include "dreamina/runtime/records.hpp"
#include "dreamina/runtime/tools.hpp"
#include "dreamina/runtime/versions.hpp"

namespace quorvane::dreamina {

inline constexpr std::string_view kInstallCompletedMessage =
    "Dreamina CLI installation completed. Recheck the environment, then continue with login.";
inline constexpr std::string_view kUpdateCompletedMessage = "Dreamina CLI update completed.";

// The manifest's trimmed installerUrl, else the vendor's CLI endpoint.
std::string dreamina_installer_url(const std::optional<DreaminaCliManifest>& manifest);

// How the installer script is fetched: curl's options in front of the
// address, and the address as bash receives it.
struct InstallerFetch {
    std::string curl_options;  // e.g. "--proto =https --proto-redir =https --cacert '<file>'"
    std::string quoted_url;
};

std::string build_dreamina_install_command(std::string_view prelude, const InstallerFetch& fetch);
std::string build_dreamina_update_command(std::string_view prelude, const InstallerFetch& fetch);

// Both bin/dreamina.exe and .dreamina_cli/version.json are regular files.
bool dreamina_cli_installed_in_profile(const DreaminaHomeLayout& home);

// The line that tells the user what the update did, none when the new version is unknown.
std::optional<std::string> dreamina_update_version_text(const std::optional<std::string>& previous,
                                                        const std::optional<std::string>& next);

// Ends a login of the tool that still runs, before the update replaces its files.
using DreaminaLoginCleanup = std::function<base::Status(const DreaminaToolPaths&, const DreaminaHomeLayout&)>;

[[nodiscard]] base::Result<DreaminaCliActionResult> run_dreamina_cli_install(const DreaminaContext& context,
                                                                             const std::filesystem::path& workspace,
                                                                             const DreaminaToolPaths& tools);
[[nodiscard]] base::Result<DreaminaCliActionResult> run_dreamina_cli_update(const DreaminaContext& context,
                                                                            const std::filesystem::path& workspace,
                                                                            const DreaminaToolPaths& tools,
                                                                            const DreaminaLoginCleanup& cleanup);

}  // namespace quorvane::dreamina
