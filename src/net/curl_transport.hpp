#pragma once
// Requests sent by the curl program as a child process, for the providers
// whose runs go through curl. This layer owns what must hold for every such
// run: the secrets reach curl in a config read from a pipe, never on its
// command line (any local user can read a process's arguments) nor in a file
// (which a crash would leave behind); the URL passes the
// service overrides and is limited to http and https; the network policy's
// proxy applies as it does to the HTTP client, and curl trusts exactly the
// certificates the HTTP client trusts, whatever the environment says; temporary files
// live in a private folder of the process's own, are created exclusively and
// are removed after the run, or at the next start-up when the process died.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "process/runner.hpp"

namespace quorvane::net {

// One argument of a run, in the run's own order.
struct CurlArg {
    enum class Kind { Plain, Url, SecretHeader };
    Kind kind = Kind::Plain;
    std::string text;

    static CurlArg plain(std::string text) { return {Kind::Plain, std::move(text)}; }
    // Sent as "--url" and the URL as the service overrides map it.
    static CurlArg url(std::string text) { return {Kind::Url, std::move(text)}; }
    // A header line holding a secret: written to the piped config instead of "-H" and the line.
    static CurlArg secret_header(std::string line) { return {Kind::SecretHeader, std::move(line)}; }
};

inline constexpr std::uint64_t kCurlMaxFileSize = 268435456;
inline constexpr std::size_t kCurlMaxStderr = 64 * 1024;
inline constexpr std::uint64_t kCurlIdleTimeoutSecs = 300;
// curl is killed this long after its own --max-time, should it hang.
inline constexpr std::chrono::seconds kCurlKillGrace{35};

struct CurlRunRequest {
    std::vector<CurlArg> args;
    std::uint64_t max_time_secs = 0;
    std::stop_token stop;
    // Also stop curl when the core shuts down.
    bool end_at_shutdown = false;
    // Standard output kept; runs that read their answer from it raise this.
    std::size_t stdout_cap = 64 * 1024;
    // As process::RunOptions::stdout_room: a run whose answer comes on
    // standard output counts it as it arrives (see CountedOutput).
    std::function<bool(std::size_t bytes)> stdout_room = {};
    // Written to curl's standard input (for "--data-binary @-"), then closed.
    std::string stdin_bytes = {};
    // No byte either way for this long ends the run as a time-out, whatever
    // --max-time allows: a service that stalls must not hold a run for the
    // whole budget of a long generation. 0: no idle limit.
    std::uint64_t idle_timeout_secs = kCurlIdleTimeoutSecs;
};

// The program run, looked up on PATH.
inline constexpr std::string_view kCurlProgram = "curl";

// The private folder of this process's curl files (0700, the user's own),
// "quorvane/curl/run-<pid>-<start time>" under the temporary folder.
[[nodiscard]] base::Result<std::filesystem::path> curl_temp_dir();

// Removes what runs of processes that are gone left behind (a process killed
// mid-run removes nothing itself); answers how many entries went.
std::size_t remove_stale_curl_files();

// Creates `path` exclusively (no link followed, mode 0600) with `bytes`;
// "{io error}" text on failure, the partial file removed.
[[nodiscard]] base::Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The CA file curl is handed (--cacert, --proxy-cacert) so that it trusts
// exactly what `client` trusts: the system bundle itself when no extra CA is
// set, else the combined bundle, written once per content into this
// process's private curl folder (mode 0600) and reused. Nothing only when
// libcurl names no bundle, and then neither side has one.
[[nodiscard]] base::Result<std::optional<std::filesystem::path>> curl_ca_file(const HttpClient& client);

// What a curl child never inherits: the proxy names (the network policy
// decides the proxy) and the names through which curl would trust other
// certificates than the HTTP client does.
inline constexpr std::array<std::string_view, 11> kCurlDroppedVariables{
    "http_proxy", "HTTP_PROXY", "https_proxy",    "HTTPS_PROXY",   "all_proxy",   "ALL_PROXY",
    "no_proxy",   "NO_PROXY",   "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Removes the files it was given when it goes, whatever happened in between.
class TempFiles {
public:
    TempFiles() = default;
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;
    ~TempFiles();
    // Creates `path` as write_private_file does and owns it from then on (a
    // name that was taken is never owned, so never removed).
    [[nodiscard]] base::Status create(const std::filesystem::path& path, std::string_view bytes);

private:
    std::vector<std::filesystem::path> paths_;
};

// A folder of one run's own under curl_temp_dir() (mkdtemp, 0700, named
// `prefix` and six random characters), removed with whatever is in it.
class TempFolder {
public:
    [[nodiscard]] static base::Result<TempFolder> create(std::string_view prefix);
    TempFolder(TempFolder&& other) noexcept;
    TempFolder& operator=(TempFolder&&) = delete;
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Runs curl to its end. An error when curl cannot be started (the operating
// system's text) or its config file cannot be written. A run the idle limit
// ended has the HTTP client's time-out words on its standard error
// ("operation timed out: ..."), so callers read it as the time-out it is.
[[nodiscard]] base::Result<process::RunResult> run_curl(const CurlRunRequest& request);

}  // namespace quorvane::net
