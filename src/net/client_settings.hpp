#pragma once
// What an HTTP client is built with and the proxy it picks, apart from the
// client itself so that the network library's private client configuration
// needs no more than these.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::net {

enum class TlsVersion { Tls1_2 };

// Follow at most `max_redirects` redirects; 0 follows none.
struct RedirectRule {
    std::uint32_t max_redirects = 0;
    static RedirectRule none() { return {0}; }
    static RedirectRule limited(std::uint32_t n) { return {n}; }
};

struct HttpClientSettings {
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
    bool http1_only = false;
    std::optional<RedirectRule> redirect;  // absent: the default rule (up to 10)
    bool no_retry = false;
    std::optional<TlsVersion> tls_max;
    // Extra certificate authorities trusted on top of the system's (tests
    // trust their HTTPS fakes this way; verification always stays on).
    std::optional<std::filesystem::path> extra_ca_file;
    // Requests and redirects on https only (downloads whose integrity rests
    // on the transport as well as on a digest).
    bool https_only = false;
    // No byte either way for this long ends the transfer with the time-out
    // error, whatever the total time-out: a service that sends its headers
    // and then nothing must not hold a worker forever. Whole seconds.
    std::chrono::seconds idle_timeout{300};
    // Longest sleep of a waiting transfer between looks at its state. A
    // cancel or a deadline wakes it whatever this is.
    std::chrono::milliseconds idle_wait{1000};
};

// The proxy a request to a URL would use (empty: none) and the hosts
// exempt from it, for the curl child process that must follow the same choice.
struct ProxyUse {
    std::string proxy;
    std::string no_proxy;
};

// Reads the proxy environment the way "system" mode does: the scheme's own
// variable, then ALL_PROXY, each upper case before lower case.
struct SystemProxyEnvironment {
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    std::optional<std::string> no_proxy;
};

}  // namespace quorvane::net
