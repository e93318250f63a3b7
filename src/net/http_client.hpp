#pragma once
// The policy-aware HTTP client. Every online feature builds its client through
// build_policy_http_client (or one of the named builders), so the user's
// network policy decides the proxy. A client is a cheap handle; requests run
// as blocking calls that a CancelToken can stop at any wait.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "net/cancel_token.hpp"
#include "net/client_settings.hpp"

namespace quorvane::net {

enum class NetworkTrafficClass { Ai, Update, General };

// TooLarge: a body refused by a capped read for passing its limit.
// BodyCutShort: a body that ended before its declared Content-Length, which
// callers that check the length themselves take as the body's end.
enum class HttpErrorKind {
    Timeout,
    Connect,
    Configuration,
    Transport,
    Body,
    Decode,
    Cancelled,
    TooLarge,
    BodyCutShort
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Transport;
    std::string message;  // never holds the request URL
    // Ended before the request was handed to the connection (a time-out or
    // a cancel while it waited for its turn): nothing left, whatever the kind.
    bool before_sending = false;

    bool is_timeout() const { return kind == HttpErrorKind::Timeout; }
    // The request cannot have left: the name did not resolve, or the
    // connection, the proxy or the TLS handshake failed before any byte of
    // the request. Only then may a request that costs or creates something
    // go again, by either road; any other failure is the answer.
    bool is_connect() const { return kind == HttpErrorKind::Connect; }
    // "timeout", "connect", "configuration", "transport", "body" (also for
    // TooLarge and BodyCutShort) or "decode".
    std::string_view code() const;
};

template <class T>
using HttpResult = base::Expected<T, HttpError>;

struct HttpHeader {
    std::string name;
    std::string value;
};

// A part body read piece by piece, so a file is never held whole: exactly
// `length` bytes, `read` giving the next piece (empty at the end) or an error.
// `rewind`, when set, starts it again from its first byte: each encoding of
// the form calls it, so a body sent again (a redirect that keeps it) sends the
// part whole; a part without it can be sent once.
struct MultipartSource {
    std::uint64_t length = 0;
    std::function<base::Result<std::string>()> read;
    std::function<base::Status()> rewind;
};

// Bytes held (and counted) elsewhere as a part's source: given out a piece at
// a time, never copied whole, from their start again for a body sent again.
// They must outlive every send of the form.
std::shared_ptr<MultipartSource> borrowed_bytes_source(const std::string& bytes);

struct MultipartPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

// A part whose bytes come from `source` when it is set (`part.data` unused).
struct StreamedPart {
    MultipartPart part;
    std::shared_ptr<MultipartSource> source;
};
// A form sent with our own encoder and an exact Content-Length.
struct StreamedForm {
    std::vector<StreamedPart> parts;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    // No body, raw bytes, or a multipart form (streamed parts in a StreamedForm).
    // Shared bytes are sent as raw bytes are: a large body (references as
    // Base64) is then held once, by its owner, never copied into the transfer.
    std::variant<std::monostate, std::string, std::vector<MultipartPart>, StreamedForm,
                 std::shared_ptr<const std::string>>
        body;
    // The boundary of a StreamedForm body; a fresh one when absent. A caller
    // that checked the encoded length beforehand passes the boundary it used.
    std::optional<std::string> multipart_boundary;
    // Replaces the client's total time-out for this request.
    std::optional<std::chrono::milliseconds> timeout;
    // HTTP/1.1 whatever the client's settings say.
    bool http1_only = false;
    // Bytes read from the connection at a time; larger pieces make a long
    // download cheaper (at most 10 MiB, libcurl's ceiling).
    std::optional<std::size_t> receive_buffer_bytes;

    // Headers that carry a credential besides the usual ones (Authorization,
    // Proxy-Authorization, Cookie, X-API-Key, x-goog-api-key, api-key): every
    // one of them is dropped when a redirect leads to another origin.
    std::vector<std::string> secret_headers;

    HttpRequest& header(std::string name, std::string value) {
        headers.push_back({std::move(name), std::move(value)});
        return *this;
    }
    // A header holding a credential, which never follows a redirect elsewhere.
    HttpRequest& secret_header(std::string name, std::string value) {
        secret_headers.push_back(name);
        return header(std::move(name), std::move(value));
    }
    bool is_secret_header(std::string_view name) const;
};

// Response headers in arrival order; names compared without regard to case.
struct HttpResponseHead {
    std::uint16_t status = 0;
    std::vector<HttpHeader> headers;

    const std::string* header(std::string_view name) const;
    bool is_success() const { return status >= 200 && status <= 299; }
    // A client or server error (400-599); anything else, a redirect not
    // followed included, carries a body worth reading.
    bool is_error() const { return status >= 400 && status <= 599; }
};

struct HttpResponse : HttpResponseHead {
    std::string body;
};

class Transfer;

// Receives the pieces of a body as they arrive; answering false stops the
// transfer. A piece is only valid during the call.
using BodySink = std::function<bool(std::string_view piece)>;

// A response whose body is read chunk by chunk.
class HttpStream {
public:
    HttpStream(HttpStream&&) noexcept;
    HttpStream& operator=(HttpStream&&) noexcept;
    ~HttpStream();  // an unfinished transfer is abandoned: the connection closes

