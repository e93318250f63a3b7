#pragma once
// Reading the tool's answers: the first recognised JSON value in its output,
// or one user-facing text for a failed call, and the readiness code such a
// text stands for.
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "codec/json.hpp"
#include "dreamina/run/runner.hpp"
#include "dreamina/runtime/context.hpp"
#include "dreamina/runtime/tools.hpp"

namespace quorvane::dreamina {

enum class DreaminaCliReadiness { Ready, GitBashMissing, CliMissing, LoginRequired, MembershipRequired, Unknown };

struct DreaminaCliStatus {
    bool ready = false;
    DreaminaCliReadiness code = DreaminaCliReadiness::Unknown;
    std::string message;
    std::optional<std::string> detail;
};

DreaminaCliStatus new_dreamina_cli_status(DreaminaCliReadiness code, std::string message,
                                          std::optional<std::string> detail);

// An object with submit_id, gen_status, result_json, total_credit or user_id
// at its top level, or an array with an element object holding submit_id,
// gen_task_type or gen_status.
bool is_recognised_dreamina_answer(const codec::Json& value);
std::optional<codec::Json> extract_dreamina_json(std::string_view text);
std::optional<std::string> first_nonempty_output_line(std::string_view stdout_text, std::string_view stderr_text);
inline constexpr std::string_view kMembershipFailureText =
    "The current Dreamina account is not an eligible premium member yet, so Dreamina CLI cannot save the login "
    "session. Upgrade the account on the Dreamina web site, then retry the QR login.";

bool is_generic_cli_failure(std::string_view text);
bool looks_like_login_failure(std::string_view text);
bool is_dreamina_membership_failure(std::string_view text);
std::string friendly_dreamina_error(std::string_view text);
DreaminaCliReadiness classify_dreamina_readiness(std::string_view text);
// "Dreamina CLI was not found. Install it first with `curl -fsSL <endpoint>/cli | bash`, ..."
std::string dreamina_not_installed_text();

// The text for a call that exited with a failure: its headline, explained
// from the local login state where it points there, then rewritten.
std::string dreamina_failed_call_text(const std::filesystem::path& workspace, std::span<const std::string> args,
                                      const DreaminaCommandOutput& output);
// Runs one tool call and gives its recognised answer or a failure text.
[[nodiscard]] base::Result<codec::Json> run_dreamina_json_command(
    const DreaminaContext& context, const std::filesystem::path& workspace, std::span<const std::string> args,
    const DreaminaToolPaths& tools, std::chrono::milliseconds timeout = kDreaminaRunTimeout);

// What a submission is called in the text that says it may have been taken.
inline constexpr std::string_view kDreaminaSubmissionWhat = "the Dreamina submission";
// Runs one tool call that submits a paid task. A run the tool did not end
// with its own answer (a signal, the time-out, the stop) and an answer that
// cannot be read fail with the text every paid road gives a create that may
// have been taken ("submission_unknown: …"), not as a refusal.
[[nodiscard]] base::Result<codec::Json> run_dreamina_submit_command(const DreaminaContext& context,
                                                                    const std::filesystem::path& workspace,
                                                                    std::span<const std::string> args,
                                                                    const DreaminaToolPaths& tools);

}  // namespace quorvane::dreamina
