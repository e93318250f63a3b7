#pragma once
// Whether the tool can be used right now: it runs `user_credit` and judges
// the outcome, enriched with what the local login files show.
#include <filesystem>
#include <optional>
#include <string>

#include "codec/json.hpp"
#include "dreamina/run/answers.hpp"
#include "dreamina/runtime/context.hpp"
#include "dreamina/runtime/tools.hpp"

namespace quorvane::dreamina {

// "Account <name> | Credits <n>", either half alone, or empty.
std::string dreamina_account_summary(const codec::Json& answer);
DreaminaCliStatus probe_dreamina_cli_readiness(const DreaminaContext& context, const std::filesystem::path& workspace,
                                               const DreaminaToolPaths& tools);
// Never fails: every problem is a status that is not ready.
DreaminaCliStatus check_dreamina_cli_status(const DreaminaContext& context);

}  // namespace quorvane::dreamina
