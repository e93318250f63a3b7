#include <algorithm>
#include <array>
#include <climits>
#include <exception>
#include <mutex>
#include <stop_token>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/descriptor_budget.hpp"
#include "base/fiber.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "net/http_client.hpp"
#include "net/internal/ca_store.hpp"
#include "net/internal/client_config.hpp"
#include "net/internal/shared_multi.hpp"
#include "net/multipart_body.hpp"

namespace quorvane::net {

namespace {
// Redirects followed when the caller leaves the rule to the client.
constexpr long kDefaultMaxRedirects = 10;
// Body bytes held before the transfer pauses until the reader catches up.
constexpr std::size_t kMaxBufferedBody = 1 << 20;

bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<HttpError> check_request(const HttpRequest& request) {
    auto config_error = [](std::string text) { return HttpError{HttpErrorKind::Configuration, std::move(text)}; };
    std::string_view url = request.url;
    std::size_t colon = url.find("://");
    if (colon == std::string_view::npos ||
        !(base::iequals_ascii(url.substr(0, colon), "http") || base::iequals_ascii(url.substr(0, colon), "https")))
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

}  // namespace

std::string_view HttpError::code() const {
    switch (kind) {
        case HttpErrorKind::Timeout: return "timeout";
        case HttpErrorKind::Connect: return "connect";
        case HttpErrorKind::Configuration: return "configuration";
        case HttpErrorKind::Body:
        case HttpErrorKind::TooLarge:
        case HttpErrorKind::BodyCutShort: return "body";
        case HttpErrorKind::Decode: return "decode";
        case HttpErrorKind::Transport:
        case HttpErrorKind::Cancelled: return "transport";
    }
    return "transport";
}

bool HttpRequest::is_secret_header(std::string_view name) const {
    static constexpr std::array<std::string_view, 6> kAlwaysSecret{"authorization", "proxy-authorization", "cookie",
                                                                   "x-api-key",     "x-goog-api-key",      "api-key"};
    auto same = [name](std::string_view other) { return base::iequals_ascii(name, other); };
    return std::ranges::any_of(kAlwaysSecret, same) || std::ranges::any_of(secret_headers, same);
}

const std::string* HttpResponseHead::header(std::string_view name) const {
    for (const HttpHeader& h : headers)
        if (base::iequals_ascii(h.name, name)) return &h.value;
    return nullptr;
}

// One transfer: an easy handle on the process's one multi handle, whose
// driver thread runs libcurl and its callbacks. The callbacks only hand data
// over under `mutex_`; the owner (a fiber, which yields its carrier, or a
// thread) waits on `waiter_`, which the driver, a cancel or a deadline wakes,
// and does everything else itself: the sink, the upload's reads, redirects.

class Transfer final : public MultiMember {
public:
    Transfer(std::shared_ptr<const ClientConfig> config, CancelToken cancel)
        : config_(std::move(config)), cancel_(std::move(cancel)) {}

    ~Transfer() {
        subscription_ = {};  // no waker may touch this transfer from here on
        release_easy();
    }

    std::optional<HttpError> start(const HttpRequest& request);
    // Drives the transfer until `ready` holds (asked under `mutex_`), the
    // transfer ends, the token is cancelled or the deadline passes.
    std::optional<HttpError> drive(const std::function<bool()>& ready,
                                   std::optional<std::chrono::steady_clock::time_point> deadline);
    std::optional<HttpError> wait_for_head() {
        if (auto error = drive([this] { return head_complete_; }, std::nullopt)) return error;
        if (!head_seen()) return finished_error();
        return std::nullopt;
    }
    HttpResult<std::optional<std::string>> next_chunk(std::optional<std::chrono::steady_clock::time_point> deadline);
    HttpResult<bool> read_into(const BodySink& sink, std::optional<std::chrono::milliseconds> piece_timeout);

