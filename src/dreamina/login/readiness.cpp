/*
 * Turns one `user_credit` run into a readiness status. The check resolves the workspace and the
 * tools, stops at the first that fails, and otherwise hands both to the probe. There a successful
 * answer is shortened to account and credits, while a failure text is first classified and then
 * refined with what the credential file and the newest log show.
 */
#include "dreamina/login/readiness.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "base/text.hpp"
#include "codec/value.hpp"
#include "dreamina/login/diagnosis.hpp"
#include "dreamina/runtime/layout.hpp"

namespace quorvane::dreamina {
namespace {

constexpr std::array<std::string_view, 7> kAccountKeys{"username", "user_name", "nickname", "display_name",
                                                       "name",     "uid",       "user_id"};
constexpr std::array<std::string_view, 8> kCreditKeys{"credit",           "credits",         "credit_balance",
                                                      "balance",          "user_credit",     "remain_credit",
                                                      "remaining_credit", "available_credit"};
constexpr std::string_view kReadyMessage = "Dreamina CLI is ready.";
constexpr std::string_view kNotReadyMessage = "Dreamina CLI is not ready.";

// The first candidate among an object's own members, then in its member
// values by ascending name, then array elements in order.
const codec::Json* deep_find(const codec::Json& value, std::span<const std::string_view> keys) {
    // Key order decides only within one object, and an outer object beats a nested one:
    // {"name":"a","data":{"username":"b"}} gives "a". A key that is present ends the search
    // whatever its value is. The result points into `value`, which must outlive it.
    if (value.is_object()) {
        for (std::string_view key : keys) {
            auto found = value.find(key);
            if (found != value.end()) return &*found;
        }
        std::vector<std::pair<std::string_view, const codec::Json*>> members;
        for (const auto& [name, member] : value.items()) members.emplace_back(name, &member);
        // Sorting by name makes the result independent of the order in which the object yields its
        // members.
        std::ranges::sort(members, {}, &std::pair<std::string_view, const codec::Json*>::first);
        for (const auto& [name, member] : members) {
            if (const codec::Json* found = deep_find(*member, keys)) return found;
        }
        return nullptr;
    }
    if (value.is_array()) {
        for (const codec::Json& element : value) {
            if (const codec::Json* found = deep_find(element, keys)) return found;
        }
    }
    return nullptr;
}

std::optional<std::string> summary_text(const codec::Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return base::trimmed_or_none(value->get_ref<const std::string&>());
    if (value->is_number() || value->is_boolean()) return codec::write_json(*value);
    // Null, objects and arrays have no short form and count as absent.
    return std::nullopt;
}

void append_once(std::string& text, const std::string& note) {
    // The detail may already hold the note, so it is searched first. An empty note is found in any
    // text and adds nothing.
    if (text.find(note) == std::string::npos) text += "\n\n" + note;
}

DreaminaCliStatus not_ready(DreaminaCliReadiness code, std::string detail) {
    return new_dreamina_cli_status(code, std::string(kNotReadyMessage), std::move(detail));
}

}  // namespace

std::string dreamina_account_summary(const codec::Json& answer) {
    // The two searches are independent, so the halves may come from different levels:
    // {"user_id":7,"total":{"credit":120}} gives "Account 7 | Credits 120".
    const auto account = summary_text(deep_find(answer, kAccountKeys));
    const auto credits = summary_text(deep_find(answer, kCreditKeys));
    if (account && credits) return "Account " + *account + " | Credits " + *credits;
    if (account) return "Account " + *account;
    if (credits) return "Credits " + *credits;
    return {};
}

DreaminaCliStatus probe_dreamina_cli_readiness(const DreaminaContext& context, const std::filesystem::path& workspace,
                                               const DreaminaToolPaths& tools) {
    // This first argument also makes dreamina_failed_call_text consult the local login state for
    // every failed run.
    const std::array<std::string, 1> args{"user_credit"};
    auto answer = run_dreamina_json_command(context, workspace, args, tools);
    if (answer) {
        std::string summary = dreamina_account_summary(*answer);
        if (summary.empty()) summary = "`dreamina user_credit` check passed.";
        return new_dreamina_cli_status(DreaminaCliReadiness::Ready, std::string(kReadyMessage), std::move(summary));
    }
    std::string detail = std::move(answer.error());
    // Classified before any note is appended, so the wording of the notes cannot change the code.
    DreaminaCliReadiness code = classify_dreamina_readiness(detail);
    bool diagnose_log = false;
    if (auto credential = inspect_dreamina_credential_file(workspace)) {
        // Only an undecided code gives way here; a missing tool or membership stays the reported
        // cause.
        if (code == DreaminaCliReadiness::Unknown) code = DreaminaCliReadiness::LoginRequired;
        append_once(detail, *credential);
        diagnose_log = is_generic_cli_failure(detail);
    } else {
        diagnose_log = code == DreaminaCliReadiness::Unknown || is_generic_cli_failure(detail);
    }
    if (diagnose_log) {
        if (auto diagnosis = diagnose_latest_dreamina_cli_log(workspace, 8)) {
            code = DreaminaCliReadiness::LoginRequired;
            append_once(detail, *diagnosis);
        }
    }
    return not_ready(code, std::move(detail));
}

DreaminaCliStatus check_dreamina_cli_status(const DreaminaContext& context) {
    auto workspace = dreamina_workspace_dir(context);
    if (!workspace) return not_ready(DreaminaCliReadiness::Unknown, std::move(workspace.error()));
    auto tools = locate_dreamina_tools(context);
    // Whatever stops the tools from being located is reported as GitBashMissing, with the error
    // text as detail.
    if (!tools) return not_ready(DreaminaCliReadiness::GitBashMissing, std::move(tools.error()));
    return probe_dreamina_cli_readiness(context, *workspace, *tools);
}

}  // namespace quorvane::dreamina
