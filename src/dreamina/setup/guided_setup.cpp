/*
 * Takes a computer from no tool to a finished login in one run: it probes the tool, installs it
 * when missing, updates it when a newer version is published, then starts the login and waits for
 * it. The status from the latest probe or wait decides each next step, so it is read again after
 * whatever may have changed it. Steps that cannot be done without end the run with an error, while
 * a failed version lookup or update does not. A run that ends not ready still returns a result,
 * with the reasons gathered in the status detail.
 */
#include "dreamina/setup/guided_setup.hpp"

#include <vector>

#include "base/text.hpp"
#include "dreamina/runtime/installation.hpp"
#include "dreamina/setup/setup_progress.hpp"

namespace quorvane::dreamina {
namespace {

using Stage = DreaminaSetupStage;
using Code = DreaminaCliReadiness;

// Only ASCII letters are folded, so "Login" and "LOGIN" both match, while the Chinese forms are
// searched for in the notes as they came.
bool mentions_login_change(std::string_view notes) {
    // The last form is the same word after a wrong code-page conversion,
    // as some release notes carry it.
    return base::ascii_lower(notes).find("login") != std::string::npos ||
           notes.find("登录") != std::string_view::npos || notes.find("鐧诲綍") != std::string_view::npos;
}

std::optional<std::string> trimmed_value(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return base::trimmed_or_none(*text);
}

}  // namespace

// Needs both versions, and speaks only when the published one is strictly newer: 1.3.0 against an
// installed 1.2.0 gives a notice, equal versions give none. The installed version is resolved
// again on each call, so a call after an update compares against what is installed then.
std::optional<std::string> dreamina_pre_login_update_notice(const DreaminaToolPaths& tools,
                                                            const DreaminaHomeLayout& home,
                                                            const std::optional<DreaminaCliVersionRecord>& metadata) {
    if (!metadata) return std::nullopt;
    const auto current = resolve_installed_dreamina_cli(tools, home).current_version;
    if (!current || base::is_blank(*current)) return std::nullopt;
    const auto latest = normalize_dreamina_version(metadata->version);
    if (!latest || compare_dreamina_versions(*latest, *current) <= 0) return std::nullopt;

    std::string notice = "Dreamina CLI v" + *latest + " is available, but this computer is still using v" + *current +
                         ". Update the CLI before retrying login.";
    const auto date = trimmed_value(metadata->release_date);
    const auto notes = trimmed_value(metadata->release_notes);
    // A login change takes precedence over the plain release date. With neither a matching note
    // nor a date, the notice ends after the advice to update.
    if (notes && mentions_login_change(*notes)) {
        notice += date ? " Official release notes on " + *date + " mention a login-flow change."
                       : std::string(" Official release notes mention a login-flow change.");
    } else if (date) {
        notice += " A newer official CLI was released on " + *date + ".";
    }
    return notice;
}

// With detail "A", the note " B " gives "A", a blank line and "B"; adding "B" again changes
// nothing, because the search finds it as a substring. A blank note leaves an absent detail
// absent.
void append_status_detail(std::optional<std::string>& detail, std::string_view note) {
    const std::string_view trimmed = base::trim_unicode_white_space(note);
    if (trimmed.empty()) return;
    if (!detail) {
        detail = std::string(trimmed);
        return;
    }
    if (detail->find(trimmed) != std::string::npos) return;
    if (!base::is_blank(*detail)) *detail += "\n\n";
    *detail += trimmed;
}

base::Result<DreaminaGuidedSetupResult> run_dreamina_guided_setup(const DreaminaContext& context, shell::Shell& shell,
                                                                  const DreaminaSetupOperations& operations) {
    DreaminaGuidedSetupResult result;
    // Captures the result by reference and reads its git source at each call, so the first event
    // carries none and those after the tools are located carry theirs.
    auto emit = [&](Stage stage, std::uint8_t progress, std::optional<std::string> detail = std::nullopt,
                    std::optional<std::string> qr = std::nullopt, std::optional<std::string> page = std::nullopt) {
        emit_dreamina_setup_progress(
            shell, {stage, progress, result.git_source, std::move(detail), std::move(qr), std::move(page)});
    };

    emit(Stage::Checking, 8);
    ASSIGN_OR_RETURN(auto workspace, dreamina_workspace_dir(context));
    ASSIGN_OR_RETURN(auto tools, locate_dreamina_tools(context));
    ASSIGN_OR_RETURN(auto home, prepare_dreamina_home(workspace));
    const auto manifest = read_dreamina_cli_manifest(tools);
    result.git_source = tools.git_source;

    emit(Stage::PreparingGit, 24);
    const auto& probe = operations.login.probe_readiness;
    result.status = probe(workspace, tools);

    // Fetched whatever the status: the notices below need it, and a failed
    // fetch only means there is nothing to say about newer versions.
    std::optional<DreaminaCliVersionRecord> metadata;
    if (auto fetched = operations.fetch_metadata(manifest)) metadata = std::move(*fetched);

    // An installer that reports success is not enough: the tool is probed again, and the run fails
    // if it is still missing. The new status also feeds the update and login decisions below.
    if (result.status.code == Code::CliMissing) {
        emit(Stage::InstallingCli, 46);
        RETURN_IF_ERROR(operations.install(workspace, tools));
        emit(Stage::Verifying, 66);
        result.status = probe(workspace, tools);
        if (result.status.code == Code::CliMissing) return base::fail(std::string(kInstallStillMissingMessage));
    }

    std::optional<std::string> update_error;
    // An unknown status is worth an update too, since the new probe may settle it, but only a
    // status that asks for login opens one further down.
    if (result.status.code == Code::LoginRequired || result.status.code == Code::Unknown) {
        if (auto notice = dreamina_pre_login_update_notice(tools, home, metadata)) {
            emit(Stage::InstallingCli, 56, "Updating Dreamina CLI before login. " + *notice);
            if (auto updated = operations.update(workspace, tools)) {
                emit(Stage::Verifying, 68, updated->detail);
                result.status = probe(workspace, tools);
            } else {
                // The error is kept, not returned: the status from before the update still stands,
                // so a required login goes ahead with the installed tool.
                update_error = std::move(updated.error());
            }
        }
    }

    if (result.status.code == Code::LoginRequired) {
        emit(Stage::OpeningLogin, 72, "Dreamina is preparing the official QR-code login flow.");
        RETURN_IF_ERROR(operations.login.start_login(workspace, tools));
        // Set only once the login has started; a failed start has already left with its error.
        result.login_terminal_opened = true;
        const auto& readers = operations.login.readers;
        emit(Stage::WaitingForLogin, 78, "Scan the QR code below with Douyin, then confirm the login on your phone.",
             readers.qr_data_url(workspace), readers.manual_login_page_url(workspace));
        // The wait's status replaces the probed one. A time-out is not an error here but a flag in
        // the result.
        DreaminaLoginWaitResult waited = wait_for_dreamina_login(context, shell, operations.login, workspace, tools);
        result.status = std::move(waited.status);
        result.login_wait_timed_out = waited.timed_out;
    }

    // The one place that sends stage Completed and 100. It returns before the notes below, so a
    // ready status keeps its detail free of update errors and notices.
    if (result.status.ready) {
        emit(Stage::Verifying, 96);
        emit(Stage::Completed, 100);
        return result;
    }
    // A failed update matters only when the run did not end ready.
    if (update_error) {
        append_status_detail(result.status.detail,
                             "Automatic Dreamina CLI update failed before login:\n" + *update_error);
    }
    // Worked out afresh, so an update that brought the published version leaves nothing to add. It
    // also covers statuses for which no update was tried.
    if (auto notice = dreamina_pre_login_update_notice(tools, home, metadata)) {
        append_status_detail(result.status.detail, *notice);
    }
    return result;
}

}  // namespace quorvane::dreamina
