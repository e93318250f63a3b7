#pragma once
// Service address overrides and the extra trusted CA: one seam, read once at
// start-up, that every request honours (the libcurl client and the curl
// child-process transport alike). Tests and checks reach their fakes through
// it with TLS verification left on; an installation names real service hosts
// with it. With neither variable set nothing changes.
//
//   QUORVANE_SERVICE_OVERRIDES  path of a JSON object {"https://api.x.com": "http://127.0.0.1:41001", ...}
//   QUORVANE_EXTRA_CA           path of a PEM file trusted besides the system bundle
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::net {

inline constexpr std::string_view kServiceOverridesVariable = "QUORVANE_SERVICE_OVERRIDES";
inline constexpr std::string_view kExtraCaVariable = "QUORVANE_EXTRA_CA";

// "scheme://host:port" with scheme and host in lower case and the port always
// written; nothing for a text that is not an http or https origin (a path
// other than "/", a query, a fragment or user information make it more than
// an origin).
std::optional<std::string> origin_key(std::string_view text);

class ServiceOverrides {
public:
    // Each key and value must be an origin; the error names what is wrong.
    [[nodiscard]] static base::Result<ServiceOverrides> parse(std::string_view json_text);

    bool empty() const { return map_.empty(); }
    std::size_t size() const { return map_.size(); }

    // The URL to connect to for `url`: the mapped origin followed by the
    // URL's own path and query. Nothing when the URL's origin is not mapped.
    std::optional<std::string> map_url(std::string_view url) const;

private:
    std::map<std::string, std::string, std::less<>> map_;  // origin key -> mapped origin
};

struct ServiceEnvironment {
    ServiceOverrides overrides;
    std::optional<std::filesystem::path> extra_ca_file;
    // The extra CA file's bytes as they were judged, which both roads trust
    // for the life of the environment; read from the file when installed
    // without them.
    std::string extra_ca_pem;
    bool active() const { return !overrides.empty() || extra_ca_file.has_value(); }
};

// Reads both variables. A file that cannot be read or parsed, an entry that is
// not an origin, or a file that someone other than the user owns or may
// write is an error naming the variable: a silently ignored override would
// send real requests with real keys to real services.
[[nodiscard]] base::Result<ServiceEnvironment> read_service_environment();

// The process-wide environment that clients and curl runs read when they are
// built; empty until start-up installs one. The certificates are read here,
// once: a CA file changed afterwards changes nothing.
void install_service_environment(ServiceEnvironment environment);
std::shared_ptr<const ServiceEnvironment> current_service_environment();

// The URL a request to `url` connects to (itself when no override applies).
std::string connect_url_for(std::string_view url);

// Start-up: reads, installs and logs the environment (one warn line when
// either variable is in effect). Errors are meant to stop start-up.
[[nodiscard]] base::Status install_service_environment_from_process_environment();

}  // namespace quorvane::net