    // Set once, before wait_for_head answers; the driver leaves it alone after.
    HttpResponseHead head;

private:
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static size_t on_upload(char* data, size_t size, size_t count, void* self);
    void transfer_done(CURLcode result) override;
    HttpError classify(CURLcode code) const;
    bool head_seen() const {
        std::lock_guard lock(mutex_);
        return head_complete_;
    }
    HttpError finished_error() const {
        if (follow_error_) return *follow_error_;
        if (result_ != CURLE_OK) return classify(result_);
        return {HttpErrorKind::Transport, "error sending request: the connection closed before a response"};
    }
    void set_proxy(std::string_view url);
    // Sets one option of this hop's handle. The first option libcurl refuses
    // is kept: the hop then does not start, and the caller sees why.
    template <typename Value>
    void set(CURLoption option, Value value) {
        const CURLcode code = curl_easy_setopt(easy_, option, value);
        if (code != CURLE_OK && refused_option_ == CURLE_OK) refused_option_ = code;
    }
    std::optional<HttpError> take_descriptor(const HttpRequest& request);
    std::optional<HttpError> launch();
    void set_connection_basics();
    void apply_client_settings();
    std::optional<HttpError> set_headers();
    void set_body_and_method();
    // Reads the next piece of a streamed form for the driver to send.
    void fill_upload();
    // Takes what the driver has held of the body, and lets it go on.
    std::string take_body();
    void release_easy();
    // Ends the transfer here, as libcurl does when a write is refused.
    void abandon() {
        release_easy();
        finished_ = true;
        result_ = CURLE_WRITE_ERROR;
    }
    std::optional<HttpError> follow_redirect();
    bool may_follow(std::uint16_t status, const std::string& location) const;
    long max_redirects() const {
        const auto& rule = config_->settings.redirect;
        return rule ? static_cast<long>(rule->max_redirects) : kDefaultMaxRedirects;
    }

    std::shared_ptr<const ClientConfig> config_;
    // The client's CA bundle as parsed once; libcurl's connections use it.
    std::shared_ptr<const ParsedCaBundle> ca_store_;
    CancelToken cancel_;
    std::stop_source stop_;  // stopped with the token, for the wait for a descriptor
    CancelToken::Subscription subscription_;
    base::DescriptorShare descriptor_;         // the connection's, held while the transfer lives
    std::chrono::milliseconds queued_for_{0};  // waiting for it
    base::Waiter waiter_;
    CURL* easy_ = nullptr;
    bool added_ = false;  // on the shared multi handle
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
    CURLcode refused_option_ = CURLE_OK;
    // The owner's alone: how the transfer ended, once it has seen it.
    bool finished_ = false;
    CURLcode result_ = CURLE_OK;
    long redirects_followed_ = 0;
    std::optional<HttpError> follow_error_;

    // Shared with the driver's callbacks.
    mutable std::mutex mutex_;
    HttpResponseHead pending_;  // the response whose headers are arriving
    bool head_complete_ = false;
    // Redirects are followed here rather than by libcurl, so that each target
    // passes the service overrides like the first URL.
    std::optional<std::string> pending_location_;
    std::uint16_t pending_redirect_status_ = 0;
    std::string body_;
    // Body bytes held before the driver pauses the transfer: one piece ahead
    // of a sink or of a reader yet to come, more for a reader of chunks.
    std::size_t held_limit_ = 1;
    bool paused_ = false;
    // The streamed form's piece the driver sends from, and whether it asked for the next.
    std::string upload_piece_;
    std::size_t upload_sent_ = 0;
    bool upload_wanted_ = false;
    bool upload_ended_ = false;
    bool upload_failed_ = false;
    bool done_ = false;  // the driver saw the hop end with `done_result_`
    CURLcode done_result_ = CURLE_OK;
};

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    {
        std::lock_guard lock(self->mutex_);
        // Trailers after the body are not part of the head its owner reads.
        if (self->head_complete_) return size * count;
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
        if (self->max_redirects() > 0 && redirect && location != nullptr && self->may_follow(status, *location)) {
            self->pending_location_ = *location;
            self->pending_redirect_status_ = status;
            return size * count;
        }
        self->head = self->pending_;
        self->head_complete_ = true;
    }
    self->waiter_.wake();
    return size * count;
}

size_t Transfer::on_upload(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    {
        std::lock_guard lock(self->mutex_);
        if (self->upload_sent_ < self->upload_piece_.size()) {
            const std::size_t n = std::min(size * count, self->upload_piece_.size() - self->upload_sent_);
            std::copy_n(self->upload_piece_.data() + self->upload_sent_, n, data);
            self->upload_sent_ += n;
            return n;
        }
        if (self->upload_failed_) return CURL_READFUNC_ABORT;
        if (self->upload_ended_) return 0;
        // The sources are files: the owner reads them, never the driver.
        self->upload_wanted_ = true;
    }
    self->waiter_.wake();
    return CURL_READFUNC_PAUSE;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    {
        std::lock_guard lock(self->mutex_);
        if (self->pending_location_) return size * count;  // the body of a redirect being followed
        if (!self->head_complete_) {
            self->head = self->pending_;
            self->head_complete_ = true;
        }
        if (self->body_.size() >= self->held_limit_) {
            self->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->body_.append(data, size * count);
    }
    self->waiter_.wake();
    return size * count;
}

void Transfer::transfer_done(CURLcode result) {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
        done_result_ = result;
    }
    waiter_.wake();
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
        case CURLE_PROXY:
            // After a redirect, the request has reached the first hop.
            if (redirects_followed_ > 0) return {HttpErrorKind::Transport, "error following redirect: " + detail};
            return {HttpErrorKind::Connect, "error trying to connect: " + detail};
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
            if (head_seen()) return {HttpErrorKind::BodyCutShort, "body ended before its declared length: " + detail};
            break;
        default: break;
    }
    if (head_seen()) return {HttpErrorKind::Body, "error reading a body from connection: " + detail};
    return {HttpErrorKind::Transport, "error sending request: " + detail};
}

