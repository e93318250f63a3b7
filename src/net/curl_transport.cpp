#include "net/curl_transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/uuid.hpp"
#include "net/http_client.hpp"
#include "net/service_overrides.hpp"
#include "shell/paths.hpp"

namespace quorvane::net {

namespace {

std::mutex g_program_mutex;
std::filesystem::path g_program = "curl";

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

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

}  // namespace

void set_curl_program(std::filesystem::path program) {
    std::lock_guard lock(g_program_mutex);
    g_program = std::move(program);
}

std::filesystem::path curl_program() {
    std::lock_guard lock(g_program_mutex);
    return g_program;
}

base::Result<std::filesystem::path> curl_temp_dir() {
    return shell::ensure_private_subdirs(shell::Paths{}.temp_dir(), "quorvane/curl");
}

base::Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::fail(process::os_error_text(errno));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return base::fail(process::os_error_text(error));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(path.c_str());
        return base::fail(process::os_error_text(error));
    }
    return {};
}

TempFiles::~TempFiles() {
    for (const auto& path : paths_) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

base::Status TempFiles::create(const std::filesystem::path& path, std::string_view bytes) {
    RETURN_IF_ERROR(write_private_file(path, bytes));
    paths_.push_back(path);
    return {};
}

base::Result<TempFolder> TempFolder::create(std::string_view prefix) {
    ASSIGN_OR_RETURN(std::filesystem::path base, curl_temp_dir());
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return base::fail(process::os_error_text(errno));
    return TempFolder(std::filesystem::path(pattern));
}

TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFolder::~TempFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

base::Result<process::RunResult> run_curl(const CurlRunRequest& request) {
    // The proxy and CAs the AI-class HTTP client would use: curl must not
    // bypass the user's network policy.
    auto client = build_provider_http_client(NetworkTrafficClass::Ai);
    if (!client) return base::fail(client.error());
    ASSIGN_OR_RETURN(std::filesystem::path dir, curl_temp_dir());
    TempFiles files;

    std::string config;
    process::RunOptions options;
    options.program = curl_program().string();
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
    HttpClient::ProxyUse proxy = client->proxy_for(connect_url_for(url));
    if (proxy.proxy.empty()) {
        options.args.insert(options.args.end(), {"--noproxy", "*"});
    } else {
        // A proxy URL may carry credentials: it goes with the secrets.
        ASSIGN_OR_RETURN(std::string quoted, config_quoted(proxy.proxy));
        config += "proxy = " + quoted + "\n";
        if (!proxy.no_proxy.empty()) options.args.insert(options.args.end(), {"--noproxy", proxy.no_proxy});
    }
    if (!client->ca_bundle().empty()) {
        const auto ca = dir / ("quorvane-curl-ca-" + base::new_uuid_v4() + ".pem");
        RETURN_IF_ERROR(files.create(ca, client->ca_bundle()));
        options.args.insert(options.args.end(), {"--cacert", ca.string()});
    }
    const auto config_file = dir / ("quorvane-curl-config-" + base::new_uuid_v4() + ".txt");
    RETURN_IF_ERROR(files.create(config_file, config));
    options.args.insert(options.args.end(), {"--config", config_file.string()});

    for (const char* name : kProxyVariables) options.env.emplace_back(name, std::nullopt);
    options.stdout_cap = request.stdout_cap;
    options.stderr_cap = kCurlMaxStderr;
    options.timeout = std::chrono::seconds(request.max_time_secs) + kCurlKillGrace;
    options.stop = request.stop;
    options.stdin_bytes = request.stdin_bytes;
    return process::run(std::move(options));
}

}  // namespace quorvane::net
