/*
 * Starts the tool's headless login as a detached bash process and appends marker lines to the log
 * it writes. A start runs through fixed steps: prepare the home folder, end the previous session,
 * look at the callback port, then launch. The login log in the workspace is the shared state,
 * since the process's output, its exit marker and the markers appended here all go into it.
 * Success therefore means only that the process was started; how the login ended has to be read
 * from the log.
 */
#include "dreamina/login/login.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include "base/os_error.hpp"
#include "dreamina/login/diagnosis.hpp"
#include "dreamina/login/login_cleanup.hpp"
#include "dreamina/run/runner.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "process/runner.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;

// The log holds the device flow's codes: ours alone, and never a link's
// target or a FIFO waited on (the file library's opener of a regular file
// to write into; it adds O_WRONLY and O_NOFOLLOW). Every writer appends: an earlier login still running after a new
// launch emptied the log, and the marker written beside the login, must not
// write over what is there.
constexpr int kLogFlags = O_CREAT | O_APPEND;
// Applies only when the open creates the file; an existing log keeps its mode until the fchmod in
// the launch.
constexpr mode_t kLogMode = 0600;

std::string login_detail(const fs::path& log, const fs::path& qr) {
    return "Dreamina login output is being written to " + log.string() +
           " and the QR image (if produced by this CLI version) will be saved to " + qr.string() + ".";
}

}  // namespace

std::string build_dreamina_login_command(const DreaminaContext& context, const DreaminaToolPaths& tools,
                                         const DreaminaHomeLayout& home) {
    // The exit status is saved at once because the echo would overwrite $?. A login that ends with
    // 1 leaves "[DREAMINA:LOGIN_EXIT] 1" in the log, and the shell then exits with 1 too. Reading
    // from /dev/null keeps the login from waiting for typed input.
    return build_dreamina_shell_prelude(context, tools, home) + "; " + dreamina_cli_command_word(tools, home) +
           " login --headless < /dev/null; status=$?; echo '" + std::string(kLoginExitMarker) +
           " '$status; exit \"$status\"";
}

base::Status spawn_dreamina_login_process(const DreaminaLoginLaunch& launch) {
    std::error_code ignored;
    // An image left by an earlier login could be taken for the new one's code. The error is
    // ignored, as there is often no image to delete.
    file::remove(launch.qr_path, ignored);

    // Only the launch empties the log; markers are appended without O_TRUNC.
    auto opened = file::open_regular_file_for_write(launch.log_path, kLogFlags | O_TRUNC, kLogMode);
    if (!opened) return base::fail("failed to open Dreamina login log: " + opened.error().text());
    file::FileDescriptor log = std::move(*opened);
    // A log left by an earlier version may be readable by others.
    (void)::fchmod(log.get(), kLogMode);
    // A second descriptor for standard error, closed on exec like other private handles. Both
    // refer to the same open file in append mode, so the two streams do not overwrite each other.
    file::FileDescriptor errors(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
    if (errors.get() < 0) {
        return base::fail("failed to clone Dreamina login log handle: " + base::os_error_text(errno));
    }

    process::DetachedOptions options;
    options.program = launch.bash_path.string();
    // A login shell that skips the profile and rc files: the user's startup scripts can neither
    // change the environment set below nor print into the log.
    options.args = {"--noprofile", "--norc", "-lc", launch.command};
    options.env = launch.environment;
    options.working_dir = launch.workspace;
    options.stdin_fd = -1;
    // The options hold bare numbers, so log and errors must stay open until spawn_detached has
    // returned.
    options.stdout_fd = log.get();
    options.stderr_fd = errors.get();
    options.new_session = true;
    auto started = process::spawn_detached(std::move(options));
    RETURN_IF_ERROR_WITH(started, base::prefixed("failed to open Dreamina login terminal: "));
    return {};
}

base::Result<DreaminaCliActionResult> start_dreamina_headless_login(const DreaminaContext& context,
                                                                    const fs::path& workspace,
                                                                    const DreaminaToolPaths& tools) {
    ASSIGN_OR_RETURN(const DreaminaHomeLayout home, prepare_dreamina_home(workspace));
    // The clean-up precedes the port check because it may free the port, and a failure here
    // prevents the launch.
    RETURN_IF_ERROR(cleanup_dreamina_login_session(context, tools, home));
    // Checked before the launch, as otherwise the new login itself could appear among the owners.
    ASSIGN_OR_RETURN(const auto owners, inspect_dreamina_callback_port_owners(context));

    DreaminaLoginLaunch launch;
    launch.log_path = workspace / kLoginLogFileName;
    launch.qr_path = workspace / kLoginQrFileName;
    launch.bash_path = tools.bash_path;
    launch.workspace = workspace;
    launch.environment = git_bash_environment(context, home);
    launch.command = build_dreamina_login_command(context, tools, home);
    RETURN_IF_ERROR(spawn_dreamina_login_process(launch));

    std::string detail = login_detail(launch.log_path, launch.qr_path);
    // An occupied port does not stop the login; the warning only joins the detail of a successful
    // answer.
    if (!owners.empty()) detail += "\n\n" + describe_dreamina_callback_port_owners(owners);
    return DreaminaCliActionResult{std::string(kLoginStartedMessage), std::move(detail)};
}

base::Result<DreaminaCliActionResult> open_dreamina_login_terminal(const DreaminaContext& context) {
    ASSIGN_OR_RETURN(const fs::path workspace, dreamina_workspace_dir(context));
    ASSIGN_OR_RETURN(const DreaminaToolPaths tools, locate_dreamina_tools(context));
    return start_dreamina_headless_login(context, workspace, tools);
}

base::Status append_dreamina_login_marker(const fs::path& workspace, std::string_view marker) {
    const fs::path path = workspace / kLoginLogFileName;
    // Creates the log if there is none yet and keeps what is already in it.
    auto log = file::open_regular_file_for_write(path, kLogFlags, kLogMode);
    if (!log) return base::fail("failed to append Dreamina login marker: " + log.error().text());
    // Marker and line feed are handed over as one text, so the login's output is less likely to
    // land between them.
    const std::string line = std::string(marker) + "\n";
    if (auto written = file::write_all(log->get(), line); !written) {
        return base::fail("failed to write Dreamina login marker: " + written.error().text());
    }
    return {};
}

}  // namespace quorvane::dreamina