void Transfer::set_proxy(std::string_view url) {
    // Passed explicitly: an empty proxy also switches libcurl's own reading of the environment off.
    HttpClient::ProxyUse use = proxy_use(*config_, url);
    proxy_text_ = std::move(use.proxy);
    no_proxy_text_ = std::move(use.no_proxy);
    set(CURLOPT_PROXY, proxy_text_.c_str());
    set(CURLOPT_NOPROXY, no_proxy_text_.c_str());
}

// One descriptor of the budget for the connection, before it opens: past the
// budget the request waits for one, with its cancel and its total time.
std::optional<HttpError> Transfer::take_descriptor(const HttpRequest& request) {
    const auto asked = std::chrono::steady_clock::now();
    base::DescriptorPool::Deadline deadline;
    if (auto total = request.timeout ? request.timeout : config_->settings.total_timeout) deadline = asked + *total;
    auto share = base::network_descriptors().reserve("the request", stop_.get_token(), deadline);
    if (share) {
        descriptor_ = std::move(*share);
        queued_for_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        return std::nullopt;
    }
    // It never reached curl: safe to send again.
    if (cancel_.cancelled()) return HttpError{HttpErrorKind::Cancelled, "request cancelled", true};
    return HttpError{HttpErrorKind::Timeout, "operation timed out: " + share.error(), true};
}

std::optional<HttpError> Transfer::start(const HttpRequest& request) {
    if (auto error = check_request(request)) return error;
    if (config_->settings.https_only && !base::iequals_ascii(std::string_view(request.url).substr(0, 8), "https://"))
        return HttpError{HttpErrorKind::Configuration, "builder error: only https addresses are allowed"};
    ensure_curl_initialised();
    subscription_ = cancel_.on_cancel([this] {
        stop_.request_stop();
        waiter_.wake();
    });
    if (auto error = take_descriptor(request)) return error;
    request_ = request;
    url_ = request.url;
    return launch();
}

void Transfer::release_easy() {
    if (added_) multi_remove(easy_);
    added_ = false;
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
    connect_url_ = config_->services->overrides.map_url(url_).value_or(url_);
    error_buffer_[0] = '\0';
    refused_option_ = CURLE_OK;
    {
        std::lock_guard lock(mutex_);
        pending_ = {};
        done_ = false;
        paused_ = false;
        upload_piece_.clear();
        upload_sent_ = 0;
        upload_wanted_ = upload_ended_ = upload_failed_ = false;
    }

    set_connection_basics();
    apply_client_settings();
    set_proxy(connect_url_);
    if (auto error = set_headers()) return error;
    set_body_and_method();

    if (refused_option_ != CURLE_OK)
        return HttpError{HttpErrorKind::Configuration,
                         fmt::format("builder error: an option was refused: {}", curl_easy_strerror(refused_option_))};
    if (!multi_add(easy_, this))
        return HttpError{HttpErrorKind::Configuration, "builder error: cannot start the transfer"};
    added_ = true;
    return std::nullopt;
}

