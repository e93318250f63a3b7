#include "net/http_client.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/result.hpp"
#include "base/uuid.hpp"
#include "log/log.hpp"
#include "net/multipart_body.hpp"
#include "net/network_policy.hpp"
#include "net/service_overrides.hpp"
#include "net/short_body.hpp"
#include "net/unicode_trim.hpp"

namespace quorvane::net {

namespace {
constexpr std::string_view kTarget = "quorvane_lib::network";
// Redirects followed when the caller leaves the rule to the client.
constexpr long kDefaultMaxRedirects = 10;
// Body bytes held before the transfer pauses until the reader catches up.
constexpr std::size_t kMaxBufferedBody = 1 << 20;
// Longest single sleep of a waiting transfer; cancels wake it earlier.
constexpr int kPollSliceMs = 1000;

void ensure_curl_initialised() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b,
                              [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (auto value = env_value(name)) return value;
    return std::nullopt;
}

bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<HttpError> check_request(const HttpRequest& request) {
    auto config_error = [](std::string text) { return HttpError{HttpErrorKind::Configuration, std::move(text)}; };
    std::string_view url = request.url;
    std::size_t colon = url.find("://");
    if (colon == std::string_view::npos ||
        !(iequals(url.substr(0, colon), "http") || iequals(url.substr(0, colon), "https")))
        return config_error("builder error: URL scheme is not http or https");
    if (request.method.empty() || !std::ranges::all_of(request.method, is_token_char))
        return config_error("builder error: invalid HTTP method");
    for (const HttpHeader& h : request.headers) {
        if (h.name.empty() || !std::ranges::all_of(h.name, is_token_char))
            return config_error("builder error: invalid HTTP header name");
        // A CR or LF would let a value start a header (or a request) of its own.
        if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return config_error(fmt::format("builder error: invalid HTTP header value for '{}'", h.name));
    }
    return std::nullopt;
}

std::string read_file(const std::filesystem::path& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

std::string_view HttpError::code() const {
    switch (kind) {
        case HttpErrorKind::Timeout: return "timeout";
        case HttpErrorKind::Connect: return "connect";
        case HttpErrorKind::Configuration: return "configuration";
        case HttpErrorKind::Body: return "body";
        case HttpErrorKind::Decode: return "decode";
        case HttpErrorKind::Transport:
        case HttpErrorKind::Cancelled: return "transport";
    }
    return "transport";
}

const std::string* HttpResponseHead::header(std::string_view name) const {
    for (const HttpHeader& h : headers)
        if (iequals(h.name, name)) return &h.value;
    return nullptr;
}

SystemProxyEnvironment read_system_proxy_environment() {
    return {first_env({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}),
            first_env({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}), first_env({"NO_PROXY", "no_proxy"})};
}

// ---------------------------------------------------------------------------
// Client configuration

enum class ProxyChoice { System, Direct, Custom };

struct ClientConfig {
    HttpClientSettings settings;
    ProxyChoice proxy = ProxyChoice::System;
    SystemProxyEnvironment system;  // read when the client was built
    std::string custom_proxy;       // the libcurl form of the custom proxy
    std::string ca_bundle;          // system bundle plus the extra CAs, when any was given
    // The service overrides in force when the client was built.
    std::shared_ptr<const ServiceEnvironment> services = std::make_shared<const ServiceEnvironment>();
};

namespace {

base::Result<std::string> combined_ca_bundle(std::span<const std::filesystem::path> extras) {
    ensure_curl_initialised();
    std::string bundle;
    if (CURL* probe = curl_easy_init()) {
        char* default_path = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &default_path) == CURLE_OK && default_path != nullptr) {
            bool ok = false;
            bundle = read_file(default_path, ok);
        }
        curl_easy_cleanup(probe);
    }
    for (const std::filesystem::path& extra : extras) {
        bool ok = false;
        std::string extra_text = read_file(extra, ok);
        if (!ok) return std::unexpected(fmt::format("cannot read CA file {}", extra.string()));
        bundle += "\n";
        bundle += extra_text;
    }
    return bundle;
}

// The service overrides and the extra CA of the process apply to every
// client, whichever builder made it.
base::Status apply_service_environment(ClientConfig& config) {
    config.services = current_service_environment();
    std::vector<std::filesystem::path> extras;
    if (config.settings.extra_ca_file) extras.push_back(*config.settings.extra_ca_file);
    if (config.services->extra_ca_file) extras.push_back(*config.services->extra_ca_file);
    if (extras.empty()) return {};
    auto bundle = combined_ca_bundle(extras);
    if (!bundle) return std::unexpected(bundle.error());
    config.ca_bundle = std::move(*bundle);
    return {};
}

HttpClient::ProxyUse proxy_use(const ClientConfig& config, std::string_view url) {
    switch (config.proxy) {
        case ProxyChoice::Direct: return {};
        case ProxyChoice::Custom: return {config.custom_proxy, ""};
        case ProxyChoice::System: {
            bool https = iequals(url.substr(0, 8), "https://");
            const std::optional<std::string>& proxy = https ? config.system.https_proxy : config.system.http_proxy;
            return {proxy.value_or(""), config.system.no_proxy.value_or("")};
        }
    }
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

std::string HttpClient::proxy_summary() const {
    switch (config_->proxy) {
        case ProxyChoice::Direct: return "direct";
        case ProxyChoice::Custom: return "custom " + redact_proxy_url(config_->custom_proxy);
        case ProxyChoice::System:
            return fmt::format("system http={} https={} no_proxy={}",
                               redact_proxy_url(config_->system.http_proxy.value_or("none")),
                               redact_proxy_url(config_->system.https_proxy.value_or("none")),
                               config_->system.no_proxy.value_or("none"));
    }
    return "system";
}

HttpClient::ProxyUse HttpClient::proxy_for(std::string_view url) const {
    return proxy_use(*config_, url);
}

const std::string& HttpClient::ca_bundle() const {
    return config_->ca_bundle;
}

base::Result<HttpClient> build_policy_http_client(NetworkTrafficClass traffic, const HttpClientSettings& settings) {
    RuntimeNetworkPolicy policy = current_runtime_network_policy();
    NetworkMode mode = policy.network_mode;
    if (traffic == NetworkTrafficClass::Ai && policy.ai_request_mode == AiRequestMode::Direct)
        mode = NetworkMode::Direct;

    auto config = std::make_shared<ClientConfig>();
    config->settings = settings;
    if (auto applied = apply_service_environment(*config); !applied)
        return std::unexpected(fmt::format("failed to build http client: {}", applied.error()));
    switch (mode) {
        case NetworkMode::System:
            config->proxy = ProxyChoice::System;
            config->system = read_system_proxy_environment();
            break;
        case NetworkMode::Direct: config->proxy = ProxyChoice::Direct; break;
        case NetworkMode::Custom: {
            std::string trimmed = trimmed_copy(policy.custom_proxy_url);
            if (trimmed.empty()) return std::unexpected("custom proxy mode requires a proxy URL");
            auto proxy = parse_proxy_url(trimmed);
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

// ---------------------------------------------------------------------------
// One transfer: an easy handle driven by its own multi handle, so that every
// wait can be cut short by a cancel (curl_multi_wakeup) or a deadline.

class Transfer {
public:
    Transfer(std::shared_ptr<const ClientConfig> config, CancelToken cancel)
        : config_(std::move(config)), cancel_(std::move(cancel)) {}

    ~Transfer() {
        subscription_ = {};  // no waker may touch the multi handle from here on
        release_easy();
        if (multi_) curl_multi_cleanup(multi_);
    }

    std::optional<HttpError> start(const HttpRequest& request);
    // Drives the transfer until `ready` holds, the transfer ends, the token is
    // cancelled or the deadline passes.
    std::optional<HttpError> drive(const std::function<bool()>& ready,
                                   std::optional<std::chrono::steady_clock::time_point> deadline);
    std::optional<HttpError> wait_for_head() {
        if (auto error = drive([this] { return head_complete_; }, std::nullopt)) return error;
        if (!head_complete_) return finished_error();
        return std::nullopt;
    }
    std::expected<std::optional<std::string>, HttpError> next_chunk(
        std::optional<std::chrono::steady_clock::time_point> deadline);

    HttpResponseHead head;

private:
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static size_t on_upload(char* data, size_t size, size_t count, void* self);
    HttpError classify(CURLcode code) const;
    HttpError finished_error() const {
        if (follow_error_) return *follow_error_;
        if (result_ != CURLE_OK) return classify(result_);
        return {HttpErrorKind::Transport, "error sending request: the connection closed before a response"};
    }
    void set_proxy(std::string_view url);
    std::optional<HttpError> launch();
    void release_easy();
    std::optional<HttpError> follow_redirect();
    long max_redirects() const {
        const auto& rule = config_->settings.redirect;
        return rule ? static_cast<long>(rule->max_redirects) : kDefaultMaxRedirects;
    }

    std::shared_ptr<const ClientConfig> config_;
    CancelToken cancel_;
    CancelToken::Subscription subscription_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    curl_mime* mime_ = nullptr;
    std::optional<MultipartBody> upload_;  // a form with streamed parts
    std::optional<std::string> upload_error_;
    HttpRequest request_;      // as the next hop sends it (redirects may change it)
    std::string url_;          // the URL as built or redirected to: what texts may name
    std::string connect_url_;  // where the connection goes (differs under a service override)
    std::string proxy_text_;
    std::string no_proxy_text_;
    std::array<char, CURL_ERROR_SIZE> error_buffer_{};

    HttpResponseHead pending_;  // the response whose headers are arriving
    bool head_complete_ = false;
    // Redirects are followed here rather than by libcurl, so that each target
    // passes the service overrides like the first URL.
    std::optional<std::string> pending_location_;
    std::uint16_t pending_redirect_status_ = 0;
    long redirects_followed_ = 0;
    std::optional<HttpError> follow_error_;
    std::string body_;
    bool paused_ = false;
    bool finished_ = false;
    CURLcode result_ = CURLE_OK;
};

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        self->pending_ = {};
        std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            int status = 0;
            std::string_view digits = line.substr(space + 1, 3);
            for (char c : digits)
                if (std::isdigit(static_cast<unsigned char>(c))) status = status * 10 + (c - '0');
            self->pending_.status = static_cast<std::uint16_t>(status);
        }
        return size * count;
    }
    if (!line.empty()) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return size * count;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        self->pending_.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
        return size * count;
    }
    // End of one header block: interim and followed responses are not ours.
    std::uint16_t status = self->pending_.status;
    if (status >= 100 && status < 200) return size * count;
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const std::string* location = self->pending_.header("location");
    if (self->max_redirects() > 0 && redirect && location != nullptr) {
        self->pending_location_ = *location;
        self->pending_redirect_status_ = status;
        return size * count;
    }
    self->head = self->pending_;
    self->head_complete_ = true;
    return size * count;
}

size_t Transfer::on_upload(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    auto n = self->upload_->read(data, size * count);
    if (n) return *n;
    self->upload_error_ = n.error();
    return CURL_READFUNC_ABORT;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    if (self->pending_location_) return size * count;  // the body of a redirect being followed
    if (!self->head_complete_) {
        self->head = self->pending_;
        self->head_complete_ = true;
    }
    if (self->body_.size() >= kMaxBufferedBody) {
        self->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    self->body_.append(data, size * count);
    return size * count;
}

HttpError Transfer::classify(CURLcode code) const {
    if (upload_error_) return {HttpErrorKind::Body, "error sending request body: " + *upload_error_};
    std::string detail = error_buffer_[0] != '\0' ? std::string(error_buffer_.data()) : curl_easy_strerror(code);
    // Some services carry keys in query strings: the URL never goes into a text.
    for (const std::string& url : {url_, connect_url_}) {
        if (url.empty()) continue;
        for (std::size_t at = detail.find(url); at != std::string::npos; at = detail.find(url, at))
            detail.replace(at, url.size(), "[url]");
    }
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return {HttpErrorKind::Timeout, "operation timed out: " + detail};
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_PROXY: return {HttpErrorKind::Connect, "error trying to connect: " + detail};
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_UNKNOWN_OPTION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_OUT_OF_MEMORY: return {HttpErrorKind::Configuration, "builder error: " + detail};
        case CURLE_BAD_CONTENT_ENCODING: return {HttpErrorKind::Decode, "error decoding response body: " + detail};
        case CURLE_PARTIAL_FILE:
            if (head_complete_) return {HttpErrorKind::Body, std::string(kShortBodyPrefix) + detail};
            break;
        default: break;
    }
    if (head_complete_) return {HttpErrorKind::Body, "error reading a body from connection: " + detail};
    return {HttpErrorKind::Transport, "error sending request: " + detail};
}

void Transfer::set_proxy(std::string_view url) {
    // Passed explicitly: an empty proxy also switches libcurl's own reading of the environment off.
    HttpClient::ProxyUse use = proxy_use(*config_, url);
    proxy_text_ = std::move(use.proxy);
    no_proxy_text_ = std::move(use.no_proxy);
    curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_text_.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, no_proxy_text_.c_str());
}

std::optional<HttpError> Transfer::start(const HttpRequest& request) {
    if (auto error = check_request(request)) return error;
    ensure_curl_initialised();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return HttpError{HttpErrorKind::Configuration, "builder error: cannot create a transfer"};
    request_ = request;
    url_ = request.url;
    if (auto error = launch()) return error;
    CURLM* multi = multi_;
    subscription_ = cancel_.on_cancel([multi] { curl_multi_wakeup(multi); });
    return std::nullopt;
}

void Transfer::release_easy() {
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (mime_) curl_mime_free(mime_);
    if (header_list_) curl_slist_free_all(header_list_);
    easy_ = nullptr;
    mime_ = nullptr;
    header_list_ = nullptr;
}

// Starts one hop of the request: `request_` sent to `url_`, connected through
// its service override if one applies.
std::optional<HttpError> Transfer::launch() {
    easy_ = curl_easy_init();
    if (easy_ == nullptr) return HttpError{HttpErrorKind::Configuration, "builder error: cannot create a transfer"};
    const HttpClientSettings& settings = config_->settings;
    const HttpRequest& request = request_;
    connect_url_ = config_->services->overrides.map_url(url_).value_or(url_);
    error_buffer_[0] = '\0';

    curl_easy_setopt(easy_, CURLOPT_URL, connect_url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_.data());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Credentials never follow a redirect to another host.
    curl_easy_setopt(easy_, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    if (settings.connect_timeout)
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout->count()));
    if (auto total = request.timeout ? request.timeout : settings.total_timeout)
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
    if (request.receive_buffer_bytes)
        curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE,
                         static_cast<long>(std::min<std::size_t>(*request.receive_buffer_bytes, CURL_MAX_READ_SIZE)));
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                     settings.http1_only || request.http1_only ? static_cast<long>(CURL_HTTP_VERSION_1_1)
                                                               : static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (settings.tls_max == TlsVersion::Tls1_2)
        curl_easy_setopt(easy_, CURLOPT_SSLVERSION,
                         static_cast<long>(CURL_SSLVERSION_DEFAULT) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    if (settings.no_retry) {
        // A request is never silently sent again on a pooled connection that died.
        curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    }
    if (!config_->ca_bundle.empty()) {
        curl_blob blob{const_cast<char*>(config_->ca_bundle.data()), config_->ca_bundle.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    }
    set_proxy(connect_url_);

    for (const HttpHeader& h : request.headers) {
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    const auto* streamed = std::get_if<StreamedForm>(&request.body);
    if (streamed) {
        auto body =
            MultipartBody::encode(*streamed, request.multipart_boundary.value_or("quorvane-" + base::new_uuid_v4()));
        if (!body) return HttpError{HttpErrorKind::Configuration, "builder error: " + body.error()};
        upload_.emplace(std::move(*body));
        upload_error_.reset();
        header_list_ = curl_slist_append(header_list_, ("Content-Type: " + upload_->content_type()).c_str());
    }
    // No "Expect: 100-continue" round trip before large bodies.
    header_list_ = curl_slist_append(header_list_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

    const std::string& method = request.method;
    if (const auto* bytes = std::get_if<std::string>(&request.body)) {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, bytes->data());
    } else if (streamed) {
        curl_easy_setopt(easy_, CURLOPT_POST, 1L);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload_->content_length()));
        curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::on_upload);
        curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    } else if (const auto* parts = std::get_if<std::vector<MultipartPart>>(&request.body)) {
        mime_ = curl_mime_init(easy_);
        for (const MultipartPart& part : *parts) {
            curl_mimepart* p = curl_mime_addpart(mime_);
            curl_mime_name(p, part.name.c_str());
            curl_mime_data(p, part.data.data(), part.data.size());
            if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
            if (part.content_type) curl_mime_type(p, part.content_type->c_str());
        }
        curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime_);
    }
    if (method == "POST" && std::holds_alternative<std::monostate>(request.body)) {
        // An empty POST: without this libcurl would send a GET.
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
    }
    if (method == "HEAD") {
        curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && std::holds_alternative<std::monostate>(request.body)) {
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (method != "POST") {
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
        return HttpError{HttpErrorKind::Configuration, "builder error: cannot start the transfer"};
    return std::nullopt;
}

namespace {
struct CurlUrl {
    CURLU* handle = curl_url();
    ~CurlUrl() { curl_url_cleanup(handle); }
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* text = nullptr;
        if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
        std::string out(text);
        curl_free(text);
        return out;
    }
};

// scheme://host:port with the scheme's default port filled in.
std::string url_origin(const std::string& text) {
    CurlUrl url;
    curl_url_set(url.handle, CURLUPART_URL, text.c_str(), 0);
    return ascii_lower(url.get(CURLUPART_SCHEME).value_or("")) + "://" +
           ascii_lower(url.get(CURLUPART_HOST).value_or("")) + ":" +
           url.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
}
}  // namespace

