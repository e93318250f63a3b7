#include "net/curl_transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <utility>

#include <sys/stat.h>

#include "base/digest.hpp"
#include "base/os_error.hpp"
#include "base/uuid.hpp"
#include "base/worker_pool.hpp"
#include "file/exclusive_file.hpp"
#include "file/file_ops.hpp"
#include "file/file_system.hpp"
#include "file/regular_file_read.hpp"
#include "net/http_client.hpp"
#include "net/service_overrides.hpp"
#include "shell/paths.hpp"

namespace quorvane::net {

namespace {

// A value in curl's config syntax: double quotes, with backslash and quote escaped.
base::Result<std::string> config_quoted(std::string_view value) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return base::fail("a header or proxy value holds a line break");
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

constexpr std::string_view kCurlFolder = "quorvane/curl";
constexpr std::string_view kRunPrefix = "run-";

// Far more than the line holds: the command name in it is at most 64 bytes.
constexpr std::uint64_t kProcStatMaxBytes = 64 * 1024;

// When process `pid` started (clock ticks after boot), or nothing when it is gone.
std::optional<std::string> process_start_time(long pid) {
    auto read = base::run_blocking_off_fiber([&] {
        return file::read_regular_file("/proc/" + std::to_string(pid) + "/stat", {.max_bytes = kProcStatMaxBytes});
    });
    if (!read || read->empty()) return std::nullopt;
    const std::string line = read->substr(0, read->find('\n'));
    // The fields after the command name, which may hold blanks and parentheses.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // state is field 3 and starttime field 22.
    for (int index = 3; index <= 22; ++index)
        if (!(fields >> field)) return std::nullopt;
    return field;
}

// "run-<pid>-<start time>": the folder names its owner, and a reused pid
// with another start time is not the owner.
std::string run_folder_name() {
    const long pid = static_cast<long>(::getpid());
    return std::string(kRunPrefix) + std::to_string(pid) + "-" + process_start_time(pid).value_or("0");
}

bool owner_alive(std::string_view name) {
    name.remove_prefix(kRunPrefix.size());
    std::size_t dash = name.find('-');
    if (dash == std::string_view::npos) return false;
    long pid = 0;
    try {
        pid = std::stol(std::string(name.substr(0, dash)));
    } catch (const std::exception&) {
        return false;
    }
    auto started = process_start_time(pid);
    return started && *started == name.substr(dash + 1);
}

}  // namespace

base::Result<std::filesystem::path> curl_temp_dir() {
    // Asked from service fibers; TMPDIR may be on a share that stopped answering.
    return base::run_blocking_off_fiber([] {
        return shell::ensure_private_subdirs(shell::Paths{}.temp_dir(),
                                             std::filesystem::path(kCurlFolder) / run_folder_name());
    });
}

std::size_t remove_stale_curl_files() {
    const std::filesystem::path base = shell::Paths{}.temp_dir() / kCurlFolder;
    std::size_t removed = 0;
    for (const auto& entry : file::list_folder_entries(base).entries) {
        const std::string name = entry.path.filename().string();
        // Loose files come from before runs had folders of their own; none is in use now.
        if (name.starts_with(kRunPrefix) && owner_alive(name)) continue;
        std::error_code ignored;
        if (file::remove_all(entry.path, ignored) > 0) ++removed;
    }
    return removed;
}

namespace {

base::Status write_private_file_here(const std::filesystem::path& path, std::string_view bytes) {
    auto created = file::create_exclusive_file(path, 0600);
    if (!created) return base::fail(base::os_error_text(created.error().error_number));
    const int fd = created->release();
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            (void)file::remove_file_if_exists(path);
            return base::fail(base::os_error_text(error));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) {
        int error = errno;
        (void)file::remove_file_if_exists(path);
        return base::fail(base::os_error_text(error));
    }
    return {};
}

}  // namespace

base::Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    // A curl run is a service call on a fiber: its files are written off the
    // carrier, on the store's lane (they are the core's own).
    return base::run_blocking_off_fiber([&] { return write_private_file_here(path, bytes); }, base::WaitLane::Store);
}

base::Result<std::optional<std::filesystem::path>> curl_ca_file(const HttpClient& client) {
    const std::string& bundle = client.ca_bundle();
    if (bundle.empty()) return system_ca_bundle_file();
    ASSIGN_OR_RETURN(std::filesystem::path dir, curl_temp_dir());
    // Named by its content: a changed extra CA gets a file of its own, and a
    // run never sees one half written (it appears whole, by rename).
    const std::filesystem::path path = dir / ("ca-" + base::sha256_hex(bundle) + ".pem");
    if (auto status = file::stat_path(path, false); status && S_ISREG(status->st_mode)) return path;
    const std::filesystem::path partial = dir / ("ca-" + base::new_uuid_v4() + ".partial");
    RETURN_IF_ERROR(write_private_file(partial, bundle));
    if (auto renamed = file::rename_replacing(partial, path); !renamed) {
        (void)file::remove_file_if_exists(partial);
        return base::fail(base::os_error_text(renamed.error().error_number));
    }
    return path;
}

