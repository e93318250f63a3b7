/*
 * Finds the latest published version with one or two size-limited GET requests and compares it
 * with the copy in use. The second request is needed only when the manifest yields no metadata
 * address and the installer script has to be searched for one. Local preparation must succeed, as
 * the workspace, tools and home it yields are needed to resolve the installation. A failed fetch,
 * by contrast, becomes check_error in an otherwise usable result.
 */
#include "dreamina/runtime/update_check.hpp"

#include "base/text.hpp"
#include "codec/codec.hpp"
#include "dreamina/run/lines.hpp"
#include "dreamina/runtime/layout.hpp"
#include "dreamina/runtime/records_codec.hpp"
#include "dreamina/runtime/tools.hpp"
#include "dreamina/runtime/versions.hpp"
#include "image/remote_fetch.hpp"
#include "net/body_text.hpp"
#include "net/exchange.hpp"
#include "net/http_client.hpp"
#include "net/service_origins.hpp"

namespace quorvane::dreamina {
namespace {

constexpr std::string_view kUserAgent = "Nimbrella-Dreamina-Updater";

// Quotes need not be paired: every leading and every trailing one goes, so ""a" becomes a. The
// result is a view into the caller's text.
std::string_view strip_both(std::string_view text, char quote) {
    while (!text.empty() && text.front() == quote) text.remove_prefix(1);
    while (!text.empty() && text.back() == quote) text.remove_suffix(1);
    return text;
}

// Makes a blank manifest field count as absent, so that the fallbacks apply to it too.
std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return base::trimmed_or_none(*text);
}

std::string describe_body_failure(const net::HttpError& error) {
    if (error.kind == net::HttpErrorKind::TooLarge) {
        return "response larger than " + std::to_string(kVersionCheckBodyLimit) + " bytes";
    }
    return error.message;
}

// Failure has two levels: the outer error means there is no answer, while an answer carries its
// own body result and may have an error status. Callers have to look at each level they care
// about.
std::expected<net::ExchangeAnswer, net::HttpError> get(const net::HttpClient& client, std::string url,
                                                       std::string_view accept) {
    net::HttpRequest request;
    request.url = std::move(url);
    request.header("Accept", std::string(accept)).header("User-Agent", std::string(kUserAgent));
    return net::exchange(client, request, {}, kVersionCheckBodyLimit);
}

}  // namespace

std::string dreamina_cli_endpoint() {
    return std::string(net::service_origin::dreamina_cli.origin) + "/cli";
}

std::optional<std::string> manifest_version_metadata_url(const std::optional<DreaminaCliManifest>& manifest) {
    if (!manifest) return std::nullopt;
    if (auto url = trimmed_nonempty(manifest->version_url)) return url;
    // Trailing slashes are removed before the file name is added, so base// gives
    // base/version.json.
    auto base = trimmed_nonempty(manifest->download_base);
    if (!base) return std::nullopt;
    while (!base->empty() && base->back() == '/') base->pop_back();
    return *base + "/version.json";
}

std::optional<std::string> find_script_assignment(std::string_view script, std::string_view name) {
    const std::string prefix = std::string(name) + "=";
    for (std::string_view line : split_lines(script)) {
        line = base::trim_unicode_white_space(line);
        // The name must open the trimmed line: an indented assignment matches, one behind export
        // does not. Nothing is expanded, so a value containing $BASE comes back with those
        // characters in it.
        if (!line.starts_with(prefix)) continue;
        std::string_view value = base::trim_unicode_white_space(line.substr(prefix.size()));
        // Double quotes go first, then single ones, then the spaces that stood inside them: "'a'"
        // gives a, but '"a"' keeps its double quotes.
        value = base::trim_unicode_white_space(strip_both(strip_both(value, '"'), '\''));
        // An empty assignment does not end the search; a later line with the same name can still
        // supply the value.
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

base::Result<DreaminaCliVersionRecord> fetch_dreamina_cli_version_metadata(
    const std::optional<DreaminaCliManifest>& manifest, std::chrono::milliseconds timeout) {
    ASSIGN_OR_RETURN(auto client, net::build_http_client_with_timeouts(net::NetworkTrafficClass::General, std::nullopt,
                                                                       timeout, false));
    auto metadata_url = manifest_version_metadata_url(manifest);
    if (!metadata_url) {
        std::optional<std::string> installer;
        // A missing or blank installer address leaves this empty, and the vendor's endpoint is
        // asked instead.
        if (manifest) installer = trimmed_nonempty(manifest->installer_url);
        auto script = get(client, installer.value_or(dreamina_cli_endpoint()), "text/plain,*/*");
        if (!script) return std::unexpected("failed to fetch Dreamina installer script: " + script.error().message);
        if (!script->body) {
            return std::unexpected("failed to read Dreamina installer script: " +
                                   describe_body_failure(script->body.error()));
        }
        metadata_url = find_script_assignment(net::answer_text(*script), "VERSION_URL");
        if (!metadata_url) return std::unexpected(std::string("failed to resolve Dreamina version metadata url"));
    }

    auto metadata = get(client, *metadata_url, "application/json");
    if (!metadata) return std::unexpected("failed to fetch Dreamina version metadata: " + metadata.error().message);
    // The status is tested before the body, so an HTTP error is reported as such and not as a
    // decoding problem.
    if (metadata->head.is_error()) {
        return std::unexpected("Dreamina version metadata request failed: HTTP " +
                               net::status_with_reason(metadata->head.status));
    }
    if (!metadata->body) {
        return std::unexpected("failed to decode Dreamina version metadata: " +
                               describe_body_failure(metadata->body.error()));
    }
    auto record = codec::from_text<DreaminaCliVersionRecord>(base::lossy_utf8(*metadata->body));
    if (!record) return std::unexpected("failed to decode Dreamina version metadata: " + record.error().text());
    return std::move(*record);
}

base::Result<DreaminaCliUpdateCheckResult> check_dreamina_cli_update(const DreaminaContext& context) {
    ASSIGN_OR_RETURN(auto workspace, dreamina_workspace_dir(context));
    ASSIGN_OR_RETURN(auto tools, locate_dreamina_tools(context));
    ASSIGN_OR_RETURN(auto home, prepare_dreamina_home(workspace));
    const DreaminaCliInstallation installation = resolve_installed_dreamina_cli(tools, home);
    const auto manifest = read_dreamina_cli_manifest(tools);
    // Kept as a result instead of being returned on error: offline, the caller still learns the
    // current and bundled versions.
    auto metadata = fetch_dreamina_cli_version_metadata(manifest);

    DreaminaCliUpdateCheckResult result;
    result.active_source = std::string(cli_source_name(installation.active_source));
    result.current_version = installation.current_version;
    result.bundled_version = installation.packaged_version;
    if (metadata) {
        // Normalized for display, so v1.4.0 is reported as 1.4.0; a blank version becomes none.
        result.latest_version = normalize_dreamina_version(metadata->version);
        result.release_date = metadata->release_date;
        result.release_notes = metadata->release_notes;
    } else {
        result.check_error = metadata.error();
    }
    // The manifest fills in each text separately, whether the fetch failed or the metadata just
    // lacked that field.
    if (!result.release_date && manifest) result.release_date = manifest->release_date;
    if (!result.release_notes && manifest) result.release_notes = manifest->release_notes;
    // Both versions must be known, otherwise no update is announced. Latest 1.10.0 against current
    // 1.9.3 gives true; equal or older gives false.
    result.has_update = result.current_version && result.latest_version &&
                        compare_dreamina_versions(*result.latest_version, *result.current_version) > 0;
    return result;
}

}  // namespace quorvane::dreamina