// Follows the Location of the response just finished: resolved against the
// URL as built, limited to http and https, and without credentials when it
// leads to another origin.
std::optional<HttpError> Transfer::follow_redirect() {
    std::string location = std::move(*pending_location_);
    pending_location_.reset();
    if (redirects_followed_ >= max_redirects())
        return HttpError{HttpErrorKind::Transport,
                         fmt::format("error following redirect: too many redirects (more than {})", max_redirects())};
    CurlUrl to;
    curl_url_set(to.handle, CURLUPART_URL, url_.c_str(), 0);
    if (curl_url_set(to.handle, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return HttpError{HttpErrorKind::Transport, "error following redirect: the Location is not a valid URL"};
    std::string scheme = ascii_lower(to.get(CURLUPART_SCHEME).value_or(""));
    if (scheme != "http" && scheme != "https")
        return HttpError{HttpErrorKind::Transport,
                         fmt::format("error following redirect: scheme \"{}\" is not http or https", scheme)};
    std::optional<std::string> next = to.get(CURLUPART_URL);
    if (!next) return HttpError{HttpErrorKind::Transport, "error following redirect: the Location is not a valid URL"};
    if (url_origin(url_) != url_origin(*next))
        std::erase_if(request_.headers, [](const HttpHeader& h) {
            return iequals(h.name, "authorization") || iequals(h.name, "cookie");
        });
    // What browsers and libcurl do: 303 turns anything but HEAD into GET; 301
    // and 302 turn a POST into GET; 307 and 308 resend as they are.
    bool to_get = (pending_redirect_status_ == 303 && request_.method != "HEAD") ||
                  ((pending_redirect_status_ == 301 || pending_redirect_status_ == 302) && request_.method == "POST");
    if (to_get) {
        request_.method = "GET";
        request_.body = std::monostate{};
    }
    ++redirects_followed_;
    url_ = std::move(*next);
    release_easy();
    pending_ = {};
    return launch();
}

std::optional<HttpError> Transfer::drive(const std::function<bool()>& ready,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        if (cancel_.cancelled()) return HttpError{HttpErrorKind::Cancelled, "request cancelled"};
        if (ready() || finished_) return std::nullopt;
        int running = 0;
        curl_multi_perform(multi_, &running);
        int queued = 0;
        bool follow = false;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            if (message->data.result == CURLE_OK && pending_location_) {
                follow = true;
                continue;
            }
            finished_ = true;
            result_ = message->data.result;
        }
        if (follow) {
            if (auto error = follow_redirect()) {
                follow_error_ = std::move(error);
                finished_ = true;
            }
            continue;
        }
        if (ready() || finished_) continue;
        int wait_ms = kPollSliceMs;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return HttpError{HttpErrorKind::Timeout, "operation timed out: the wait for the body ran out"};
            wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
        }
        curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
}

