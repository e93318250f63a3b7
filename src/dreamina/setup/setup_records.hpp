#pragma once
// The guided set-up's progress event, "dreamina://setup-progress".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dreamina/runtime/tools.hpp"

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

}  // namespace quorvane::dreamina
