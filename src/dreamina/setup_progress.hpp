#pragma once
// The progress events of the guided set-up, "dreamina://setup-progress".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dreamina/tools.hpp"

namespace quorvane::shell {
class Shell;
}

namespace quorvane::dreamina {

inline constexpr std::string_view kSetupProgressEvent = "dreamina://setup-progress";

enum class DreaminaSetupStage : std::uint8_t {
    Checking,
    PreparingGit,
    InstallingCli,
    OpeningLogin,
    WaitingForLogin,
    Verifying,
    Completed,
};

// Always written with all six keys in this order, absent values as null.
struct DreaminaSetupProgress {
    DreaminaSetupStage stage = DreaminaSetupStage::Checking;
    std::uint8_t progress = 0;
    std::optional<DreaminaGitSource> git_source;  // none before Git Bash was located
    std::optional<std::string> detail;
    std::optional<std::string> login_qr_data_url;
    std::optional<std::string> login_page_url;
};

// Never fails: a failed emit is logged and the run goes on.
void emit_dreamina_setup_progress(shell::Shell& shell, const DreaminaSetupProgress& progress);

}  // namespace quorvane::dreamina