std::expected<std::optional<std::string>, HttpError> Transfer::next_chunk(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (auto error = drive([this] { return !body_.empty(); }, deadline)) return std::unexpected(*error);
    if (!body_.empty()) {
        std::string chunk = std::move(body_);
        body_.clear();
        if (paused_) {
            paused_ = false;
            curl_easy_pause(easy_, CURLPAUSE_CONT);
        }
        return chunk;
    }
    if (follow_error_) return std::unexpected(*follow_error_);
    if (result_ != CURLE_OK) return std::unexpected(classify(result_));
    return std::optional<std::string>{};
}

// ---------------------------------------------------------------------------

HttpStream::HttpStream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

const HttpResponseHead& HttpStream::head() const {
    return transfer_->head;
}

std::expected<std::optional<std::string>, HttpError> HttpStream::next_chunk(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    return transfer_->next_chunk(deadline);
}

std::expected<std::string, HttpError> HttpStream::read_all() {
    std::string body;
    for (;;) {
        auto chunk = next_chunk();
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        if (!*chunk) return body;
        body += **chunk;
    }
}

std::expected<HttpStream, HttpError> HttpClient::open(const HttpRequest& request, CancelToken cancel) const {
    auto transfer = std::make_unique<Transfer>(config_, std::move(cancel));
    if (auto error = transfer->start(request)) return std::unexpected(std::move(*error));
    if (auto error = transfer->wait_for_head()) return std::unexpected(std::move(*error));
    return HttpStream(std::move(transfer));
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request, CancelToken cancel) const {
    auto stream = open(request, std::move(cancel));
    if (!stream) return std::unexpected(std::move(stream.error()));
    auto body = stream->read_all();
    if (!body) return std::unexpected(std::move(body.error()));
    HttpResponse response;
    static_cast<HttpResponseHead&>(response) = stream->head();
    response.body = std::move(*body);
    return response;
}