TempFiles::~TempFiles() {
    for (const auto& path : paths_) {
        std::error_code ignored;
        file::remove(path, ignored);
    }
}

base::Status TempFiles::create(const std::filesystem::path& path, std::string_view bytes) {
    RETURN_IF_ERROR(write_private_file(path, bytes));
    paths_.push_back(path);
    return {};
}

base::Result<TempFolder> TempFolder::create(std::string_view prefix) {
    ASSIGN_OR_RETURN(std::filesystem::path base, curl_temp_dir());
    auto made = file::create_temporary_folder((base / (std::string(prefix) + "XXXXXX")).string());
    if (!made) return base::fail(base::os_error_text(made.error().error_number));
    return TempFolder(std::move(*made));
}

TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFolder::~TempFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    file::remove_all(path_, ignored);
}

namespace {

// curl says "curl: (28) Operation too slow. ..." when the idle limit ends a
// run; the words "timed out" are what every caller takes for a time-out (and
// a time-out must never be sent again, as the service may be generating).
void reword_idle_timeout(process::RunResult& result) {
    constexpr std::string_view kCurlPrefix = "curl: (28) ";
    constexpr int kCurlTimedOut = 28;
    if (result.end != process::RunResult::End::Exited || result.code != kCurlTimedOut) return;
    std::string& text = result.stderr_bytes;
    const std::size_t at = text.find(kCurlPrefix);
    if (at == std::string::npos || !std::string_view(text).substr(at).contains("Operation too slow")) return;
    text.replace(at, kCurlPrefix.size(), "operation timed out: ");
}

}  // namespace

base::Result<process::RunResult> run_curl(const CurlRunRequest& request) {
    // The proxy and CAs the AI-class HTTP client would use: curl must not
    // bypass the user's network policy.
    auto client = build_provider_http_client(NetworkTrafficClass::Ai);
    if (!client) return base::fail(client.error());
    // The run's folder exists before curl starts: its files (bodies, answers) go there.
    RETURN_IF_ERROR(curl_temp_dir());

    std::string config;
    process::RunOptions options;
    options.program = std::string(kCurlProgram);
    // Must come first: no .curlrc of the user's may turn verification off,
    // trace the request (key included) to a file, or add hosts and headers.
    options.args.push_back("-q");
    std::string url;
    for (const CurlArg& arg : request.args) {
        switch (arg.kind) {
            case CurlArg::Kind::Plain: options.args.push_back(arg.text); break;
            case CurlArg::Kind::Url:
                url = arg.text;
                options.args.push_back("--url");
                options.args.push_back(connect_url_for(arg.text));
                break;
            case CurlArg::Kind::SecretHeader: {
                ASSIGN_OR_RETURN(std::string quoted, config_quoted(arg.text));
                config += "header = " + quoted + "\n";
                break;
            }
        }
    }
    // No scheme but http and https, however the URL reads.
    options.args.insert(options.args.end(),
                        {"--proto", "=http,https", "--max-filesize", std::to_string(kCurlMaxFileSize)});
    if (request.idle_timeout_secs > 0)
        options.args.insert(options.args.end(),
                            {"--speed-limit", "1", "--speed-time", std::to_string(request.idle_timeout_secs)});
    HttpClient::ProxyUse proxy = client->proxy_for(connect_url_for(url));
    if (proxy.proxy.empty()) {
        options.args.insert(options.args.end(), {"--noproxy", "*"});
    } else {
        // A proxy URL may carry credentials: it goes with the secrets.
        ASSIGN_OR_RETURN(std::string quoted, config_quoted(proxy.proxy));
        config += "proxy = " + quoted + "\n";
        if (!proxy.no_proxy.empty()) options.args.insert(options.args.end(), {"--noproxy", proxy.no_proxy});
    }
    ASSIGN_OR_RETURN(std::optional<std::filesystem::path> ca, curl_ca_file(*client));
    if (ca) options.args.insert(options.args.end(), {"--cacert", ca->string(), "--proxy-cacert", ca->string()});
    // The secrets reach curl through a pipe: a file could outlive a crash.
    options.extra_inputs.push_back(std::move(config));
    options.args.insert(options.args.end(), {"--config", "/dev/fd/3"});

    for (std::string_view name : kCurlDroppedVariables) options.env.emplace_back(std::string(name), std::nullopt);
    options.stdout_cap = request.stdout_cap;
    options.stdout_room = request.stdout_room;
    options.stderr_cap = kCurlMaxStderr;
    options.timeout = std::chrono::seconds(request.max_time_secs) + kCurlKillGrace;
    options.stop = request.stop;
    options.end_at_shutdown = request.end_at_shutdown;
    options.stdin_bytes = request.stdin_bytes;
    ASSIGN_OR_RETURN(process::RunResult result, process::run(std::move(options)));
    reword_idle_timeout(result);
    return result;
}

}  // namespace quorvane::net
