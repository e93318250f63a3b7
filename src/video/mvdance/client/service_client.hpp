#pragma once
// Every request to the video service goes through these: the checks of the
// user's key and site root, a client built under the network policy, one
// authenticated GET, the capped body and the request id. Retry-After is read
// by net/http_date.hpp, an upstream error body reduced by upstream_error.hpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "net/web_url.hpp"
#include "video/mvdance/mvdance_error.hpp"

namespace quorvane::video::mvdance {

// The most of an answer the video stack holds in memory.
inline constexpr std::size_t kMvdanceMaxBodyBytes = 1'048'576;
inline constexpr std::chrono::seconds kMvdanceCatalogTimeout{30};
// A client built with this has no overall time-out: its caller bounds each
// wait for the body itself (a result download while it moves).
inline constexpr std::chrono::milliseconds kMvdanceNoTotalTimeout{0};

// The key trimmed of white space, or "invalid_api_key".
MvdanceResult<std::string> build_mvdance_bearer_header(std::string_view api_key);
// The https site root (path "/", nothing else), or "invalid_base_url".
MvdanceResult<net::WebUrl> normalize_mvdance_base_url(std::string_view base_url);

// Builds the client of one command: AI traffic, 30 s to connect, the given
// overall time-out, no redirect, no retry. Tests put a builder of their own
// in place to trust their fake's certificate authority.
using MvdanceClientBuilder = std::function<base::Result<net::HttpClient>(std::chrono::milliseconds)>;
// 30 s to connect, `total_timeout` in all (none for kMvdanceNoTotalTimeout), no redirect and no resend on a
// pooled connection: the service's client and the reference downloads.
net::HttpClientSettings mvdance_transfer_settings(std::chrono::milliseconds total_timeout);
// The service's client.
[[nodiscard]] base::Result<net::HttpClient> build_mvdance_policy_http_client(std::chrono::milliseconds total_timeout);
MvdanceClientBuilder default_mvdance_client_builder();
MvdanceResult<net::HttpClient> build_mvdance_http_client(std::chrono::milliseconds total_timeout,
                                                         const MvdanceClientBuilder& builder = {});
MvdanceResult<net::HttpClient> build_mvdance_catalog_http_client(const MvdanceClientBuilder& builder = {});

struct MvdanceHttpResponse {
    std::string body;
    std::uint16_t status = 0;
    std::optional<std::string> request_id;
};

// One GET with the key as bearer token; a status outside 200..299 is an
// "http_error" carrying the sanitised upstream text.
MvdanceResult<MvdanceHttpResponse> send_mvdance_http_request(const net::HttpClient& client, const net::WebUrl& url,
                                                             std::string_view api_key);

struct MvdanceBody {
    std::string bytes;
    std::uint16_t status = 0;
};
// Reads the body chunk by chunk under the cap; Content-Length is not trusted.
MvdanceResult<MvdanceBody> read_mvdance_response_body(net::HttpStream& response);
// The same, leaving in `read` the bytes that arrived (at most the cap), also
// when the read failed part way.
MvdanceResult<MvdanceBody> read_mvdance_response_body(net::HttpStream& response, std::string& read);

// Why a capped read stopped, for callers that word the failure themselves.
enum class BodyReadFault { TooLarge, Timeout, Network };
base::Expected<std::string, BodyReadFault> read_capped_body(net::HttpStream& response);
// Appends to `buffer` as far as the read got; nothing when it reached the end.
std::optional<BodyReadFault> read_capped_body_into(net::HttpStream& response, std::string& buffer);

// "x-oneapi-request-id" when it is present once, well formed and free of the
// key. Stricter than net's readers of the request-id headers: this service
// names one header, and an id that fails the rules is dropped, not trimmed.
std::optional<std::string> read_mvdance_request_id_header(const net::HttpResponseHead& head, std::string_view api_key);

}  // namespace quorvane::video::mvdance
