/*
 * Redirects requests for chosen http and https origins to other ones and adds an extra CA
 * certificate, both configured through files named by environment variables. At start-up the files
 * are read and checked, then installed as one immutable snapshot. Each lookup takes the current
 * snapshot and rewrites the URL if its origin is mapped. An error while reading returns before
 * anything is installed, so the earlier snapshot stays.
 */
#include "net/service_overrides.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "codec/codec.hpp"
#include "file/regular_file_read.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/network_policy.hpp"

namespace quorvane::net {

namespace {

constexpr std::string_view kTarget = log::targets::kNetwork;
// Both files are small; anything larger is not what the variable is for.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

using base::ascii_lower;

struct ParsedOrigin {
    std::string key;     // scheme://host:port
    std::string origin;  // scheme://[userinfo@]host[:port] as written, scheme and host lower-cased
};

// `allow_userinfo`: a mapped origin may name a relay that wants credentials.
std::optional<ParsedOrigin> parse_origin(std::string_view text, bool allow_userinfo) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    std::string scheme = ascii_lower(url.scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
    if (url.has_userinfo() && !allow_userinfo) return std::nullopt;
    // An origin has no path of its own; a single "/" is tolerated, and a query is refused below. A
    // fragment already fails the parse, because an absolute URI has none.
    if (!url.encoded_path().empty() && url.encoded_path() != "/") return std::nullopt;
    if (url.has_query()) return std::nullopt;
    std::string host = ascii_lower(url.encoded_host());
    std::uint32_t port = scheme == "https" ? 443 : 80;
    if (url.has_port()) {
        if (url.port().empty() || url.port().size() > 5) return std::nullopt;
        port = url.port_number();
        // Boost.URL also answers 0 for a number above 65535, so "99999" is refused here.
        if (port == 0) return std::nullopt;
    }
    ParsedOrigin out;
    out.key = fmt::format("{}://{}:{}", scheme, host, port);
    out.origin = scheme + "://";
    if (url.has_userinfo()) out.origin += std::string(url.encoded_userinfo()) + "@";
    out.origin += host;
    if (url.has_port()) out.origin += fmt::format(":{}", port);
    return out;
}

// Opens without following the caller into a FIFO or device, and checks the
// file it actually opened (no window between a check and the read).
base::Result<std::string> read_trusted_file(std::string_view variable, const std::filesystem::path& path) {
    const auto too_large = [&] {
        return base::fail(fmt::format("{}: {} is larger than {} bytes", variable, path.string(), kMaxFileBytes));
    };
    // The user's own settings file may be a link; what it leads to is checked.
    auto file = file::open_regular_file(path, {.refuse_final_link = false, .max_bytes = kMaxFileBytes});
    // The two specific causes are sorted out first; what remains is reported with the system's
    // error text.
    if (!file && file.error().step == file::FileStep::NotRegularFile)
        return base::fail(fmt::format("{}: {} is not a regular file", variable, path.string()));
    if (!file && file.error().step == file::FileStep::TooLarge) return too_large();
    if (!file)
        return base::fail(fmt::format("{}: cannot read {}: {}", variable, path.string(),
                                      base::os_error_text(file.error().error_number)));
    if (file->owner != ::geteuid())
        return base::fail(fmt::format("{}: {} is not owned by the current user", variable, path.string()));
    // Mode 0644 passes; 0664 is refused because the group could change the file.
    if ((file->mode & (S_IWGRP | S_IWOTH)) != 0)
        return base::fail(fmt::format("{}: {} is writable by other users", variable, path.string()));
    // The limit is applied again while reading, as a file can grow after it was opened.
    auto text = file::read_descriptor(file->fd.get(), kMaxFileBytes);
    if (!text && text.error().step == file::FileStep::TooLarge) return too_large();
    if (!text)
        return base::fail(fmt::format("{}: cannot read {}: {}", variable, path.string(),
                                      base::os_error_text(text.error().error_number)));
    return std::move(*text);
}

std::optional<std::filesystem::path> variable_path(std::string_view name) {
    // The copy supplies the terminating null that getenv needs and a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

// Guards the pointer below, not what it points to: the environment is const and is replaced, never
// edited.
std::mutex g_mutex;
// Starts as an empty environment, so readers get a valid pointer even before the first install.
std::shared_ptr<const ServiceEnvironment> g_environment = std::make_shared<const ServiceEnvironment>();

}  // namespace

std::optional<std::string> origin_key(std::string_view text) {
    auto parsed = parse_origin(text, false);
    if (!parsed) return std::nullopt;
    return std::move(parsed->key);
}

// All or nothing: one bad entry fails the whole file, so a typo cannot leave some services mapped
// and others not.
base::Result<ServiceOverrides> ServiceOverrides::parse(std::string_view json_text) {
    auto entries = codec::from_text<std::map<std::string, std::string>>(json_text);
    if (!entries) return base::fail(entries.error().text());
    ServiceOverrides overrides;
    for (const auto& [from, to] : *entries) {
        auto key = parse_origin(from, false);
        if (!key) return base::fail(fmt::format("\"{}\" is not an http or https origin", from));
        auto target = parse_origin(to, true);
        // The source origin is quoted as written, but the target may hold credentials and is
        // redacted.
        if (!target)
            return base::fail(
                fmt::format("the target of \"{}\" ({}) is not an http or https origin", from, redact_proxy_url(to)));
        overrides.map_[key->key] = target->origin;
    }
    return overrides;
}

std::optional<std::string> ServiceOverrides::map_url(std::string_view text) const {
    if (map_.empty()) return std::nullopt;
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    std::string scheme = ascii_lower(url.scheme());
    if ((scheme != "http" && scheme != "https") || !url.has_authority()) return std::nullopt;
    // Must build the key just as parse_origin does, default port included, or the lookup would
    // miss.
    std::uint32_t port = scheme == "https" ? 443 : 80;
    if (url.has_port()) port = url.port_number();
    auto found = map_.find(fmt::format("{}://{}:{}", scheme, ascii_lower(url.encoded_host()), port));
    if (found == map_.end()) return std::nullopt;
    // Starts from the target origin, so its user information, if any, replaces that of the
    // request; a fragment is not carried over.
    std::string mapped = found->second;
    mapped += url.encoded_path();
    if (url.has_query()) mapped += "?" + std::string(url.encoded_query());
    return mapped;
}

// Reads both variables and installs nothing. An unset or empty variable is skipped, while a named
// file that fails a check is an error.
base::Result<ServiceEnvironment> read_service_environment() {
    ServiceEnvironment environment;
    if (auto path = variable_path(kServiceOverridesVariable)) {
        ASSIGN_OR_RETURN(std::string text, read_trusted_file(kServiceOverridesVariable, *path));
        auto overrides = ServiceOverrides::parse(text);
        if (!overrides)
            return base::fail(fmt::format("{}: {}: {}", kServiceOverridesVariable, path->string(), overrides.error()));
        environment.overrides = std::move(*overrides);
    }
    if (auto path = variable_path(kExtraCaVariable)) {
        // Whoever may write the CA file may read every "verified" connection.
        ASSIGN_OR_RETURN(std::string text, read_trusted_file(kExtraCaVariable, *path));
        // Looks only for the PEM marker; the certificate itself is not parsed here.
        if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
            return base::fail(fmt::format("{}: {} holds no PEM certificate", kExtraCaVariable, path->string()));
        environment.extra_ca_file = std::move(*path);
        // The text that passed the checks is kept along with the path, so the install step need
        // not read the file again.
        environment.extra_ca_pem = std::move(text);
    }
    return environment;
}

void install_service_environment(ServiceEnvironment environment) {
    // Applies to an environment that names a CA file without its text. A failed read is logged and
    // does not stop the install.
    if (environment.extra_ca_file && environment.extra_ca_pem.empty()) {
        auto text = file::read_file_bytes(*environment.extra_ca_file, kMaxFileBytes);
        if (text)
            environment.extra_ca_pem = std::move(*text);
        else
            log::warn(kTarget, "{}: cannot read {}; the system bundle alone is trusted", kExtraCaVariable,
                      environment.extra_ca_file->string());
    }
    // Built before the lock is taken, which keeps the locked part down to replacing the pointer.
    auto installed = std::make_shared<const ServiceEnvironment>(std::move(environment));
    std::lock_guard lock(g_mutex);
    g_environment = std::move(installed);
}

// The shared pointer keeps this snapshot alive for the caller even if another is installed
// meanwhile.
std::shared_ptr<const ServiceEnvironment> current_service_environment() {
    std::lock_guard lock(g_mutex);
    return g_environment;
}

std::string connect_url_for(std::string_view url) {
    auto environment = current_service_environment();
    // A URL without a mapping comes back unchanged, so callers can pass any URL through here.
    return environment->overrides.map_url(url).value_or(std::string(url));
}

base::Status install_service_environment_from_process_environment() {
    ASSIGN_OR_RETURN(ServiceEnvironment environment, read_service_environment());
    // One line, so that a run against other addresses is never mistaken for a normal one.
    if (environment.active())
        log::warn(kTarget, "service overrides in effect: {} maps {} origin(s); {} {}", kServiceOverridesVariable,
                  environment.overrides.size(), kExtraCaVariable,
                  environment.extra_ca_file ? "adds a trusted CA file" : "is not set");
    // Comes after the log line because the move hands the contents over.
    install_service_environment(std::move(environment));
    return {};
}

}  // namespace quorvane::net
