#pragma once
// Ending the tool's local login: the clean-up, the tool's own logout, then
// the bridge's login log and QR image.
#include <filesystem>

#include "base/result.hpp"
#include "dreamina/runtime/context.hpp"
#include "dreamina/runtime/versions.hpp"

namespace quorvane::dreamina {

inline constexpr std::string_view kLogoutMessage = "Dreamina local login session was cleared.";

// Deletes the login log and the QR image; a missing file is no matter,
// another failure only a warning in the application log.
void remove_dreamina_login_artifacts(const std::filesystem::path& workspace);
[[nodiscard]] base::Result<DreaminaCliActionResult> logout_dreamina_cli(const DreaminaContext& context);

}  // namespace quorvane::dreamina