// ---------------------------------------------------------------------------
// Named builders

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {
struct Settings {
    HttpClientSettings value;
    Settings& connect(milliseconds t) {
        value.connect_timeout = t;
        return *this;
    }
    Settings& total(std::optional<milliseconds> t) {
        value.total_timeout = t;
        return *this;
    }
    Settings& http1() {
        value.http1_only = true;
        return *this;
    }
    Settings& redirects(RedirectRule rule) {
        value.redirect = rule;
        return *this;
    }
    Settings& no_retry() {
        value.no_retry = true;
        return *this;
    }
    Settings& tls12() {
        value.tls_max = TlsVersion::Tls1_2;
        return *this;
    }
};
}  // namespace

base::Result<HttpClient> build_provider_http_client(NetworkTrafficClass traffic) {
    return build_policy_http_client(traffic, {});
}

base::Result<HttpClient> build_openai_style_http_client() {
    return build_policy_http_client(NetworkTrafficClass::Ai, Settings{}.connect(seconds(10)).value);
}

base::Result<HttpClient> build_kie_http_client() {
    return build_policy_http_client(NetworkTrafficClass::Ai, Settings{}.http1().value);
}

base::Result<HttpClient> build_zhenzhen_hardened_http_client() {
    return build_policy_http_client(NetworkTrafficClass::Ai,
                                    Settings{}.connect(seconds(30)).total(seconds(1000)).http1().value);
}