// Where the hop goes, the protocols it may use, and this transfer's callbacks.
void Transfer::set_connection_basics() {
    set(CURLOPT_URL, connect_url_.c_str());
    set(CURLOPT_ERRORBUFFER, error_buffer_.data());
    set(CURLOPT_NOSIGNAL, 1L);
    const char* protocols = config_->settings.https_only ? "https" : "http,https";
    set(CURLOPT_PROTOCOLS_STR, protocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // Credentials never follow a redirect to another host.
    set(CURLOPT_UNRESTRICTED_AUTH, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // Each transfer opens its own connection, resolves its own names and
    // closes them when it ends, as if it had the multi handle to itself: a
    // connection kept for another would hold a descriptor outside the
    // budget, and a request is never sent again on a pooled one that died.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
}

// Timeouts, buffer size, HTTP and TLS versions and trusted
// certificates, from the client's settings and the request's own.
void Transfer::apply_client_settings() {
    const HttpClientSettings& settings = config_->settings;
    const HttpRequest& request = request_;
    if (settings.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout->count()));
    // The wait for a descriptor was part of the request's time.
    if (auto total = request.timeout ? request.timeout : settings.total_timeout)
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(total->count() - queued_for_.count(), 1)));
    if (settings.idle_timeout.count() > 0) {
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.idle_timeout.count()));
    }
    if (request.receive_buffer_bytes)
        set(CURLOPT_BUFFERSIZE,
            static_cast<long>(std::min<std::size_t>(*request.receive_buffer_bytes, CURL_MAX_READ_SIZE)));
    set(CURLOPT_HTTP_VERSION, settings.http1_only || request.http1_only ? static_cast<long>(CURL_HTTP_VERSION_1_1)
                                                                        : static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (settings.tls_max == TlsVersion::Tls1_2)
        set(CURLOPT_SSLVERSION,
            static_cast<long>(CURL_SSLVERSION_DEFAULT) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    if (!config_->ca_bundle.empty()) {
        curl_blob blob{const_cast<char*>(config_->ca_bundle.data()), config_->ca_bundle.size(), CURL_BLOB_NOCOPY};
        // The server's certificate is judged against the bundle parsed once;
        // an HTTPS proxy's still by the bytes.
        if (!ca_store_) ca_store_ = parsed_ca_bundle(config_->ca_bundle);
        if (ca_store_) {
            verify_with(easy_, *ca_store_, refused_option_);
        } else {
            set(CURLOPT_CAINFO_BLOB, &blob);
        }
        set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
    }
}

// The request's headers; a streamed form is encoded here, since its boundary
// goes into the Content-Type header.
std::optional<HttpError> Transfer::set_headers() {
    const HttpRequest& request = request_;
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
    set(CURLOPT_HTTPHEADER, header_list_);
    return std::nullopt;
}

void Transfer::set_body_and_method() {
    const HttpRequest& request = request_;
    const auto* streamed = std::get_if<StreamedForm>(&request.body);
    const std::string& method = request.method;
    const std::string* bytes = std::get_if<std::string>(&request.body);
    static const std::string kNoBytes;
    if (const auto* shared = std::get_if<std::shared_ptr<const std::string>>(&request.body))
        bytes = *shared ? shared->get() : &kNoBytes;
    if (bytes) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
        set(CURLOPT_POSTFIELDS, bytes->data());
    } else if (streamed) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload_->content_length()));
        set(CURLOPT_READFUNCTION, &Transfer::on_upload);
        set(CURLOPT_READDATA, this);
    } else if (const auto* parts = std::get_if<std::vector<MultipartPart>>(&request.body)) {
        mime_ = curl_mime_init(easy_);
        for (const MultipartPart& part : *parts) {
            curl_mimepart* p = curl_mime_addpart(mime_);
            curl_mime_name(p, part.name.c_str());
            curl_mime_data(p, part.data.data(), part.data.size());
            if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
            if (part.content_type) curl_mime_type(p, part.content_type->c_str());
        }
        set(CURLOPT_MIMEPOST, mime_);
    }
    if (method == "POST" && std::holds_alternative<std::monostate>(request.body)) {
        // An empty POST: without this libcurl would send a GET.
        set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        set(CURLOPT_POSTFIELDS, "");
    }
    if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && std::holds_alternative<std::monostate>(request.body)) {
        set(CURLOPT_HTTPGET, 1L);
    } else if (method != "POST") {
        set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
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
    return base::ascii_lower(url.get(CURLUPART_SCHEME).value_or("")) + "://" +
           base::ascii_lower(url.get(CURLUPART_HOST).value_or("")) + ":" +
           url.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
}
}  // namespace

