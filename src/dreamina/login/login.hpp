#pragma once
// The tool's headless QR login, started in the background: its output goes
// to the login log in the workspace, which the progress readers follow. The
// bridge never waits for, reads or stops the login process; it ends on its
// own or at the next clean-up.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "dreamina/runtime/context.hpp"
#include "dreamina/runtime/layout.hpp"
#include "dreamina/runtime/tools.hpp"
#include "dreamina/runtime/versions.hpp"

namespace quorvane::dreamina {

inline constexpr std::string_view kLoginExitMarker = "[DREAMINA:LOGIN_EXIT]";
inline constexpr std::string_view kLoginSuccessMarker = "[DREAMINA:LOGIN_SUCCESS]";
inline constexpr std::string_view kLoginReusedMarker = "[DREAMINA:LOGIN_REUSED]";
inline constexpr std::string_view kQrReadyMarker = "[DREAMINA:QR_READY]";

inline constexpr std::string_view kLoginStartedMessage =
    "Dreamina headless login flow started. Complete the authorization step shown in the app, then the app will "
    "continue polling automatically.";

// Everything the blocking start of the login needs.
struct DreaminaLoginLaunch {
    std::filesystem::path qr_path;
    std::filesystem::path log_path;
    std::filesystem::path bash_path;
    std::filesystem::path workspace;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::string command;
};

std::string build_dreamina_login_command(const DreaminaContext& context, const DreaminaToolPaths& tools,
                                         const DreaminaHomeLayout& home);
// Deletes the QR image, empties the log and starts bash with the login,
// detached, its output in the log; returns once it has started.
[[nodiscard]] base::Status spawn_dreamina_login_process(const DreaminaLoginLaunch& launch);
// Clean-up, port check, launch; the answer's detail names the two files and
// warns about an occupied callback port.
[[nodiscard]] base::Result<DreaminaCliActionResult> start_dreamina_headless_login(
    const DreaminaContext& context, const std::filesystem::path& workspace, const DreaminaToolPaths& tools);
[[nodiscard]] base::Result<DreaminaCliActionResult> open_dreamina_login_terminal(const DreaminaContext& context);
// Appends the marker and a line feed to the login log.
[[nodiscard]] base::Status append_dreamina_login_marker(const std::filesystem::path& workspace,
                                                        std::string_view marker);

}  // namespace quorvane::dreamina