    const HttpResponseHead& head() const;
    std::uint16_t status() const { return head().status; }

    // The next piece of the body, or nothing at its end. A deadline bounds
    // this wait (HttpErrorKind::Timeout when it passes).
    HttpResult<std::optional<std::string>> next_chunk(
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    // Hands the rest of the body to `sink` straight from the connection's
    // buffer, so nothing is copied or held on the way (a long download costs
    // no more than the write it ends in). True at the end of the body, false
    // when the sink stopped it, which ends the transfer. A piece time-out
    // bounds each wait for the next piece (HttpErrorKind::Timeout).
    HttpResult<bool> read_into(const BodySink& sink,
                               std::optional<std::chrono::milliseconds> piece_timeout = std::nullopt);

    // Reads the rest of the body into one text.
    HttpResult<std::string> read_all();

    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    // Reads the rest of the body, holding at most `limit` bytes: a declared
    // Content-Length over the limit is refused before any byte is read, then
    // the running total. The refusal is an HttpErrorKind::TooLarge error
    // ("response body exceeds the limit of N bytes"); callers with a text of
    // their own map that kind.
    HttpResult<std::string> read_capped(std::uint64_t limit, Deadline deadline = std::nullopt);
    // Appends the rest of the body to `body`, up to `limit` bytes in all,
    // without looking at the declared length. A body that passes the limit
    // leaves its first `limit` bytes there and ends TooLarge; a read that
    // fails part way leaves what arrived, for callers that still read it.
    HttpResult<void> read_capped_into(std::string& body, std::uint64_t limit, Deadline deadline = std::nullopt);
    // The first `limit` bytes of the body; the rest is left unread.
    HttpResult<std::string> read_prefix(std::size_t limit, Deadline deadline = std::nullopt);

private:
    friend class HttpClient;
    explicit HttpStream(std::unique_ptr<Transfer> transfer);
    std::unique_ptr<Transfer> transfer_;
};

struct ClientConfig;

class HttpClient {
public:
    // The HTTP client's default settings: system proxies, no time-outs.
    HttpClient();

    // Sends the request and waits for the response headers.
    HttpResult<HttpStream> open(const HttpRequest& request, CancelToken cancel = {}) const;
    // Sends the request and reads the whole body.
    HttpResult<HttpResponse> send(const HttpRequest& request, CancelToken cancel = {}) const;

    // What this client was built with, for logs and tests.
    const HttpClientSettings& settings() const;
    // The proxy description, credentials hidden ("direct", "system ...", "custom ...").
    std::string proxy_summary() const;

    // The proxy a request to `url` would use and the hosts exempt from it.
    using ProxyUse = net::ProxyUse;
    ProxyUse proxy_for(std::string_view url) const;
    // The certificate authorities in PEM when extra ones were added; empty
    // when the system bundle alone is trusted.
    const std::string& ca_bundle() const;

private:
    friend base::Result<HttpClient> build_policy_http_client(NetworkTrafficClass, const HttpClientSettings&);
    friend base::Result<HttpClient> build_policy_free_http_client(const HttpClientSettings&);
    explicit HttpClient(std::shared_ptr<const ClientConfig> config);
    std::shared_ptr<const ClientConfig> config_;
};

[[nodiscard]] base::Result<HttpClient> build_policy_http_client(NetworkTrafficClass traffic,
                                                                const HttpClientSettings& settings);

// A client that ignores the network policy (system proxies, as the default
// client) but takes settings; the service overrides and extra CA apply as
// always. Only for the features that are meant to bypass the policy.
[[nodiscard]] base::Result<HttpClient> build_policy_free_http_client(const HttpClientSettings& settings);

// Shorthands of the builder: default settings, or only the time-outs and the
// HTTP version. Clients with settings of their own are built by their owners.
[[nodiscard]] base::Result<HttpClient> build_provider_http_client(NetworkTrafficClass traffic);
[[nodiscard]] base::Result<HttpClient> build_http_client_with_timeouts(
    NetworkTrafficClass traffic, std::optional<std::chrono::milliseconds> connect_timeout,
    std::optional<std::chrono::milliseconds> total_timeout, bool http1_only);

// The CA bundle libcurl was built to trust (the system's), read from no
// environment variable: a client without an extra CA trusts this file (and
// the certificates folder libcurl was built with); one with an extra CA
// trusts its content with the extra CA added. Nothing when libcurl names none.
std::optional<std::filesystem::path> system_ca_bundle_file();

// The proxy environment as "system" mode reads it now.
SystemProxyEnvironment read_system_proxy_environment();

}  // namespace quorvane::net