// Whether the redirect may be followed; one that may not is the answer
// itself, as the curl road, which follows none, answers it. Never from https
// to plain http (what the next hop carries would go in clear), and a body
// goes again (on 307 and 308, as the RFC says) only to the same origin and
// only when it can be read again.
bool Transfer::may_follow(std::uint16_t status, const std::string& location) const {
    CurlUrl to;
    curl_url_set(to.handle, CURLUPART_URL, url_.c_str(), 0);
    // A Location that is no URL is refused by the follow itself, with its text.
    if (curl_url_set(to.handle, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return true;
    const std::optional<std::string> next = to.get(CURLUPART_URL);
    if (!next) return true;
    const std::string from_scheme = base::ascii_lower(std::string_view(url_).substr(0, url_.find(':')));
    if (from_scheme == "https" && base::ascii_lower(to.get(CURLUPART_SCHEME).value_or("")) == "http") return false;
    const bool body_again = (status == 307 || status == 308) && !std::holds_alternative<std::monostate>(request_.body);
    if (!body_again) return true;
    // A part read from its source once, with no way back to its start, cannot
    // go again: the redirect is the answer.
    if (const auto* streamed = std::get_if<StreamedForm>(&request_.body))
        if (std::ranges::any_of(streamed->parts, [](const StreamedPart& part) {
                return part.source != nullptr && !part.source->rewind;
            }))
            return false;
    return url_origin(url_) == url_origin(*next);
}

// Follows the Location of the response just finished: resolved against the
// URL as built, limited to http and https, and without credentials when it
// leads to another origin.
std::optional<HttpError> Transfer::follow_redirect() {
    // The hop is over: no callback of it runs while the request changes.
    release_easy();
    std::string location = std::move(*pending_location_);
    pending_location_.reset();
    if (redirects_followed_ >= max_redirects())
        return HttpError{HttpErrorKind::Transport,
                         fmt::format("error following redirect: too many redirects (more than {})", max_redirects())};
    CurlUrl to;
    curl_url_set(to.handle, CURLUPART_URL, url_.c_str(), 0);
    if (curl_url_set(to.handle, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return HttpError{HttpErrorKind::Transport, "error following redirect: the Location is not a valid URL"};
    std::string scheme = base::ascii_lower(to.get(CURLUPART_SCHEME).value_or(""));
    if (scheme != "http" && scheme != "https")
        return HttpError{HttpErrorKind::Transport,
                         fmt::format("error following redirect: scheme \"{}\" is not http or https", scheme)};
    if (config_->settings.https_only && scheme != "https")
        return HttpError{HttpErrorKind::Transport, "error following redirect: only https addresses are allowed"};
    std::optional<std::string> next = to.get(CURLUPART_URL);
    if (!next) return HttpError{HttpErrorKind::Transport, "error following redirect: the Location is not a valid URL"};
    if (url_origin(url_) != url_origin(*next))
        std::erase_if(request_.headers, [this](const HttpHeader& h) { return request_.is_secret_header(h.name); });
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
    return launch();
}

void Transfer::fill_upload() {
    std::array<char, 64 << 10> piece{};
    auto n = upload_->read(piece.data(), piece.size());
    {
        std::lock_guard lock(mutex_);
        upload_wanted_ = false;
        if (!n) {
            upload_error_ = n.error();
            upload_failed_ = true;
        } else if (*n == 0) {
            upload_ended_ = true;
        } else {
            upload_piece_.assign(piece.data(), *n);
            upload_sent_ = 0;
        }
    }
    if (added_) multi_resume(easy_);
}

std::string Transfer::take_body() {
    bool resume = false;
    std::string taken;
    {
        std::lock_guard lock(mutex_);
        taken = std::exchange(body_, {});
        resume = std::exchange(paused_, false);
    }
    if (resume && added_) multi_resume(easy_);
    return taken;
}

std::optional<HttpError> Transfer::drive(const std::function<bool()>& ready,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        if (cancel_.cancelled()) return HttpError{HttpErrorKind::Cancelled, "request cancelled"};
        bool follow = false;
        bool upload = false;
        {
            std::lock_guard lock(mutex_);
            if (ready() || finished_) return std::nullopt;
            if (done_) {
                done_ = false;
                follow = done_result_ == CURLE_OK && pending_location_.has_value();
                if (!follow) {
                    finished_ = true;
                    result_ = done_result_;
                    continue;
                }
            }
            upload = upload_wanted_;
        }
        if (follow) {
            if (auto error = follow_redirect()) {
                follow_error_ = std::move(error);
                finished_ = true;
            }
            continue;
        }
        if (upload) {
            fill_upload();
            continue;
        }
        // The driver and a cancel wake the wait, so the slice only bounds how long a missed wake could cost.
        long long wait_ms = std::clamp<long long>(config_->settings.idle_wait.count(), 1, INT_MAX);
        if (deadline) {
            // Rounded up: a wait cut to whole milliseconds downwards would end before its deadline.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return HttpError{HttpErrorKind::Timeout, "operation timed out: the wait for the body ran out"};
            wait_ms = std::min<long long>(wait_ms, left.count());
        }
        waiter_.wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms));
    }
}

HttpResult<std::optional<std::string>> Transfer::next_chunk(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    {
        std::lock_guard lock(mutex_);
        held_limit_ = kMaxBufferedBody;
    }
    if (auto error = drive([this] { return !body_.empty(); }, deadline)) return std::unexpected(*error);
    if (std::string chunk = take_body(); !chunk.empty()) return chunk;
    if (follow_error_) return std::unexpected(*follow_error_);
    if (result_ != CURLE_OK) return std::unexpected(classify(result_));
    return std::optional<std::string>{};
}

HttpResult<bool> Transfer::read_into(const BodySink& sink, std::optional<std::chrono::milliseconds> piece_timeout) {
    {
        std::lock_guard lock(mutex_);
        held_limit_ = 1;
    }
    for (;;) {
        // Each piece moves the deadline on: only a stall ends the read.
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (piece_timeout) deadline = std::chrono::steady_clock::now() + *piece_timeout;
        if (auto error = drive([this] { return !body_.empty(); }, deadline)) return std::unexpected(std::move(*error));
        const std::string piece = take_body();
        if (piece.empty()) break;
        bool more = false;
        try {
            more = sink(piece);
        } catch (...) {
            abandon();
            throw;
        }
        if (!more) {
            abandon();
            return false;
        }
    }
    if (follow_error_) return std::unexpected(*follow_error_);
    if (result_ != CURLE_OK) return std::unexpected(classify(result_));
    return true;
}

HttpStream::HttpStream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

const HttpResponseHead& HttpStream::head() const {
    return transfer_->head;
}

HttpResult<std::optional<std::string>> HttpStream::next_chunk(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    return transfer_->next_chunk(deadline);
}

HttpResult<bool> HttpStream::read_into(const BodySink& sink, std::optional<std::chrono::milliseconds> piece_timeout) {
    return transfer_->read_into(sink, piece_timeout);
}

HttpResult<std::string> HttpStream::read_all() {
    std::string body;
    auto read = read_into([&body](std::string_view piece) {
        body += piece;
        return true;
    });
    RETURN_IF_ERROR(read);
    return body;
}

HttpResult<HttpStream> HttpClient::open(const HttpRequest& request, CancelToken cancel) const {
    auto transfer = std::make_unique<Transfer>(config_, std::move(cancel));
    if (auto error = transfer->start(request)) return std::unexpected(std::move(*error));
    if (auto error = transfer->wait_for_head()) return std::unexpected(std::move(*error));
    return HttpStream(std::move(transfer));
}

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request, CancelToken cancel) const {
    auto stream = open(request, std::move(cancel));
    RETURN_IF_ERROR(stream);
    auto body = stream->read_all();
    RETURN_IF_ERROR(body);
    HttpResponse response;
    static_cast<HttpResponseHead&>(response) = stream->head();
    response.body = std::move(*body);
    return response;
}

}  // namespace quorvane::net