base::Result<HttpClient> build_newapi_http_client() {
    return build_policy_http_client(NetworkTrafficClass::Ai, Settings{}.connect(seconds(10)).http1().value);
}

base::Result<HttpClient> build_newapi_text_http_client() {
    return build_policy_http_client(
        NetworkTrafficClass::Ai,
        Settings{}.connect(seconds(10)).http1().redirects(RedirectRule::none()).no_retry().value);
}

base::Result<HttpClient> build_copilot_http_client() {
    return build_policy_http_client(
        NetworkTrafficClass::Ai,
        Settings{}.connect(seconds(10)).http1().redirects(RedirectRule::none()).no_retry().tls12().value);
}

base::Result<HttpClient> build_mvdance_policy_http_client(milliseconds total_timeout) {
    return build_policy_http_client(
        NetworkTrafficClass::Ai,
        Settings{}.connect(seconds(30)).total(total_timeout).redirects(RedirectRule::none()).no_retry().value);
}

base::Result<HttpClient> build_media_staging_http_client() {
    return build_policy_http_client(
        NetworkTrafficClass::General,
        Settings{}.connect(seconds(30)).total(seconds(180)).redirects(RedirectRule::none()).no_retry().value);
}

base::Result<HttpClient> build_release_check_http_client(RedirectRule redirect) {
    return build_policy_http_client(NetworkTrafficClass::Update,
                                    Settings{}.total(seconds(8)).redirects(redirect).value);
}

base::Result<HttpClient> build_http_client_with_timeouts(NetworkTrafficClass traffic,
                                                         std::optional<milliseconds> connect_timeout,
                                                         std::optional<milliseconds> total_timeout, bool http1_only) {
    HttpClientSettings settings;
    settings.connect_timeout = connect_timeout;
    settings.total_timeout = total_timeout;
    settings.http1_only = http1_only;
    return build_policy_http_client(traffic, settings);
}

}  // namespace quorvane::net
