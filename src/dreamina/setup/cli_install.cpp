#include "dreamina/setup/cli_install.hpp"

#include <array>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "dreamina/run/failure_summary.hpp"
#include "dreamina/run/runner.hpp"
#include "dreamina/runtime/installation.hpp"
#include "dreamina/runtime/update_check.hpp"
#include "net/curl_transport.hpp"
#include "net/http_client.hpp"
#include "net/service_overrides.hpp"
#include "net/web_url.hpp"

namespace quorvane::dreamina {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFetchPrefix = "; installer_script=$(mktemp); curl -fsSL ";
// The script runs only when curl fetched it whole: curl's own exit status
// covers an error status (-f), a body cut before its declared length or its
// last chunk (18) and a dropped connection; an empty file is no installer.
// Anything else would run a script that never arrived as sent.
constexpr std::string_view kRunInstaller =
    " -o \"$installer_script\"; fetch_status=$?; "
    "if [ \"$fetch_status\" -ne 0 ] || [ ! -s \"$installer_script\" ]; then rm -f \"$installer_script\"; "
    "echo \"Dreamina CLI installer download failed (curl exit status $fetch_status); nothing was run.\" >&2; "
    "exit 1; fi; "
    "bash \"$installer_script\"; status=$?; rm -f \"$installer_script\"; "
    "if [ \"$status\" -ne 0 ]; then exit \"$status\"; fi; ";
// A redirect may not leave https either: the script runs unverified, so the
// transport is all that vouches for it.
constexpr std::string_view kHttpsOnly = "--proto =https --proto-redir =https";
constexpr std::array<std::string_view, 4> kUpperProxyVariables{"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};

// The shell form of dreamina_cli_installed_in_profile, with which both the
// install and the update end: the tool is installed when the profile holds
// the copy the runner starts and its version record. A `dreamina` on PATH
// does not count: the runner never looks there for a copy the installer wrote.
std::string installed_in_profile_check() {
    return "test -f \"$HOME/" + std::string(kProfileCliFile) + "\" && test -f \"$HOME/" +
           std::string(kProfileVersionFile) + "\"";
}

std::string installer_pieces(std::string_view prelude, const InstallerFetch& fetch) {
    std::string command(prelude);
    command += kFetchPrefix;
    if (!fetch.curl_options.empty()) command += fetch.curl_options + " ";
    command += fetch.quoted_url;
    command += kRunInstaller;
    return command;
}

base::Status require_https(const std::string& url) {
    auto parsed = net::WebUrl::parse(url);
    if (!parsed || parsed->scheme() != "https" || parsed->host().empty()) {
        return base::fail("Dreamina CLI installer URL must use https: " + url);
    }
    return {};
}

// The installer's downloads follow the network policy as every curl run
// does. The proxy goes through the environment: unlike the command line,
// only the user can read it.
DreaminaEnvChanges proxy_environment(const net::ProxyUse& proxy) {
    DreaminaEnvChanges env;
    for (std::string_view name : kUpperProxyVariables) env.emplace_back(std::string(name), std::nullopt);
    if (proxy.proxy.empty()) {
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy"}) env.emplace_back(name, std::nullopt);
        env.emplace_back("no_proxy", "*");
        return env;
    }
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy"}) env.emplace_back(name, proxy.proxy);
    if (proxy.no_proxy.empty()) {
        env.emplace_back("no_proxy", std::nullopt);
    } else {
        env.emplace_back("no_proxy", proxy.no_proxy);
    }
    return env;
}

// One installer run: the address checked, the extra CA written for the run,
// bash started with the script built by `build`.
template <class Build>
base::Result<DreaminaCommandOutput> run_installer(const DreaminaContext& context, const fs::path& workspace,
                                                  const DreaminaToolPaths& tools, const DreaminaHomeLayout& home,
                                                  const std::string& url, Build build) {
    RETURN_IF_ERROR(require_https(url));
    ASSIGN_OR_RETURN(auto client, net::build_http_client_with_timeouts(net::NetworkTrafficClass::General, std::nullopt,
                                                                       std::nullopt, false));
    const std::string connect_url = net::connect_url_for(url);
    net::TempFiles files;
    InstallerFetch fetch{std::string(kHttpsOnly), bash_single_quote(connect_url)};
    // Always named: curl would otherwise take CURL_CA_BUNDLE or SSL_CERT_FILE
    // from the environment and trust what the HTTP client refuses.
    std::optional<fs::path> ca = net::system_ca_bundle_file();
    if (!client.ca_bundle().empty()) {
        ASSIGN_OR_RETURN(fs::path dir, net::curl_temp_dir());
        ca = dir / ("quorvane-dreamina-ca-" + base::new_uuid_v4() + ".pem");
        RETURN_IF_ERROR(files.create(*ca, client.ca_bundle()));
    }
    if (ca) {
        const std::string quoted = bash_single_quote(to_git_bash_path(*ca));
        fetch.curl_options += " --cacert " + quoted + " --proxy-cacert " + quoted;
    }
    const std::string script = build(build_dreamina_shell_prelude(context, tools, home), fetch);
    return run_git_bash_script(context, tools, workspace, home, script, kDreaminaLongRunTimeout,
                               proxy_environment(client.proxy_for(connect_url)));
}

std::optional<std::string> installed_version(const DreaminaToolPaths& tools, const DreaminaHomeLayout& home) {
    if (auto version = read_user_cli_version(home)) return version;
    const auto manifest = read_dreamina_cli_manifest(tools);
    if (!manifest) return std::nullopt;
    return normalize_dreamina_version(manifest->version);
}

}  // namespace

std::string dreamina_installer_url(const std::optional<DreaminaCliManifest>& manifest) {
    if (manifest && manifest->installer_url) {
        if (auto url = base::trimmed_or_none(*manifest->installer_url)) return *url;
    }
    return dreamina_cli_endpoint();
}

std::string build_dreamina_install_command(std::string_view prelude, const InstallerFetch& fetch) {
    return installer_pieces(prelude, fetch) + installed_in_profile_check();
}

std::string build_dreamina_update_command(std::string_view prelude, const InstallerFetch& fetch) {
    return build_dreamina_install_command(prelude, fetch);
}

bool dreamina_cli_installed_in_profile(const DreaminaHomeLayout& home) {
    return is_regular_file_at(home.profile_dir / kProfileCliFile) &&
           is_regular_file_at(home.profile_dir / kProfileVersionFile);
}

std::optional<std::string> dreamina_update_version_text(const std::optional<std::string>& previous,
                                                        const std::optional<std::string>& next) {
    if (!next) return std::nullopt;
    if (!previous) return "Dreamina CLI is now available at v" + *next + ".";
    if (*previous == *next) return "Dreamina CLI is already on v" + *previous + ".";
    return "Dreamina CLI updated from v" + *previous + " to v" + *next + ".";
}

base::Result<DreaminaCliActionResult> run_dreamina_cli_install(const DreaminaContext& context,
                                                               const fs::path& workspace,
                                                               const DreaminaToolPaths& tools) {
    if (tools.packaged_cli_dir) {
        const fs::path packaged = *tools.packaged_cli_dir / "dreamina.exe";
        if (is_regular_file_at(packaged)) {
            return DreaminaCliActionResult{"Bundled Dreamina CLI is already available. Continue with login.",
                                           "Using bundled Dreamina CLI at " + base::lossy_utf8(packaged.native())};
        }
    }
    ASSIGN_OR_RETURN(auto home, prepare_dreamina_home(workspace));
    const bool installed_before = dreamina_cli_installed_in_profile(home);
    ASSIGN_OR_RETURN(auto output, run_installer(context, workspace, tools, home,
                                                dreamina_installer_url(read_dreamina_cli_manifest(tools)),
                                                build_dreamina_install_command));
    if (output.success) return DreaminaCliActionResult{std::string(kInstallCompletedMessage), std::nullopt};
    if (!installed_before && dreamina_cli_installed_in_profile(home)) {
        return DreaminaCliActionResult{
            std::string(kInstallCompletedMessage),
            summarize_dreamina_command_failure("Dreamina install", output.stdout_text, output.stderr_text,
                                               "Dreamina CLI installation completed with a non-fatal warning.")};
    }
    return base::fail(summarize_dreamina_command_failure("Dreamina install", output.stdout_text, output.stderr_text,
                                                         "Dreamina CLI installation failed."));
}

base::Result<DreaminaCliActionResult> run_dreamina_cli_update(const DreaminaContext& context, const fs::path& workspace,
                                                              const DreaminaToolPaths& tools,
                                                              const DreaminaLoginCleanup& cleanup) {
    ASSIGN_OR_RETURN(auto home, prepare_dreamina_home(workspace));
    // A refused address stops the update before the running login is ended.
    const std::string url = dreamina_installer_url(read_dreamina_cli_manifest(tools));
    RETURN_IF_ERROR(require_https(url));
    RETURN_IF_ERROR(cleanup(tools, home));
    const auto previous = installed_version(tools, home);
    ASSIGN_OR_RETURN(auto output, run_installer(context, workspace, tools, home, url, build_dreamina_update_command));
    const auto next = installed_version(tools, home);

    const bool newer = next && (!previous || compare_dreamina_versions(*next, *previous) > 0);
    if (!output.success && !newer) {
        return base::fail(summarize_dreamina_command_failure("Dreamina update", output.stdout_text, output.stderr_text,
                                                             "Dreamina CLI update failed."));
    }
    std::optional<std::string> detail = dreamina_update_version_text(previous, next);
    if (!output.success) {
        std::string warning =
            summarize_dreamina_command_failure("Dreamina update", output.stdout_text, output.stderr_text,
                                               "Dreamina CLI update completed with a non-fatal warning.");
        detail = detail ? *detail + "\n\n" + warning : std::move(warning);
    }
    return DreaminaCliActionResult{std::string(kUpdateCompletedMessage), std::move(detail)};
}

}  // namespace quorvane::dreamina
