/*
 * Binds the set-up to the real login, install and update functions and registers the three
 * commands that use them. Each command builds its own context on the stack, and the bound
 * functions hold only a reference to it. That works because the command runs to its result before
 * the context goes out of scope. Install and update share a helper for locating the workspace and
 * tools, while the guided run locates them itself.
 */
#include "dreamina/setup/setup_commands.hpp"

#include "dreamina/commands_codec.hpp"
#include "dreamina/login/login.hpp"
#include "dreamina/login/login_cleanup.hpp"
#include "dreamina/login/login_progress.hpp"
#include "dreamina/login/readiness.hpp"
#include "dreamina/runtime/installation.hpp"
#include "dreamina/runtime/update_check.hpp"
#include "dreamina/setup/cli_install.hpp"
#include "dreamina/setup/guided_setup_codec.hpp"
#include "shell/shell.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;

// The returned function keeps a reference to the context, so it must not be called after the
// context is gone.
DreaminaLoginCleanup login_cleanup(const DreaminaContext& context) {
    return [&context](const DreaminaToolPaths& tools, const DreaminaHomeLayout& home) {
        return cleanup_dreamina_login_session(context, tools, home);
    };
}

// Most readers are plain functions assigned directly. The QR data URL also needs the context, so a
// lambda supplies it and ties the readers to the context's lifetime.
DreaminaLoginReaders login_readers(const DreaminaContext& context) {
    DreaminaLoginReaders readers;
    readers.manual_login_page_url = find_manual_login_page_url;
    readers.device_code = find_login_device_code;
    readers.poll_interval_ms = login_poll_interval_ms;
    readers.qr_file = find_login_qr_file;
    readers.qr_data_url = [&context](const fs::path& workspace) {
        return dreamina_login_qr_data_url(context, workspace);
    };
    readers.success_marked = login_success_marked;
    readers.callback_port_conflict = login_callback_port_conflict;
    readers.progress_detail = dreamina_login_progress_detail;
    readers.premium_membership_failure = premium_membership_login_failure;
    readers.checklogin_status_text = checklogin_status_text;
    readers.device_code_invalid = is_device_code_invalid;
    readers.authorization_pending = is_authorization_pending;
    readers.qr_render_timeout_text = qr_render_timeout_text;
    return readers;
}

// The workspace and the tools every command starts from, then `action`.
template <class Action>
auto with_workspace_and_tools(const DreaminaContext& context, Action action)
    -> decltype(action(fs::path(), DreaminaToolPaths())) {
    // A failure in either lookup ends the command with that error, and the action never runs.
    ASSIGN_OR_RETURN(auto workspace, dreamina_workspace_dir(context));
    ASSIGN_OR_RETURN(auto tools, locate_dreamina_tools(context));
    return action(workspace, tools);
}

}  // namespace

// Each lambda captures the context by reference and adds it to a call whose signature has no place
// for it. The version lookup needs no context and captures nothing.
DreaminaSetupOperations dreamina_setup_operations(const DreaminaContext& context) {
    DreaminaSetupOperations operations;
    operations.login.readers = login_readers(context);
    operations.login.probe_readiness = [&context](const fs::path& workspace, const DreaminaToolPaths& tools) {
        return probe_dreamina_cli_readiness(context, workspace, tools);
    };
    operations.login.start_login = [&context](const fs::path& workspace, const DreaminaToolPaths& tools) {
        return start_dreamina_headless_login(context, workspace, tools);
    };
    operations.login.append_marker = append_dreamina_login_marker;
    operations.fetch_metadata = [](const std::optional<DreaminaCliManifest>& manifest) {
        return fetch_dreamina_cli_version_metadata(manifest);
    };
    operations.install = [&context](const fs::path& workspace, const DreaminaToolPaths& tools) {
        return run_dreamina_cli_install(context, workspace, tools);
    };
    // The login cleanup is bound here, so the guided run can call update with just the workspace
    // and tools, as it does install.
    operations.update = [&context](const fs::path& workspace, const DreaminaToolPaths& tools) {
        return run_dreamina_cli_update(context, workspace, tools, login_cleanup(context));
    };
    return operations;
}

void register_dreamina_setup_commands(ipc::CommandRegistry& registry) {
    registry.add("install_dreamina_cli", [](const shell::AppHandle& app) {
        const DreaminaContext context = DreaminaContext::from_app(app);
        return with_workspace_and_tools(context, [&](const fs::path& workspace, const DreaminaToolPaths& tools) {
            return run_dreamina_cli_install(context, workspace, tools);
        });
    });
    // Unlike install, update is handed the login cleanup, because a login may still be running
    // from the files it replaces.
    registry.add("update_dreamina_cli", [](const shell::AppHandle& app) {
        const DreaminaContext context = DreaminaContext::from_app(app);
        return with_workspace_and_tools(context, [&](const fs::path& workspace, const DreaminaToolPaths& tools) {
            return run_dreamina_cli_update(context, workspace, tools, login_cleanup(context));
        });
    });
    // The operations are a temporary that lives until the call returns, long enough for the whole
    // run, login wait included.
    registry.add("run_dreamina_guided_setup", [](const shell::AppHandle& app) {
        const DreaminaContext context = DreaminaContext::from_app(app);
        return run_dreamina_guided_setup(context, app.shell(), dreamina_setup_operations(context));
    });
}

}  // namespace quorvane::dreamina
