/*
 * Builds HTTP clients and the configuration each one carries: the caller's settings, the proxy
 * choice and the trusted certificate authorities. Each builder fills a new ClientConfig, adds the
 * extra authorities through apply_service_environment, settles the proxy and hands the config to
 * an HttpClient, which shares it as const from then on. The policy builder reads the runtime
 * network policy at that moment, so the proxy mode is decided once per client. Both builders
 * return an unreadable CA file as an error, while the default constructor logs it and carries on.
 */
#include "net/http_client.hpp"

#include <sstream>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/result.hpp"
#include "base/text.hpp"
#include "base/worker_pool.hpp"
#include "file/regular_file_read.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/internal/client_config.hpp"
#include "net/network_policy.hpp"

namespace quorvane::net {

namespace {
constexpr std::string_view kTarget = log::targets::kNetwork;

// A CA bundle, usually reached through the system's links; a few hundred KiB.
// Clients are built on fibers too: the read runs off the carrier.
std::string read_file(const std::filesystem::path& path, bool& ok) {
    auto bytes = base::run_blocking_off_fiber([&] { return file::read_file_bytes(path, file::kSmallFileMaxBytes); });
    // The flag is the only way to tell a failed read from an empty file, since both give an empty
    // string.
    ok = bytes.has_value();
    return bytes ? std::move(*bytes) : std::string();
}

// The system bundle plus the service environment's extra CA (its bytes as
// read at start-up, never the file again) and a client's own extra CA
// (tests trust their fakes so), read as the client is built.
base::Status apply_service_environment(ClientConfig& config) {
    config.services = current_service_environment();
    const std::string& extra = config.services->extra_ca_pem;
    // With nothing to add, `ca_bundle` stays empty, which stands for the system bundle alone.
    // `services` is set before this return because every client needs it.
    if (extra.empty() && !config.settings.extra_ca_file) return {};
    std::string bundle;
    if (auto system = system_ca_bundle_file()) {
        bool ok = false;
        bundle = read_file(*system, ok);
    }
    // The newline keeps the last line of one PEM text from running into the BEGIN line of the next
    // when a file lacks a final line break.
    if (!extra.empty()) bundle += "\n" + extra;
    if (config.settings.extra_ca_file) {
        bool ok = false;
        std::string own = read_file(*config.settings.extra_ca_file, ok);
        if (!ok) return std::unexpected(fmt::format("cannot read CA file {}", config.settings.extra_ca_file->string()));
        bundle += "\n" + own;
    }
    // Assigned last, so a failed call leaves `ca_bundle` empty and default_config can still use
    // the config it passed in.
    config.ca_bundle = std::move(bundle);
    return {};
}

std::shared_ptr<const ClientConfig> default_config() {
    auto config = std::make_shared<ClientConfig>();
    config->system = read_system_proxy_environment();
    // Start-up checked the file; should it be gone since, the system bundle alone is used.
    if (auto applied = apply_service_environment(*config); !applied)
        log::warn(kTarget, "default http client without the extra CA: {}", applied.error());
    return config;
}

}  // namespace

std::optional<std::filesystem::path> system_ca_bundle_file() {
    ensure_curl_initialised();
    std::optional<std::filesystem::path> path;
    if (CURL* probe = curl_easy_init()) {
        char* default_path = nullptr;
        // A fresh handle has no CA option set, so this gives libcurl's built-in default, or null
        // when it has none. The string is libcurl's own: it is copied into `path` before the
        // handle goes and is never freed here.
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &default_path) == CURLE_OK && default_path != nullptr)
            path = default_path;
        curl_easy_cleanup(probe);
    }
    return path;
}

void ensure_curl_initialised() {
    // The initialiser of a local static runs once per process, and threads that arrive meanwhile
    // wait for it, so calling this repeatedly is cheap.
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

// libcurl's global set-up happens where a client is made, not on whichever
// worker thread first transfers, so it never races a thread-pool start or the
// process's own exit.
HttpClient::HttpClient() : config_(default_config()) {
    ensure_curl_initialised();
}
HttpClient::HttpClient(std::shared_ptr<const ClientConfig> config) : config_(std::move(config)) {
    ensure_curl_initialised();
}

const HttpClientSettings& HttpClient::settings() const {
    return config_->settings;
}

const std::string& HttpClient::ca_bundle() const {
    return config_->ca_bundle;
}

base::Result<HttpClient> build_policy_http_client(NetworkTrafficClass traffic, const HttpClientSettings& settings) {
    RuntimeNetworkPolicy policy = current_runtime_network_policy();
    NetworkMode mode = policy.network_mode;
    // The AI setting can only turn the proxy off. With a Custom network mode and Direct AI
    // requests, Ai traffic goes direct and the custom URL is not even parsed, while Update and
    // General still use it.
    if (traffic == NetworkTrafficClass::Ai && policy.ai_request_mode == AiRequestMode::Direct)
        mode = NetworkMode::Direct;

    auto config = std::make_shared<ClientConfig>();
    config->settings = settings;
    RETURN_IF_ERROR_WITH(apply_service_environment(*config), base::prefixed("failed to build http client: "));
    switch (mode) {
        case NetworkMode::System:
            config->proxy = ProxyChoice::System;
            config->system = read_system_proxy_environment();
            break;
        case NetworkMode::Direct: config->proxy = ProxyChoice::Direct; break;
        case NetworkMode::Custom: {
            std::string trimmed = base::trimmed_copy(policy.custom_proxy_url);
            // A URL of blanks alone counts as missing; falling back to another mode would silently
            // ignore the user's choice.
            if (trimmed.empty()) return std::unexpected("custom proxy mode requires a proxy URL");
            auto proxy = parse_proxy_url(trimmed);
            // The URL may hold a user name and password, so the error quotes it only through
            // redact_proxy_url.
            if (!proxy)
                return std::unexpected(
                    fmt::format("invalid custom proxy URL '{}': {}", redact_proxy_url(trimmed), proxy.error()));
            config->proxy = ProxyChoice::Custom;
            config->custom_proxy = std::move(*proxy);
            break;
        }
    }
    HttpClient client(std::move(config));
    log::debug(kTarget, "built http client, proxy: {}", client.proxy_summary());
    return client;
}

base::Result<HttpClient> build_policy_free_http_client(const HttpClientSettings& settings) {
    auto config = std::make_shared<ClientConfig>();
    config->settings = settings;
    RETURN_IF_ERROR_WITH(apply_service_environment(*config), base::prefixed("failed to build http client: "));
    config->proxy = ProxyChoice::System;
    config->system = read_system_proxy_environment();
    return HttpClient(std::move(config));
}

// ---------------------------------------------------------------------------
// Shorthands

using std::chrono::milliseconds;

base::Result<HttpClient> build_provider_http_client(NetworkTrafficClass traffic) {
    return build_policy_http_client(traffic, {});
}

base::Result<HttpClient> build_http_client_with_timeouts(NetworkTrafficClass traffic,
                                                         std::optional<milliseconds> connect_timeout,
                                                         std::optional<milliseconds> total_timeout, bool http1_only) {
    // An absent time-out is passed on as absent: 5 s to connect with no total bounds only the
    // connecting.
    HttpClientSettings settings;
    settings.connect_timeout = connect_timeout;
    settings.total_timeout = total_timeout;
    settings.http1_only = http1_only;
    return build_policy_http_client(traffic, settings);
}

}  // namespace quorvane::net
